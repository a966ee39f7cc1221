#ifndef KORVANTA_READER_LOOP_ROAD_H_
#define KORVANTA_READER_LOOP_ROAD_H_

// The pure pieces of a message's road through the reading loop: the seen
// table, the per-chat burst limit, evidence words and detection records,
// one-off memory keys, and reading TDLib's message, chat and forward
// objects. Nothing here sends a request or writes a line.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detect/find.h"
#include "reader/links/link.h"
#include "reader/links/links.h"
#include "reader/loop/records.h"
#include "reader/tg/texts.h"

namespace korvanta::loop {

/// (chat id, message id) -> Seen, emptied whole when it would hold more than
/// kLimit entries: bounded without per-entry bookkeeping on the hot path.
class SeenTable {
 public:
  static constexpr std::size_t kLimit = 50'000;

  /// Inserts or replaces; then empties the table if it holds more than
  /// kLimit entries (the new one included).
  void insert(std::int64_t chat, std::int64_t msg_id, Seen seen);
  const Seen* find(std::int64_t chat, std::int64_t msg_id) const;
  Seen* find(std::int64_t chat, std::int64_t msg_id);
  std::size_t size() const { return map_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(
        const std::pair<std::int64_t, std::int64_t>& k) const noexcept {
      return std::hash<std::int64_t>{}(k.first) * 31 +
             std::hash<std::int64_t>{}(k.second);
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, Seen, KeyHash> map_;
};

/// Chat id -> times (ms) of the calls let through in the last minute.
using BurstTable = std::unordered_map<std::int64_t, std::deque<std::uint64_t>>;

/// Whether `chat` may send a call at `now_ms` with at most `limit` calls per
/// 60 s (0: no limit). Counts the call when it allows it.
bool allow_burst(BurstTable& table, std::int64_t chat, std::uint64_t now_ms,
                 std::uint64_t limit);

/// Whether `word` is the token page of `address` on one of the five known
/// token-page sites.
bool evidence(std::string_view word, std::string_view address);

/// The host names of those sites (lower case, without "www."); they are
/// never followed as links either.
using links::kBlockExplorer;
using links::kLaunchpad;
using links::kSwapAggregator;
using links::kTokenExplorer;
using links::kTradingTerminal;

/// The evidence word of a hit found in a unit reached through `via`.
std::string evidence_word(const std::optional<links::Link>& via,
                          const find::Hit& hit,
                          const std::vector<std::string>& texts);

/// {"inTokenList", "layer" (lower case), "mintCheck"}.
nlohmann::json detection(const find::Hit& hit, std::string_view mint_check);

/// Detector memory keys of fetched texts: each one used once, far below any
/// chat id.
class OneOffKeys {
 public:
  std::int64_t next();

 private:
  std::uint64_t counter_ = 0;
};

/// The Seen of a TDLib message object. With `hash` false the hash is left
/// empty, for the caller to fill in with `raw_hash` off the hot path.
Seen make_seen(const nlohmann::json& message, bool hash = true);

/// The lower-case hex SHA-256 of the message's canonical JSON; empty when the
/// message cannot be turned into JSON text.
std::string raw_hash(const nlohmann::json& message);

/// The first active username of a TDLib usernames object, or none.
std::optional<std::string> first_username(const nlohmann::json& usernames);

using tg::field;
using tg::int_field;

/// Wall-clock milliseconds since the epoch.
std::uint64_t wall_ms();

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_ROAD_H_
