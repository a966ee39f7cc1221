#ifndef KORVANTA_TESTS_FAKES_SERVICE_FAKE_SERVICE_H_
#define KORVANTA_TESTS_FAKES_SERVICE_FAKE_SERVICE_H_

// A stand-in for the Korvanta service: plain HTTP/1.1 on 127.0.0.1 with the
// four calls the reader makes, scriptable per test and recording every
// request it received.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvanta::fakes {

/// One scripted answer.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Waits this long before answering (to run past a client's time-out).
  std::chrono::milliseconds delay{0};

  static Reply json(unsigned status, const nlohmann::json& body) {
    return Reply{
        status, body.dump(), {{"content-type", "application/json"}}, {}};
  }
};

/// What the stand-in received.
struct Received {
  std::string method;
  std::string path;
  std::string authorization;  // empty when the header was absent
  /// Every header line, names lower-case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;
  /// The status the stand-in answered with.
  unsigned status = 0;
};

class FakeService {
 public:
  /// Listens on 127.0.0.1 at a free port and serves from its own thread.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}".
  std::string url() const;

  /// Answers for the call "{method} {path}" (e.g. "POST /signals"), used
  /// one each, in order; afterwards the call's default answer applies.
  void script(const std::string& call, std::vector<Reply> replies);

  /// The id and key the default pairing answer hands out.
  void set_device(std::string id, std::string key);
  /// The ids the default selection answer lists.
  void set_selected(nlohmann::json chat_ids);
  /// The one code the default pairing answer redeems (any other gets 404);
  /// empty (the start) redeems every code.
  void set_pairing_code(std::string code);
  /// Off: the two chat-catalogue calls answer 404, as a service whose chat
  /// routes are not live, so the program lets its user choose the chats.
  void set_chat_routes_live(bool live);

  /// The window address of the application this stand-in links in one
  /// click ("http://127.0.0.1:{port}"); empty (the start): its link page
  /// says that no application is known.
  void set_app_url(std::string url);

  /// Every new connection waits this long before its first request is read,
  /// as a slow handshake would make it (0: none).
  void set_new_connection_delay(std::chrono::milliseconds d);

  std::vector<Received> received() const;
  /// Requests received for "{method} {path}".
  std::size_t count(const std::string& call) const;

  /// The most requests for "{method} {path}" received within any `window`
  /// (a rolling count over the receive times, start included, end not).
  std::size_t max_in_window(const std::string& call,
                            std::chrono::steady_clock::duration window) const;

  /// The default answer of a call (after any script ran out).
  Reply default_reply(const std::string& method, const std::string& path,
                      const std::string& body);

 private:
  struct Impl;
  friend struct Impl;
  Reply next_reply(const Received& r);
  void record(const Received& r);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::vector<Received> received_;
  std::string device_id_ = "dev-test-1";
  std::string device_key_ = "dk_test_secret_0123456789";
  nlohmann::json selected_ = nlohmann::json::array();
  std::string pairing_code_;
  bool chat_routes_live_ = true;
  std::uint64_t signals_ = 0;
  std::string app_url_;
  std::chrono::milliseconds new_connection_delay_{0};

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

/// A port on 127.0.0.1 where nothing listens (bound, then closed again).
std::uint16_t closed_port();

/// A fresh pairing code as the service hands them out: 12 characters of
/// digits 2 to 9 and capital letters without I and O.
std::string random_pairing_code();

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_SERVICE_FAKE_SERVICE_H_
