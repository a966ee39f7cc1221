#ifndef KORVANTA_READER_LINKS_QUEUE_H_
#define KORVANTA_READER_LINKS_QUEUE_H_

// The links that wait for one of the follower's permits, and the order in
// which they get one. Pure: the reading loop owns it, starts the link tasks
// and tells it when one ends and which sites did not answer; nothing here
// reads a clock.
//
// A reader wants every member's newest call, and a call hidden behind a
// link is worth most in its first seconds. A link to a page that never
// answers holds a permit for the whole page time-out, so whoever posts many
// such links could hold back everybody else's calls. The queue counts two
// things: members, the senders of the messages that carried the links
// (across all chats), and sites, where the links lead (site.h). Accounts and
// channels are free to make; a site is not, and what a never-answering link
// costs the follower is the same whoever posts it.
//
// Sites:
// - no site holds more than a share of the permits (kMaxPermitsPerSite of
//   the loop's four), so a link to another site finds a permit within one
//   page time-out, however many members post links to one site;
// - a site whose page did not answer (timed out, refused, reset) is stalled
//   for a while (kStallMs): its links wait behind every link to a site that
//   is not stalled, only one of them is followed at a time (kStalledAtOnce,
//   over all stalled sites), and they are the first let go when room runs
//   out. A page that answers again ends the stall.
// Members, among the links that may go (those to a site with a free share,
// stalled sites only when no other may go):
// - newest first within a member: the member's latest message is the one a
//   reader waits on, so the member's own backlog never stands in front of it;
// - the member whose last turn is longest ago goes next, and a member with
//   no turn within the wait bound goes before all who had one: a member who
//   floods gets a turn now and then, never a run of them. Among members
//   without a turn, the one with the newest link goes first, so a call posted
//   after many members' floods does not wait for each of them in turn.
// Room:
// - bounded per member: a flood, or a message edited over and over (an edit
//   counts against its author), keeps only its member's newest links
//   waiting; the member's own oldest are let go, never another member's;
// - bounded in all: when all together hold too many, links to stalled
//   sites go first (and among them, as among all others): the site holding
//   the most links pays, and there the member holding the most, who gives
//   up their oldest. Between equal members the one who posted last pays,
//   never the one who came first for having come first: a flood of
//   one-link accounts churns through its own newest links while a call that
//   waited before it stays;
// - bounded in age: newest-first never serves a member's old links while new
//   ones keep coming, so those that waited too long are let go instead of
//   starving for ever.
// Every link let go is reported to the caller, which logs it. A member's last
// turn is kept only while it can still count (within the wait bound), a
// site's stall only while it lasts (and at most kMaxStalledSites of them),
// and a site's count of links being followed only while it is not zero, so
// the memory stays bounded however many members post and sites stall.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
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
/// Links to one site followed at once: half of the loop's four permits, so
/// that two sites that never answer still leave none of the others without
/// a permit for longer than one page time-out.
inline constexpr std::size_t kMaxPermitsPerSite = 2;
/// Links to stalled sites followed at once, over all of them.
inline constexpr std::size_t kStalledAtOnce = 1;
/// How long a site that did not answer stays stalled: as long as the link
/// memory holds back a link seen again (links.h's kRepeatMs).
inline constexpr std::uint64_t kStallMs = 600'000;
/// Stalled sites remembered at most; past it the stall that ends soonest is
/// forgotten first.
inline constexpr std::size_t kMaxStalledSites = 4'096;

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
  /// Where the link leads (site_of, site.h).
  std::string site;

  friend bool operator==(const Waiting&, const Waiting&) = default;
};

/// Why a waiting link was let go without being followed.
enum class DropReason {
  kMemberFull,     // its member already had kMaxWaitingPerMember newer ones
  kAllFull,        // all were full, and its site and member held the most
  kWaitedTooLong,  // it waited kMaxWaitMs or more
  kSiteStalled,    // all were full, and its site had not answered lately
};

/// The reason as the event log writes it: "member_queue_full", "queue_full",
/// "waited_too_long", "site_stalled".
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
    std::size_t per_site = kMaxPermitsPerSite;
    std::size_t stalled_at_once = kStalledAtOnce;
    std::uint64_t stall_ms = kStallMs;
    std::size_t stalled_sites = kMaxStalledSites;
  };

  LinkQueue() : LinkQueue(Limits{}) {}
  /// Limits of 0 are read as 1: the newest link always gets to wait, and
  /// every site may have one link followed.
  explicit LinkQueue(Limits limits);

  /// Adds a link; returns the links let go to make room for it, oldest
  /// first. The link just added is never among them. Its `t` is taken as
  /// the time now, for stalls that ended.
  std::vector<Dropped> push(Waiting w);

  /// The next link to follow at `now_ms`: among the links whose site has a
  /// free share (links to stalled sites only when no other may go and no
  /// other link to a stalled site is being followed), the newest of the
  /// member whose turn it is, which counts as that member's turn. The link
  /// counts as being followed until `finished` is called for its site.
  /// Links that waited too long are let go first and appended to `dropped`.
  /// None when nothing may go now (also when links wait for a share).
  std::optional<Waiting> pop(std::uint64_t now_ms,
                             std::vector<Dropped>& dropped);

  /// A link that `pop` gave out for `site` is no longer being followed.
  void finished(const std::string& site);
  /// A page of `site` did not answer at `now_ms`: the site is stalled until
  /// kStallMs later (a stall already running is extended).
  void stalled(const std::string& site, std::uint64_t now_ms);
  /// A page of `site` answered: a stall of the site ends.
  void answered(const std::string& site);
  bool is_stalled(const std::string& site, std::uint64_t now_ms) const;

  std::size_t size() const { return size_; }
  std::size_t size(const Member& member) const;
  /// Links of `site` that pop gave out and that have not finished.
  std::size_t in_flight(const std::string& site) const;
  /// Members whose last turn is still kept.
  std::size_t turns_kept() const { return last_turn_.size(); }
  /// Sites whose stall is still kept.
  std::size_t stalls_kept() const { return stalled_.size(); }
  /// Sites with a link being followed.
  std::size_t sites_in_flight() const { return in_flight_.size(); }

 private:
  struct Item {
    std::uint64_t seq;  // arrival order, for "oldest" and "newest"
    Waiting w;
  };
  struct Turn {
    std::uint64_t seq;  // in the same count as Item::seq
    std::uint64_t ms;
  };
  using Members = std::map<Member, std::deque<Item>>;

  // Removes the oldest link of `member`, which must have one.
  Dropped drop_oldest(const Member& member, DropReason why);
  // Removes and returns `member`'s link at `at` in their list.
  Waiting take(Members::iterator member, std::size_t at);
  // Makes room in all for the link numbered `newest`, which stays.
  Dropped drop_for_room(std::uint64_t newest, std::uint64_t now_ms);
  void drop_stale(std::uint64_t now_ms, std::vector<Dropped>& dropped);
  bool turn_counts(const Turn& turn, std::uint64_t now_ms) const;
  void forget_old_turns(std::uint64_t now_ms);
  void forget_old_stalls(std::uint64_t now_ms);
  // Whether a link to `site` may be followed now; `stalled_class` chooses
  // between the links to sites that are not stalled and those that are.
  bool may_go(const std::string& site, bool stalled_class,
              std::uint64_t now_ms) const;

  Limits limits_;
  std::uint64_t next_seq_ = 0;
  std::size_t size_ = 0;
  // Oldest first for each member; no empty entries.
  Members waiting_;
  // Each member's last turn while it can still count.
  std::map<Member, Turn> last_turn_;
  // Every turn still kept, in the order they were taken, so that old ones
  // are forgotten without a walk over all members.
  std::deque<std::pair<Member, Turn>> turns_;
  // Links being followed per site; no zero entries.
  std::map<std::string, std::size_t> in_flight_;
  // Stalled sites and when their stall ends (ms).
  std::map<std::string, std::uint64_t> stalled_;
  // Every stall set, in the order set, so that ended ones are forgotten
  // without a walk over all sites; an entry whose end no longer matches the
  // site's is passed over.
  std::deque<std::pair<std::string, std::uint64_t>> stall_ends_;
};

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_QUEUE_H_
