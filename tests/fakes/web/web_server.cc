#include "tests/fakes/web/web_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <thread>
#include <vector>

namespace korvanta::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

struct WebServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io,
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::atomic<bool> stopping{false};
};

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] {
    // Stalled connections, closed when the server ends.
    std::vector<tcp::socket> held;
    for (;;) {
      tcp::socket socket(impl_->io);
      boost::system::error_code ec;
      impl_->acceptor.accept(socket, ec);
      if (ec || impl_->stopping) return;  // the destructor's wake-up
      std::string request;
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      if (ec) continue;
      const std::size_t sp1 = request.find(' ');
      const std::size_t sp2 = request.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) continue;
      const WebPage page = page_for(request.substr(sp1 + 1, sp2 - sp1 - 1));
      if (page.stall) {
        held.push_back(std::move(socket));
        continue;
      }
      std::string head = "HTTP/1.1 " + std::to_string(page.status) + " X\r\n";
      for (const auto& [k, v] : page.headers) head += k + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(page.body.size()) +
              "\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      if (!ec) asio::write(socket, asio::buffer(page.body), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  });
}

WebServer::~WebServer() {
  boost::system::error_code ec;
  // The acceptor is not closed under a blocking accept on the server's thread
  // (a data race): the thread is told to stop and woken by one connection,
  // and the acceptor closes once the thread has ended.
  impl_->stopping = true;
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    impl_->thread.join();
  }
  impl_->acceptor.close(ec);
}

void WebServer::set(const std::string& path, WebPage page) {
  std::lock_guard lk(mu_);
  pages_[path] = std::move(page);
}

std::string WebServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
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
