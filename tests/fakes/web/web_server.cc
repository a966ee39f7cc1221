#include "tests/fakes/web/web_server.h"

#include <boost/asio.hpp>
#include <stdexcept>
#include <thread>

namespace korvanta::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

// One thread runs every connection, each as a chain of handlers: read the
// request, then answer (at once, after the page's delay, never, or by
// hanging up).
struct WebServer::Impl {
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::string request;
    std::string answer;
    char spare = 0;
  };

  explicit Impl(WebServer& owner) : owner(owner) {}

  void accept(tcp::acceptor& acceptor) {
    auto conn = std::make_shared<Conn>(io);
    acceptor.async_accept(conn->socket, [this, &acceptor,
                                         conn](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) read(conn);
      accept(acceptor);  // transient errors (EMFILE) must not end the server
    });
  }

  void read(const std::shared_ptr<Conn>& conn) {
    asio::async_read_until(
        conn->socket, asio::dynamic_buffer(conn->request), "\r\n\r\n",
        [this, conn](boost::system::error_code ec, std::size_t) {
          if (ec) return;
          const std::string& r = conn->request;
          const std::size_t sp1 = r.find(' ');
          const std::size_t sp2 = r.find(' ', sp1 + 1);
          if (sp1 == std::string::npos || sp2 == std::string::npos) return;
          answer(conn, owner.page_for(r.substr(sp1 + 1, sp2 - sp1 - 1)));
        });
  }

  void answer(const std::shared_ptr<Conn>& conn, const WebPage& page) {
    boost::system::error_code ignored;
    if (page.hang_up) {
      conn->socket.close(ignored);
      return;
    }
    if (page.stall) {
      // Held until the client gives up and closes (the read then ends), so a
      // long run of stalled requests keeps no descriptor open.
      conn->socket.async_read_some(
          asio::buffer(&conn->spare, 1),
          [conn](boost::system::error_code, std::size_t) {});
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(page.status) + " X\r\n";
    for (const auto& [k, v] : page.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(page.body.size()) +
            "\r\nConnection: close\r\n\r\n";
    conn->answer = head + page.body;
    const auto send = [conn](boost::system::error_code) {
      asio::async_write(conn->socket, asio::buffer(conn->answer),
                        [conn](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          conn->socket.shutdown(tcp::socket::shutdown_both,
                                                ignored);
                        });
    };
    if (page.delay.count() > 0) {
      conn->timer.expires_after(page.delay);
      conn->timer.async_wait(send);
    } else {
      send({});
    }
  }

  WebServer& owner;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;
};

WebServer::WebServer() : WebServer(std::vector<std::string>{"127.0.0.1"}) {}

WebServer::WebServer(std::vector<std::string> addresses)
    : addresses_(std::move(addresses)) {
  if (addresses_.empty()) addresses_.push_back("127.0.0.1");
  // The first address picks a free port; the others take the same one, and
  // when one of them has it taken, all start again on another.
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    auto impl = std::make_unique<Impl>(*this);
    std::uint16_t port = 0;
    bool all = true;
    for (const std::string& a : addresses_) {
      auto acceptor = std::make_unique<tcp::acceptor>(impl->io);
      boost::system::error_code ec;
      const tcp::endpoint at(asio::ip::make_address(a), port);
      acceptor->open(at.protocol(), ec);
      if (!ec) acceptor->bind(at, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        all = false;
        break;
      }
      port = acceptor->local_endpoint().port();
      impl->acceptors.push_back(std::move(acceptor));
    }
    if (!all) continue;
    impl_ = std::move(impl);
    port_ = port;
  }
  if (!impl_) throw std::runtime_error("web stand-in: no port to listen on");
  for (auto& acceptor : impl_->acceptors) impl_->accept(*acceptor);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

WebServer::~WebServer() {
  // Every socket and timer is closed on the server's own thread, then the
  // thread ends.
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    for (auto& acceptor : impl_->acceptors) acceptor->close(ignored);
    impl_->io.stop();
  });
  impl_->thread.join();
}

void WebServer::set(const std::string& path, WebPage page) {
  std::lock_guard lk(mu_);
  pages_[path] = std::move(page);
}

std::string WebServer::url() const { return url(addresses_.front()); }

std::string WebServer::url(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

std::vector<std::string> WebServer::targets() const {
  std::lock_guard lk(mu_);
  return targets_;
}

WebPage WebServer::page_for(const std::string& target) {
  std::lock_guard lk(mu_);
  targets_.push_back(target);
  auto it = pages_.find(target);
  if (it == pages_.end())
    return WebPage{404, {{"Content-Type", "text/plain"}}, "not found"};
  return it->second;
}

}  // namespace korvanta::fakes
