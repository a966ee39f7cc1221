#ifndef KORVANTA_TESTS_FAKES_WEB_WEB_SERVER_H_
#define KORVANTA_TESTS_FAKES_WEB_WEB_SERVER_H_

// A web-page stand-in on loopback: each path answers a page set by the test
// (any status, header lines and body, at once or after a while, or no
// answer at all), one request per connection. It may listen on several
// loopback addresses at one port, so that its pages can stand for many
// sites (the page guard's test setting lets any 127.0.0.0/8 address through
// at one port).

#include <chrono>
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
  /// Reads the request and never answers: the connection stays open and
  /// silent until the client gives up (a page that never answers).
  bool stall = false;
  /// How long the answer takes after the request has come in.
  std::chrono::milliseconds delay{0};
  /// Reads the request and closes the connection without a word.
  bool hang_up = false;
};

class WebServer {
 public:
  /// Listens on a free port of 127.0.0.1 at once.
  WebServer();
  /// Listens at once on each of `addresses` (IPv4 loopback addresses), all
  /// at one port that is free on each.
  explicit WebServer(std::vector<std::string> addresses);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  /// Serves `page` at `path` (the request target, query included) on every
  /// address. Unknown paths answer 404.
  void set(const std::string& path, WebPage page);
  /// "http://{first address}:{port}".
  std::string url() const;
  /// "http://{host}:{port}": the server by another of its addresses, or by
  /// a name that leads to one.
  std::string url(const std::string& host) const;
  std::uint16_t port() const { return port_; }
  /// The request targets received, in order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  WebPage page_for(const std::string& target);

  mutable std::mutex mu_;
  std::map<std::string, WebPage> pages_;
  std::vector<std::string> targets_;
  std::vector<std::string> addresses_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_WEB_WEB_SERVER_H_
