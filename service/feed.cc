#include "service/feed.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <variant>

#include "detect/text.h"
#include "runtime/error.h"
#include "runtime/files.h"
#include "runtime/runtime.h"

namespace korvanta::feed {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

constexpr int kMaxBackoffSeconds = 60;

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The launch log: one write() of one whole line per token on an
// append-only file, so that a line lands at the end even if someone else
// appended meanwhile, and a failed write never leaves part of a line.
class LaunchLog {
 public:
  LaunchLog() = default;
  explicit LaunchLog(const std::filesystem::path& path) {
    // A log that cannot be opened is left out: it must never hold up tokens.
    // Launches are public: the file is not private, unlike its folder.
    if (auto opened = files::LineFile::open(path, 0666, "launch log"))
      file_ = std::move(*opened);
  }

  void append(std::string_view line) {
    if (!file_.is_open()) return;
    line_.assign(line).push_back('\n');
    (void)file_.append(line_);
  }

  void close() { file_ = files::LineFile(); }

 private:
  files::LineFile file_;
  std::string line_;
};

struct Target {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string host_header;
  std::string path;  // path and query, at least "/"
};

Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid URL: " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return fail("unsupported URL scheme: " + std::string(u.scheme()));
  }
  t.host = std::string(u.encoded_host_address());
  if (t.host.empty()) return fail("URL without host");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                             : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

bool is_ip_literal(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// How one connection ended.
enum class End {
  kDropped,  // silent, closed or failed: wait out the back-off
  kStop,     // nobody takes tokens any more, or the task was asked to stop
};

// Whether the task was asked to stop (terminal cancellation). Once it was,
// awaiting anything but `this_coro::cancellation_state` throws, so the
// coroutines check with this before they report a failure or go on.
bool asked_to_stop(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The task's state; lives on the strand of `run_serial` only.
struct Feed {
  std::string url;
  runtime::Sender<tokens::Token> tokens;
  Options options;
  LaunchLog log;
  std::unique_ptr<ssl::context> tls;

  void status(std::string_view text) const { options.status(text); }

  // Handles one text frame; false when the receiving end is gone.
  bool on_text(std::string_view frame) {
    auto launch = parse_launch(frame, unix_now());
    if (!launch) return true;
    log.append(launch->line);
    if (!tokens.try_send(std::move(launch->token))) {
      log.close();
      return false;
    }
    return true;
  }
};

// Ends when `deadline` has passed on `clock`; the deadline may move while it
// waits. On expiry it calls `expire` so the racing read cannot linger.
template <class OnExpire>
runtime::Task<void> watchdog(signal::Clock& clock,
                             const Clock::time_point& deadline,
                             OnExpire expire) {
  while (clock.now() < deadline) {
    try {
      co_await clock.sleep_until(deadline);
    } catch (const boost::system::system_error&) {
      co_return;  // the read ended first
    }
    if (asked_to_stop(co_await asio::this_coro::cancellation_state)) co_return;
  }
  expire();
}

// Reads frames until the connection ends, fails or goes silent.
template <class Ws>
runtime::Task<End> read_frames(Ws& ws, Feed& feed, Clock::time_point& deadline,
                               const bool& silent) {
  const auto limit = feed.options.silence_limit;
  signal::Clock& clock = *feed.options.clock;
  // Pings, pongs and close frames never complete a read; they count as life
  // all the same.
  // After the server's close frame the connection has ended, however the
  // rest of the closing goes (a server that cuts the connection before our
  // answer makes that answer fail with "not connected").
  auto closing = std::make_shared<bool>(false);
  ws.control_callback([&deadline, &clock, closing, limit](
                          websocket::frame_type kind, beast::string_view) {
    deadline = clock.now() + limit;
    if (kind == websocket::frame_type::close) *closing = true;
  });
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    deadline = clock.now() + limit;
    if (ec) {
      const bool ended = *closing || ec == websocket::error::closed ||
                         ec == asio::error::eof ||
                         ec == ssl::error::stream_truncated;
      if (!ended && !silent && ec != asio::error::operation_aborted) {
        feed.status("launch feed: " + ec.message());
      }
      co_return End::kDropped;
    }
    if (!ws.got_text()) continue;
    const auto data = buffer.cdata();
    std::string_view frame(static_cast<const char*>(data.data()), data.size());
    if (!feed.on_text(frame)) co_return End::kStop;
  }
}

// Connects `ws` (whose lowest layer is a beast::tcp_stream) to `t`.
template <class Ws>
runtime::Task<ErrorCode> connect_tcp(Ws& ws, const Target& t,
                                     Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(t.host, t.port, kTuple);
  if (rec) co_return rec;
  auto& tcp = beast::get_lowest_layer(ws);
  // Bounds the TCP, TLS and WebSocket handshakes together.
  tcp.expires_after(limit);
  auto [cec, ep] = co_await tcp.async_connect(endpoints, kTuple);
  co_return cec;
}

template <class Ws>
runtime::Task<ErrorCode> handshake_ws(Ws& ws, const Target& t) {
  ws.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "korvanta-reader");
      }));
  auto [ec] = co_await ws.async_handshake(t.host_header, t.path, kTuple);
  // From here on the watchdog of the read loop keeps time.
  beast::get_lowest_layer(ws).expires_never();
  co_return ec;
}

// One connection: connect, subscribe, read. Returns nullopt when the
// subscription could not be sent (retry at once).
template <class Ws>
runtime::Task<std::optional<End>> subscribe_and_read(Ws& ws, Feed& feed,
                                                     int& backoff) {
  auto [wec, wn] = co_await ws.async_write(
      asio::buffer(kSubscribe.data(), kSubscribe.size()), kTuple);
  if (wec) co_return std::nullopt;
  feed.status("launch feed: connected");
  backoff = 1;

  signal::Clock& clock = *feed.options.clock;
  auto deadline = clock.now() + feed.options.silence_limit;
  bool silent = false;
  auto result = co_await runtime::on_strand(
      read_frames(ws, feed, deadline, silent) || watchdog(clock, deadline, [&] {
        silent = true;
        ErrorCode ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      }));
  const auto state = co_await asio::this_coro::cancellation_state;
  if (asked_to_stop(state)) co_return End::kStop;
  if (silent || result.index() == 1) {
    feed.status("launch feed: silent for 120 s, reconnecting");
    co_return End::kDropped;
  }
  co_return std::get<0>(result);
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Connects and serves one connection. nullopt: the subscribe failed.
runtime::Task<std::optional<End>> one_connection(Feed& feed, int& backoff) {
  auto ex = co_await asio::this_coro::executor;
  auto target = parse_target(feed.url);
  if (!target) {
    feed.status("launch feed: cannot connect: " + target.error().message());
    co_return End::kDropped;
  }
  const auto limit = feed.options.silence_limit;
  // The address leads the reason: "Host not found" alone does not say which
  // host (a mistyped launch_feed_url, say) was not found.
  auto cannot = [&](const ErrorCode& ec) {
    const bool v6 = target->host.find(':') != std::string::npos;
    feed.status("launch feed: cannot connect: " +
                (v6 ? "[" + target->host + "]" : target->host) + ":" +
                target->port + ": " + ec.message());
  };
  // A failure that a stop caused is no failure to report.
  const auto failed = [&](const ErrorCode& ec,
                          const asio::cancellation_state& state) {
    if (asked_to_stop(state)) return End::kStop;
    cannot(ec);
    return End::kDropped;
  };

  if (!target->tls) {
    PlainWs ws(ex);
    if (auto ec = co_await connect_tcp(ws, *target, limit)) {
      const auto state = co_await asio::this_coro::cancellation_state;
      co_return failed(ec, state);
    }
    if (auto ec = co_await handshake_ws(ws, *target)) {
      const auto state = co_await asio::this_coro::cancellation_state;
      co_return failed(ec, state);
    }
    co_return co_await subscribe_and_read(ws, feed, backoff);
  }

  if (!feed.tls) {
    feed.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    ErrorCode ignored;
    // The system roots; OpenSSL reads SSL_CERT_FILE / SSL_CERT_DIR here.
    feed.tls->set_default_verify_paths(ignored);
    feed.tls->set_verify_mode(ssl::verify_peer);
  }
  TlsWs ws(ex, *feed.tls);
  auto& tls = ws.next_layer();
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(target->host));
  // SNI carries names only, never address literals.
  if (!is_ip_literal(target->host) &&
      !SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str())) {
    cannot(ErrorCode(static_cast<int>(::ERR_get_error()),
                     asio::error::get_ssl_category()));
    co_return End::kDropped;
  }
  if (auto ec = co_await connect_tcp(ws, *target, limit)) {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return failed(ec, state);
  }
  if (auto [ec] =
          co_await tls.async_handshake(ssl::stream_base::client, kTuple);
      ec) {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return failed(ec, state);
  }
  if (auto ec = co_await handshake_ws(ws, *target)) {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return failed(ec, state);
  }
  co_return co_await subscribe_and_read(ws, feed, backoff);
}

runtime::Task<void> default_sleep(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

runtime::Task<void> run_serial(Feed feed) {
  int backoff = 1;
  for (;;) {
    auto end = co_await one_connection(feed, backoff);
    if (!end) {
      // The subscribe did not go out: try again at once, unless that was a
      // stop.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (asked_to_stop(state)) co_return;
      continue;
    }
    if (*end == End::kStop) co_return;
    co_await feed.options.sleep(std::chrono::seconds(backoff));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (asked_to_stop(state)) co_return;
    backoff = std::min(backoff * 2, kMaxBackoffSeconds);
  }
}

}  // namespace

std::optional<Launch> parse_launch(std::string_view frame,
                                   std::uint64_t unix_seconds) {
  auto message =
      nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  auto mint = message.find("mint");
  if (mint == message.end() || !mint->is_string()) return std::nullopt;
  const auto& ca = mint->get_ref<const std::string&>();
  if (!text::is_pubkey(ca)) return std::nullopt;

  Launch launch;
  launch.token.ca = ca;
  launch.token.symbol = text_or_empty(message, "symbol");
  launch.token.name = text_or_empty(message, "name");
  auto pool = message.find("pool");
  std::string source = "pumpportal:";
  source += pool != message.end() && pool->is_string()
                ? pool->get_ref<const std::string&>()
                : std::string("pump");
  // nlohmann's object is a sorted map: the keys come out in ascending order.
  nlohmann::json line = {
      {"ca", launch.token.ca},
      {"name", launch.token.name},
      {"signature", text_or_empty(message, "signature")},
      {"source", std::move(source)},
      {"symbol", launch.token.symbol},
      {"timestamp", unix_seconds},
  };
  launch.line =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return launch;
}

runtime::Task<void> run(std::string url,
                        std::optional<std::filesystem::path> log_path,
                        runtime::Sender<tokens::Token> tokens,
                        Options options) {
  if (!options.sleep) options.sleep = default_sleep;
  if (options.clock == nullptr) options.clock = &signal::steady_clock();
  if (!options.status) {
    options.status = [](std::string_view line) { error_line(line); };
  }
  Feed feed{std::move(url), std::move(tokens), std::move(options), {}, nullptr};
  if (log_path) feed.log = LaunchLog(*log_path);
  // The read and its watchdog race each other; a strand keeps them (and the
  // stream they share) off parallel worker threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_serial(std::move(feed)), use_awaitable);
}

}  // namespace korvanta::feed
