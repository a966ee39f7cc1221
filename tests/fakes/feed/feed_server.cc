#include "tests/fakes/feed/feed_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <utility>

namespace korvanta::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
// Completion token that returns error codes in a tuple instead of throwing, so each step can end
// the session quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Exact JSON equality: any extra field makes it false, and invalid JSON parses to a discarded
// value that never matches.
bool is_subscribe(const std::string& frame) {
  auto j = nlohmann::json::parse(frame, nullptr, false);
  return j == nlohmann::json{{"method", "subscribeNewToken"}};
}

}  // namespace

struct FeedServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::vector<FeedScript> scripts;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int connections = 0;
  std::vector<std::string> first_frames;
  std::vector<std::string> server_names;

  std::thread thread;

  // With two scripts, connection index 5 gets scripts[1]; with no scripts at all, every connection
  // gets a default-constructed script.
  const FeedScript& script_for(int index) const {
    static const FeedScript kEmpty;
    if (scripts.empty()) return kEmpty;
    return scripts[std::min<std::size_t>(static_cast<std::size_t>(index),
                                         scripts.size() - 1)];
  }

  template <class Ws>
  asio::awaitable<void> play(Ws& ws, const FeedScript& script) {
    beast::flat_buffer buffer;
    // The first frame is recorded before it is checked, so tests can see a bad subscribe too.
    auto [rec, rn] = co_await ws.async_read(buffer, kTuple);
    if (rec) co_return;
    auto first = beast::buffers_to_string(buffer.data());
    {
      std::lock_guard lk(mu);
      first_frames.push_back(first);
    }
    cv.notify_all();
    // A first frame that is not the subscribe closes the stream with policy_error and plays none
    // of the steps.
    if (!is_subscribe(first)) {
      co_await ws.async_close(websocket::close_code::policy_error, kTuple);
      co_return;
    }
    // kAt deadlines count from this moment, just after the subscribe was read, while kPause counts
    // from the end of the previous step.
    const auto began = std::chrono::steady_clock::now();
    for (const auto& step : script.steps) {
      switch (step.kind) {
        case FeedStep::Kind::kText:
        case FeedStep::Kind::kBinary: {
          // The text/binary flag is set before every write, because it stays on the stream between
          // writes.
          ws.text(step.kind == FeedStep::Kind::kText);
          auto [ec, n] =
              co_await ws.async_write(asio::buffer(step.data), kTuple);
          if (ec) co_return;
          break;
        }
        case FeedStep::Kind::kPing: {
          auto [ec] = co_await ws.async_ping({}, kTuple);
          if (ec) co_return;
          break;
        }
        case FeedStep::Kind::kPause: {
          asio::steady_timer timer(io, step.pause);
          // A timer error is not checked; the script moves on to its next step.
          co_await timer.async_wait(kTuple);
          break;
        }
        case FeedStep::Kind::kAt: {
          asio::steady_timer timer(io, began + step.pause);
          co_await timer.async_wait(kTuple);
          break;
        }
        case FeedStep::Kind::kClose:
          co_await ws.async_close(websocket::close_code::normal, kTuple);
          co_return;
        case FeedStep::Kind::kCloseDrop: {
          // A server's close frame (unmasked, status 1000) written under the
          // WebSocket layer, so nothing waits for the client's answer.
          static constexpr unsigned char kCloseFrame[] = {0x88, 0x02, 0x03,
                                                          0xE8};
          auto& tcp_socket = beast::get_lowest_layer(ws).socket();
          co_await asio::async_write(tcp_socket, asio::buffer(kCloseFrame),
                                     kTuple);
          beast::error_code ignored;
          tcp_socket.shutdown(tcp::socket::shutdown_both, ignored);
          tcp_socket.close(ignored);
          co_return;
        }
        // Closes the TCP connection with no close frame at all.
        case FeedStep::Kind::kDrop: {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().shutdown(
              tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(ws).socket().close(ignored);
          co_return;
        }
      }
    }
    // Silent from here on; reading answers the client's pings and notices
    // when it goes.
    for (;;) {
      // Clearing the buffer keeps earlier frames from piling up in it.
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, int index) {
    const auto& script = script_for(index);
    // A refused connection has already been counted in connections; it is closed before any
    // WebSocket handshake.
    if (script.refuse) {
      beast::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    if (!tls) {
      websocket::stream<beast::tcp_stream> ws(std::move(socket));
      if (auto [ec] = co_await ws.async_accept(kTuple); ec) co_return;
      co_await play(ws, script);
      co_return;
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(
        std::move(socket), *tls);
    if (auto [ec] = co_await ws.next_layer().async_handshake(
            ssl::stream_base::server, kTuple);
        ec) {
      co_return;
    }
    {
      // An empty string is recorded when the client sent no SNI; it is recorded even if the
      // WebSocket accept after it fails.
      const char* sni = SSL_get_servername(ws.next_layer().native_handle(),
                                           TLSEXT_NAMETYPE_host_name);
      std::lock_guard lk(mu);
      server_names.emplace_back(sni ? sni : "");
    }
    if (auto [ec] = co_await ws.async_accept(kTuple); ec) co_return;
    co_await play(ws, script);
  }

  asio::awaitable<void> accept_loop() {
    for (int index = 0;; ++index) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lk(mu);
        ++connections;
      }
      cv.notify_all();
      asio::co_spawn(io, session(std::move(socket), index), asio::detached);
    }
  }
};

// The certificate chain and key are loaded from PEM text; the acceptor binds port 0 with
// reuse_address, and port_ keeps the port the OS chose.
FeedServer::FeedServer(std::vector<FeedScript> scripts,
                       std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->scripts = std::move(scripts);
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(
        asio::buffer(tls->cert_chain_pem.data(), tls->cert_chain_pem.size()));
    impl_->tls->use_private_key(
        asio::buffer(tls->key_pem.data(), tls->key_pem.size()),
        ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The accept loop is queued before the thread calls run(), so run() has work from the start.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FeedServer::~FeedServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FeedServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

std::vector<std::string> FeedServer::first_frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->first_frames;
}

std::vector<std::string> FeedServer::server_names() const {
  std::lock_guard lk(impl_->mu);
  return impl_->server_names;
}

// Returns false if the timeout passes before at least n connections were accepted; the predicate
// covers spurious wakeups.
bool FeedServer::wait_connections(int n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout,
                            [&] { return impl_->connections >= n; });
}

}  // namespace korvanta::fakes
