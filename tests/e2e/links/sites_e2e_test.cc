// Raids of many accounts through `korvanta-reader run`: links to pages that
// never answer, posted by accounts and channels that cost nothing to make,
// must not hold back another member's call behind a link to a site of its
// own. Short scenes, played side by side; the long ones (minutes of raid,
// honest traffic, memory) are in sites_heavy_e2e_test.cc.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "tests/e2e/links/raid.h"

namespace korvanta::e2e::raid {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::int64_t kFlooder = 900'000;

// One scene: what it plays, and how long its calls may take from their
// message to their sending.
struct SceneCase {
  const char* name;
  std::vector<std::string> addresses;
  std::map<std::string, std::string> names;
  milliseconds bound;
  // Plays the scene; "" when every step happened, else what did not.
  std::function<std::string(Scene&)> play;
};

struct Outcome {
  std::string name;
  std::string error;
  std::vector<Call> calls;
  std::size_t posted = 0;
  // Links ended more than once: none may be.
  std::size_t ended_twice = 0;
  milliseconds bound{};
};

// The flooder's first two messages hold the raid site's share of permits,
// so that the raid's other links wait.
bool fill_share(Scene& s) {
  s.post(kSource, user(kFlooder),
         "gem " + s.stall_link(kRaidHost) + " " + s.stall_link(kRaidHost));
  s.post(kSource, user(kFlooder),
         "gem " + s.stall_link(kRaidHost) + " " + s.stall_link(kRaidHost));
  return s.handled();
}

// Plays `seconds` of a raid: a fresh account every 0.3 s posts three links to
// pages that never answer at the host `raid_host(i)` gives the i-th account;
// the calls come at the times given, in turn in kSource and kOther.
void raid_for(Scene& s, milliseconds length,
              const std::function<std::string(int)>& raid_host,
              std::vector<milliseconds> calls_at) {
  const auto start = std::chrono::steady_clock::now();
  int account = 0;
  std::size_t next_call = 0;
  for (auto next = start; next - start < length; next += 300ms) {
    std::this_thread::sleep_until(next);
    while (next_call < calls_at.size() && next - start >= calls_at[next_call]) {
      const bool other = next_call % 2 == 1;
      s.call(other ? kOther : kSource, user(other ? kCaller2 : kCaller),
             kCallHost);
      ++next_call;
    }
    const std::string host = raid_host(account);
    s.post(kSource, user(910'000 + account),
           "moon " + s.stall_link(host) + " " + s.stall_link(host) + " " +
               s.stall_link(host));
    ++account;
  }
}

std::string played(bool ok, const char* step) { return ok ? "" : step; }

const SceneCase kScenes[] = {
    // 64 new accounts, each with one link to the raid's site, after the
    // call began to wait.
    {"64_accounts_after_the_call",
     {kCallHost},
     {},
     2'000ms,
     [](Scene& s) {
       if (!fill_share(s)) return std::string("fill");
       s.call(kSource, user(kCaller), kCallHost);
       for (int i = 0; i < 64; ++i) {
         s.post(kSource, user(910'000 + i), "moon " + s.stall_link(kRaidHost));
       }
       return played(s.calls_ended(), "call");
     }},
    // The same from 64 channels that one user posts as.
    {"64_channels_after_the_call",
     {kCallHost},
     {},
     2'000ms,
     [](Scene& s) {
       if (!fill_share(s)) return std::string("fill");
       s.call(kSource, user(kCaller), kCallHost);
       for (int i = 0; i < 64; ++i) {
         s.post(kSource, channel(-1'005'000'000 - i),
                "moon " + s.stall_link(kRaidHost));
       }
       return played(s.calls_ended(), "call");
     }},
    // A fresh account every 0.3 s with three links to the raid's site;
    // calls in the raided chat and in another.
    {"a_fresh_account_every_300_ms",
     {kCallHost},
     {},
     2'000ms,
     [](Scene& s) {
       raid_for(s, 9s, [](int) { return std::string(kRaidHost); },
                {1s, 4s, 7s});
       return played(s.calls_ended(), "calls");
     }},
    // The raid spread over four sites, a new one every 2 s.
    {"a_new_stalling_site_every_2_s",
     {kCallHost, "127.0.20.1", "127.0.21.1", "127.0.22.1", "127.0.23.1"},
     {},
     5'000ms,
     [](Scene& s) {
       raid_for(s, 8s,
                [](int account) {
                  return "127.0.2" + std::to_string(account * 300 / 2'000) +
                         ".1";
                },
                {1s, 3500ms, 6s});
       return played(s.calls_ended(), "calls");
     }},
    // Every account on a fresh address of one /24.
    {"fresh_addresses_of_one_24",
     [] {
       std::vector<std::string> a = {kCallHost};
       for (int i = 1; i <= 30; ++i)
         a.push_back("127.0.30." + std::to_string(i));
       return a;
     }(),
     {},
     2'000ms,
     [](Scene& s) {
       raid_for(s, 8s,
                [](int account) {
                  return "127.0.30." + std::to_string(account + 1);
                },
                {1s, 4s, 7s});
       return played(s.calls_ended(), "calls");
     }},
    // Every account on a fresh subdomain of one domain, by name; the calls
    // by name too, on the same address but another domain.
    {"fresh_subdomains_of_one_domain",
     {},
     [] {
       std::map<std::string, std::string> n = {{"calls.example", "127.0.0.1"}};
       for (int i = 0; i < 30; ++i) {
         n["a" + std::to_string(i) + ".raid.example"] = "127.0.0.1";
       }
       return n;
     }(),
     2'000ms,
     [](Scene& s) {
       const auto start = std::chrono::steady_clock::now();
       std::size_t next_call = 0;
       const milliseconds calls_at[] = {1s, 4s, 7s};
       for (int account = 0; account < 27; ++account) {
         std::this_thread::sleep_until(start + account * 300ms);
         if (next_call < 3 && account * 300ms >= calls_at[next_call]) {
           const bool other = next_call++ % 2 == 1;
           s.call(other ? kOther : kSource, user(other ? kCaller2 : kCaller),
                  "calls.example");
         }
         const std::string host =
             "a" + std::to_string(account) + ".raid.example";
         s.post(kSource, user(910'000 + account),
                "moon " + s.stall_link(host) + " " + s.stall_link(host) + " " +
                    s.stall_link(host));
       }
       return played(s.calls_ended(), "calls");
     }},
    // An edit counts against the message's author: a call added by an edit
    // on the raid's own site (so only members' turns can save it), then
    // another member edits one message six times with three new links.
    {"a_call_added_by_an_edit",
     {},
     {},
     5'000ms,
     [](Scene& s) {
       s.post(kSource, user(kFlooder),
              "gem " + s.stall_link(kRaidHost) + " " + s.stall_link(kRaidHost));
       const std::int64_t flood =
           s.post(kSource, user(kFlooder), "gem " + s.stall_link(kRaidHost));
       const std::int64_t mine = s.post(kSource, user(kCaller), "soon");
       if (!s.handled()) return std::string("posts");
       s.call_by_edit(kSource, mine, kRaidHost);
       for (int e = 0; e < 6; ++e) {
         s.edit(kSource, flood,
                "gem " + s.stall_link(kRaidHost) + " " +
                    s.stall_link(kRaidHost) + " " + s.stall_link(kRaidHost));
       }
       return played(s.calls_ended(), "call");
     }},
};

TEST(SitesE2E, AnotherMembersCallGoesOutWithinSecondsWhateverARaidPosts) {
  std::vector<std::future<Outcome>> plays;
  for (const SceneCase& c : kScenes) {
    plays.push_back(std::async(std::launch::async, [&c] {
      Outcome o{c.name, "", {}, 0, 0, c.bound};
      if (!c.names.empty() && !Reader::private_hosts_work()) {
        o.error = "skipped: no hosts file of its own here";
        return o;
      }
      Scene s(std::string("sites-") + c.name, c.addresses, c.names);
      if (!s.start()) {
        o.error = "not started: " + s.reader().err();
        return o;
      }
      const std::string step = c.play(s);
      if (!step.empty())
        o.error = "not played through (" + step + "): " + s.reader().err();
      o.calls = s.calls();
      o.posted = s.posted_calls();
      for (const auto& [link, extra] : s.outcomes()) o.ended_twice += extra > 0;
      return o;
    }));
  }
  for (auto& play : plays) {
    const Outcome o = play.get();
    std::cout << o.name << ": " << (o.error.empty() ? "" : o.error + "; ")
              << "calls " << describe(o.calls) << "\n";
    SCOPED_TRACE(o.name);
    if (o.error.starts_with("skipped")) continue;
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.calls.size(), o.posted);
    EXPECT_FALSE(o.calls.empty());
    for (const Call& c : o.calls) {
      EXPECT_EQ(c.lost, "") << c.link;
      EXPECT_LE(c.sent_ms.value_or(~0ull),
                static_cast<std::uint64_t>(o.bound.count()))
          << c.link;
    }
    EXPECT_EQ(o.ended_twice, 0u);
  }
}

// A link let go because its member had too many waiting is not kept in the
// link memory: posted again, it is followed.
TEST(SitesE2E, ALinkLetGoForItsMembersBoundIsFollowedWhenPostedAgain) {
  Scene s("sites-dropped-then-again");
  ASSERT_TRUE(s.start()) << s.reader().err();
  const auto slow = [&s] { return s.page_link(kRaidHost, "gm", 1'500ms); };
  // The site's share of permits is held for 1.5 s, so the member's next
  // fifteen links wait; the three oldest of them are let go.
  s.post(kSource, user(kFlooder), "gm " + slow() + " " + slow());
  const std::string first = slow();
  s.post(kSource, user(kFlooder), "gm " + first + " " + slow() + " " + slow());
  for (int m = 0; m < 4; ++m) {
    s.post(kSource, user(kFlooder),
           "gm " + slow() + " " + slow() + " " + slow());
  }
  ASSERT_TRUE(s.reader().wait_log([&](const std::vector<Json>& lines) {
    for (const Json& l : lines) {
      if (l.value("ev", "") == "link_dropped" && l["link"] == first)
        return true;
    }
    return false;
  })) << s.reader().err();
  for (const Json& l : s.reader().of("link_dropped")) {
    if (l["link"] == first) {
      EXPECT_EQ(l["why"], "member_queue_full");
    }
  }
  const std::int64_t again = s.post(kSource, user(kCaller), "again " + first);
  ASSERT_TRUE(s.handled()) << s.reader().err();
  for (const Json& l : s.reader().of("msg")) {
    if (l["msg_id"] == again && l["via"].is_null()) {
      ASSERT_EQ(l["following"], Json::array({first}));
    }
  }
  ASSERT_TRUE(s.reader().wait_log([&](const std::vector<Json>& lines) {
    for (const Json& l : lines) {
      if (l.value("ev", "") == "fetched" && l["link"] == first &&
          l["msg_id"] == again) {
        return true;
      }
    }
    return false;
  })) << s.reader().err();
}

}  // namespace
}  // namespace korvanta::e2e::raid
