#include "reader/links/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanta::links {
namespace {

// One step of a case: a push of link "<chat letter><n>" received at t, or a
// pop at t.
struct Op {
  enum { kPush, kPop } kind;
  char chat = 0;
  int n = 0;
  std::uint64_t t = 0;
};
Op push(char chat, int n, std::uint64_t t = 0) {
  return {Op::kPush, chat, n, t};
}
Op pop(std::uint64_t t = 0) { return {Op::kPop, 0, 0, t}; }

struct Case {
  const char* name;
  LinkQueue::Limits limits;
  std::vector<Op> ops;
  // What came out, in order: "a3" for a pop, "-" for an empty pop, and
  // "a1:reason" for a link let go.
  std::string want;
};

std::string name_of(const Waiting& w) {
  return std::string(1, static_cast<char>(w.chat)) + std::to_string(w.msg_id);
}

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
      const std::string id = std::string(1, op.chat) + std::to_string(op.n);
      say_dropped(q.push(Waiting{{Link::Kind::Web, "https://x.io/" + id},
                                 op.chat,
                                 op.n,
                                 op.t,
                                 0,
                                 {}}));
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
    {"NewestFirstWithinAChat",
     kRoomy,
     {push('a', 1), push('a', 2), push('a', 3), pop(), pop(), pop(), pop()},
     "a3 a2 a1 -"},
    {"RoundRobinBetweenChats",
     kRoomy,
     {push('a', 1), push('a', 2), push('a', 3), push('b', 1), push('c', 1),
      pop(), pop(), pop(), pop(), pop(), pop()},
     "a3 b1 c1 a2 a1 -"},
    {"AFloodCostsAnotherChatOneTurn",
     kRoomy,
     {push('a', 1), push('a', 2), push('a', 3), push('a', 4), push('a', 5),
      push('b', 1), pop(), pop(), pop()},
     "a5 b1 a4"},
    {"AFullChatLetsGoOfItsOldest",
     {2, 100, 1'000'000},
     {push('a', 1), push('a', 2), push('a', 3), push('b', 1), pop(), pop(),
      pop(), pop()},
     "a1:chat_queue_full a3 b1 a2 -"},
    {"WhenAllAreFullTheChatHoldingMostPays",
     {3, 4, 1'000'000},
     {push('a', 1), push('a', 2), push('a', 3), push('b', 1), push('b', 2),
      push('b', 3),
      // Equal holdings: the chat whose oldest link is older pays.
      push('c', 1), pop(), pop(), pop(), pop(), pop()},
     "a1:queue_full b1:queue_full a2:queue_full a3 b3 c1 b2 -"},
    {"TheLinkJustAddedIsNeverLetGo",
     {1, 1, 1'000'000},
     {push('a', 1), push('b', 1), push('a', 2), pop(), pop()},
     "a1:queue_full b1:queue_full a2 -"},
    {"LinksThatWaitedTooLongAreLetGoAtTheNextTurn",
     {100, 100, 100},
     {push('a', 1, 0), push('a', 2, 50), push('b', 1, 90), pop(120), pop(200),
      pop(200)},
     "a1:waited_too_long a2 b1:waited_too_long - -"},
    {"AChatEmptiedByAgeLeavesTheRotation",
     {100, 100, 100},
     {push('a', 1, 0), push('b', 1, 0), pop(150), push('b', 2, 150),
      push('a', 2, 150), pop(150), pop(150), pop(150)},
     "a1:waited_too_long b1:waited_too_long - b2 a2 -"},
    {"AClockThatWentBackCountsNoAge",
     {100, 100, 100},
     {push('a', 1, 5'000), pop(10)},
     "a1"},
};

TEST(LinkQueue, Policy) {
  for (const Case& c : kCases) EXPECT_EQ(run(c), c.want) << c.name;
}

// One message edited ten thousand times with new links, then a thousand
// chats flooding at once: what waits stays within the bounds, and every
// link that does not wait is reported.
TEST(LinkQueue, FloodsStayBounded) {
  LinkQueue q;
  std::size_t dropped = 0;
  for (int i = 0; i < 10'000; ++i) {
    Waiting w{{Link::Kind::Web, "https://x.io/" + std::to_string(i)},
              -5,
              1,
              0,
              0,
              {}};
    for (const Dropped& d : q.push(w)) {
      EXPECT_EQ(d.why, DropReason::kChatFull);
      ++dropped;
    }
    ASSERT_LE(q.size(-5), kMaxWaitingPerChat);
  }
  EXPECT_EQ(dropped + q.size(), 10'000u);
  for (int chat = 0; chat < 1'000; ++chat) {
    for (int k = 0; k < 3; ++k) {
      dropped +=
          q.push(Waiting{{Link::Kind::Web, "https://y.io/"}, chat, k, 0, 0, {}})
              .size();
      ASSERT_LE(q.size(), kMaxWaiting);
    }
  }
  EXPECT_EQ(dropped + q.size(), 13'000u);
  // The room is shared out: the flooded chat is gone, and the newest chats
  // keep one link each, the newest.
  EXPECT_EQ(q.size(-5), 0u);
  EXPECT_EQ(q.size(999), 1u);
  std::vector<Dropped> none;
  const auto first = q.pop(0, none);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->chat, 1'000 - static_cast<int>(kMaxWaiting));
  EXPECT_EQ(first->msg_id, 2);
}

}  // namespace
}  // namespace korvanta::links
