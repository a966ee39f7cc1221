/*
 * Serves a JSON-RPC answer that never finishes. A listening socket on a kernel-chosen loopback
 * port feeds an acceptor thread, which starts one worker thread per connection; each worker reads
 * a request head and then streams a JSON prefix followed by paced 64 KiB chunks of 'A'. Every loop
 * polls with a 50 ms timeout and checks stop_, so the destructor can set the flag and join all
 * threads. hung_up_ and sent_ are atomics that tests read from other threads.
 */
#include "tests/fakes/rpc/endless_rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

namespace korvanta::fakes {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kPollMs = 50;

// The head and the opening of a well-formed answer whose one text value
// then runs on for ever.
constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Connection: close\r\n"
    "\r\n"
    R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":{"data":")";

}  // namespace

EndlessRpc::EndlessRpc(std::size_t bytes_per_second, std::size_t limit)
    : rate_(bytes_per_second), limit_(limit) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address leaves port 0, so bind takes a free port and getsockname reads back which
  // one.
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("endless rpc: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

EndlessRpc::~EndlessRpc() {
  stop_.store(true);
  acceptor_.join();
  // The acceptor is joined first, so no worker can be added while this list is being joined.
  std::lock_guard lk(mu_);
  for (auto& w : workers_) w.join();
  ::close(listener_);
}

std::string EndlessRpc::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void EndlessRpc::accept_loop() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void EndlessRpc::serve(int fd) {
  // The request's head; its body (and anything after) is never looked at.
  std::string request;
  char buf[4096];
  // Reads until the blank line that ends the head. If stop_ is set mid-read, write_all below
  // returns false at once and the socket is closed.
  while (!stop_.load() && request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }

  // Writes all of `data` unless the client hangs up or the stand-in stops.
  const auto write_all = [&](std::string_view data) {
    while (!data.empty()) {
      if (stop_.load()) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      const ssize_t n =
          ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        hung_up_.fetch_add(1);
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      sent_.fetch_add(static_cast<std::size_t>(n));
    }
    return true;
  };

  const std::string chunk(kChunk, 'A');
  // With the defaults, 50 << 20 = 52428800 bytes per second and 65536-byte chunks give a step of
  // 1.25 ms.
  const auto step = std::chrono::nanoseconds(static_cast<std::int64_t>(
      1e9 * static_cast<double>(kChunk) / static_cast<double>(rate_)));
  // Deadlines advance from one start time, so a slow write is caught up instead of stretching the
  // pace.
  auto next = std::chrono::steady_clock::now();
  if (write_all(kHead)) {
    // total counts chunks only, not the head, and the limit is rounded up to whole chunks: a limit
    // of 100000 writes two chunks, 131072 bytes.
    for (std::size_t total = 0; total < limit_; total += kChunk) {
      if (!write_all(chunk)) break;
      next += step;
      std::this_thread::sleep_until(next);
    }
  }
  ::close(fd);
}

}  // namespace korvanta::fakes
