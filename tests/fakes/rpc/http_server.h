#ifndef KORVANTA_TESTS_FAKES_RPC_HTTP_SERVER_H_
#define KORVANTA_TESTS_FAKES_RPC_HTTP_SERVER_H_

// A plain HTTP/1.1 server on 127.0.0.1 for stand-ins: every request goes to
// one handler, answered from the server's own thread, and is recorded once
// its answer has been written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::fakes {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string authorization;  // empty when absent
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  /// Listens on a free port of 127.0.0.1 at once.
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}".
  std::string url() const;
  std::vector<HttpRequest> received() const;
  /// TCP connections accepted so far: whether a client keeps its
  /// connections shows here.
  std::size_t connections() const;

 private:
  struct Impl;
  void record(HttpRequest request);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> received_;
  std::atomic<std::size_t> connections_{0};
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_RPC_HTTP_SERVER_H_
