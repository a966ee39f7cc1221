// The long scenes of a raid through `korvanta-reader run` (label `heavy`,
// minutes each, not part of `make test`): two minutes of raid in four
// shapes, two minutes of honest traffic, and ten minutes of raid for memory
// and for one logged outcome per link. Each prints its figures; run them on
// two cores (`taskset -c 0,1 ctest -L heavy -R Sites`), one at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "tests/e2e/links/raid.h"

namespace korvanta::e2e::raid {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The program's resident memory (kB), 0 when it cannot be read.
std::uint64_t rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// Waits until every link handed on has exactly one outcome (polled once a
// second), at most `limit`; returns the links that do not.
std::vector<std::string> settle(const Scene& s, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> off;
    for (const auto& [link, extra] : s.outcomes()) {
      if (extra != 0) off.push_back(link + " (" + std::to_string(extra) + ")");
    }
    if (off.empty() || std::chrono::steady_clock::now() > deadline) return off;
    std::this_thread::sleep_for(1s);
  }
}

struct Figures {
  std::size_t calls = 0;
  std::size_t sent = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t p95_ms = 0;
};

Figures figures(const std::vector<Call>& calls) {
  Figures f;
  f.calls = calls.size();
  std::vector<std::uint64_t> ms;
  for (const Call& c : calls) {
    if (c.sent_ms) ms.push_back(*c.sent_ms);
  }
  f.sent = ms.size();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    f.max_ms = ms.back();
    f.p95_ms = ms[(ms.size() * 95 + 99) / 100 - 1];
  }
  return f;
}

void report(const std::string& name, const Scene& s) {
  const std::vector<Call> calls = s.calls();
  const Figures f = figures(calls);
  std::cout << "[figures] " << name << ": " << f.sent << "/" << f.calls
            << " calls sent, p95 " << f.p95_ms << " ms, max " << f.max_ms
            << " ms; each: " << describe(calls) << std::endl;
}

// Two minutes of a fresh account every 0.3 s posting three links to pages
// that never answer at `raid_host(i, elapsed)`; a call every 20 s in the
// raided chat and, 10 s apart from them, one every 20 s in another chat.
void two_minute_raid(
    Scene& s, const std::function<std::string(int, milliseconds)>& raid_host) {
  const auto start = std::chrono::steady_clock::now();
  int account = 0;
  int calls = 0;
  for (auto next = start; next - start < 120s; next += 300ms) {
    std::this_thread::sleep_until(next);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(next - start);
    if (elapsed >= 5s + calls * 10s) {
      const bool other = calls % 2 == 1;
      s.call(other ? kOther : kSource, user(other ? kCaller2 : kCaller),
             kCallHost);
      ++calls;
    }
    const std::string host = raid_host(account, elapsed);
    s.post(kSource, user(910'000 + account),
           "moon " + s.stall_link(host) + " " + s.stall_link(host) + " " +
               s.stall_link(host));
    ++account;
  }
}

void expect_calls_within(const Scene& s, milliseconds bound) {
  for (const Call& c : s.calls()) {
    EXPECT_EQ(c.lost, "") << c.link;
    EXPECT_LE(c.sent_ms.value_or(~0ull),
              static_cast<std::uint64_t>(bound.count()))
        << c.link;
  }
}

TEST(SitesHeavy, TwoMinutesOfFreshAccountsOnOneStallingSite) {
  Scene s("heavy-raid-one-site", {kCallHost});
  ASSERT_TRUE(s.start()) << s.reader().err();
  two_minute_raid(s, [](int, milliseconds) { return std::string(kRaidHost); });
  // A call whose link waits is let go within 60 s at the latest.
  const bool ended = s.calls_ended(70s);
  report("2 min raid, one stalling site", s);
  ASSERT_TRUE(ended);
  expect_calls_within(s, 2s);
}

TEST(SitesHeavy, TwoMinutesOfFreshAccountsOverEightStallingSites) {
  std::vector<std::string> sites = {kCallHost};
  for (int i = 0; i < 8; ++i)
    sites.push_back("127.0.2" + std::to_string(i) + ".1");
  Scene s("heavy-raid-eight-sites", sites);
  ASSERT_TRUE(s.start()) << s.reader().err();
  // A new site every 15 s.
  two_minute_raid(s, [](int, milliseconds elapsed) {
    return "127.0.2" + std::to_string(std::min<long>(elapsed / 15s, 7)) + ".1";
  });
  // A call whose link waits is let go within 60 s at the latest.
  const bool ended = s.calls_ended(70s);
  report("2 min raid, a new stalling site every 15 s", s);
  ASSERT_TRUE(ended);
  expect_calls_within(s, 5s);
}

TEST(SitesHeavy, TwoMinutesOfFreshAccountsOnFreshSubdomains) {
  if (!Reader::private_hosts_work()) {
    GTEST_SKIP() << "no hosts file of its own here";
  }
  std::map<std::string, std::string> names = {{"calls.example", kCallHost}};
  for (int i = 0; i < 420; ++i) {
    names["a" + std::to_string(i) + ".raid.example"] = kRaidHost;
  }
  Scene s("heavy-raid-subdomains", {kCallHost}, names);
  ASSERT_TRUE(s.start()) << s.reader().err();
  two_minute_raid(s, [](int account, milliseconds) {
    return "a" + std::to_string(account) + ".raid.example";
  });
  // A call whose link waits is let go within 60 s at the latest.
  const bool ended = s.calls_ended(70s);
  report("2 min raid, a fresh subdomain per account", s);
  ASSERT_TRUE(ended);
  expect_calls_within(s, 2s);
}

TEST(SitesHeavy, TwoMinutesOfFreshAccountsOnFreshAddressesOfOne24) {
  std::vector<std::string> addresses = {kCallHost};
  for (int i = 1; i <= 254; ++i)
    addresses.push_back("127.0.30." + std::to_string(i));
  Scene s("heavy-raid-addresses", addresses);
  ASSERT_TRUE(s.start()) << s.reader().err();
  two_minute_raid(s, [](int account, milliseconds) {
    return "127.0.30." + std::to_string(account % 254 + 1);
  });
  // A call whose link waits is let go within 60 s at the latest.
  const bool ended = s.calls_ended(70s);
  report("2 min raid, a fresh address of one /24 per account", s);
  ASSERT_TRUE(ended);
  expect_calls_within(s, 2s);
}

// Two hundred members post links to twenty sites whose pages answer in
// 100 ms, four messages a second for two minutes over two chats; one
// message in eight is a call behind one of its links.
TEST(SitesHeavy, HonestTrafficFindsEveryCallAndLetsNoneGo) {
  std::vector<std::string> sites;
  for (int i = 0; i < 20; ++i)
    sites.push_back("127.0." + std::to_string(40 + i) + ".1");
  Scene s("heavy-honest", sites);
  ASSERT_TRUE(s.start()) << s.reader().err();
  std::mt19937 rng(7);
  const auto start = std::chrono::steady_clock::now();
  int message = 0;
  for (auto next = start; next - start < 120s; next += 250ms) {
    std::this_thread::sleep_until(next);
    const std::int64_t chat = message % 2 == 0 ? kSource : kOther;
    const Sender member = user(600'000 + static_cast<int>(rng() % 200));
    const auto site = [&] { return sites[rng() % sites.size()]; };
    if (message % 8 == 7) {
      s.call(chat, member, site(), 100ms);
    } else {
      std::string text = "look";
      const int links = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < links; ++k) {
        text += " " + s.page_link(site(), "nothing to see", 100ms);
      }
      s.post(chat, member, text);
    }
    ++message;
  }
  // A call whose link waits is let go within 60 s at the latest.
  const bool ended = s.calls_ended(70s);
  report("honest traffic, 200 members, 20 sites answering in 100 ms", s);
  ASSERT_TRUE(ended);
  const Figures f = figures(s.calls());
  EXPECT_EQ(f.sent, f.calls);
  EXPECT_LE(f.p95_ms, 1'000u);
  EXPECT_TRUE(s.reader().of("link_dropped").empty());
  EXPECT_EQ(settle(s, 30s), std::vector<std::string>{});
}

// Ten minutes of a raid from 200 accounts over 50 stalling sites, three
// links every 0.3 s, with a call every 20 s: the program's memory stays
// flat, and every link handed on ends with exactly one line.
TEST(SitesHeavy, TenMinutesOfRaidKeepMemoryFlatAndEveryLinkHasOneOutcome) {
  std::vector<std::string> sites = {kCallHost};
  for (int i = 0; i < 50; ++i)
    sites.push_back("127.0." + std::to_string(100 + i) + ".1");
  Scene s("heavy-memory", sites);
  ASSERT_TRUE(s.start()) << s.reader().err();
  const pid_t pid = s.reader().pid();
  std::vector<std::uint64_t> rss;
  const auto start = std::chrono::steady_clock::now();
  int message = 0;
  int calls = 0;
  for (auto next = start; next - start < 600s; next += 300ms) {
    std::this_thread::sleep_until(next);
    const auto elapsed = next - start;
    if (elapsed >= calls * 20s + 10s) {
      s.call(calls % 2 ? kOther : kSource, user(kCaller), kCallHost);
      ++calls;
    }
    if (elapsed >= static_cast<long>(rss.size()) * 10s)
      rss.push_back(rss_kb(pid));
    const std::string host = sites[1 + message % 50];
    s.post(kSource, user(910'000 + message % 200),
           "moon " + s.stall_link(host) + " " + s.stall_link(host) + " " +
               s.stall_link(host));
    ++message;
  }
  rss.push_back(rss_kb(pid));
  const std::vector<std::string> off = settle(s, 90s);
  std::cout << "[figures] 10 min raid, 200 accounts, 50 sites: RSS (MB) every "
               "10 s:";
  for (std::uint64_t kb : rss) std::cout << " " << kb / 1024;
  std::cout << "; links with other than one outcome: " << off.size()
            << std::endl;
  report("10 min raid, calls", s);
  EXPECT_TRUE(off.empty()) << off.front();
  // Flat: the last minute holds no more than the second did, and a little.
  const std::uint64_t second_minute =
      *std::max_element(rss.begin() + 6, rss.begin() + 12);
  const std::uint64_t last_minute = *std::max_element(rss.end() - 7, rss.end());
  EXPECT_LE(last_minute, second_minute + 4 * 1024);
  // Fifty sites that no link has reached yet share the permits among fresh
  // accounts' links during the raid's first minute, before each has been
  // tried once and stalled: the calls are all sent, the first ones late.
  for (const Call& c : s.calls()) {
    EXPECT_EQ(c.lost, "") << c.link;
    EXPECT_TRUE(c.sent_ms.has_value()) << c.link;
  }
}

}  // namespace
}  // namespace korvanta::e2e::raid
