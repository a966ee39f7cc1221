#ifndef KORVANTA_TESTS_FAKES_WEB_WEB_SERVER_H_
#define KORVANTA_TESTS_FAKES_WEB_WEB_SERVER_H_

// A web-page stand-in on 127.0.0.1: each path answers a page set by the test
// (any status, header lines and body, or no answer at all), one request per
// connection.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::fakes {

struct WebPage {
  unsigned status = 200;
  /// Sent as given, in order; Content-Length is added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Reads the request and never answers: the connection stays open, unread
  /// and silent, until the server ends (a page that never answers).
  bool stall = false;
};

class WebServer {
 public:
  /// Listens on a free port of 127.0.0.1 at once.
  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Serves `page` at `path` (the request target, query included). Unknown
  /// paths answer 404.
  void set(const std::string& path, WebPage page);
  /// "http://127.0.0.1:{port}".
  std::string url() const;
  std::uint16_t port() const { return port_; }
  /// The request targets received, in order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  WebPage page_for(const std::string& target);

  mutable std::mutex mu_;
  std::map<std::string, WebPage> pages_;
  std::vector<std::string> targets_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_WEB_WEB_SERVER_H_
