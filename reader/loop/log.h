#ifndef KORVANTA_READER_LOOP_LOG_H_
#define KORVANTA_READER_LOOP_LOG_H_

// The event log: one compact JSON object per line, keys sorted at every
// level, appended to one file by the reading loop. `lines` builds every kind
// of line the loop and its tasks write.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/engine.h"
#include "detect/find.h"
#include "reader/loop/records.h"
#include "runtime/error.h"
#include "runtime/files.h"
#include "service/signal.h"

namespace korvanta::loop {

/// The open event-log file. Owned by the reading loop's task; move-only.
/// It holds no lines: each goes to the file with one write as it is made,
/// so a crash loses none that were written and a failed write loses only
/// its own line.
class Log {
 public:
  /// Creates the missing parent folders of `path` (owner only, 0700), then
  /// opens the file for appending, creating it owner-only (0600): it holds
  /// chat texts. The error is the system's text, unprefixed ("Permission
  /// denied").
  static Result<Log> open(const std::string& path);

  /// Appends the value's compact text and a line feed with one write.
  /// Invalid UTF-8 inside texts is replaced, never a reason to drop the
  /// line. The marks and separators that reorder or break a line on a
  /// terminal (text::is_bidi_or_separator) are written as JSON escapes
  /// (`\u202e`), as the controls are: the same texts to a JSON reader. A failed
  /// write loses the line, never part of it: the file is cut back to its last
  /// complete line, and later lines still go out. Standard error says when
  /// writing starts failing and when it works again, with the number of lines
  /// lost.
  void write(const nlohmann::json& line);

  /// The same for a line already written as compact JSON text (the lines
  /// below that are built as text, without a line feed).
  void write_text(std::string_view line);

  /// The underlying file (tests replace its write function).
  files::LineFile& file() { return file_; }

 private:
  explicit Log(files::LineFile file) : file_(std::move(file)) {}
  // Writes text_ and a line feed.
  void append_text();
  files::LineFile file_;
  // Reused for formatting only; emptied by every write.
  std::string text_;
};

namespace lines {

using Json = nlohmann::json;

/// The pieces joined with " | ", cut to the first 300 Unicode scalar values
/// (never inside a UTF-8 sequence).
std::string text(const std::vector<std::string>& pieces);

/// Microseconds with a fraction (1500 ns -> 1.5; 2000 ns -> 2.0 in JSON).
double engine_us(std::uint64_t ns);

// The lines written for every message ("msg", "sent", "event", with the
// actions of "msg") are built as text: as JSON trees they cost several times
// the detection of the call. Their text is what json_text writes for the
// same object, keys sorted.

/// Action objects of "msg".actions, as JSON text.
std::string forward_action(const find::Hit& hit);
std::string burst_action(std::string_view address);
std::string verify_action(const find::Hit& hit);
std::string skip_action(const find::Hit& hit, const engine::SkipReason& why);
std::string ambiguous_action(const std::vector<std::string>& candidates);

struct Msg {
  std::uint64_t t = 0;
  std::int64_t chat = 0;
  std::int64_t msg_id = 0;
  std::int32_t date = 0;
  bool edit = false;
  std::optional<std::string> via;
  std::vector<std::string> following;
  std::uint64_t engine_ns = 0;
  /// JSON texts of the action objects, in order.
  std::vector<std::string> actions;
  std::vector<std::string> texts;
};
std::string msg(const Msg& m);

Json sources(const std::vector<std::int64_t>& chats, std::uint64_t t);
Json watch(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
           std::int32_t date, const std::vector<std::string>& texts);
/// `kind`: "pinned", "linked_page" or "linked_chat".
Json fetched(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
             std::string_view kind, const std::optional<std::string>& link,
             std::size_t posts, std::uint64_t ms);
Json fetch_failed(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
                  const std::optional<std::string>& link,
                  std::string_view error);
/// A link that was let go while it waited to be followed: `why` names the
/// bound it hit, `waited_ms` how long it had waited.
Json link_dropped(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
                  std::string_view link, std::string_view why,
                  std::uint64_t waited_ms);
Json send_ok(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
             std::int64_t old_msg_id, std::int64_t date);
Json send_failed(std::uint64_t t, std::int64_t old_msg_id,
                 std::string_view error);
Json mint_ok(std::uint64_t t, std::string_view ca, std::uint64_t check_ms);
Json mint_rejected(std::uint64_t t, std::string_view ca,
                   const loop::MintAnswer& result);
/// A checked mint refused by the burst limit.
Json skip_burst(std::uint64_t t, std::string_view ca, std::int64_t chat);
Json index(std::uint64_t t, std::size_t tokens, std::size_t tail,
           std::uint64_t swap_us);
/// "signal_receipt" for a delivered signal, "signal_failed" otherwise.
Json delivery(std::uint64_t t, const signal::Delivery& d);
/// `record`: the social-event record's JSON text; `queued`: none when the
/// loop has no signal queue.
std::string event(std::uint64_t t, std::string_view record,
                  std::optional<bool> queued);
/// TDLib reported that the session is no longer signed in; `state` is its
/// authorization state ("authorizationStateLoggingOut", ...).
Json session_ended(std::uint64_t t, std::string_view state);
/// The service ordered a pause (HTTP 429): no signal goes out for `secs`.
Json signal_paused(std::uint64_t t, std::uint64_t secs);
/// Where a call was found, as the "meta" of its output line.
struct CallMeta {
  std::int64_t chat = 0;
  /// Confirmed on chain before it went out ("checked": true); otherwise the
  /// key is left out.
  bool checked = false;
  /// find::layer_name's text.
  std::string_view layer;
  std::int64_t msg_id = 0;
  std::uint64_t t_recv = 0;
};

/// The output step's line; it has no "t". `result`: the JSON text of its
/// result object.
std::string sent(std::string_view ca, const CallMeta& meta,
                 std::string_view result, std::uint64_t t_send,
                 std::uint64_t t_local_done);

/// The debug form of a mint check's result: Ok(false), Ok(true) or
/// Err("text") with the text's quotes, backslashes and control characters
/// escaped.
std::string debug(const loop::MintAnswer& result);

}  // namespace lines
}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_LOG_H_
