#ifndef KORVANTA_READER_LINKS_QUEUE_H_
#define KORVANTA_READER_LINKS_QUEUE_H_

// The links that wait for one of the follower's permits, and the order in
// which they get one. Pure: the reading loop owns it and starts the link
// tasks; nothing here reads a clock.
//
// Why this order: a call hidden behind a link is worth most in its first
// seconds, and a link to a page that never answers holds a permit for the
// whole page time-out. Taken in arrival order, every stalled link of a flood
// delays every later link, so one member could hold back all calls behind
// links for minutes. Instead:
// - newest first within a chat: the latest message is the one a reader of
//   the chat is waiting on, so a backlog never stands in front of it;
// - round robin between chats: a flood in one chat costs another chat at
//   most one turn per round;
// - bounded per chat and in all: a flood (or one message edited over and
//   over) keeps only its newest links waiting; the oldest are let go first,
//   and when all chats together hold too many, the chat holding the most
//   gives up its oldest;
// - bounded in age: newest-first never serves a chat's old links while new
//   ones keep coming, so those that waited too long are let go instead of
//   starving for ever.
// Every link let go is reported to the caller, which logs it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "reader/links/link.h"

namespace korvanta::links {

/// Links that may wait in one chat: the links of the chat's last few
/// messages (a message starts at most three).
inline constexpr std::size_t kMaxWaitingPerChat = 12;
/// Links that may wait in all chats together.
inline constexpr std::size_t kMaxWaiting = 64;
/// A link that waited this long is let go: a call found later than this
/// behind it is stale.
inline constexpr std::uint64_t kMaxWaitMs = 60'000;

/// Who a waiting link counts against: the sender of the message that
/// carried it. A user and a chat posting as itself (a channel, an anonymous
/// admin) are told apart by kind, since their ids are numbered apart.
struct Member {
  enum class Kind : std::uint8_t {
    kUnknown,  // the sender is not known; `id` is the chat posted in
    kUser,
    kChat,
  };
  Kind kind = Kind::kUnknown;
  std::int64_t id = 0;

  friend auto operator<=>(const Member&, const Member&) = default;
};

/// The member of a message in `chat` whose sender is not known: one per
/// chat, so such links can crowd out only each other.
inline Member unknown_sender(std::int64_t chat) {
  return Member{Member::Kind::kUnknown, chat};
}

/// One link waiting to be followed, with the message it came from.
struct Waiting {
  Link link;
  std::int64_t chat = 0;
  std::int64_t msg_id = 0;
  /// The receive time of the text that carried the link (ms); its wait
  /// counts from here.
  std::uint64_t t = 0;
  std::int32_t date = 0;
  Member member;

  friend bool operator==(const Waiting&, const Waiting&) = default;
};

/// Why a waiting link was let go without being followed.
enum class DropReason {
  kChatFull,       // its chat already had kMaxWaitingPerChat newer ones
  kAllFull,        // all chats together were full, and its chat held most
  kWaitedTooLong,  // it waited kMaxWaitMs or more
};

/// The reason as the event log writes it: "chat_queue_full", "queue_full",
/// "waited_too_long".
std::string_view drop_reason_name(DropReason why);

struct Dropped {
  Waiting link;
  DropReason why;

  friend bool operator==(const Dropped&, const Dropped&) = default;
};

class LinkQueue {
 public:
  struct Limits {
    std::size_t per_chat = kMaxWaitingPerChat;
    std::size_t total = kMaxWaiting;
    std::uint64_t max_wait_ms = kMaxWaitMs;
  };

  LinkQueue() : LinkQueue(Limits{}) {}
  /// Limits of 0 are read as 1: the newest link always gets to wait.
  explicit LinkQueue(Limits limits);

  /// Adds a link; returns the links let go to make room for it, oldest
  /// first. The link just added is never among them.
  std::vector<Dropped> push(Waiting w);

  /// The next link to follow at `now_ms`: the newest of the chat whose turn
  /// it is. Links that waited too long are let go first and appended to
  /// `dropped`. None when nothing is left.
  std::optional<Waiting> pop(std::uint64_t now_ms,
                             std::vector<Dropped>& dropped);

  std::size_t size() const { return size_; }
  std::size_t size(std::int64_t chat) const;

 private:
  struct Item {
    std::uint64_t seq;  // arrival order, for "oldest"
    Waiting w;
  };
  // Removes the oldest link of `chat`, which must have one.
  Dropped drop_oldest(std::int64_t chat, DropReason why);
  // Takes `chat` out of the rotation once it has nothing waiting.
  void forget_if_empty(std::int64_t chat);

  Limits limits_;
  std::uint64_t next_seq_ = 0;
  std::size_t size_ = 0;
  // Oldest first in each chat; no empty entries.
  std::map<std::int64_t, std::deque<Item>> chats_;
  // The chats with links waiting; the front one has the next turn.
  std::deque<std::int64_t> rotation_;
};

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_QUEUE_H_
