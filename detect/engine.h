#ifndef KORVANTA_DETECT_ENGINE_H_
#define KORVANTA_DETECT_ENGINE_H_

// The detection engine: decides, for the text pieces of one message, which
// addresses are the message's call and why the others are not, with per-chat
// memory of recent address-free messages and of who called what when.
//
// Offsets of hits: byte offsets in the message's normalised (and possibly
// riddle-rewritten) text plus kMessageOffset; a hit that starts in one of the
// chat's earlier messages has an offset below kMessageOffset (the offset in
// that message's own text).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "detect/find.h"
#include "detect/index.h"
#include "detect/text.h"

namespace korvanta::engine {

/// Added to the offsets of the current message's runs (2^40).
inline constexpr std::uint64_t kMessageOffset = std::uint64_t{1} << 40;

/// The engine's settings. A default-constructed value holds the defaults.
struct EngineConfig {
  /// A listed token whose symbol or name holds one of these is not called.
  std::vector<std::string> banned_words = {"scam",   "rug",  "drain",
                                           "sniper", "fake", "liquidity",
                                           "rinse",  "rekt", "honeypot"};
  /// Handed to the finder.
  find::FindLimits limits;
  /// How long calls are remembered for the duplicate, cap and not-first
  /// rules.
  std::uint64_t call_window_secs = 86400;
  /// Calls of one address (any chats, within the window) after which it is
  /// capped; 0 switches the cap off.
  std::uint64_t token_cap = 3;
  /// Age limit of remembered address-free messages.
  std::uint64_t history_max_age_secs = 120;
  /// Most remembered address-free messages per memory key.
  std::size_t history_max_len = 4;
  /// How long a warning without address arms the skip-next rule.
  std::uint64_t skip_next_secs = 300;
  /// Only the first deciding address of a message may be called.
  bool first_only = true;
};

/// Why a hit is not called. The name is what the event log shows.
struct SkipReason {
  enum Kind : std::uint8_t {
    Warning,    // the message is a warning
    SkipNext,   // a warning without address came shortly before
    Ordinal,    // the message's ordinal instruction picks another address
    Banned,     // the listed token's symbol or name holds `word`
    Duplicate,  // this chat called the address within the window
    NotFirst,   // another address of the message was decided first
    TokenCap,   // enough chats called the address within the window
    PagePiece,  // a joined or fragment hit in a text processed standalone
  };
  Kind kind = Warning;
  /// The banned word, for Banned only.
  std::string word;

  /// "Warning", "SkipNext", ..., and Banned("rug") for Banned with "rug".
  std::string name() const;

  friend bool operator==(const SkipReason&, const SkipReason&) = default;
};

/// A listed address, to be signalled at once.
struct Forward {
  find::Hit hit;
  friend bool operator==(const Forward&, const Forward&) = default;
};
/// An unlisted address, to be signalled once its mint is checked on chain.
struct Verify {
  find::Hit hit;
  friend bool operator==(const Verify&, const Verify&) = default;
};
/// An address that is not called, and why.
struct Skip {
  find::Hit hit;
  SkipReason reason;
  friend bool operator==(const Skip&, const Skip&) = default;
};
/// A fragment that fits several tokens.
struct Ambiguous {
  std::vector<std::string> candidates;
  std::uint64_t offset = 0;
  friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
};

using Action = std::variant<Forward, Verify, Skip, Ambiguous>;

/// The engine's answer for one message.
struct Outcome {
  std::vector<Action> actions;
  /// Running time of the call (monotonic clock), in nanoseconds.
  std::uint64_t elapsed_ns = 0;
  /// The warning pattern matched the message.
  bool warning = false;
};

/// Per memory key: recent messages that yielded no hit, and the skip-next
/// deadline.
struct ChatState {
  struct Entry {
    std::uint64_t time_ms = 0;
    std::string text;                 // the message's text as scanned
    std::vector<text::RunSpan> runs;  // places in `text`
  };
  std::deque<Entry> history;        // oldest first
  std::uint64_t skip_until_ms = 0;  // 0: off
  // The index state under which the last message searched the whole
  // history and found nothing at all; 0 when that is not known. Under the
  // same state, the history holds nothing by itself.
  std::uint64_t settled_generation = 0;
};

/// One call of an address: the chat and the time (ms since the epoch).
struct Call {
  std::int64_t chat = 0;
  std::uint64_t time_ms = 0;
  friend bool operator==(const Call&, const Call&) = default;
};

/// Transparent hashing so a map keyed by std::string can be probed with a
/// string_view without building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

/// Address -> its calls, at most one entry per chat (the latest).
using CallMap = std::unordered_map<std::string, std::vector<Call>, StringHash,
                                   std::equal_to<>>;

/// Records a call of `address` by `chat` at `time_ms`, replacing that chat's
/// earlier entry.
void stamp(CallMap& map, std::string_view address, std::int64_t chat,
           std::uint64_t time_ms);

/// Belongs to one task (the reading loop); not thread-safe, takes no locks.
/// Never fails and reads no clock but the monotonic one for `elapsed_ns`:
/// every time it compares comes from the caller.
class Engine {
 public:
  explicit Engine(EngineConfig cfg = {});

  /// Decides the message made of `pieces` (joined with line feeds) in
  /// `chat`, with `key`'s memory, at the caller's wall-clock `now_ms`.
  /// `standalone` marks a text processed on its own (a followed link): only
  /// whole addresses may be called from it and it leaves no history.
  /// Actions come in this order: ambiguous and page-piece actions, warning
  /// or skip-next skips, ordinal skips, then the decisions.
  Outcome process_opts(const index::Index& index, std::int64_t key,
                       std::int64_t chat, std::uint64_t now_ms,
                       std::span<const std::string> pieces, bool standalone);

  /// Forgets `chat`'s call of `address` (the on-chain check rejected the
  /// mint, or the burst limit refused the call). Not-first memory is kept.
  void verify_failed(std::int64_t chat, std::string_view address);

  /// Drops the memory of `key`.
  void forget(std::int64_t key);

  const EngineConfig& config() const { return cfg_; }
  /// The state of `key`, or null when it has none.
  const ChatState* chat_state(std::int64_t key) const;
  /// Signalled calls.
  const CallMap& calls() const { return calls_; }
  /// Addresses skipped as not first in a message that signalled another.
  const CallMap& secondary_calls() const { return secondary_calls_; }
  /// Number of process_opts calls so far.
  std::uint64_t message_count() const { return message_count_; }

 private:
  // True when `map` holds a call of `address` by `chat` younger than the
  // call window.
  bool called_recently(const CallMap& map, std::string_view address,
                       std::int64_t chat, std::uint64_t now_ms) const;
  std::size_t recent_calls(std::string_view address,
                           std::uint64_t now_ms) const;
  void sweep(std::uint64_t now_ms);
  // Stamps `address` in the signalled or the not-first map and remembers
  // the stamp for the sweep.
  void stamp_call(bool secondary, std::string_view address, std::int64_t chat,
                  std::uint64_t now_ms);

  EngineConfig cfg_;
  std::unordered_map<std::int64_t, ChatState> chat_states_;
  CallMap calls_;
  CallMap secondary_calls_;
  // Every stamp, the oldest on top: a sweep then visits only the calls it
  // removes. Walking every address ever called took milliseconds once the
  // maps held tens of thousands, a stall of the loop every 1024 messages.
  struct Stamped {
    std::uint64_t time_ms = 0;
    bool secondary = false;
    std::int64_t chat = 0;
    std::string address;
    bool operator>(const Stamped& o) const { return time_ms > o.time_ms; }
  };
  std::priority_queue<Stamped, std::vector<Stamped>, std::greater<>> stamps_;
  std::uint64_t message_count_ = 0;

  // Working buffers, reused across messages.
  std::string joined_;
  std::vector<find::RunRef> finder_runs_;
};

}  // namespace korvanta::engine

#endif  // KORVANTA_DETECT_ENGINE_H_
