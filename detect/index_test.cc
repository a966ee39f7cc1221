#include "detect/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "detect/index_internal.h"
#include "detect/mint_testing.h"

namespace korvanta::index {
namespace {

using tokens::Token;

std::vector<std::uint32_t> brute_containing(const std::vector<Token>& all,
                                            std::string_view fragment) {
  std::vector<std::uint32_t> ids;
  if (fragment.size() < 6) return ids;
  for (std::uint32_t i = 0; i < all.size(); ++i) {
    if (all[i].ca.find(fragment) != std::string::npos) ids.push_back(i);
  }
  return ids;
}

std::vector<Token> random_tokens(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Token> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string symbol = "S";
    symbol += std::to_string(i);
    std::string name = "Name ";
    name += std::to_string(i);
    out.push_back({testing::random_mint(rng), symbol, name});
  }
  return out;
}

Index must_build(std::vector<Token> tokens) {
  auto built = Index::build(std::move(tokens));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

TEST(Index, EmptyIndexAnswersNothing) {
  Index empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.id_of("So11111111111111111111111111111111111111112"));
  EXPECT_TRUE(empty.containing("111111").empty());
  auto built = Index::build({});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->postings().empty());
  EXPECT_TRUE(built->containing("abcdefgh").empty());
}

TEST(Index, IdOfAndTokenViews) {
  auto list = random_tokens(500, 1);
  list[7].symbol = "";
  list[8].name = std::string(300, 'n');  // a length that needs two bytes
  const Index idx = must_build(list);
  ASSERT_EQ(idx.size(), 500u);
  EXPECT_EQ(idx.indexed(), 500u);
  EXPECT_EQ(idx.tail_size(), 0u);
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(idx.id_of(list[i].ca), i);
    const TokenView t = idx.token(i);
    EXPECT_EQ(t.ca, list[i].ca);
    EXPECT_EQ(t.symbol, list[i].symbol);
    EXPECT_EQ(t.name, list[i].name);
    EXPECT_EQ(idx.address(i), list[i].ca);
  }
  // Near misses: a prefix, an extension, one changed character.
  const std::string& ca = list[3].ca;
  std::string changed = ca;
  changed[10] = changed[10] == 'x' ? 'y' : 'x';
  for (const std::string& miss :
       {ca.substr(0, ca.size() - 1), ca + "1", changed, std::string()}) {
    EXPECT_FALSE(idx.id_of(miss)) << miss;
  }
}

TEST(Index, PostingsAreGramTimesTwoToThe28PlusId) {
  auto list = random_tokens(50, 2);
  // An address that repeats a 6-character window gives that gram one
  // posting: 32 ones is the all-zero key, all of its windows are "111111".
  list.push_back({std::string(32, '1'), "", ""});
  const auto zero_id = static_cast<std::uint64_t>(list.size() - 1);
  std::set<std::uint64_t> want;
  for (std::uint64_t id = 0; id < list.size(); ++id) {
    const std::string& ca = list[id].ca;
    for (std::size_t p = 0; p + 6 <= ca.size(); ++p) {
      std::uint64_t gram = 0;
      for (std::size_t j = 0; j < 6; ++j) {
        gram = gram * 58 + text::kBase58Alphabet.find(ca[p + j]);
      }
      want.insert(gram * (1ull << 28) + id);
    }
  }
  const Index idx = must_build(list);
  const auto got = idx.postings();
  EXPECT_EQ(std::vector<std::uint64_t>(got.begin(), got.end()),
            std::vector<std::uint64_t>(want.begin(), want.end()));
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [&](std::uint64_t p) {
                            return (p & detail::kIdMask) == zero_id;
                          }),
            1);
}

TEST(Index, ContainingTable) {
  auto list = random_tokens(200, 3);
  // Two tokens sharing a 12-character piece.
  list[20].ca =
      list[20].ca.substr(0, 20) + "ABCDEFGHJKLM" + list[20].ca.substr(32);
  list[40].ca = "ABCDEFGHJKLM" + list[40].ca.substr(12);
  const Index idx = must_build(list);
  const std::string& a = list[5].ca;
  struct Case {
    std::string fragment;
    std::vector<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {a.substr(3, 5), {}},  // five characters: never looked up
      {a.substr(3, 6), brute_containing(list, a.substr(3, 6))},
      {a.substr(10, 8), {5}},
      {a, {5}},                     // the whole address
      {a.substr(0, 20) + "0", {}},  // '0' is not Base58
      {"ABCDEFGHJKLM", {20, 40}},
      {"CDEFGH", brute_containing(list, "CDEFGH")},
      {a.substr(0, 8) + list[6].ca.substr(0, 8), {}},  // two halves, no token
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idx.containing(c.fragment), c.want) << c.fragment;
  }
}

TEST(Index, PushJoinsTheTail) {
  auto list = random_tokens(100, 4);
  auto extra = random_tokens(3, 5);
  Index idx = must_build(list);
  const std::string piece = extra[0].ca.substr(5, 9);
  EXPECT_TRUE(idx.containing(piece).empty());

  EXPECT_TRUE(idx.push(extra[0]));
  EXPECT_EQ(idx.id_of(extra[0].ca), 100u);
  EXPECT_EQ(idx.containing(piece), std::vector<std::uint32_t>{100});
  EXPECT_EQ(idx.tail_size(), 1u);
  EXPECT_EQ(idx.indexed(), 100u);

  // Known addresses are dropped, whether indexed or in the tail.
  EXPECT_FALSE(idx.push(extra[0]));
  EXPECT_FALSE(idx.push(list[50]));
  EXPECT_EQ(idx.size(), 101u);

  // A piece held by an indexed token and a tail token: both, ascending.
  Token twin = extra[1];
  twin.ca = list[30].ca.substr(0, 16) + twin.ca.substr(16);
  EXPECT_TRUE(idx.push(twin));
  EXPECT_EQ(idx.containing(list[30].ca.substr(2, 12)),
            (std::vector<std::uint32_t>{30, 101}));
  EXPECT_EQ(idx.token(101).symbol, twin.symbol);
}

TEST(Index, GenerationChangesWithContentsAndFollowsAMove) {
  auto list = random_tokens(20, 6);
  Index a = must_build(list);
  Index b = must_build(list);
  const Index empty;
  EXPECT_NE(a.generation(), b.generation());
  EXPECT_NE(a.generation(), empty.generation());

  const std::uint64_t before = a.generation();
  EXPECT_FALSE(a.push(list[3]));  // refused: contents unchanged
  EXPECT_EQ(a.generation(), before);
  EXPECT_TRUE(a.push(random_tokens(1, 7)[0]));
  EXPECT_NE(a.generation(), before);
  EXPECT_NE(a.generation(), b.generation());

  const std::uint64_t moved = a.generation();
  Index c = std::move(a);
  EXPECT_EQ(c.generation(), moved);
  b = std::move(c);
  EXPECT_EQ(b.generation(), moved);
}

// Addresses that no list reader would produce are still stored as given.
TEST(Index, OddAddressesAreKeptAsGiven) {
  auto list = random_tokens(10, 12);
  const std::string long_ca = list[0].ca + list[1].ca;  // 80+ bytes
  const std::string nul_ca = std::string("abcdefgh\0ijklmnop", 17);
  list.push_back({long_ca, "L", ""});
  list.push_back({"", "E", ""});
  Index idx = must_build(list);
  EXPECT_TRUE(idx.push({nul_ca, "N", ""}));
  EXPECT_EQ(idx.id_of(long_ca), 10u);
  EXPECT_EQ(idx.id_of(""), 11u);
  EXPECT_EQ(idx.id_of(nul_ca), 12u);
  EXPECT_EQ(idx.token(10).ca, long_ca);
  EXPECT_EQ(idx.token(11).ca, "");
  EXPECT_EQ(idx.token(12).ca, nul_ca);
  EXPECT_EQ(idx.token(12).symbol, "N");
  EXPECT_EQ(idx.token(3).ca, list[3].ca);
  for (std::uint32_t id = 0; id < idx.size(); ++id) {
    EXPECT_EQ(idx.address(id), idx.token(id).ca) << id;
  }
  // Near misses of a stored address: a byte short, or with NUL bytes after.
  const std::string& ca = list[3].ca;
  for (const std::string& miss :
       {ca.substr(0, ca.size() - 1), ca + std::string(1, '\0'),
        ca.substr(0, ca.size() - 1) + std::string(1, '\0'),
        std::string(nul_ca.data(), 8)}) {
    EXPECT_EQ(idx.id_of(miss), std::nullopt) << miss.size();
  }
  // The long address holds both halves; the second half through postings.
  EXPECT_EQ(idx.containing(list[1].ca.substr(3, 10)),
            (std::vector<std::uint32_t>{1, 10}));
  EXPECT_EQ(idx.containing("ijklmn"), std::vector<std::uint32_t>{12});
}

TEST(Index, PushGrowsTheIdMap) {
  Index idx;
  auto list = random_tokens(3000, 6);
  for (const auto& t : list) ASSERT_TRUE(idx.push(t));
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(idx.id_of(list[i].ca), i);
  }
  EXPECT_EQ(idx.containing(list[2999].ca.substr(1, 7)),
            brute_containing(list, list[2999].ca.substr(1, 7)));
}

// Addresses over a two-letter alphabet share nearly every gram, so ranges
// are wide, probes disagree on the narrowest one, and substring checks do
// the deciding. Results must equal a plain scan for every fragment length.
TEST(Index, ContainingMatchesScanOnCrowdedGrams) {
  std::mt19937_64 rng(9);
  std::vector<Token> list;
  for (int i = 0; i < 400; ++i) {
    std::string ca;
    const std::size_t len = 32 + rng() % 13;
    for (std::size_t j = 0; j < len; ++j) ca.push_back("AB"[rng() % 2]);
    list.push_back({ca, "", ""});
  }
  // The id map keeps the first of repeated addresses; scanning does not
  // care, so keep the list as it is.
  auto built = list;
  Index idx = must_build(std::move(built));
  for (int i = 0; i < 40; ++i) {
    std::string ca(40, 'A');
    for (auto& c : ca) c = "AB"[rng() % 2];
    if (idx.push({ca, "", ""})) list.push_back({ca, "", ""});
  }
  for (int q = 0; q < 2000; ++q) {
    const Token& src = list[rng() % list.size()];
    const std::size_t len = 5 + rng() % (src.ca.size() - 4);
    std::string frag = src.ca.substr(rng() % (src.ca.size() - len + 1), len);
    if (q % 3 == 0) frag[rng() % frag.size()] = "ABC"[rng() % 3];
    // Repeated addresses keep the first id in the map; the index still
    // answers with every position, like the scan.
    ASSERT_EQ(idx.containing(frag), brute_containing(list, frag)) << frag;
  }
}

TEST(Index, PostingSorterMatchesStdSort) {
  std::mt19937_64 rng(10);
  for (std::size_t n : {0u, 1u, 2u, 1000u, 200000u}) {
    std::vector<std::uint64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Half the grams crowd into a few values, half spread over all.
      const std::uint64_t gram = i % 2 ? rng() % detail::kGramLimit
                                       : detail::kGramLimit - 1 - rng() % 50;
      v[i] = (gram << 28) | i;  // ids ascend, as the build makes them
    }
    detail::PostingSorter sorter;
    for (auto p : v) sorter.count(p >> 28);
    ASSERT_EQ(sorter.prepare(), n);
    std::vector<std::uint64_t> got(n);
    for (auto p : v) sorter.place(got.data(), p);
    sorter.finish(got.data());
    std::sort(v.begin(), v.end());
    ASSERT_EQ(got, v) << n;
  }
}

// The sorter's output may start anywhere within a cache line, and the build
// feeds it repeated postings (a gram twice in one address): every start
// offset must give the sorted postings without repeats at the front, and
// the directory must point at the first posting of each gram range, whether
// one thread sorts or two.
TEST(Index, PostingSorterDropsRepeatsAndFillsDirectory) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> in;
  for (std::uint64_t id = 0; id < 5000; ++id) {
    const std::uint64_t gram = id % 3 ? rng() % detail::kGramLimit
                                      : detail::kGramLimit - 1 - rng() % 40;
    in.push_back((gram << 28) | id);
    if (id % 7 == 0) in.push_back((gram << 28) | id);  // a repeat
  }
  std::vector<std::uint64_t> want = in;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  constexpr int kShift = 24;
  const std::size_t dir_size = ((detail::kGramLimit - 1) >> kShift) + 1;
  // Every offset, and both alone and with the sorting shared between two
  // threads (odd offsets share).
  for (std::size_t offset = 0; offset < 8; ++offset) {
    detail::PostingSorter sorter;
    if (offset % 2 == 1) sorter.share_from(0);
    for (auto p : in) sorter.count(p >> 28);
    ASSERT_EQ(sorter.prepare(), in.size());
    std::vector<std::uint64_t> buf(in.size() + 8, ~0ull);
    std::uint64_t* out = buf.data() + offset;
    for (auto p : in) sorter.place(out, p);
    std::vector<std::uint64_t> dir(dir_size + 1, ~0ull);
    const std::size_t kept = sorter.finish(out, dir.data(), kShift);
    ASSERT_EQ(std::vector<std::uint64_t>(out, out + kept), want) << offset;
    for (std::size_t d = 0; d <= dir_size; ++d) {
      const auto first = std::find_if(want.begin(), want.end(), [&](auto p) {
        return ((p >> 28) >> kShift) >= d;
      });
      ASSERT_EQ(dir[d], static_cast<std::size_t>(first - want.begin()))
          << offset << " " << d;
    }
  }
}

}  // namespace
}  // namespace korvanta::index
