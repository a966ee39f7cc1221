#ifndef KORVANTA_READER_LINKS_QUEUE_H_
#define KORVANTA_READER_LINKS_QUEUE_H_

// The links that wait for one of the follower's permits, and the order in
// which they get one. Pure: the reading loop owns it and starts the link
// tasks; nothing here reads a clock.
//
// A reader wants every member's newest call, and a call hidden behind a
// link is worth most in its first seconds. A link to a page that never
// answers holds a permit for the whole page time-out, so whoever posts many
// such links could hold back everybody else's calls: in arrival order for
// minutes, and even shared out per chat for a turn per flooded chat, while a
// bound per chat would let one poster push the others' links out of it. So
// the queue counts members, the senders of the messages that carried the
// links, across all chats, and one member's links cost only that member's
// turns and room:
// - newest first within a member: the member's latest message is the one a
//   reader waits on, so the member's own backlog never stands in front of it;
// - the member whose last turn is longest ago goes next, and a member with
//   no turn within the wait bound goes before all who had one: a member who
//   floods gets a turn now and then, never a run of them. Among members
//   without a turn, the one with the newest link goes first, so a call posted
//   after many members' floods does not wait for each of them in turn;
// - bounded per member: a flood, or a message edited over and over (an edit
//   counts against its author), keeps only its member's newest links
//   waiting; the member's own oldest are let go, never another member's;
// - bounded in all: when all members together hold too many, the member
//   holding the most gives up their oldest;
// - bounded in age: newest-first never serves a member's old links while new
//   ones keep coming, so those that waited too long are let go instead of
//   starving for ever.
// Every link let go is reported to the caller, which logs it. A member's last
// turn is kept only while it can still count (within the wait bound), so
// the memory stays bounded however many members post.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "reader/links/link.h"

namespace korvanta::links {

/// Links that may wait for one member: the links of the member's last few
/// messages (a message starts at most three).
inline constexpr std::size_t kMaxWaitingPerMember = 12;
/// Links that may wait for all members together.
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
  kMemberFull,     // its member already had kMaxWaitingPerMember newer ones
  kAllFull,        // all members together were full, and its member held most
  kWaitedTooLong,  // it waited kMaxWaitMs or more
};

/// The reason as the event log writes it: "member_queue_full", "queue_full",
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
    std::size_t per_member = kMaxWaitingPerMember;
    std::size_t total = kMaxWaiting;
    std::uint64_t max_wait_ms = kMaxWaitMs;
  };

  LinkQueue() : LinkQueue(Limits{}) {}
  /// Limits of 0 are read as 1: the newest link always gets to wait.
  explicit LinkQueue(Limits limits);

  /// Adds a link; returns the links let go to make room for it, oldest
  /// first. The link just added is never among them.
  std::vector<Dropped> push(Waiting w);

  /// The next link to follow at `now_ms`: the newest of the member whose
  /// turn it is, which counts as that member's turn. Links that waited too
  /// long are let go first and appended to `dropped`. None when nothing is
  /// left.
  std::optional<Waiting> pop(std::uint64_t now_ms,
                             std::vector<Dropped>& dropped);

  std::size_t size() const { return size_; }
  std::size_t size(const Member& member) const;
  /// Members whose last turn is still kept.
  std::size_t turns_kept() const { return last_turn_.size(); }

 private:
  struct Item {
    std::uint64_t seq;  // arrival order, for "oldest" and "newest"
    Waiting w;
  };
  struct Turn {
    std::uint64_t seq;  // in the same count as Item::seq
    std::uint64_t ms;
  };
  // Removes the oldest link of `member`, which must have one.
  Dropped drop_oldest(const Member& member, DropReason why);
  void drop_stale(std::uint64_t now_ms, std::vector<Dropped>& dropped);
  bool turn_counts(const Turn& turn, std::uint64_t now_ms) const;
  void forget_old_turns(std::uint64_t now_ms);

  Limits limits_;
  std::uint64_t next_seq_ = 0;
  std::size_t size_ = 0;
  // Oldest first for each member; no empty entries.
  std::map<Member, std::deque<Item>> waiting_;
  // Each member's last turn while it can still count.
  std::map<Member, Turn> last_turn_;
  // Every turn still kept, in the order they were taken, so that old ones
  // are forgotten without a walk over all members.
  std::deque<std::pair<Member, Turn>> turns_;
};

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_QUEUE_H_
