#ifndef KORVANTA_TESTS_FAKES_FEED_FEED_SERVER_H_
#define KORVANTA_TESTS_FAKES_FEED_FEED_SERVER_H_

// A stand-in for the public launch feed: a WebSocket server on 127.0.0.1
// (plain or TLS) that checks the subscribe frame and then plays a script of
// frames per connection. It runs on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvanta::fakes {

/// One thing the server does on a connection after the subscribe frame.
struct FeedStep {
  enum class Kind {
    kText,
    kBinary,
    kPing,
    kPause,
    kAt,
    kClose,
    kDrop,
    kCloseDrop
  };
  Kind kind = Kind::kText;
  std::string data;
  std::chrono::milliseconds pause{0};

  static FeedStep text(std::string s) {
    return {Kind::kText, std::move(s), {}};
  }
  static FeedStep binary(std::string s) {
    return {Kind::kBinary, std::move(s), {}};
  }
  static FeedStep ping() { return {Kind::kPing, {}, {}}; }
  static FeedStep pause_for(std::chrono::milliseconds d) {
    return {Kind::kPause, {}, d};
  }
  /// Waits until `d` after the first step began (a steady pace that does
  /// not drift with the time the frames take to send).
  static FeedStep at(std::chrono::milliseconds d) { return {Kind::kAt, {}, d}; }
  /// A WebSocket close frame; the script ends.
  static FeedStep close() { return {Kind::kClose, {}, {}}; }
  /// The TCP connection is cut without a close frame; the script ends.
  static FeedStep drop() { return {Kind::kDrop, {}, {}}; }
  /// A close frame, then the TCP connection is cut at once, before the
  /// client could answer the close; the script ends. Plain connections only.
  static FeedStep close_then_drop() { return {Kind::kCloseDrop, {}, {}}; }
};

/// What one connection gets. After the last step the connection stays open
/// and silent until the client goes.
struct FeedScript {
  /// Close the TCP connection right after accepting it (the client's
  /// handshake fails).
  bool refuse = false;
  std::vector<FeedStep> steps;
};

/// A certificate chain and its private key, both PEM.
struct TlsIdentity {
  std::string cert_chain_pem;
  std::string key_pem;
};

class FeedServer {
 public:
  /// Connection i (0-based) plays scripts[min(i, size - 1)]; an empty list
  /// means every connection gets an empty script. With `tls` the server
  /// speaks TLS with that identity.
  explicit FeedServer(std::vector<FeedScript> scripts,
                      std::optional<TlsIdentity> tls = std::nullopt);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  std::uint16_t port() const { return port_; }

  /// TCP connections accepted so far.
  int connections() const;
  /// The first frame of every connection that completed the WebSocket
  /// handshake, in order. A connection whose first frame is not the subscribe
  /// message is closed by the server.
  std::vector<std::string> first_frames() const;
  /// The SNI host name of every TLS handshake ("" when the client sent none).
  std::vector<std::string> server_names() const;
  /// Waits until at least `n` connections were accepted.
  bool wait_connections(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_FEED_FEED_SERVER_H_
