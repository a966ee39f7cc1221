/*
 * Checks private_ip against a table of addresses on both sides of each range edge. It then checks
 * check against a TableResolver that answers names from a map and counts lookups, and tests the
 * loopback-port exception. check runs on a one-thread runtime through block_on, and every refusal
 * must carry exactly the message "host refused".
 */
#include "reader/link_guard.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <map>

namespace korvanta::links {
namespace {

namespace ip = boost::asio::ip;

TEST(LinkGuard, PrivateAddresses) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"0.1.2.3", true},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"169.254.9.9", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.1.10", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"224.0.0.1", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"223.255.255.255", false},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"::", true},
      {"::1", true},
      {"ff02::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"64:ff9b::808:808", true},
      {"64:ff9c::1", false},
      {"2001:4860:4860::8888", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(private_ip(ip::make_address(c.address)), c.refused) << c.address;
  }
}

// Answers from a table; counts lookups.
struct TableResolver {
  std::map<std::string, std::vector<std::string>> table;
  // The counter is shared so the test and every copy of the lambda held by Guard see one count.
  // The table is copied into the lambda, so lookups use the map as it stood when resolver() was
  // called.
  std::shared_ptr<int> lookups = std::make_shared<int>(0);

  Resolver resolver() const {
    return [table = table, lookups = lookups](std::string host, std::uint16_t)
               -> runtime::Task<Result<std::vector<ip::address>>> {
      ++*lookups;
      auto it = table.find(host);
      // An unknown name fails like a real lookup, and check turns that failure into "host
      // refused".
      if (it == table.end()) co_return fail("no such host");
      std::vector<ip::address> out;
      for (const auto& a : it->second) out.push_back(ip::make_address(a));
      co_return out;
    };
  }
};

TEST(LinkGuard, HostsAndPins) {
  TableResolver names;
  // rebind.example mixes a public and a private address to show that one private answer refuses
  // the whole name. empty.example resolves to nothing, which is refused as well.
  names.table = {{"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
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
  // Literal public addresses pass with no pins, since only looked-up names are pinned.
  // Public.Example is lowered before lookup and pinning, and each pin carries the port used: the
  // https default 443, or an explicit 8080.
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
  EXPECT_EQ(*names.lookups, 8);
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
    // Every URL that passes here is a literal address, so it comes back with no pins.
    if (got) {
      EXPECT_TRUE(got->empty()) << c.url;
    }
  }
}

}  // namespace
}  // namespace korvanta::links
