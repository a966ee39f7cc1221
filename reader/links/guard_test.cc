#include "reader/links/guard.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <map>

namespace korvanta::links {
namespace {

namespace ip = boost::asio::ip;

// One row per range that is not globally reachable, with its first and
// last address where an edge is near a public neighbour, and public
// neighbours that must stay reachable.
TEST(LinkGuard, RefusesEveryAddressThatIsNotGloballyReachable) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      // IPv4
      {"0.1.2.3", true},                                  // 0.0.0.0/8
      {"10.1.2.3", true},                                 // 10.0.0.0/8
      {"100.64.0.1", true},  {"100.127.255.255", true},   // 100.64.0.0/10
      {"127.0.0.1", true},                                // 127.0.0.0/8
      {"169.254.9.9", true},                              // 169.254.0.0/16
      {"172.16.0.1", true},  {"172.31.255.255", true},    // 172.16.0.0/12
      {"192.0.0.8", true},   {"192.0.0.255", true},       // 192.0.0.0/24
      {"192.0.2.1", true},                                // 192.0.2.0/24
      {"192.88.99.1", true},                              // 192.88.99.0/24
      {"192.168.1.10", true},                             // 192.168.0.0/16
      {"198.18.0.1", true},  {"198.19.255.255", true},    // 198.18.0.0/15
      {"198.51.100.7", true},                             // 198.51.100.0/24
      {"203.0.113.9", true},                              // 203.0.113.0/24
      {"224.0.0.1", true},                                // 224.0.0.0/4
      {"240.0.0.1", true},   {"255.255.255.255", true},   // 240.0.0.0/4
      {"8.8.8.8", false},    {"1.1.1.1", false},          {"100.63.255.255", false},
      {"100.128.0.1", false}, {"172.15.255.255", false},  {"172.32.0.1", false},
      {"192.0.1.1", false},  {"192.0.3.1", false},        {"192.88.98.1", false},
      {"198.17.255.255", false}, {"198.20.0.1", false},   {"198.51.101.1", false},
      {"203.0.112.1", false}, {"223.255.255.255", false},
      // IPv6
      {"::", true},                                       // unspecified
      {"::1", true},                                      // loopback
      {"::ffff:127.0.0.1", true},                         // mapped, refused v4
      {"::ffff:192.168.0.1", true},
      {"::127.0.0.1", true},                              // IPv4-compatible
      {"::8.8.8.8", true},
      {"::ffff:0:127.0.0.1", true},                       // IPv4-translated
      {"64:ff9b::7f00:1", true},                          // NAT64, loopback
      {"64:ff9b::808:808", true},                         // NAT64 prefix
      {"64:ff9b:1::1", true},                             // local-use NAT64
      {"100::1", true},                                   // discard-only
      {"2001::1", true},                                  // Teredo
      {"2001:2::1", true},                                // benchmarking
      {"2001:10::1", true},                               // ORCHID
      {"2001:1ff:ffff::1", true},                         // rest of 2001::/23
      {"2001:db8::1", true},  {"2001:db8:ffff::1", true}, // documentation
      {"3fff::1", true},                                  // documentation
      {"2002:7f00:1::1", true},                           // 6to4 of 127.0.0.1
      {"2002:c0a8:10a::1", true},                         // 6to4 of 192.168.1.10
      {"5f00::1", true},                                  // segment routing
      {"fc00::1", true},     {"fdff::1", true},           // unique-local
      {"fe80::1", true},     {"febf::1", true},           // link-local
      {"fec0::1", true},                                  // former site-local
      {"ff02::1", true},                                  // multicast
      {"::ffff:8.8.8.8", false},
      {"2001:4860:4860::8888", false},
      {"2606:4700:4700::1111", false},
      {"2002:808:808::1", false},                         // 6to4 of 8.8.8.8
      {"2001:3::1", false},                               // AMT
      {"2001:20::1", false},                              // ORCHIDv2
      {"2001:200::1", false},                             // after 2001::/23
      {"2001:db9::1", false},
      {"2620:4f:8000::1", false},                         // AS112
  };
  for (const Case& c : cases) {
    EXPECT_EQ(private_ip(ip::make_address(c.address)), c.refused) << c.address;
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

TEST(LinkGuard, LoopbackPortForTestsLetsOnlyThatAddressAndPortThrough) {
  TableResolver names;
  names.table = {{"stand-in.example", {"127.0.0.1"}}};
  Guard guard{names.resolver()};
  guard.loopback_port = 8123;
  runtime::Runtime rt(1);
  const struct {
    const char* url;
    bool passes;
  } cases[] = {
      {"http://127.0.0.1:8123/page", true},
      {"https://127.0.0.1:8123/", true},
      {"http://127.0.0.1:8124/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.2:8123/", false},
      {"http://[::1]:8123/", false},
      {"http://[::ffff:127.0.0.1]:8123/", false},
      {"http://localhost:8123/", false},
      {"http://stand-in.example:8123/", false},
      {"http://10.1.2.3:8123/", false},
  };
  for (const auto& c : cases) {
    auto parsed = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(parsed) << c.url;
    Result<std::vector<std::string>> got = rt.block_on(check(guard, *parsed));
    EXPECT_EQ(got.has_value(), c.passes) << c.url;
    if (got) {
      EXPECT_TRUE(got->empty()) << c.url;
    }
  }
}

}  // namespace
}  // namespace korvanta::links
