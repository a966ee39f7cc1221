#include "reader/links/site.h"

#include <gtest/gtest.h>

namespace korvanta::links {
namespace {

struct HostCase {
  const char* host;
  const char* site;
};

const HostCase kHosts[] = {
    // Subdomains of one registrable domain are one site.
    {"evil.example", "evil.example"},
    {"a.evil.example", "evil.example"},
    {"b.c.evil.example", "evil.example"},
    {"www.example.com", "example.com"},
    {"news.bbc.co.uk", "bbc.co.uk"},
    {"bbc.co.uk", "bbc.co.uk"},
    // A hosting service's project names are in the list's private section:
    // under the ICANN rules they are all the service's own site.
    {"someone.github.io", "github.io"},
    {"other.github.io", "github.io"},
    {"a.b.github.io", "github.io"},
    {"x.blogspot.com", "blogspot.com"},
    {"bucket.s3.amazonaws.com", "amazonaws.com"},
    {"my-app.vercel.app", "vercel.app"},
    {"proj.pages.dev", "pages.dev"},
    // Wildcard and exception rules of the ICANN section.
    {"x.city.kawasaki.jp", "city.kawasaki.jp"},
    {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},
    {"www.ck", "www.ck"},
    // A bare public suffix, and a name under a top-level domain the list
    // does not know (every top-level domain is a public suffix).
    {"co.uk", "co.uk"},
    {"io", "io"},
    {"localhost", "localhost"},
    {"raid.test", "raid.test"},
    {"sub.raid.test", "raid.test"},
    // Case and the root's trailing dot do not matter.
    {"A.Evil.EXAMPLE", "evil.example"},
    {"a.evil.example.", "evil.example"},
    {"A.EVIL.EXAMPLE..", "evil.example"},
    // International names: as UTF-8 in any case, or in their ASCII form.
    {"B\xC3\x9C"
     "CHER.example",
     "xn--bcher-kva.example"},
    {"shop.b\xC3\xBC"
     "cher.example",
     "xn--bcher-kva.example"},
    {"xn--bcher-kva.example", "xn--bcher-kva.example"},
    {"XN--BCHER-KVA.Example", "xn--bcher-kva.example"},
    {"www.\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD",
     "xn--fsqu00a.xn--fiqs8s"},
    // IPv4 by its /24.
    {"203.0.113.7", "203.0.113.0/24"},
    {"203.0.113.250", "203.0.113.0/24"},
    {"203.0.114.7", "203.0.114.0/24"},
    {"127.0.0.1", "127.0.0.0/24"},
    {"1.2.3.4.", "1.2.3.0/24"},
    // IPv6 by its /48, with or without brackets; an IPv4-mapped address is
    // its IPv4 address.
    {"[2001:db8:1:2::1]", "2001:db8:1::/48"},
    {"2001:DB8:1:ffff::9", "2001:db8:1::/48"},
    {"[2001:db8:2::1]", "2001:db8:2::/48"},
    {"[fe80::1%25eth0]", "fe80::/48"},
    {"[::ffff:203.0.113.9]", "203.0.113.0/24"},
    // Nothing to count by.
    {"", ""},
    {"[]", ""},
    {".", ""},
};

TEST(Site, OfAHost) {
  for (const HostCase& c : kHosts) {
    EXPECT_EQ(site_of_host(c.host), c.site) << c.host;
  }
}

struct LinkCase {
  Link link;
  const char* site;
};

TEST(Site, OfALink) {
  const LinkCase cases[] = {
      {{Link::Kind::Web, "https://a.evil.example/x"}, "evil.example"},
      {{Link::Kind::Web, "http://b.evil.example:8080/y?z=1"}, "evil.example"},
      {{Link::Kind::Web, "https://USER@Sub.Evil.Example./"}, "evil.example"},
      // The host as the page client reads it: other ways of writing one
      // address are one site.
      {{Link::Kind::Web, "http://2130706433/"}, "127.0.0.0/24"},
      {{Link::Kind::Web, "http://0x7f.1/"}, "127.0.0.0/24"},
      {{Link::Kind::Web, "http://127.0.0.9:81/"}, "127.0.0.0/24"},
      {{Link::Kind::Web, "http://[2001:db8:1::5]:80/"}, "2001:db8:1::/48"},
      {{Link::Kind::Web, "not a url"}, ""},
      // Telegram links are answered by TDLib: one class of their own.
      {{Link::Kind::Message, "https://t.me/alpha/42"}, "(telegram)"},
      {{Link::Kind::Public, "BetaCalls"}, "(telegram)"},
      {{Link::Kind::Invite, "https://t.me/+abcdef"}, "(telegram)"},
  };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(site_of(c.link), c.site) << c.link.text;
  }
  EXPECT_EQ(kTelegramSite, "(telegram)");
}

}  // namespace
}  // namespace korvanta::links
