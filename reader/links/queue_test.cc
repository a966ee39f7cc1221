#include "reader/links/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanta::links {
namespace {

Member user(char name) { return {Member::Kind::kUser, name}; }
Member user_id(std::int64_t id) { return {Member::Kind::kUser, id}; }

// What a member is called in a case's output: a user by the letter of its
// id (other ids as "u{id}-"), a chat posting as itself as "#id", an unknown
// sender as "?chat".
std::string label(const Member& m) {
  switch (m.kind) {
    case Member::Kind::kUser:
      if ((m.id >= 'a' && m.id <= 'z') || (m.id >= 'A' && m.id <= 'Z')) {
        return std::string(1, static_cast<char>(m.id));
      }
      return "u" + std::to_string(m.id) + "-";
    case Member::Kind::kChat:
      return "#" + std::to_string(m.id);
    case Member::Kind::kUnknown:
      return "?" + std::to_string(m.id);
  }
  return "";
}

// One step of a case: a push of link "<member><n>" to `site` (one of its
// own when empty), posted in `chat` and received at t; a pop at t; or news
// of a site: a link to it finished, it did not answer at t, it answered.
struct Op {
  enum { kPush, kPop, kFinish, kStall, kAnswer } kind;
  Member member;
  int n = 0;
  std::int64_t chat = 1;
  std::uint64_t t = 0;
  std::string site;
};
Op push(Member m, int n, std::int64_t chat = 1, std::uint64_t t = 0) {
  return {Op::kPush, m, n, chat, t, ""};
}
Op push(char m, int n, std::int64_t chat = 1, std::uint64_t t = 0) {
  return push(user(m), n, chat, t);
}
// A push of a link to `site`, received at t.
Op to(std::string site, char m, int n, std::uint64_t t = 0) {
  return {Op::kPush, user(m), n, 1, t, std::move(site)};
}
Op pop(std::uint64_t t = 0) { return {Op::kPop, {}, 0, 0, t, ""}; }
Op site_done(std::string site) { return {Op::kFinish, {}, 0, 0, 0, site}; }
Op site_stall(std::string site, std::uint64_t t = 0) {
  return {Op::kStall, {}, 0, 0, t, site};
}
Op site_answers(std::string site) { return {Op::kAnswer, {}, 0, 0, 0, site}; }

constexpr std::string_view kBase = "https://x.io/";

Waiting link(const Member& m, int n, std::int64_t chat, std::uint64_t t,
             std::string site = "") {
  const std::string name = label(m) + std::to_string(n);
  return Waiting{
      {Link::Kind::Web, std::string(kBase) + name},      chat, n, t, 0, m,
      site.empty() ? "site-of-" + name : std::move(site)};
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
    switch (op.kind) {
      case Op::kPush:
        say_dropped(q.push(link(op.member, op.n, op.chat, op.t, op.site)));
        break;
      case Op::kPop: {
        std::vector<Dropped> dropped;
        auto next = q.pop(op.t, dropped);
        say_dropped(dropped);
        say(next ? name_of(*next) : "-");
        break;
      }
      case Op::kFinish:
        q.finished(op.site);
        break;
      case Op::kStall:
        q.stalled(op.site, op.t);
        break;
      case Op::kAnswer:
        q.answered(op.site);
        break;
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
      // Equal holdings: the member who posted last pays, with their oldest.
      push('c', 1), pop(), pop(), pop(), pop(), pop()},
     "a1:queue_full b1:queue_full b2:queue_full c1 b3 a3 a2 -"},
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

    // Sites.
    {"NoSiteHasMoreThanItsShareOfPermits",
     kRoomy,
     {to("s", 'a', 1), to("s", 'a', 2), to("s", 'a', 3), to("s", 'b', 1),
      to("t", 'c', 1), pop(), pop(), pop(), pop(), site_done("s"), pop(), pop(),
      site_done("s"), site_done("s"), pop(), pop()},
     // c's link to t goes while s's share is full; a finished link to s
     // makes room for one more.
     "c1 b1 a3 - a2 - a1 -"},
    {"ASiteSharesItsPermitsByMembers",
     kRoomy,
     {to("s", 'a', 1), to("s", 'a', 2), to("s", 'a', 3), to("s", 'b', 1), pop(),
      pop(), site_done("s"), site_done("s"), pop(), pop()},
     "b1 a3 a2 a1"},
    {"LinksToAStalledSiteWaitBehindAllOthersAndGoOneAtATime",
     kRoomy,
     {site_stall("s", 0), to("s", 'a', 1, 5), to("s", 'b', 1, 6),
      to("t", 'a', 2, 7), to("u", 'c', 1, 8), pop(10), pop(10), pop(10),
      pop(10), site_done("t"), pop(10), site_done("s"), pop(10), pop(10)},
     // Member turns still decide among the stalled site's links.
     "c1 a2 b1 - - a1 -"},
    {"OneLinkAtATimeOverAllStalledSites",
     kRoomy,
     {site_stall("s", 0), site_stall("t", 0), to("s", 'a', 1), to("t", 'b', 1),
      to("u", 'c', 1), pop(), pop(), pop(), site_done("t"), pop(), pop()},
     "c1 b1 - a1 -"},
    {"AStalledSiteAlreadyHoldingItsShareGoesOnWhenBothFinish",
     kRoomy,
     {to("s", 'a', 1), to("s", 'a', 2), to("s", 'b', 1), pop(), pop(),
      site_stall("s", 0), pop(), site_done("s"), pop(), site_done("s"), pop()},
     "b1 a2 - - a1"},
    {"AStallEndsAfterItsTimeOrWhenTheSiteAnswers",
     {100, 100, 1'000'000, 2, 1, 600'000},
     {site_stall("s", 1'000), site_stall("t", 1'000), to("s", 'a', 1, 1'000),
      to("t", 'b', 1, 1'000), to("s", 'a', 2, 1'000), pop(1'000), pop(1'000),
      site_answers("t"), pop(1'000), pop(600'999), pop(601'000), pop(601'000)},
     // a2 goes as the stalled sites' one link; t answered, so b1 may go
     // beside it; at 601,000 ms the stall of s has ended.
     "a2 - b1 - a1 -"},
    {"WhenAllAreFullLinksToStalledSitesGoFirst",
     {100, 3, 1'000'000},
     {site_stall("s", 0), to("t", 'a', 1), to("s", 'b', 1), to("s", 'b', 2),
      to("u", 'c', 1), to("v", 'd', 1), pop(), pop(), pop(), pop()},
     "b1:site_stalled b2:site_stalled d1 c1 a1 -"},
    {"WhenAllAreFullTheSiteHoldingMostPaysNotTheCallThatWaitedFirst",
     {100, 4, 1'000'000},
     {to("call", 'c', 1), to("s", 'p', 1), to("s", 'q', 1), to("s", 'r', 1),
      to("s", 'u', 1), to("s", 'v', 1), to("t", 'w', 1), pop(), pop(), pop(),
      pop(), pop()},
     // Equal members at the site holding most: the one who posted last pays
     // (never the link just added).
     "r1:queue_full u1:queue_full v1:queue_full w1 q1 p1 c1 -"},
    {"BetweenEqualSitesTheMemberHoldingMostPaysTheirOldest",
     {100, 4, 1'000'000},
     {to("s", 'a', 1), to("t", 'a', 2), to("u", 'b', 1), to("v", 'c', 1),
      to("w", 'd', 1), pop(), pop(), pop(), pop(), pop()},
     "a1:queue_full d1 c1 b1 a2 -"},
};

TEST(LinkQueue, Policy) {
  for (const Case& c : kCases) EXPECT_EQ(run(c), c.want) << c.name;
}

// The bounds the program ships with, as numbers: a link waits at most
// 60 s, a member keeps 12 waiting, all members together 64; a site has two
// links followed at once, all stalled sites together one, and a stall lasts
// ten minutes, for at most 4,096 sites.
TEST(LinkQueue, ShippedBounds) {
  const LinkQueue::Limits shipped;
  EXPECT_EQ(shipped.per_member, 12u);
  EXPECT_EQ(shipped.total, 64u);
  EXPECT_EQ(shipped.max_wait_ms, 60'000u);
  EXPECT_EQ(shipped.per_site, 2u);
  EXPECT_EQ(shipped.stalled_at_once, 1u);
  EXPECT_EQ(shipped.stall_ms, 600'000u);
  EXPECT_EQ(shipped.stalled_sites, 4'096u);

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

  q.stalled("s", 5'000);
  EXPECT_TRUE(q.is_stalled("s", 604'999));
  EXPECT_FALSE(q.is_stalled("s", 605'000));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(q.push(link(user('c'), i, 1, 62'000, "t")).empty());
  }
  const auto next_at = [&](std::uint64_t t) -> std::string {
    const auto w = q.pop(t, dropped);
    return w ? name_of(*w) : "-";
  };
  EXPECT_EQ(next_at(62'000), "c3");
  EXPECT_EQ(next_at(62'000), "c2");
  EXPECT_EQ(next_at(62'000), "-");
  EXPECT_EQ(q.in_flight("t"), 2u);
  q.finished("t");
  EXPECT_EQ(next_at(62'000), "c1");
}

// A raid: 64 new accounts (or 64 channels one user posts
// as), each with one link, after another member's call has begun to wait.
// Whatever sites the links lead to, even the call's own, the call is not
// the one let go.
TEST(LinkQueue, SixtyFourOneLinkMembersNeverPushOutTheCallThatWaitedFirst) {
  for (const bool same_site : {false, true}) {
    for (const Member::Kind kind : {Member::Kind::kUser, Member::Kind::kChat}) {
      SCOPED_TRACE(std::string(same_site ? "same site" : "own site") +
                   (kind == Member::Kind::kUser ? ", accounts" : ", channels"));
      LinkQueue q;
      const Waiting call =
          link(user('c'), 1, 1, 100, same_site ? "raid" : "call");
      ASSERT_TRUE(q.push(call).empty());
      std::size_t dropped = 0;
      for (std::int64_t i = 0; i < 64; ++i) {
        for (const Dropped& d :
             q.push(link(Member{kind, 5'000 + i}, 1, 1, 200 + i, "raid"))) {
          EXPECT_EQ(d.why, DropReason::kAllFull);
          EXPECT_NE(d.link, call);
          ++dropped;
        }
      }
      EXPECT_EQ(dropped, 1u);
      EXPECT_EQ(q.size(user('c')), 1u);
      // The last two raid links stay beside it: the one just added, and the
      // earlier ones; the one before the last paid.
      EXPECT_EQ(q.size(Member{kind, 5'063}), 1u);
      EXPECT_EQ(q.size(Member{kind, 5'062}), 0u);
      EXPECT_EQ(q.size(Member{kind, 5'000}), 1u);
      // A stalled raid site gives up its links first, on their own.
      q.stalled("raid", 300);
      for (std::int64_t i = 64; i < 200; ++i) {
        for (const Dropped& d :
             q.push(link(Member{kind, 5'000 + i}, 1, 1, 300 + i, "raid"))) {
          EXPECT_NE(d.link, call);
          EXPECT_EQ(d.why, DropReason::kSiteStalled);
        }
      }
      EXPECT_EQ(q.size(user('c')), 1u);
      // Not stalled, the call's own site goes before all the raid's links.
      if (!same_site) {
        std::vector<Dropped> none;
        EXPECT_EQ(q.pop(600, none), std::optional<Waiting>(call));
        EXPECT_TRUE(none.empty());
      }
    }
  }
}

// One member floods twenty chats with twelve links each and edits one
// message ten thousand times with new links; then a thousand members post
// three links each, each link to a site of its own. What waits stays within
// the bounds, every link that does not wait is reported, and the flood
// keeps only its member's newest.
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
  q.finished(newest->site);

  for (std::int64_t member = 0; member < 1'000; ++member) {
    for (int k = 0; k < 3; ++k) {
      dropped += q.push(link(user_id(1'000 + member), k, member, 0)).size();
      ASSERT_LE(q.size(), 64u);
    }
  }
  EXPECT_EQ(dropped + q.size(), 13'239u);
  // The room is shared out, one link each: the flooder, who held the most,
  // paid down to one; the members who came first keep theirs; each later
  // member's links pushed out only the links of members who came after
  // those, and the newest member keeps their newest link.
  EXPECT_EQ(q.size(), 64u);
  EXPECT_EQ(q.size(flooder), 1u);
  for (std::int64_t member = 0; member < 1'000; ++member) {
    ASSERT_EQ(q.size(user_id(1'000 + member)), member < 62 || member == 999)
        << member;
  }
  const auto first = q.pop(0, none);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->member, user_id(1'999));
  EXPECT_EQ(first->msg_id, 2);
  EXPECT_EQ(q.sites_in_flight(), 1u);
  q.finished(first->site);
  EXPECT_EQ(q.sites_in_flight(), 0u);
}

// Stalls are kept only while they last, and no more of them than the
// bound: ten thousand sites stalled over time, some again and again, leave
// only the current ones behind.
TEST(LinkQueue, StallsStayBounded) {
  LinkQueue q({12, 64, 60'000, 2, 1, 1'000, 100});
  for (int i = 0; i < 10'000; ++i) {
    const std::uint64_t t = static_cast<std::uint64_t>(i) * 5;
    q.stalled("site" + std::to_string(i), t);
    // One site stalls again and again.
    q.stalled("again", t);
    ASSERT_LE(q.stalls_kept(), 100u);
  }
  EXPECT_TRUE(q.is_stalled("again", 49'995));
  EXPECT_TRUE(q.is_stalled("site9999", 49'995));
  EXPECT_FALSE(q.is_stalled("site0", 49'995));
  // Past the cap, the stalls set first were forgotten first.
  EXPECT_FALSE(q.is_stalled("site9900", 49'995));
  EXPECT_TRUE(q.is_stalled("site9901", 49'995));
  q.answered("again");
  EXPECT_FALSE(q.is_stalled("again", 49'995));
  // Once every stall has ended, a pop at that time forgets them all.
  std::vector<Dropped> none;
  EXPECT_FALSE(q.pop(100'000, none).has_value());
  EXPECT_EQ(q.stalls_kept(), 0u);
  // A link finished twice, or one never given out, counts nothing.
  q.finished("nowhere");
  EXPECT_EQ(q.sites_in_flight(), 0u);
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
