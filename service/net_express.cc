#include "service/net_express.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/semaphore.h"

namespace korvanta::net::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Where a request goes, read off its URL.
struct Origin {
  bool tls = false;
  std::string host;  // an IPv6 address without its brackets
  std::string port;
  std::string host_header;
  std::string target;  // path and query

  // Connections are kept per scheme, host and port.
  std::string key() const {
    return (tls ? "https://" : "http://") + host + "|" + port;
  }
};

std::optional<Origin> origin_of(std::string_view url) {
  const auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  Origin o;
  if (u->scheme_id() == boost::urls::scheme::https) {
    o.tls = true;
  } else if (u->scheme_id() != boost::urls::scheme::http) {
    return std::nullopt;
  }
  if (!u->has_authority() || u->has_userinfo()) return std::nullopt;
  const std::string_view encoded_host = u->encoded_host();
  // Escapes in a host name, IPvFuture and zone ids: curl's business.
  if (encoded_host.empty() || encoded_host.find('%') != std::string::npos)
    return std::nullopt;
  switch (u->host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
      o.host = std::string(encoded_host);
      break;
    case boost::urls::host_type::ipv6:
      o.host = u->host_ipv6_address().to_string();
      break;
    default:
      return std::nullopt;
  }
  const std::string_view default_port = o.tls ? "443" : "80";
  if (u->has_port() && !u->port().empty()) {
    const std::string_view p = u->port();
    if (p.size() > 5) return std::nullopt;
    unsigned n = 0;
    for (const char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    o.port = std::to_string(n);
  } else {
    o.port = std::string(default_port);
  }
  o.host_header = std::string(encoded_host);
  if (o.port != default_port) o.host_header += ":" + o.port;
  o.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) o.target += "?" + std::string(u->encoded_query());
  return o;
}

// curl reads http_proxy only in lower case (a CGI program's HTTP_PROXY is
// its client's header), the others in either.
bool environment_names_proxy(bool tls) {
  const auto any = [](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return true;
    }
    return false;
  };
  if (any({"all_proxy", "ALL_PROXY"})) return true;
  return tls ? any({"https_proxy", "HTTPS_PROXY"}) : any({"http_proxy"});
}

bool is_ip_literal(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One connection, plain or TLS, with the bytes read past the last answer.
// Everything on a connection runs on its own strand: the stream's time-out
// handler would otherwise race the operation it ends when the runtime's
// workers pick up the two on different threads.
struct Conn {
  explicit Conn(asio::any_io_executor strand_ex)
      : strand(std::move(strand_ex)) {
    plain.emplace(strand);
  }
  Conn(asio::any_io_executor strand_ex, ssl::context& tls_context)
      : strand(std::move(strand_ex)) {
    tls.emplace(strand, tls_context);
  }

  beast::tcp_stream& lowest() {
    return tls ? beast::get_lowest_layer(*tls) : *plain;
  }

  asio::any_io_executor strand;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
};

// A new strand on the I/O context behind `ex`. A strand of the context's
// own executor, where there is one: a strand of the polymorphic executor is
// shared through a reference count that the thread sanitizer cannot follow.
asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>())
    return asio::make_strand(*io);
  if (const auto* st =
          ex.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(st->get_inner_executor());
  return asio::make_strand(ex);
}

// The kept connections of one I/O context. A socket must not outlive the
// context that serves it, so the pool is a service of that context and is
// emptied when the context shuts down, whichever client is still alive.
class KeptConnections : public asio::execution_context::service {
 public:
  using key_type = KeptConnections;
  static inline asio::execution_context::id id;

  explicit KeptConnections(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // A kept connection to `key` that has idled less than `idle`, or null.
  std::unique_ptr<Conn> take(const std::string& key,
                             std::chrono::seconds idle) {
    std::unique_ptr<Conn> stale;  // closed outside the lock
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    const auto now = Clock::now();
    while (!it->second.empty()) {
      std::unique_ptr<Conn> c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idle_since < idle) return c;
      stale = std::move(c);
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<Conn> c) {
    c->idle_since = Clock::now();
    std::lock_guard lk(mu_);
    auto& kept = idle_[key];
    if (kept.size() < kPerOrigin) kept.push_back(std::move(c));
  }

  // The permits for connections to `key`: a request holds one from before
  // it takes or opens a connection until it is done with it.
  std::shared_ptr<runtime::Semaphore> permits(const std::string& key) {
    std::lock_guard lk(mu_);
    auto& p = permits_[key];
    if (!p) p = std::make_shared<runtime::Semaphore>(kPerOrigin);
    return p;
  }

  // One TLS context for every connection of this I/O context: it holds the
  // parsed root certificates, which cost far more than a connection.
  ssl::context& tls() {
    std::lock_guard lk(mu_);
    if (!tls_) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      ErrorCode ignored;
      // The system roots; OpenSSL reads SSL_CERT_FILE / SSL_CERT_DIR here.
      tls_->set_default_verify_paths(ignored);
      tls_->set_verify_mode(ssl::verify_peer);
    }
    return *tls_;
  }

 private:
  void shutdown() override {
    std::lock_guard lk(mu_);
    idle_.clear();
  }

  // Connections to one origin at once. A flood of checks would otherwise
  // open one for each check in flight, and a new connection costs more than
  // the check; sixteen answer far more checks than a flood brings, as each
  // is busy for a round trip only.
  static constexpr std::size_t kPerOrigin = 16;

  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  std::map<std::string, std::shared_ptr<runtime::Semaphore>> permits_;
  std::unique_ptr<ssl::context> tls_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string reason(const ErrorCode& ec, std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) {
    return "operation timed out after " + std::to_string(timeout.count()) +
           " milliseconds";
  }
  return ec.message();
}

runtime::Task<ErrorCode> open(Conn& c, const Origin& o,
                              Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Name resolution runs under the system resolver's own time-outs, as the
  // launch feed's does.
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(o.host, o.port, kTuple);
  if (rec) co_return rec;
  beast::tcp_stream& low = c.lowest();
  low.expires_at(deadline);
  auto [cec, ep] = co_await low.async_connect(endpoints, kTuple);
  if (cec) co_return cec;
  ErrorCode ignored;
  low.socket().set_option(tcp::no_delay(true), ignored);
  if (!c.tls) co_return ErrorCode();
  c.tls->set_verify_mode(ssl::verify_peer);
  c.tls->set_verify_callback(ssl::host_name_verification(o.host));
  // SNI carries names only, never address literals.
  if (!is_ip_literal(o.host) &&
      !SSL_set_tlsext_host_name(c.tls->native_handle(), o.host.c_str())) {
    co_return ErrorCode(static_cast<int>(::ERR_get_error()),
                        asio::error::get_ssl_category());
  }
  auto [hec] =
      co_await c.tls->async_handshake(ssl::stream_base::client, kTuple);
  co_return hec;
}

// What one request on one connection came to.
struct Exchange {
  ErrorCode ec;
  bool got_some = false;  // any byte of an answer arrived
  bool header_done = false;
  bool keep = false;     // the connection may carry the next request
  bool opening = false;  // the failure came before the request was sent
  http::response<http::string_body> answer;
};

template <class Stream>
runtime::Task<Exchange> exchange(Stream& stream, beast::flat_buffer& buffer,
                                 const http::request<http::string_body>& req,
                                 Clock::time_point deadline,
                                 std::optional<std::size_t> max_body) {
  Exchange out;
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [wec, written] = co_await http::async_write(stream, req, kTuple);
  if (wec) {
    out.ec = wec;
    co_return out;
  }
  http::response_parser<http::string_body> parser;
  // curl takes headers up to 100 kB and bodies of any size.
  parser.header_limit(100 * 1024);
  if (max_body) {
    parser.body_limit(static_cast<std::uint64_t>(*max_body));
  } else {
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  out.ec = rec;
  out.got_some = parser.got_some();
  out.header_done = parser.is_header_done();
  if (!rec) {
    out.keep = parser.keep_alive() && buffer.size() == 0;
    out.answer = parser.release();
  }
  beast::get_lowest_layer(stream).expires_never();
  co_return out;
}

// One request on `c`, opened first when `fresh`; runs on the connection's
// strand.
runtime::Task<Exchange> on_connection(
    Conn& c, const Origin& o, bool fresh, Clock::time_point connect_deadline,
    const http::request<http::string_body>& req, Clock::time_point deadline,
    std::optional<std::size_t> max_body) {
  if (fresh) {
    Exchange failed;
    failed.ec = co_await open(c, o, connect_deadline);
    if (failed.ec) {
      failed.opening = true;
      co_return failed;
    }
  }
  // Not one conditional expression: GCC 12 miscompiles a co_await in
  // either arm of one.
  if (c.tls) {
    co_return co_await exchange(*c.tls, c.buffer, req, deadline, max_body);
  }
  co_return co_await exchange(*c.plain, c.buffer, req, deadline, max_body);
}

// A reused connection that the server closed while it idled fails before
// any answer arrives; the request then goes once more on a new connection.
bool closed_while_idle(const Exchange& e) {
  if (e.got_some) return false;
  return e.ec == http::error::end_of_stream || e.ec == asio::error::eof ||
         e.ec == asio::error::connection_reset ||
         e.ec == asio::error::broken_pipe ||
         e.ec == ssl::error::stream_truncated;
}

}  // namespace

bool express_eligible(const Request& request) {
  if (!request.express) return false;
  if (request.method != "GET" && request.method != "POST") return false;
  if (!request.resolve.empty() || request.follow_redirects ||
      request.body_cap) {
    return false;
  }
  const auto o = origin_of(request.url);
  if (!o) return false;
  return request.no_proxy || !environment_names_proxy(o->tls);
}

runtime::Task<Result<Response>> express_send(const Settings& settings,
                                             Request request) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& url = request.url;
  const auto sending = [&url](std::string why) {
    return fail(
        Error("error sending request for url (" + url + ")", {std::move(why)}));
  };
  const std::optional<Origin> o = origin_of(url);
  if (!o) co_return sending("the URL cannot be read");
  const std::chrono::milliseconds timeout =
      request.timeout.value_or(settings.timeout);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + timeout;
  Clock::time_point connect_deadline = deadline;
  if (const auto ct = request.connect_timeout ? request.connect_timeout
                                              : settings.connect_timeout) {
    connect_deadline = std::min(deadline, start + *ct);
  }

  http::request<http::string_body> req(
      request.method == "POST" ? http::verb::post : http::verb::get, o->target,
      11);
  req.set(http::field::host, o->host_header);
  if (!settings.user_agent.empty())
    req.set(http::field::user_agent, settings.user_agent);
  req.set(http::field::accept, "*/*");
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (request.body) {
    req.body() = std::move(*request.body);
    req.prepare_payload();
  } else if (request.method == "POST") {
    req.content_length(0);
  }

  auto& pool = asio::use_service<KeptConnections>(
      asio::query(ex, asio::execution::context));
  const std::string key = o->key();
  const std::shared_ptr<runtime::Semaphore> permits = pool.permits(key);
  std::optional<runtime::Permit> permit = permits->try_acquire();
  if (!permit) {
    auto [ec, p] = co_await permits->acquire(kTuple);
    if (ec) co_return sending(ec.message());
    permit = std::move(p);
    if (Clock::now() >= deadline) {
      co_return sending(reason(beast::error::timeout, timeout));
    }
  }
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> c;
    if (attempt == 0) c = pool.take(key, settings.idle);
    const bool reused = c != nullptr;
    if (!c) {
      c = o->tls ? std::make_unique<Conn>(new_strand(ex), pool.tls())
                 : std::make_unique<Conn>(new_strand(ex));
    }
    Exchange e =
        co_await asio::co_spawn(c->strand,
                                on_connection(*c, *o, !reused, connect_deadline,
                                              req, deadline, request.max_body),
                                asio::use_awaitable);
    if (e.opening) {
      if (e.ec == beast::error::timeout) {
        const auto limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(
                connect_deadline - start);
        co_return sending("connection timed out after " +
                          std::to_string(limit.count()) + " milliseconds");
      }
      co_return sending("failed to connect to " + o->host + " port " + o->port +
                        ": " + e.ec.message());
    }
    if (e.ec) {
      if (reused && closed_while_idle(e)) continue;
      if (e.ec == http::error::body_limit) {
        co_return fail(
            Error("error reading response body for url (" + url + ")",
                  {"the answer is larger than " +
                   std::to_string(*request.max_body) + " bytes"}));
      }
      if (e.header_done && e.ec != beast::error::timeout) {
        co_return fail(
            Error("error reading response body for url (" + url + ")",
                  {reason(e.ec, timeout)}));
      }
      co_return sending(reason(e.ec, timeout));
    }
    Response response;
    response.status = e.answer.result_int();
    for (const auto& field : e.answer) {
      response.headers.emplace_back(lower(field.name_string()),
                                    std::string(trim(field.value())));
    }
    response.body = std::move(e.answer.body());
    if (e.keep) pool.put(key, std::move(c));
    co_return response;
  }
}

}  // namespace korvanta::net::detail
