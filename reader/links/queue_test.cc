#include "reader/links/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanta::links {
namespace {

Member user(char name) { return {Member::Kind::kUser, name}; }
Member user_id(std::int64_t id) { return {Member::Kind::kUser, id}; }

// What a member is called in a case's output: a user by the letter of its
// id, a chat posting as itself as "#id", an unknown sender as "?chat".
std::string label(const Member& m) {
  switch (m.kind) {
    case Member::Kind::kUser:
      return std::string(1, static_cast<char>(m.id));
    case Member::Kind::kChat:
      return "#" + std::to_string(m.id);
    case Member::Kind::kUnknown:
      return "?" + std::to_string(m.id);
  }
  return "";
}

// One step of a case: a push of link "<member><n>", posted in `chat` and
// received at t, or a pop at t.
struct Op {
  enum { kPush, kPop } kind;
  Member member;
  int n = 0;
  std::int64_t chat = 1;
  std::uint64_t t = 0;
};
Op push(Member m, int n, std::int64_t chat = 1, std::uint64_t t = 0) {
  return {Op::kPush, m, n, chat, t};
}
Op push(char m, int n, std::int64_t chat = 1, std::uint64_t t = 0) {
  return push(user(m), n, chat, t);
}
Op pop(std::uint64_t t = 0) { return {Op::kPop, {}, 0, 0, t}; }

constexpr std::string_view kBase = "https://x.io/";

Waiting link(const Member& m, int n, std::int64_t chat, std::uint64_t t) {
  return Waiting{
      {Link::Kind::Web, std::string(kBase) + label(m) + std::to_string(n)},
      chat,
      n,
      t,
      0,
      m};
}
std::string name_of(const Waiting& w) {
  return w.link.text.substr(kBase.size());
}

struct Case {
  const char* name;
  LinkQueue::Limits limits;
  std::vector<Op> ops;
  // What came out, in order: "a3" for a pop, "-" for an empty pop, and
  // "a1:reason" for a link let go.
  std::string want;
};

std::string run(const Case& c) {
  LinkQueue q(c.limits);
  std::string out;
  const auto say = [&](const std::string& s) {
    out += (out.empty() ? "" : " ") + s;
  };
  const auto say_dropped = [&](const std::vector<Dropped>& dropped) {
    for (const Dropped& d : dropped) {
      say(name_of(d.link) + ":" + std::string(drop_reason_name(d.why)));
    }
  };
  for (const Op& op : c.ops) {
    if (op.kind == Op::kPush) {
      say_dropped(q.push(link(op.member, op.n, op.chat, op.t)));
    } else {
      std::vector<Dropped> dropped;
      auto next = q.pop(op.t, dropped);
      say_dropped(dropped);
      say(next ? name_of(*next) : "-");
    }
  }
  return out;
}

constexpr LinkQueue::Limits kRoomy{100, 100, 1'000'000};

const Case kCases[] = {
    {"NewestFirstWithinAMemberInAnyChat",
     kRoomy,
     {push('a', 1, 1), push('a', 2, 2), push('a', 3, 3), pop(), pop(), pop(),
      pop()},
     "a3 a2 a1 -"},
    {"AFloodAfterACallCostsTheCallOneTurn",
     kRoomy,
     {push('b', 1), push('a', 1), push('a', 2), push('a', 3), push('a', 4),
      pop(), pop(), pop(), pop()},
     "a4 b1 a3 a2"},
    // Members without a turn first, newest link first; then the member
    // served longest ago.
    {"LeastRecentlyServedGoesNext",
     kRoomy,
     {push('a', 1), push('a', 2), push('b', 1), push('b', 2), push('c', 1),
      push('c', 2), pop(), pop(), pop(), pop(), push('b', 3), push('d', 1),
      pop(), pop(), pop(), pop(), pop()},
     "c2 b2 a2 c1 d1 b3 a1 b1 -"},
    {"AnotherMembersFloodNeverLetsGoOfAWaitingLink",
     {3, 100, 1'000'000},
     {push('b', 1), push('a', 1), push('a', 2), push('a', 3), push('a', 4),
      push('a', 5), pop(), pop(), pop(), pop(), pop()},
     "a1:member_queue_full a2:member_queue_full a5 b1 a4 a3 -"},
    {"OneMemberInManyChatsHoldsOneBound",
     {3, 100, 1'000'000},
     {push('b', 1, 9), push('a', 1, 1), push('a', 2, 2), push('a', 3, 3),
      push('a', 4, 4), pop(), pop(), pop(), pop(), pop()},
     "a1:member_queue_full a4 b1 a3 a2 -"},
    // The unknown senders of a chat are one member of their own; a user and
    // a chat with the same id are two.
    {"UnknownSendersCrowdOutOnlyEachOtherInTheirChat",
     {1, 100, 1'000'000},
     {push('a', 1), push(unknown_sender(1), 1), push(unknown_sender(1), 2),
      push(unknown_sender(2), 1, 2), push(Member{Member::Kind::kChat, 'a'}, 1),
      pop(), pop(), pop(), pop(), pop()},
     "?11:member_queue_full #971 ?21 ?12 a1 -"},
    {"WhenAllAreFullTheMemberHoldingMostPays",
     {3, 4, 1'000'000},
     {push('a', 1), push('a', 2), push('a', 3), push('b', 1), push('b', 2),
      push('b', 3),
      // Equal holdings: the member whose oldest link is older pays.
      push('c', 1), pop(), pop(), pop(), pop(), pop()},
     "a1:queue_full b1:queue_full a2:queue_full c1 b3 a3 b2 -"},
    {"TheLinkJustAddedIsNeverLetGo",
     {1, 1, 1'000'000},
     {push('a', 1), push('b', 1), push('a', 2), pop(), pop()},
     "a1:queue_full b1:queue_full a2 -"},
    {"LinksThatWaitedTooLongAreLetGoAtTheNextTurn",
     {100, 100, 100},
     {push('a', 1, 1, 0), push('a', 2, 1, 50), push('b', 1, 1, 90), pop(120),
      pop(200), pop(200)},
     "a1:waited_too_long b1 a2:waited_too_long - -"},
    // A turn taken before every waiting link arrived counts as none: `a`,
    // served at 0, is as new to the queue at 120 as `c`, who never was.
    {"ATurnOlderThanTheWaitBoundCountsAsNone",
     {100, 100, 100},
     {push('a', 1, 1, 0), pop(0), push('b', 1, 1, 50), pop(50),
      push('c', 1, 1, 105), push('b', 2, 1, 108), push('a', 2, 1, 110),
      pop(120), pop(120), pop(120)},
     "a1 b1 a2 c1 b2"},
    {"AClockThatWentBackCountsNoAge",
     {100, 100, 100},
     {push('a', 1, 1, 5'000), pop(10)},
     "a1"},
};

TEST(LinkQueue, Policy) {
  for (const Case& c : kCases) EXPECT_EQ(run(c), c.want) << c.name;
}

// The bounds the program ships with, as numbers: a link waits at most
// 60 s, a member keeps 12 waiting, all members together 64.
TEST(LinkQueue, ShippedBounds) {
  const LinkQueue::Limits shipped;
  EXPECT_EQ(shipped.per_member, 12u);
  EXPECT_EQ(shipped.total, 64u);
  EXPECT_EQ(shipped.max_wait_ms, 60'000u);

  LinkQueue q;
  ASSERT_TRUE(q.push(link(user('a'), 1, 1, 1'000)).empty());
  ASSERT_TRUE(q.push(link(user('b'), 1, 1, 1'001)).empty());
  // At 61,000 ms `a1` has waited 60,000 ms and is let go; `b1`, 59,999 ms,
  // still goes.
  std::vector<Dropped> dropped;
  const auto next = q.pop(61'000, dropped);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(name_of(*next), "b1");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(name_of(dropped[0].link), "a1");
  EXPECT_EQ(dropped[0].why, DropReason::kWaitedTooLong);
}

// One member floods twenty chats with twelve links each and edits one
// message ten thousand times with new links; then a thousand members post
// three links each. What waits stays within the bounds, every link that does
// not wait is reported, and the flood keeps only its member's newest.
TEST(LinkQueue, FloodsStayBounded) {
  LinkQueue q;
  const Member flooder = user('f');
  std::size_t dropped = 0;
  for (int chat = 0; chat < 20; ++chat) {
    for (int k = 0; k < 12; ++k) {
      for (const Dropped& d : q.push(link(flooder, chat * 12 + k, chat, 0))) {
        EXPECT_EQ(d.why, DropReason::kMemberFull);
        ++dropped;
      }
    }
  }
  for (int i = 0; i < 10'000; ++i) {
    for (const Dropped& d : q.push(link(flooder, 1'000 + i, -5, 0))) {
      EXPECT_EQ(d.why, DropReason::kMemberFull);
      ++dropped;
    }
    ASSERT_LE(q.size(flooder), 12u);
  }
  EXPECT_EQ(dropped + q.size(), 10'240u);
  std::vector<Dropped> none;
  const auto newest = q.pop(0, none);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->msg_id, 10'999);
  EXPECT_EQ(q.size(flooder), 11u);

  for (std::int64_t member = 0; member < 1'000; ++member) {
    for (int k = 0; k < 3; ++k) {
      dropped += q.push(link(user_id(1'000 + member), k, member, 0)).size();
      ASSERT_LE(q.size(), 64u);
    }
  }
  EXPECT_EQ(dropped + q.size(), 13'239u);
  // The room is shared out: the flooder is gone, and the newest members keep
  // one link each, their newest.
  EXPECT_EQ(q.size(flooder), 0u);
  EXPECT_EQ(q.size(user_id(1'999)), 1u);
  EXPECT_EQ(q.size(user_id(1'936)), 1u);
  EXPECT_EQ(q.size(user_id(1'935)), 0u);
  const auto first = q.pop(0, none);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->member, user_id(1'999));
  EXPECT_EQ(first->msg_id, 2);
}

// Fifty members each post twelve links across ten chats while four are
// followed; then a member who has posted nothing yet posts a call behind a
// link. That link is the next to go, not the fifty-first.
TEST(LinkQueue, ANewMembersLinkGoesBeforeFiftyMembersBacklogs) {
  LinkQueue q;
  std::vector<Dropped> dropped;
  for (std::int64_t member = 0; member < 50; ++member) {
    for (int k = 0; k < 12; ++k) {
      q.push(link(user_id(1'000 + member), k, member % 10, 0));
    }
    if (member == 0) {
      for (int permit = 0; permit < 4; ++permit) q.pop(0, dropped);
    }
  }
  q.push(link(user('n'), 1, 11, 10));
  const auto next = q.pop(10, dropped);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(name_of(*next), "n1");
  EXPECT_TRUE(dropped.empty());
}

// Turns are kept only while they can count: many members served over a
// long flood leave only the last wait bound's worth behind.
TEST(LinkQueue, OldTurnsAreForgotten) {
  LinkQueue q({12, 64, 1'000});
  std::vector<Dropped> dropped;
  for (std::int64_t member = 0; member < 10'000; ++member) {
    const std::uint64_t t = static_cast<std::uint64_t>(member) * 10;
    q.push(link(user_id(member), 1, 1, t));
    ASSERT_TRUE(q.pop(t, dropped).has_value());
    ASSERT_LE(q.turns_kept(), 101u);
  }
  EXPECT_TRUE(dropped.empty());
}

}  // namespace
}  // namespace korvanta::links
