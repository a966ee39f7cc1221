#include "app/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <thread>
#include <variant>
#include <vector>

#include "app/files.h"
#include "detect/text.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::app {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Far above what a browser sends (its limits are 8-16 KiB per line).
constexpr std::size_t kMaxHead = 64 * 1024;

// These answers reach a person only in a browser tab.
constexpr const char* kLate =
    "The request did not arrive in full in time. Send it again.";

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return v;
}

// Calls f(name, value) for each header line of a lower-cased head, both
// trimmed; stops when f returns true.
template <class F>
void for_each_header(std::string_view head, F&& f) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    const std::size_t end = head.find("\r\n", pos);
    const std::string_view line =
        head.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                       : end - pos);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        f(text::trim_ascii_space(line.substr(0, colon)),
          text::trim_ascii_space(line.substr(colon + 1)))) {
      return;
    }
    pos = end;
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads more of the request into `buffer` before `deadline`; false when the
// peer closed, failed or the deadline passed.
runtime::Task<bool> read_more(tcp::socket& socket, std::string& buffer,
                              std::vector<char>& chunk,
                              std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto outcome = co_await runtime::on_strand(
      socket.async_read_some(asio::buffer(chunk), kAsTuple) ||
      timer.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return false;
  auto [ec, n] = std::get<0>(outcome);
  if (ec || n == 0) co_return false;
  buffer.append(chunk.data(), n);
  co_return true;
}

runtime::Task<void> answer(tcp::socket& socket, Reply reply) {
  const std::string out = response_bytes(reply);
  co_await asio::async_write(socket, asio::buffer(out), kAsTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

runtime::Task<void> serve_one(std::shared_ptr<App> app, tcp::socket socket,
                              std::uint16_t port, HttpLimits limits) {
  std::string buffer;
  std::vector<char> chunk(8192);
  const auto head_deadline =
      std::chrono::steady_clock::now() + limits.head_timeout;

  // The head: read until CR LF CR LF; a peer that closes first gets nothing,
  // and so does one whose head outgrows any real browser's, so that a page
  // elsewhere cannot make this process hold unbounded memory. One that
  // stalls is answered 408, so it holds no connection for long.
  std::size_t head_end;
  while ((head_end = buffer.find(kHeadEnd)) == std::string::npos) {
    if (buffer.size() > kMaxHead) co_return;
    bool more = false;
    if (std::chrono::steady_clock::now() < head_deadline) {
      more = co_await read_more(socket, buffer, chunk, head_deadline);
    }
    if (!more) {
      if (std::chrono::steady_clock::now() >= head_deadline) {
        Reply late = err_json(408, kLate);
        co_await answer(socket, std::move(late));
      }
      co_return;
    }
  }
  if (head_end > kMaxHead) co_return;
  const std::string head = buffer.substr(0, head_end);
  const std::string head_lower = lower(text::repair_utf8(head));
  // Refused before the body is read: a refused page must not make this
  // process wait for, or hold, whatever length it claims.
  const bool allowed = request_allowed(head_lower, port);
  const std::size_t want = allowed ? content_length(head_lower) : 0;
  if (want > limits.max_body) {
    Reply too_large =
        err_json(413, "The request is too large: this port takes at most " +
                          std::to_string(limits.max_body) + " bytes.");
    co_await answer(socket, std::move(too_large));
    co_return;
  }

  // The body: up to its length, or whatever came before the peer closed.
  const std::size_t body_start = head_end + kHeadEnd.size();
  const auto body_deadline =
      std::chrono::steady_clock::now() + limits.body_timeout;
  while (buffer.size() - body_start < want) {
    const bool more = co_await read_more(socket, buffer, chunk, body_deadline);
    if (more) continue;
    if (std::chrono::steady_clock::now() >= body_deadline) {
      Reply late = err_json(408, kLate);
      co_await answer(socket, std::move(late));
      co_return;
    }
    break;
  }
  std::string body = buffer.substr(body_start, want);

  Reply reply;
  if (!allowed) {
    // Another host name or a page of another site: the one way in that
    // works is this port's own page, so the answer names it.
    reply = err_json(403,
                     "Refused: this port answers only its own page. "
                     "Open http://127.0.0.1:" +
                         std::to_string(port) + "/ in the browser.");
  } else {
    RequestLine line = request_line(text::repair_utf8(head));
    reply = co_await route(app, std::move(line.method), std::move(line.path),
                           std::move(body));
  }
  co_await answer(socket, std::move(reply));
}

}  // namespace

std::size_t content_length(std::string_view head_lower) {
  std::size_t out = 0;
  bool found = false;
  for_each_header(head_lower,
                  [&](std::string_view name, std::string_view value) {
                    if (name != "content-length") return false;
                    if (auto v = unsigned_decimal(value)) {
                      out = static_cast<std::size_t>(*v);
                      found = true;
                    }
                    return found;
                  });
  return out;
}

RequestLine request_line(std::string_view head) {
  const std::string_view first = head.substr(0, head.find("\r\n"));
  const auto sp1 = first.find(' ');
  RequestLine out;
  out.method = std::string(first.substr(0, sp1));
  if (sp1 == std::string_view::npos) {
    out.path = "/";
    return out;
  }
  const std::string_view rest = first.substr(sp1 + 1);
  const auto sp2 = rest.find(' ');
  out.path =
      sp2 == std::string_view::npos ? "/" : std::string(rest.substr(0, sp2));
  return out;
}

bool request_allowed(std::string_view head_lower, std::uint16_t port) {
  const std::string p = std::to_string(port);
  std::optional<std::string> host;
  bool origin_ok = true;
  bool cross_site = false;
  for_each_header(head_lower,
                  [&](std::string_view name, std::string_view value) {
                    if (name == "host" && !host) host = std::string(value);
                    if (name == "origin" && value != "http://127.0.0.1:" + p &&
                        value != "http://localhost:" + p) {
                      origin_ok = false;
                    }
                    if (name == "sec-fetch-site" && value == "cross-site")
                      cross_site = true;
                    return false;
                  });
  const bool host_ok =
      host && (*host == "127.0.0.1:" + p || *host == "localhost:" + p);
  return host_ok && origin_ok && !cross_site;
}

std::string response_bytes(const Reply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                    " OK\r\nContent-Type: " + r.content_type +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto v = unsigned_decimal(text);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

Result<tcp::acceptor> listen_http(runtime::Executor ex, std::uint16_t port,
                                  int attempts, std::chrono::milliseconds gap) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(gap);
    tcp::acceptor a(ex);
    a.open(endpoint.protocol(), ec);
    if (ec) continue;
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(endpoint, ec);
    if (ec) continue;
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    error_line("debug http on http://127.0.0.1:" +
               std::to_string(a.local_endpoint().port()));
    return a;
  }
  return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
              ec.message());
}

runtime::Task<void> serve_http(std::shared_ptr<App> app, tcp::acceptor acceptor,
                               std::uint16_t port, HttpLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (!ec) {
      last = {};
      runtime::spawn(ex, serve_one(app, std::move(socket), port, limits),
                     "debug http");
      continue;
    }
    // Only a runtime that is shutting down ends the loop. Everything else
    // (EMFILE, ENFILE, ENOBUFS, ECONNABORTED ...) passes: say it once, pause
    // so a lack of descriptors does not spin, and accept again.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec != last) {
      error_line("debug http: accept failed: " + ec.message() + "; retrying");
      last = ec;
    }
    asio::steady_timer pause(ex, limits.accept_backoff);
    co_await pause.async_wait(kAsTuple);
  }
}

}  // namespace korvanta::app
