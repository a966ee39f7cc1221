#include "app/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <vector>

#include "app/files.h"

namespace korvanta::app {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Far above what a browser sends (its limits are 8-16 KiB per line).
constexpr std::size_t kMaxHead = 64 * 1024;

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
        f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)))) {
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

runtime::Task<void> serve_one(std::shared_ptr<App> app, tcp::socket socket,
                              std::uint16_t port) {
  std::string buffer;
  std::vector<char> chunk(8192);

  // The head: read until CR LF CR LF; a peer that closes first gets nothing,
  // and so does one whose head outgrows any real browser's, so that a page
  // elsewhere cannot make this process hold unbounded memory.
  std::size_t head_end;
  while ((head_end = buffer.find(kHeadEnd)) == std::string::npos) {
    if (buffer.size() > kMaxHead) co_return;
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
    if (ec || n == 0) co_return;
    buffer.append(chunk.data(), n);
  }
  if (head_end > kMaxHead) co_return;
  const std::string head = buffer.substr(0, head_end);
  const std::string head_lower = lower(lossy_utf8(head));
  // Refused before the body is read: a refused page must not make this
  // process wait for, or hold, whatever length it claims.
  const bool allowed = request_allowed(head_lower, port);
  const std::size_t want = allowed ? content_length(head_lower) : 0;

  // The body: up to its length, or whatever came before the peer closed.
  const std::size_t body_start = head_end + kHeadEnd.size();
  while (buffer.size() - body_start < want) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
    if (ec || n == 0) break;
    buffer.append(chunk.data(), n);
  }
  std::string body = buffer.substr(body_start, want);

  Reply answer;
  if (!allowed) {
    answer = err_json(403, "forbidden");
  } else {
    RequestLine line = request_line(lossy_utf8(head));
    answer = co_await route(app, std::move(line.method), std::move(line.path),
                            std::move(body));
  }
  const std::string out = response_bytes(answer);
  co_await asio::async_write(socket, asio::buffer(out), kAsTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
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

runtime::Task<void> serve_http(std::shared_ptr<App> app, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::acceptor> acceptor;
  for (int attempt = 0; attempt < 50 && !acceptor; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer timer(ex, std::chrono::milliseconds(100));
      co_await timer.async_wait(kAsTuple);
    }
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto [rec, results] =
        co_await resolver.async_resolve("127.0.0.1", service, kAsTuple);
    if (rec) continue;
    for (const auto& entry : results) {
      tcp::acceptor a(ex);
      a.open(entry.endpoint().protocol(), ec);
      if (ec) continue;
      a.set_option(tcp::acceptor::reuse_address(true), ec);
      a.bind(entry.endpoint(), ec);
      if (ec) continue;
      a.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) continue;
      acceptor.emplace(std::move(a));
      break;
    }
  }
  if (!acceptor) co_return;
  std::fprintf(stderr, "debug http on http://127.0.0.1:%u\n",
               static_cast<unsigned>(port));

  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
    if (ec) break;
    runtime::spawn(ex, serve_one(app, std::move(socket), port), "debug http");
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace korvanta::app
