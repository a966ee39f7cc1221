#include "reader/links/guard.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <map>
#include <vector>

namespace korvanta::links {
namespace {

namespace ip = boost::asio::ip;

// One row per range that is not globally reachable: its first and last
// address and one inside it, and the public neighbours just outside it
// (none where the neighbour is itself refused, or does not exist).
TEST(LinkGuard, RefusesEveryAddressThatIsNotGloballyReachable) {
  struct Range {
    std::vector<const char*> refused;
    std::vector<const char*> reachable;
  };
  const Range ranges[] = {
      // IPv4
      {{"0.0.0.0", "0.1.2.3", "0.255.255.255"}, {"1.0.0.0"}},  // 0/8
      {{"10.0.0.0", "10.1.2.3", "10.255.255.255"},
       {"9.255.255.255", "11.0.0.0"}},
      {{"100.64.0.0", "100.100.1.1", "100.127.255.255"},
       {"100.63.255.255", "100.128.0.0"}},
      {{"127.0.0.0", "127.0.0.1", "127.255.255.255"},
       {"126.255.255.255", "128.0.0.0"}},
      // Link-local, with the cloud metadata address in its upper half.
      {{"169.254.0.0", "169.254.9.9", "169.254.169.254", "169.254.255.255"},
       {"169.253.255.255", "169.255.0.0"}},
      {{"172.16.0.0", "172.20.1.1", "172.31.255.255"},
       {"172.15.255.255", "172.32.0.0"}},
      {{"192.0.0.0", "192.0.0.8", "192.0.0.255"},
       {"191.255.255.255", "192.0.1.0"}},
      {{"192.0.2.0", "192.0.2.1", "192.0.2.255"}, {"192.0.1.255", "192.0.3.0"}},
      {{"192.88.99.0", "192.88.99.1", "192.88.99.255"},
       {"192.88.98.255", "192.88.100.0"}},
      {{"192.168.0.0", "192.168.1.10", "192.168.255.255"},
       {"192.167.255.255", "192.169.0.0"}},
      {{"198.18.0.0", "198.19.1.1", "198.19.255.255"},
       {"198.17.255.255", "198.20.0.0"}},
      {{"198.51.100.0", "198.51.100.7", "198.51.100.255"},
       {"198.51.99.255", "198.51.101.0"}},
      {{"203.0.113.0", "203.0.113.9", "203.0.113.255"},
       {"203.0.112.255", "203.0.114.0"}},
      // Multicast, reserved and broadcast: everything from 224.0.0.0 up.
      {{"224.0.0.0", "224.0.0.1", "240.0.0.1", "255.255.255.255"},
       {"223.255.255.255"}},
      {{}, {"8.8.8.8", "1.1.1.1"}},
      // IPv6: only 2000::/3 is global unicast.
      {{"::", "::1", "1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "4000::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"2000::", "2000::1"}},
      {{"::ffff:127.0.0.1", "::ffff:192.168.0.1", "::ffff:169.254.169.254",
        "::127.0.0.1", "::8.8.8.8",
        "::ffff:0:127.0.0.1"},  // mapped, compatible, translated
       {"::ffff:8.8.8.8", "::ffff:169.255.0.0"}},
      {{"64:ff9b::7f00:1", "64:ff9b::808:808", "64:ff9b:1::1",
        "100::", "100::ffff:ffff:ffff:ffff", "5f00::1",
        "fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe80::",
        "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fec0::1", "ff02::1"},
       {}},
      // 2001::/23 but its global assignments (AMT, AS112, ORCHIDv2, drones).
      {{"2001::", "2001::1", "2001:2::1", "2001:10::1",
        "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff",
        "2001:2:ffff:ffff:ffff:ffff:ffff:ffff", "2001:4::1",
        "2001:1f:ffff:ffff:ffff:ffff:ffff:ffff", "2001:40::"},
       {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "2001:200::", "2001:3::", "2001:3:ffff:ffff:ffff:ffff:ffff:ffff",
        "2001:4:112::1", "2001:20::", "2001:2f:ffff:ffff:ffff:ffff:ffff:ffff",
        "2001:30::", "2001:3f:ffff:ffff:ffff:ffff:ffff:ffff",
        "2620:4f:8000::1"}},
      {{"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db9::"}},
      {{"3fff::", "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "3fff:1000::"}},
      // 6to4 reaches the IPv4 address it carries.
      {{"2002:7f00:1::1", "2002:c0a8:10a::1", "2002:a9fe:a9fe::1"},
       {"2002:808:808::1", "2002:a9ff::1"}},
      {{}, {"2001:4860:4860::8888", "2606:4700:4700::1111"}},
  };
  for (const Range& r : ranges) {
    for (const char* a : r.refused)
      EXPECT_TRUE(private_ip(ip::make_address(a))) << a;
    for (const char* a : r.reachable)
      EXPECT_FALSE(private_ip(ip::make_address(a))) << a;
  }
}

// Answers from a table; counts lookups.
struct TableResolver {
  std::map<std::string, std::vector<std::string>> table;
  std::shared_ptr<int> lookups = std::make_shared<int>(0);

  Resolver resolver() const {
    return [table = table, lookups = lookups](std::string host, std::uint16_t)
               -> runtime::Task<Result<std::vector<ip::address>>> {
      ++*lookups;
      auto it = table.find(host);
      if (it == table.end()) co_return fail("no such host");
      std::vector<ip::address> out;
      for (const auto& a : it->second) out.push_back(ip::make_address(a));
      co_return out;
    };
  }
};

TEST(LinkGuard, HostsAndPins) {
  TableResolver names;
  names.table = {{"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
                 {"public.example.", {"93.184.216.34", "2606:2800:220:1::1"}},
                 {"rebind.example", {"93.184.216.34", "192.168.1.10"}},
                 {"inside.example", {"192.168.1.10"}},
                 {"empty.example", {}}};
  Guard guard{names.resolver()};
  runtime::Runtime rt(1);
  auto run = [&](const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    EXPECT_TRUE(parsed) << url;
    return rt.block_on(check(guard, *parsed));
  };
  struct Case {
    const char* url;
    std::optional<std::vector<std::string>> pins;  // none: "host refused"
  };
  const Case cases[] = {
      {"http://localhost/", std::nullopt},
      {"http://LocalHost:8080/x", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://[::1]:80/", std::nullopt},
      {"http://[::ffff:10.0.0.1]/", std::nullopt},
      {"http://10.1.2.3:8080/", std::nullopt},
      {"http://printer.local/", std::nullopt},
      {"http://db.internal/", std::nullopt},
      {"ftp://public.example/", std::nullopt},
      {"http://inside.example/", std::nullopt},
      {"http://rebind.example/", std::nullopt},
      {"http://empty.example/", std::nullopt},
      {"http://unknown.example/", std::nullopt},
      {"http://8.8.8.8/", std::vector<std::string>{}},
      {"http://[2001:4860:4860::8888]/", std::vector<std::string>{}},
      {"https://Public.Example/a",
       std::vector<std::string>{
           "public.example:443:93.184.216.34,[2606:2800:220:1::1]"}},
      {"http://public.example:8080/",
       std::vector<std::string>{
           "public.example:8080:93.184.216.34,[2606:2800:220:1::1]"}},
      // Names that only look like the refused ones are looked up.
      {"http://local/", std::nullopt},
      {"http://notlocalhost.example/", std::nullopt},
      // An empty port is the scheme's default, where the client connects:
      // the pin must be for that port.
      {"http://public.example:/",
       std::vector<std::string>{
           "public.example:80:93.184.216.34,[2606:2800:220:1::1]"}},
      {"https://public.example:/x",
       std::vector<std::string>{
           "public.example:443:93.184.216.34,[2606:2800:220:1::1]"}},
      // A trailing dot: pinned as written and without it.
      {"http://public.example./",
       std::vector<std::string>{
           "public.example.:80:93.184.216.34,[2606:2800:220:1::1]",
           "public.example:80:93.184.216.34,[2606:2800:220:1::1]"}},
      // What cannot be pinned for certain, or is an address in another form.
      {"http://public.example:0/", std::nullopt},
      {"http://public.example:65536/", std::nullopt},
      {"http://b%C3%BCcher.example/", std::nullopt},
      {"http://2130706433/", std::nullopt},
      {"http://0x7f.1/", std::nullopt},
      {"http://[::127.0.0.1]/", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = run(c.url);
    if (c.pins) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, *c.pins) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), "host refused") << c.url;
    }
  }
  // Only names were looked up, never literals or the names refused by form.
  EXPECT_EQ(*names.lookups, 11);
}

TEST(LinkGuard, LoopbackPortForTestsLetsOnlyLoopbackAtThatPortThrough) {
  TableResolver names;
  names.table = {{"stand-in.example", {"127.0.0.1"}},
                 {"b.stand-in.example", {"127.0.5.9", "127.9.0.1"}},
                 {"mixed.example", {"127.0.0.1", "93.184.216.34"}},
                 {"v6.example", {"::1"}},
                 {"private.example", {"10.1.2.3"}}};
  Guard guard{names.resolver()};
  guard.loopback_port = 8123;
  runtime::Runtime rt(1);
  const struct {
    const char* url;
    std::optional<std::vector<std::string>> pins;  // none: "host refused"
  } cases[] = {
      {"http://127.0.0.1:8123/page", std::vector<std::string>{}},
      {"https://127.0.0.1:8123/", std::vector<std::string>{}},
      {"http://127.0.0.2:8123/", std::vector<std::string>{}},
      {"http://127.255.3.4:8123/", std::vector<std::string>{}},
      // A name that leads to loopback only, pinned there.
      {"http://stand-in.example:8123/",
       std::vector<std::string>{"stand-in.example:8123:127.0.0.1"}},
      {"http://b.stand-in.example:8123/x",
       std::vector<std::string>{"b.stand-in.example:8123:127.0.5.9,127.9.0.1"}},
      // Any other port, loopback in another family, a name that also leads
      // elsewhere, and the names refused by their form stay refused.
      {"http://127.0.0.1:8124/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://127.0.0.2:8124/", std::nullopt},
      {"http://stand-in.example:8124/", std::nullopt},
      {"http://[::1]:8123/", std::nullopt},
      {"http://[::ffff:127.0.0.1]:8123/", std::nullopt},
      {"http://v6.example:8123/", std::nullopt},
      {"http://mixed.example:8123/", std::nullopt},
      {"http://private.example:8123/", std::nullopt},
      {"http://localhost:8123/", std::nullopt},
      {"http://stand-in.local:8123/", std::nullopt},
      {"http://10.1.2.3:8123/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(parsed) << c.url;
    Result<std::vector<std::string>> got = rt.block_on(check(guard, *parsed));
    if (c.pins) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, *c.pins) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), "host refused") << c.url;
    }
  }
  // Without the setting, none of them passes.
  Guard plain{names.resolver()};
  for (const char* url :
       {"http://127.0.0.2:8123/", "http://stand-in.example:8123/"}) {
    auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_FALSE(rt.block_on(check(plain, *parsed))) << url;
  }
}

// A name whose lookup does not answer in time is refused like any other
// that cannot be looked up, but the refusal says the host did not answer:
// the follower counts its site as stalled.
TEST(LinkGuard, ALookupThatTimesOutIsARefusalOfAHostThatDidNotAnswer) {
  runtime::Runtime rt(1);
  Guard guard{[](std::string host, std::uint16_t)
                  -> runtime::Task<Result<std::vector<ip::address>>> {
    if (host == "slow.example") {
      co_return fail(
          Error("lookup of slow.example timed out").with_os_code(ETIMEDOUT));
    }
    co_return fail("no such host");
  }};
  auto slow = boost::urls::parse_uri("http://slow.example/");
  auto gone = boost::urls::parse_uri("http://gone.example/");
  ASSERT_TRUE(slow && gone);
  Result<std::vector<std::string>> timed_out = rt.block_on(check(guard, *slow));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "host refused");
  EXPECT_EQ(timed_out.error().os_code(), ETIMEDOUT);
  Result<std::vector<std::string>> unknown = rt.block_on(check(guard, *gone));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "host refused");
  EXPECT_EQ(unknown.error().os_code(), std::nullopt);
}

}  // namespace
}  // namespace korvanta::links
