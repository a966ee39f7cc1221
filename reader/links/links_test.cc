#include "reader/links/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvanta::links {

void PrintTo(const Link& link, std::ostream* os) {
  *os << static_cast<int>(link.kind) << ":" << link.text;
}

namespace {

using K = Link::Kind;

std::vector<std::string> matches(const Pattern& re, std::string_view text) {
  std::vector<std::string> out;
  re.for_each(text, [&](std::string_view m) {
    out.emplace_back(m);
    return true;
  });
  return out;
}

TEST(Links, UrlPatternFindsSchemesAndBareTelegramLinks) {
  EXPECT_EQ(
      matches(url_re(),
              "see HTTPS://Example.com/a?b=1 and t.me/name, www.telegram.me/x"),
      (std::vector<std::string>{"HTTPS://Example.com/a?b=1", "t.me/name,",
                                "www.telegram.me/x"}));
  // Quotes, angle brackets and backticks end a match; a host merely ending in
  // the Telegram host is not a bare Telegram link.
  EXPECT_EQ(
      matches(url_re(), "<http://a.io/x>\"'`  nott.me/abc  example.com/x"),
      (std::vector<std::string>{"http://a.io/x"}));
}

TEST(Links, TagAndCandidatePatterns) {
  EXPECT_EQ(matches(tag_re(), "a<b\nc>d<e>"),
            (std::vector<std::string>{"<b\nc>", "<e>"}));
  // 0, O, I and l are not Base58, in either case.
  EXPECT_EQ(matches(candidates(), "ab0cdOefIghlij"),
            (std::vector<std::string>{"ab", "cd", "ef", "gh", "ij"}));
  // Matches after the first skip the UTF-8 check, so they must still land
  // between whole characters; a text that is not UTF-8 has none.
  EXPECT_EQ(matches(candidates(), "\u00e4ab\u20accd\U0001F600ef"),
            (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(matches(tag_re(), "<\u00e4><\u20ac>"),
            (std::vector<std::string>{"<\u00e4>", "<\u20ac>"}));
  EXPECT_TRUE(matches(candidates(), "ab \xff cd").empty());
}

TEST(Links, SkipListHoldsTheFiveTokenPageSites) {
  EXPECT_EQ(kSkipHosts.size(), 26u);
  for (std::string_view host :
       {"jup.ag", "gmgn.ai", "pump.fun", "birdeye.so", "solscan.io"}) {
    EXPECT_NE(std::find(kSkipHosts.begin(), kSkipHosts.end(), host),
              kSkipHosts.end())
        << host;
  }
}

TEST(Links, OneMatch) {
  struct Case {
    std::string match;
    std::optional<Link> want;
  };
  const Case cases[] = {
      // Trailing punctuation goes, in any mix.
      {"https://example.com/page).", Link{K::Web, "https://example.com/page"}},
      {"https://example.com/a?x=1]!;?:,",
       Link{K::Web, "https://example.com/a?x=1"}},
      // Upper-case scheme gets no prefix; host is lower-cased, an empty path
      // becomes "/".
      {"HTTP://EXAMPLE.COM", Link{K::Web, "http://example.com/"}},
      {"https://Example.com", Link{K::Web, "https://example.com/"}},
      // No host, or nothing a URL parser reads.
      {"https://", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      // Skip-list hosts, with www. or as subdomains; a look-alike is followed.
      {"https://x.com/someone/status/1", std::nullopt},
      {"https://www.dexscreener.com/solana/abc", std::nullopt},
      {"https://www.www.pump.fun/coin/abc", std::nullopt},
      {"https://m.youtube.com/watch?v=1", std::nullopt},
      // The root's trailing dot names the same host.
      {"https://x.com./someone/status/1", std::nullopt},
      {"https://dexscreener.com./solana/abc", std::nullopt},
      {"https://www.youtube.com./watch?v=1", std::nullopt},
      {"https://WWW.YouTube.com../watch?v=1", std::nullopt},
      {"https://m.youtube.com./watch?v=1", std::nullopt},
      {"https://t.me./SolGems", Link{K::Public, "SolGems"}},
      {"https://example.com./page", Link{K::Web, "https://example.com./page"}},
      {"https://notpump.fun/coin", Link{K::Web, "https://notpump.fun/coin"}},
      {"https://pump.fun.evil.io/", Link{K::Web, "https://pump.fun.evil.io/"}},
      // Normalising can make another host out of the authority's end: the
      // host checked is the one of the URL that will be fetched.
      {"https://evil.example:1./a/../@x.com/", std::nullopt},
      {"https://evil.example:1./a/../@pump.fun/", std::nullopt},
      // Percent-encoded host names are read decoded.
      {"https://www.pump%2Efun/coin", std::nullopt},
      {"https://a%2ecoingecko.com/x", std::nullopt},
      {"https://t%2Eme/SolGems", Link{K::Public, "SolGems"}},
      // Telegram, with and without scheme or www., both hosts.
      {"t.me/SolGems", Link{K::Public, "SolGems"}},
      {"www.t.me/SolGems", Link{K::Public, "SolGems"}},
      {"HTTPS://T.ME/SolGems", Link{K::Public, "SolGems"}},
      {"https://telegram.me/SolGems/", Link{K::Public, "SolGems"}},
      {"https://t.me/", std::nullopt},
      // Names: bots in any case, 3 and 33 characters, service words, bad
      // letters.
      {"t.me/PriceBoT", std::nullopt},
      {"t.me/abc", std::nullopt},
      {"t.me/abcd", Link{K::Public, "abcd"}},
      {"t.me/" + std::string(33, 'a'), std::nullopt},
      {"t.me/" + std::string(32, 'a'), Link{K::Public, std::string(32, 'a')}},
      {"t.me/addlist", std::nullopt},
      {"t.me/AddStickers", std::nullopt},
      {"t.me/na-me", std::nullopt},
      // Invites.
      {"https://t.me/+AbCdEf123", Link{K::Invite, "https://t.me/+AbCdEf123"}},
      {"https://telegram.me/joinchat/AbCd",
       Link{K::Invite, "https://t.me/joinchat/AbCd"}},
      // Without a code it is read as a name like any other.
      {"https://t.me/joinchat", Link{K::Public, "joinchat"}},
      // Messages.
      {"https://t.me/c/1234567/89",
       Link{K::Message, "https://t.me/c/1234567/89"}},
      {"https://t.me/c/abc/89", std::nullopt},
      {"https://t.me/SolGems/42", Link{K::Message, "https://t.me/SolGems/42"}},
      {"https://t.me/SolGems/42?single",
       Link{K::Message, "https://t.me/SolGems/42"}},
      {"https://t.me/s/SolGems", Link{K::Public, "SolGems"}},
      {"https://t.me/s/SolGems/42",
       Link{K::Message, "https://t.me/SolGems/42"}},
      {"https://t.me/SolGems/about", std::nullopt},
      {"https://t.me/SolGems/99999999999999999999", std::nullopt},
      {"https://t.me/SolGems/+5", Link{K::Message, "https://t.me/SolGems/+5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_of(c.match), c.want) << c.match;
  }
}

TEST(Links, CollectKeepsThreeDistinctLinksInOrder) {
  const std::vector<std::string> texts = {
      "one https://a.io/1 twice https://A.IO/1 skip https://x.com/z",
      "https://b.io/2 https://c.io/3 https://d.io/4",
      "https://e.io/5",
  };
  const std::vector<Link> got = collect(texts);
  EXPECT_EQ(got, (std::vector<Link>{{K::Web, "https://a.io/1"},
                                    {K::Web, "https://b.io/2"},
                                    {K::Web, "https://c.io/3"}}));
}

TEST(Links, MemoryHoldsRepeatsForTenMinutes) {
  Memory memory;
  const Link a{K::Web, "https://a.io/"};
  const std::uint64_t t0 = 1'000'000'000;
  EXPECT_EQ(admit(memory, 1, {a}, t0), std::vector<Link>{a});
  // Seen again every 5 minutes in the same chat: never followed again.
  for (std::uint64_t t = t0 + 300'000; t < t0 + 3'000'000; t += 300'000) {
    prune(memory, t);
    EXPECT_TRUE(admit(memory, 1, {a}, t).empty()) << t;
  }
  // Another chat follows it.
  EXPECT_EQ(admit(memory, 2, {a}, t0 + 300'000), std::vector<Link>{a});
  // Ten minutes without it: followed again. One ms less: not.
  const std::uint64_t last = t0 + 2'700'000;
  prune(memory, last + 599'999);
  EXPECT_TRUE(admit(memory, 1, {a}, last + 599'999).empty());
  prune(memory, last + 599'999 + 600'000);
  EXPECT_EQ(admit(memory, 1, {a}, last + 599'999 + 600'000),
            std::vector<Link>{a});
  // A time later than now counts as age 0.
  Memory future{{{3, "x"}, t0 + 10}};
  prune(future, t0);
  EXPECT_EQ(future.size(), 1u);
}

}  // namespace
}  // namespace korvanta::links
