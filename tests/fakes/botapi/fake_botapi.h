#ifndef KORVANTA_TESTS_FAKES_BOTAPI_FAKE_BOTAPI_H_
#define KORVANTA_TESTS_FAKES_BOTAPI_FAKE_BOTAPI_H_

// A stand-in for the Telegram Bot API: plain HTTP/1.1 on 127.0.0.1 that
// answers POST /bot{token}/sendMessage, records every request, can refuse
// one send, and can hand every accepted post to the scripted TDLib stand-in
// as an updateNewMessage (a line appended to its injection file), the way
// Telegram would deliver the bot's message to a reader in the group.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::fakes {

/// One request the stand-in received.
struct BotRequest {
  std::string method;
  std::string path;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

/// Telegram's reading of a text sent with parse mode HTML: the plain text
/// and its entities as a TDLib formattedText. <a href="..."> becomes a
/// textEntityTypeTextUrl, other tags are dropped, &lt; &gt; &amp; &quot; are
/// decoded; entity offsets and lengths count UTF-16 code units.
nlohmann::json html_to_formatted(std::string_view html);

/// The TDLib updateNewMessage for one accepted sendMessage body.
nlohmann::json new_message_update(const nlohmann::json& send_body,
                                  std::int64_t message_id,
                                  std::int64_t bot_user_id, std::int64_t date);

class FakeBotApi {
 public:
  /// Listens on 127.0.0.1 at a free port and serves from its own thread.
  /// Only requests for `token` are answered as the bot's; others get 404.
  explicit FakeBotApi(std::string token);
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  /// "http://127.0.0.1:{port}", the Bot API base address.
  std::string url() const;

  /// The n-th sendMessage (1-based) is refused with {"ok": false, ...}.
  void refuse(std::size_t n);
  /// Every accepted post is appended to `path` as an updateNewMessage line.
  void inject_into(std::string path, std::int64_t bot_user_id = 5550999);

  std::vector<BotRequest> received() const;
  /// The JSON bodies of the sendMessage calls, accepted or not, in order.
  std::vector<nlohmann::json> sends() const;

 private:
  struct Impl;
  struct Answer {
    unsigned status;
    std::string body;
  };
  Answer handle(BotRequest request);

  mutable std::mutex mu_;
  const std::string token_;
  std::vector<BotRequest> received_;
  std::size_t sends_ = 0;
  std::optional<std::size_t> refuse_;
  std::optional<std::string> inject_path_;
  std::int64_t bot_user_id_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_BOTAPI_FAKE_BOTAPI_H_
