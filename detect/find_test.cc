#include "detect/find.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "detect/index.h"
#include "detect/mint_testing.h"
#include "detect/text.h"

namespace korvanta::find {
namespace {

// A 43-character Base58 string whose first digit is at least '5' always
// decodes to exactly 32 bytes, so addresses with chosen pieces can be made
// by hand: "Z" + 42 characters.
std::string address(std::string_view body) {
  std::string a = "Z" + std::string(body);
  const std::string_view filler = "k7Mp2QwXr9TnB4vYc8HjL3sDf6GhNa5RuE1zVbK2xW";
  a += filler.substr(0, 43 - a.size());
  EXPECT_TRUE(text::is_pubkey(a)) << a;
  return a;
}

index::Index make_index(const std::vector<std::string>& addresses) {
  std::vector<tokens::Token> list;
  for (const auto& a : addresses) list.push_back({a, "SYM", "Name"});
  auto built = index::Index::build(std::move(list));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// Unlisted addresses from a seeded generator, filtered by `keep`.
template <class Pred>
std::string random_address(std::uint64_t seed, Pred keep) {
  std::mt19937_64 rng(seed);
  for (;;) {
    std::string a = testing::random_mint(rng);
    if (keep(a)) return a;
  }
}

bool random_looking(std::string_view a) {
  int d = 0, u = 0, l = 0;
  for (char c : a) {
    d += c >= '0' && c <= '9';
    u += c >= 'A' && c <= 'Z';
    l += c >= 'a' && c <= 'z';
  }
  return d >= 2 && u >= 6 && l >= 6;
}

// `s` cut into pieces of `n` characters joined by `sep`.
std::string in_groups(std::string_view s, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += n) {
    if (i > 0) out += sep;
    out += s.substr(i, n);
  }
  return out;
}

std::vector<Finding> find_in(std::string_view message, const index::Index& idx,
                             FindLimits limits = {}) {
  const std::vector<text::Run> runs = text::runs(message);
  return find(runs, idx, limits);
}

Finding hit(std::string address, std::uint64_t offset, bool listed,
            Layer layer) {
  return Hit{std::move(address), offset, listed, layer};
}

const std::string kA = address("AAAAmoonrise7Xy");
const std::string kB = address("BBBBshared9Q");
const std::string kC = address("CCCCshared9Qz");
const std::string kTail = address("TTTTtaiq5Rw");

TEST(Find, LayerNames) {
  EXPECT_EQ(layer_name(Layer::Full), "Full");
  EXPECT_EQ(layer_name(Layer::Joined), "Joined");
  EXPECT_EQ(layer_name(Layer::Fragment), "Fragment");
}

TEST(Find, WholeAddresses) {
  const index::Index idx = make_index({kA, kB, kC});
  const auto u = [](std::uint64_t seed) {
    return random_address(seed, [](std::string_view) { return true; });
  };
  const std::string u1 = u(1), u2 = u(2), u3 = u(3), u4 = u(4);
  const std::string glued = "abc" + kA + "xyz";

  const struct {
    std::string name;
    std::string message;
    std::vector<Finding> want;
  } cases[] = {
      {"listed, plain", "ca: " + kA + " go", {hit(kA, 4, true, Layer::Full)}},
      {"four unlisted: the fourth is over the limit",
       u1 + " " + u2 + " " + u3 + " " + u4,
       {hit(u1, 0, false, Layer::Full),
        hit(u2, u1.size() + 1, false, Layer::Full),
        hit(u3, u1.size() + u2.size() + 2, false, Layer::Full)}},
      {"a repeat counts against the limit",
       u1 + " " + u1 + " " + u2 + " " + u3,
       {hit(u1, 0, false, Layer::Full),
        hit(u2, 2 * u1.size() + 2, false, Layer::Full)}},
      {"listed addresses are not limited",
       u1 + " " + u2 + " " + u3 + " " + kA,
       {hit(u1, 0, false, Layer::Full),
        hit(u2, u1.size() + 1, false, Layer::Full),
        hit(u3, u1.size() + u2.size() + 2, false, Layer::Full),
        hit(kA, u1.size() + u2.size() + u3.size() + 3, true, Layer::Full)}},
      {"listed address glued into a long run",
       "see " + glued,
       {hit(kA, 7, true, Layer::Full)}},
      {"unlisted address glued into a long run", "abc" + u1 + "xyz", {}},
      {"not a key: 44 characters that need 33 bytes", std::string(44, 'z'), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_in(c.message, idx), c.want) << c.name;
  }
}

TEST(Find, JoinedAddresses) {
  const std::string listed = random_address(11, random_looking);
  const std::string random = random_address(12, random_looking);
  const std::string plain = random_address(13, [](std::string_view a) {
    return !random_looking(a) && a.size() == 44;
  });
  const index::Index idx = make_index({kA, listed});
  const std::size_t half = random.size() / 2;

  const struct {
    std::string name;
    std::string message;
    std::vector<Finding> want;
  } cases[] = {
      {"listed, in groups of four",
       "ca " + in_groups(listed, 4, " "),
       {hit(listed, 3, true, Layer::Joined)}},
      {"unlisted random-looking, in groups of four",
       in_groups(random, 4, " "),
       {hit(random, 0, false, Layer::Joined)}},
      {"unlisted without enough digits and letters",
       in_groups(plain, 4, " "),
       {}},
      {"unlisted in two halves on two lines",
       random.substr(0, half) + "\n" + random.substr(half),
       {hit(random, 0, false, Layer::Joined)}},
      {"unlisted in many pieces with one wide gap",
       in_groups(random.substr(0, 20), 4, " ") + " -- " +
           in_groups(random.substr(20), 4, " "),
       {}},
      {"listed in many pieces with wide gaps",
       in_groups(listed, 4, "\n"),
       {hit(listed, 0, true, Layer::Joined)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_in(c.message, idx), c.want) << c.name;
  }
}

TEST(Find, JoinsFindListedAddressesOfEveryLength) {
  // Keys with leading zero bytes (leading '1's) and every length from 32 to
  // 44 characters, each written in two halves: none may be passed over.
  std::mt19937_64 rng(5);
  std::vector<std::string> keys;
  for (int zeros = 0; zeros <= 32; zeros += 2) {
    for (int i = 0; i < 8; ++i) {
      std::array<std::uint8_t, 32> bytes{};
      for (std::size_t b = static_cast<std::size_t>(zeros); b < 32; ++b) {
        bytes[b] = static_cast<std::uint8_t>(rng());
      }
      if (zeros < 32 && i % 2 == 0)
        bytes[static_cast<std::size_t>(zeros)] |= 0x80;
      if (zeros < 32 && i % 2 == 1) bytes[static_cast<std::size_t>(zeros)] = 1;
      keys.push_back(testing::base58_encode(bytes));
    }
  }
  std::set<std::size_t> lengths;
  for (const auto& k : keys) lengths.insert(k.size());
  EXPECT_EQ(*lengths.begin(), 32u);
  EXPECT_EQ(*lengths.rbegin(), 44u);
  const index::Index idx = make_index(keys);
  for (const std::string& k : keys) {
    const std::size_t half = k.size() / 2;
    // In groups of four on lines of their own, the leading '1's of a key
    // span several pieces.
    for (const std::string& message :
         {k.substr(0, half) + " " + k.substr(half), in_groups(k, 4, "\n")}) {
      EXPECT_EQ(find_in(message, idx),
                (std::vector<Finding>{hit(k, 0, true, Layer::Joined)}))
          << message;
    }
  }
}

TEST(Find, JoinsStopAtUsedRunsAndAtFortyFourCharacters) {
  const std::string unl = random_address(21, [](std::string_view a) {
    return random_looking(a) && a.size() == 44;
  });
  const index::Index idx = make_index({kA});
  // The first 12 characters of the unlisted address sit before a whole listed
  // address and the rest after it: a join would have to cross the used run.
  const std::string crossing =
      unl.substr(0, 12) + " " + kA + " " + unl.substr(12);
  EXPECT_EQ(find_in(crossing, idx),
            (std::vector<Finding>{hit(kA, 13, true, Layer::Full)}));

  // The join from the leading piece runs past 44 characters and fails; the
  // join from the next piece finds the address.
  const std::string prefixed = "Zq " + in_groups(unl, 11, " ");
  EXPECT_EQ(find_in(prefixed, idx),
            (std::vector<Finding>{hit(unl, 3, false, Layer::Joined)}));

  // max_join_pieces bounds the pieces: 11 pieces do not fit in 10.
  FindLimits limits;
  limits.max_join_pieces = 10;
  EXPECT_EQ(find_in(in_groups(unl, 4, " "), idx, limits),
            std::vector<Finding>{});
}

TEST(Find, Fragments) {
  index::Index idx = make_index({kA, kB, kC});
  ASSERT_TRUE(idx.push({kTail, "T", "Tail"}));
  const auto ambiguous = [](std::vector<std::string> c, std::uint64_t off) {
    return Finding{Ambiguous{std::move(c), off}};
  };

  const struct {
    std::string name;
    std::string message;
    FindLimits limits;
    std::vector<Finding> want;
  } cases[] = {
      {"an 8-character piece",
       "buy AAAAmoon now",
       {},
       {hit(kA, 4, true, Layer::Fragment)}},
      {"a 7-character piece of small letters is not looked up",
       "get moonris",
       {},
       {}},
      {"a 7-character piece with a digit is",
       "get onrise7",
       {},
       {hit(kA, 4, true, Layer::Fragment)}},
      {"a 7-character piece with an inner capital is",
       "get AAmoonr",
       {},
       {hit(kA, 4, true, Layer::Fragment)}},
      {"two pieces of one address: one hit at the earlier one",
       "AAAAmoon then moonrise7",
       {},
       {hit(kA, 0, true, Layer::Fragment)}},
      {"a piece of two addresses is ambiguous",
       "look shared9Q",
       {},
       {ambiguous({kB, kC}, 5)}},
      {"or, picking the newest, the token added last",
       "look shared9Q",
       FindLimits{.pick_newest = true},
       {hit(kC, 5, true, Layer::Fragment)}},
      {"a second piece narrows the candidates",
       "look shared9Q and ared9Qz",
       {},
       {hit(kC, 5, true, Layer::Fragment)}},
      {"pieces written close together are looked up glued",
       "ZAAAA moonr",
       {},
       {hit(kA, 0, true, Layer::Fragment)}},
      {"a tail token is found through the scan",
       "TTTTtaiq",
       {},
       {hit(kTail, 0, true, Layer::Fragment)}},
      {"a piece of an address that is also written whole",
       kA + " AAAAmoon",
       {},
       {hit(kA, 0, true, Layer::Full)}},
      {"a piece that also fits a whole address is passed over",
       kB + " shared9Q",
       {},
       {hit(kB, 0, true, Layer::Full)}},
      {"five characters are never a fragment", "AAAAm", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_in(c.message, idx, c.limits), c.want) << c.name;
  }
}

TEST(Find, FindingsAreOrderedByOffset) {
  const index::Index idx = make_index({kA, kB, kC});
  const std::string unl = random_address(31, random_looking);
  // Layer order would put the Full hit first; offsets put the fragment first.
  const auto got = find_in("moonrise7 " + unl, idx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], hit(kA, 0, true, Layer::Fragment));
  EXPECT_EQ(got[1], hit(unl, 10, false, Layer::Full));
}

TEST(Find, EmptyInputsFindNothing) {
  const index::Index empty;
  EXPECT_TRUE(find_in("", empty).empty());
  EXPECT_TRUE(find_in("AAAAmoonXy77 something", empty).empty());
  const std::string unl = random_address(41, random_looking);
  EXPECT_EQ(find_in(unl, empty),
            (std::vector<Finding>{hit(unl, 0, false, Layer::Full)}));
}

}  // namespace
}  // namespace korvanta::find
