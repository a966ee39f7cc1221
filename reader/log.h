#ifndef KORVANTA_READER_LOG_H_
#define KORVANTA_READER_LOG_H_

// The event log: one compact JSON object per line, keys sorted at every
// level, appended to one file by the reading loop. `lines` builds every kind
// of line the loop and its tasks write.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "detect/engine.h"
#include "detect/find.h"
#include "reader/records.h"
#include "runtime/error.h"
#include "service/signal.h"

namespace korvanta {

/// The open event-log file. Owned by the reading loop's task; move-only.
class Log {
 public:
  /// Creates the parent folders of `path` (0777 before the umask), then
  /// opens the file for appending, creating it (0666 before the umask). The
  /// error is the system's text, unprefixed ("Permission denied").
  static Result<Log> open(const std::string& path);

  /// The clock that times held lines; tests pass one they move by hand.
  using Now = std::chrono::steady_clock::time_point (*)();
  static Result<Log> open(const std::string& path, Now now);

  Log(Log&& other) noexcept;
  Log& operator=(Log&& other) noexcept;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  /// Appends the value's compact text and a line feed. Invalid UTF-8 inside
  /// texts is replaced, never a reason to drop the line. A failed write is
  /// ignored: the lines are lost, later lines still go out. Lines go out
  /// whole and in order; one write never carries part of a line.
  void write(const nlohmann::json& line);

  /// While on, lines wait in memory and go out together at `flush`, or once
  /// they hold 64 KiB or the oldest has waited 5 ms. A system call per line
  /// costs more than detecting a call; the reading loop turns this on and
  /// flushes whenever it runs out of work. Turning it off flushes.
  void hold_lines(bool on);
  void flush();

 private:
  Log(int fd, Now now) : fd_(fd), now_(now) {}
  int fd_ = -1;
  Now now_;
  bool hold_ = false;
  std::string pending_;
  std::chrono::steady_clock::time_point oldest_{};
};

namespace lines {

using Json = nlohmann::json;

/// The pieces joined with " | ", cut to the first 300 Unicode scalar values
/// (never inside a UTF-8 sequence).
std::string text(const std::vector<std::string>& pieces);

/// Microseconds with a fraction (1500 ns -> 1.5; 2000 ns -> 2.0 in JSON).
double engine_us(std::uint64_t ns);

/// Action objects of "msg".actions.
Json forward_action(const find::Hit& hit);
Json burst_action(std::string_view address);
Json verify_action(const find::Hit& hit);
Json skip_action(const find::Hit& hit, const engine::SkipReason& why);
Json ambiguous_action(const std::vector<std::string>& candidates);

struct Msg {
  std::uint64_t t = 0;
  std::int64_t chat = 0;
  std::int64_t msg_id = 0;
  std::int32_t date = 0;
  bool edit = false;
  std::optional<std::string> via;
  std::vector<std::string> following;
  std::uint64_t engine_ns = 0;
  Json actions = Json::array();
  std::vector<std::string> texts;
};
Json msg(const Msg& m);

Json sources(const std::vector<std::int64_t>& chats, std::uint64_t t);
Json watch(std::uint64_t t, std::int64_t chat, std::int64_t msg_id, std::int32_t date,
           const std::vector<std::string>& texts);
/// `kind`: "pinned", "linked_page" or "linked_chat".
Json fetched(std::uint64_t t, std::int64_t chat, std::int64_t msg_id, std::string_view kind,
             const std::optional<std::string>& link, std::size_t posts, std::uint64_t ms);
Json fetch_failed(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
                  const std::optional<std::string>& link, std::string_view error);
Json send_ok(std::uint64_t t, std::int64_t chat, std::int64_t msg_id, std::int64_t old_msg_id,
             std::int64_t date);
Json send_failed(std::uint64_t t, std::int64_t old_msg_id, std::string_view error);
Json mint_ok(std::uint64_t t, std::string_view ca, std::uint64_t check_ms);
Json mint_rejected(std::uint64_t t, std::string_view ca, const loop::MintAnswer& result);
/// A checked mint refused by the burst limit.
Json skip_burst(std::uint64_t t, std::string_view ca, std::int64_t chat);
Json index(std::uint64_t t, std::size_t tokens, std::size_t tail, std::uint64_t swap_us);
/// "signal_receipt" for a delivered signal, "signal_failed" otherwise.
Json delivery(std::uint64_t t, const signal::Delivery& d);
/// `queued`: none when the loop has no signal queue.
Json event(std::uint64_t t, Json record, std::optional<bool> queued);
/// TDLib reported that the session is no longer signed in; `state` is its
/// authorization state ("authorizationStateLoggingOut", ...).
Json session_ended(std::uint64_t t, std::string_view state);
/// The service ordered a pause (HTTP 429): no signal goes out for `secs`.
Json signal_paused(std::uint64_t t, std::uint64_t secs);
/// The output step's line; it has no "t".
Json sent(std::string_view ca, Json meta, Json result, std::uint64_t t_send,
          std::uint64_t t_local_done);

/// The debug form of a mint check's result: Ok(false), Ok(true) or
/// Err("text") with the text's quotes, backslashes and control characters
/// escaped.
std::string debug(const loop::MintAnswer& result);

}  // namespace lines
}  // namespace korvanta

#endif  // KORVANTA_READER_LOG_H_
