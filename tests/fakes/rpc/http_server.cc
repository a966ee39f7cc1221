/*
 * Runs a one-thread Boost.Asio HTTP/1.1 server. A coroutine accepts on a kernel-chosen loopback
 * port and spawns one coroutine per connection. Each connection coroutine reads requests in turn,
 * passes each to the owner's handler, writes the reply and then records the request. All
 * coroutines run on the thread started by the constructor; the owner's connection count and
 * request log are the state shared with test threads.
 */
#include "tests/fakes/rpc/http_server.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace korvanta::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  explicit Impl(HttpServer& owner)
      : owner(owner),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // An error here, such as the io_context stopping or the acceptor failing, ends accepting for
      // good.
      if (ec) co_return;
      owner.connections_.fetch_add(1);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // The buffer lives for the whole connection, so bytes read past one request are kept for the
    // next.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(
          socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      if (auto it = req.find(http::field::authorization); it != req.end()) {
        r.authorization = std::string(it->value());
      }
      r.body = req.body();
      // The handler runs on the server thread, one request at a time, so a slow handler holds up
      // every connection.
      HttpReply reply = owner.handler_(r);
      http::response<http::string_body> res{
          static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.content_type);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(
          socket, res, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      // Recorded once answered, so a test that sees the request and then
      // changes what the stand-in serves cannot change this answer.
      owner.record(std::move(r));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  HttpServer& owner;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

HttpServer::HttpServer(Handler handler)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>(*this)) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] {
    // Named, so that a bench can leave the stand-in's share out of its
    // process's CPU time.
    ::pthread_setname_np(::pthread_self(), "fake-http");
    impl_->io.run();
  });
}

HttpServer::~HttpServer() {
  // Stopping makes run return, and the join waits for the thread before impl_ and its sockets are
  // destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string HttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::size_t HttpServer::connections() const { return connections_.load(); }

void HttpServer::record(HttpRequest request) {
  std::lock_guard lk(mu_);
  received_.push_back(std::move(request));
}

}  // namespace korvanta::fakes
