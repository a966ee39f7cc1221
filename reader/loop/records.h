#ifndef KORVANTA_READER_LOOP_RECORDS_H_
#define KORVANTA_READER_LOOP_RECORDS_H_

// Records of the reading loop: the text units it runs through the detector
// and what its tasks report back on the loop's channels.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "detect/find.h"
#include "detect/index.h"
#include "reader/links/link.h"
#include "reader/links/queue.h"
#include "runtime/error.h"
#include "service/social.h"

namespace korvanta::loop {

/// One text unit to run through the detector.
struct Incoming {
  /// None for the message itself and for a pinned message.
  std::optional<links::Link> via;
  std::vector<std::string> texts;
  std::int64_t chat = 0;
  std::int64_t msg_id = 0;
  /// Wall-clock ms: when the loop took the update, or the fetch's time.
  std::uint64_t t_recv = 0;
  std::int32_t date = 0;
  /// An edited or a pinned message.
  bool edit = false;
  /// A fetched text: run under a memory key of its own, forgotten at once.
  bool one_off = false;
  /// Who the unit's links count against in the link queue: the sender of
  /// the message (also for an edit). Fetched texts start no links.
  links::Member member;
};

/// What the loop keeps of a new source-chat message.
struct Seen {
  std::optional<nlohmann::json> forward_info;
  /// Lower-case hex SHA-256 of the message's canonical JSON.
  std::string raw_hash;
  std::string sender_id;
  std::int32_t date = 0;
  /// The sender again, as the link queue counts members; the message's
  /// chat's unknown sender when the message names none.
  links::Member member;
};

/// The on-chain answer: is the account a token mint, or why it could not be
/// told.
using MintAnswer = Result<bool>;

/// A finished mint check, with the context the loop handed the task.
struct Checked {
  social::Meta meta;
  find::Hit hit;
  MintAnswer result;
  std::string evidence;
  std::uint64_t t_recv = 0;
};

using links::Fetched;
using links::Posts;

/// A new token index for the loop.
struct IndexMsg {
  enum class Kind { Refreshed, Rebuilt };
  Kind kind = Kind::Refreshed;
  index::Index index;
  /// Rebuilt only: how many of the loop's tokens it was built from.
  std::size_t built_from = 0;
};

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_RECORDS_H_
