#include "detect/find.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Probe answers are kept between calls; a call on another index, or on the
// same index after a push, must not see answers that no longer hold.
TEST(Find, KeptProbeAnswersFollowTheIndex) {
  // Pieces that no other test writes, so no earlier answer is at hand.
  const std::string q = address("QQQQquirk4Vx");
  const std::string w = address("WWWWwrens8Hj");
  const std::string message = "buy QQQQquirk and WWWWwrens";
  index::Index idx = make_index({kA});
  EXPECT_EQ(find_in(message, idx), std::vector<Finding>{});
  EXPECT_EQ(find_in(message, idx), std::vector<Finding>{});

  ASSERT_TRUE(idx.push({q, "Q", "Q"}));
  EXPECT_EQ(find_in(message, idx),
            std::vector<Finding>{hit(q, 4, true, Layer::Fragment)});

  // A fresh index without the token; then one with the other.
  EXPECT_EQ(find_in(message, make_index({kA})), std::vector<Finding>{});
  EXPECT_EQ(find_in(message, make_index({kA, w})),
            std::vector<Finding>{hit(w, 18, true, Layer::Fragment)});
}

// Answers are asked once, then the index changes many times over, each
// change followed by a call: an answer kept from long ago must not come
// back however many changes lie between.
TEST(Find, KeptProbeAnswersFollowManyIndexChanges) {
  std::mt19937_64 rng(11);
  std::vector<std::string> tokens;
  std::vector<std::string> pieces;
  std::string all_pieces;
  while (tokens.size() < 300) {
    std::string a = testing::random_mint(rng);
    std::string piece = a.substr(5, 10);
    if (!text::is_pubkey(a)) continue;
    all_pieces += piece + "\n\n";
    tokens.push_back(std::move(a));
    pieces.push_back(std::move(piece));
  }
  index::Index idx = make_index({kA});
  find_in(all_pieces, idx);  // every piece asked while no token holds it
  for (std::size_t r = 0; r < tokens.size(); ++r) {
    ASSERT_TRUE(idx.push({tokens[r], "SYM", "Name"}));
    ASSERT_EQ(find_in("buy " + pieces[r], idx),
              std::vector<Finding>{hit(tokens[r], 4, true, Layer::Fragment)})
        << "after " << r + 1 << " changes";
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

// The finder's algorithm written out plainly: every lookup made, nothing
// skipped or shared. The finder proves many lookups empty without making
// them; its findings must be exactly these.
std::vector<Finding> plain_find(std::span<const text::Run> runs,
                                const index::Index& idx,
                                const FindLimits& lim) {
  const std::size_t n = runs.size();
  std::vector<char> used(n, 0);
  std::vector<Finding> out;
  std::size_t unlisted = 0;
  const auto push_hit = [&](Hit h) {
    for (const Finding& f : out) {
      const Hit* o = std::get_if<Hit>(&f);
      if (o != nullptr && o->address == h.address) return;
    }
    out.emplace_back(std::move(h));
  };
  const auto listed = [&](std::string_view a) {
    return idx.id_of(a).has_value();
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& t = runs[i].text;
    if (t.size() >= 32 && t.size() <= 44) {
      if (!text::is_pubkey(t)) continue;
      const bool l = listed(t);
      if (!l && unlisted >= lim.max_unlisted_per_message) continue;
      if (!l) ++unlisted;
      used[i] = 1;
      push_hit({t, runs[i].offset, l, Layer::Full});
    } else if (t.size() > 44) {
      for (const std::size_t w : {std::size_t{44}, std::size_t{43}}) {
        for (std::size_t at = 0; at + w <= t.size(); ++at) {
          if (!listed(t.substr(at, w))) continue;
          used[i] = 1;
          push_hit({t.substr(at, w), runs[i].offset + at, true, Layer::Full});
        }
      }
    }
  }
  for (std::size_t s = 0; s < n; ++s) {
    if (used[s]) continue;
    std::string buf;
    bool close = true;
    for (std::size_t k = s; k < n && k - s < lim.max_join_pieces; ++k) {
      if (used[k]) break;
      buf += runs[k].text;
      if (buf.size() > 44) break;
      if (k > s) close = close && runs[k].gap == 1;
      if (k == s || buf.size() < 32 || !text::is_pubkey(buf)) continue;
      bool l = listed(buf);
      if (!l && !((k - s <= 3 || close) && random_looking(buf) &&
                  unlisted < lim.max_unlisted_per_message)) {
        continue;
      }
      if (!l) ++unlisted;
      std::fill(used.begin() + static_cast<std::ptrdiff_t>(s),
                used.begin() + static_cast<std::ptrdiff_t>(k) + 1, 1);
      push_hit({buf, runs[s].offset, l, Layer::Joined});
      break;
    }
  }
  if (n > 0 && idx.size() > 0) {
    std::set<std::string> hit_addresses;
    for (const Finding& f : out) hit_addresses.insert(std::get<Hit>(f).address);
    const auto names_hit = [&](const std::vector<std::uint32_t>& ids) {
      for (const std::uint32_t id : ids) {
        if (hit_addresses.count(std::string(idx.token(id).ca))) return true;
      }
      return false;
    };
    struct G {
      std::vector<std::uint32_t> ids;
      std::uint64_t offset;
    };
    std::vector<G> groups;
    for (std::size_t i = 0; i < n; ++i) {
      if (used[i]) continue;
      const std::string& t = runs[i].text;
      bool digit = false, inner_upper = false;
      for (std::size_t j = 0; j < t.size(); ++j) {
        digit = digit || (t[j] >= '0' && t[j] <= '9');
        inner_upper = inner_upper || (j > 0 && t[j] >= 'A' && t[j] <= 'Z');
      }
      if (t.size() >= 6 &&
          (t.size() >= lim.short_fragment_len || digit || inner_upper)) {
        const auto ids = idx.containing(t);
        if (!ids.empty() && !names_hit(ids))
          groups.push_back({ids, runs[i].offset});
      }
      std::string buf = t;
      for (std::size_t k = i + 1; k < n && k - i < lim.max_join_pieces; ++k) {
        if (used[k] || runs[k].gap != 1) break;
        buf += runs[k].text;
        if (buf.size() > 44) break;
        if (buf.size() < lim.min_fragment_join_len) continue;
        const auto ids = idx.containing(buf);
        if (ids.empty()) break;
        if (names_hit(ids)) continue;
        groups.push_back({ids, runs[i].offset});
      }
    }
    std::stable_sort(groups.begin(), groups.end(), [](const G& a, const G& b) {
      return a.offset < b.offset;
    });
    std::vector<G> merged;
    for (G& g : groups) {
      auto m = std::find_if(merged.begin(), merged.end(), [&](const G& x) {
        for (auto id : x.ids) {
          if (std::count(g.ids.begin(), g.ids.end(), id)) return true;
        }
        return false;
      });
      if (m == merged.end()) {
        merged.push_back(std::move(g));
        continue;
      }
      std::erase_if(m->ids, [&](std::uint32_t id) {
        return std::count(g.ids.begin(), g.ids.end(), id) == 0;
      });
      m->offset = std::min(m->offset, g.offset);
    }
    for (const G& g : merged) {
      if (g.ids.size() == 1 || lim.pick_newest) {
        push_hit({std::string(idx.token(g.ids.back()).ca), g.offset, true,
                  Layer::Fragment});
      } else {
        Ambiguous a{{}, g.offset};
        for (auto id : g.ids) a.candidates.emplace_back(idx.token(id).ca);
        out.emplace_back(std::move(a));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) {
                     return offset_of(a) < offset_of(b);
                   });
  return out;
}

// Random messages made of what the layers look for (listed addresses whole,
// in groups, split over lines, glued into longer text; pieces; unlisted
// addresses; words) over an index whose tokens share pieces and a common
// suffix, some of them in the tail.
class MessageMix {
 public:
  MessageMix() {
    for (int i = 0; i < 400; ++i) {
      std::string a = testing::random_mint(rng_);
      if (i % 3 == 0) a.replace(a.size() - 4, 4, "pump");  // a vanity suffix
      if (i % 7 == 0 && i > 0) a.replace(5, 9, addresses_[0].substr(5, 9));
      if (text::is_pubkey(a)) addresses_.push_back(a);
    }
    const std::size_t indexed = addresses_.size() - 20;
    idx_ = make_index(std::vector<std::string>(
        addresses_.begin(),
        addresses_.begin() + static_cast<std::ptrdiff_t>(indexed)));
    for (std::size_t i = indexed; i < addresses_.size(); ++i) {
      EXPECT_TRUE(idx_.push({addresses_[i], "SYM", "Name"}));
    }
  }

  const index::Index& index() const { return idx_; }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  const std::string& any_address() {
    return addresses_[pick(addresses_.size())];
  }

  std::string part() {
    const std::string& a = any_address();
    switch (pick(9)) {
      case 0:
        return a;
      case 1:
        return in_groups(a, 4, " ");
      case 2:
        return in_groups(a, 1 + pick(22), pick(2) ? "\n" : " - ");
      case 3: {
        const std::size_t len = 6 + pick(12);
        return a.substr(pick(a.size() - len + 1), len);
      }
      case 4:
        return in_groups(a.substr(pick(20), 14), 1 + pick(6), " ");
      case 5:
        return "zz" + a + "k";
      case 6:
        return random_address(rng_(), [](std::string_view) { return true; });
      case 7:
        return in_groups(random_address(rng_(), random_looking), 11, " ");
      default:
        return kWords[pick(std::size(kWords))];
    }
  }

  // Up to `max_parts` parts, apart by spaces or lines; a part is a plain
  // word instead with odds of `words_in` in 8.
  std::string message(std::size_t max_parts, std::size_t words_in = 0) {
    std::string message;
    const std::size_t parts = 1 + pick(max_parts);
    for (std::size_t p = 0; p < parts; ++p) {
      if (p > 0) message += pick(4) ? " " : "\n";
      message += pick(8) < words_in ? kWords[pick(std::size(kWords))] : part();
    }
    return message;
  }

 private:
  static constexpr const char* kWords[] = {
      "gm",   "frens", "this",  "one",  "to",       "pump",
      "send", "it",    "chart", "moon", "ser",      "wen",
      "Xy7",  "based", "dev",   "22",   "community"};
  std::mt19937_64 rng_{7};
  std::vector<std::string> addresses_;
  index::Index idx_;
};

const std::vector<FindLimits> kLimits = {
    {},
    {.short_fragment_len = 6, .min_fragment_join_len = 3},
    {.max_unlisted_per_message = 1, .max_join_pieces = 3},
    {.pick_newest = true},
};

TEST(Find, SameFindingsAsEveryLookupMadePlainly) {
  MessageMix mix;
  for (int m = 0; m < 600; ++m) {
    const std::string message = mix.message(12);
    const std::vector<text::Run> runs = text::runs(message);
    for (const FindLimits& lim : kLimits) {
      ASSERT_EQ(find(runs, mix.index(), lim),
                plain_find(runs, mix.index(), lim))
          << message;
    }
  }
}

// A chat's messages as the engine hands them over: the messages since the
// last finding first, then the new one. When the previous call found
// nothing, its runs are settled for this one, and searching only what
// reaches past them must find what a full search finds. Messages often end
// with the first part of an address and the next one starts with the rest;
// the engine starts each message with a wide gap, here some start close.
TEST(Find, SettledRunsGiveTheSameFindingsAsAFullSearch) {
  MessageMix mix;
  struct Kept {
    std::string text;
    std::uint8_t first_gap;  // of its first run, after an earlier message
  };
  for (const FindLimits& lim : kLimits) {
    std::vector<Kept> kept;  // oldest first, at most four
    bool settled_ok = false;
    std::string carry;
    std::size_t settled_calls = 0;
    for (int m = 0; m < 500; ++m) {
      std::string message = carry + mix.message(6, 7);
      carry.clear();
      if (mix.pick(3) == 0) {
        // An address, or a piece of one, split over the two messages.
        const std::string& a = mix.any_address();
        const bool piece = mix.pick(2) == 0;
        const std::size_t from = piece ? mix.pick(a.size() - 20) : 0;
        const std::size_t to = piece ? from + 10 + mix.pick(10) : a.size();
        const std::size_t cut = from + 2 + mix.pick(to - from - 4);
        message += " " + a.substr(from, cut - from);
        carry = a.substr(cut, to - cut);
        if (piece || mix.pick(2) == 0) carry += " ";
      }
      kept.push_back({message, static_cast<std::uint8_t>(1 + mix.pick(2))});
      std::vector<RunRef> runs;
      for (std::size_t e = 0; e < kept.size(); ++e) {
        const std::string_view t = kept[e].text;
        const std::vector<text::Run> r = text::runs(t);
        for (std::size_t j = 0; j < r.size(); ++j) {
          runs.push_back({t.substr(r[j].offset, r[j].text.size()),
                          r[j].offset + (e << 20),
                          j == 0 && e > 0 ? kept[e].first_gap : r[j].gap});
        }
      }
      const std::size_t history = runs.size() - text::runs(message).size();
      const std::vector<Finding> full = find(runs, mix.index(), lim);
      if (settled_ok && history > 0) {
        ++settled_calls;
        ASSERT_EQ(find(runs, mix.index(), lim, history), full)
            << "after " << kept.size() - 1 << " messages: " << message;
      }
      const bool any_hit = std::any_of(
          full.begin(), full.end(),
          [](const Finding& f) { return std::holds_alternative<Hit>(f); });
      settled_ok = full.empty();
      if (any_hit) {
        kept.clear();
      } else if (kept.size() > 4) {
        kept.erase(kept.begin());
      }
    }
    EXPECT_GT(settled_calls, 100u);
  }
}

// A page-sized text lets the finder drop its large buffers afterwards; the
// next, small message must still be read from fresh ones.
TEST(Find, ALargeTextThenASmallOne) {
  const index::Index idx = make_index({kA, kB, kC});
  std::string page;
  while (page.size() < 100'000) page += "gm frens wen moon ser 7Xy ";
  page += "moonrise7 " + kB;
  const std::vector<text::Run> runs = text::runs(page);
  EXPECT_EQ(find(runs, idx, {}), plain_find(runs, idx, {}));
  EXPECT_EQ(find_in("AAAAmoonrise7 and more", idx),
            (std::vector<Finding>{hit(kA, 0, true, Layer::Fragment)}));
}

}  // namespace
}  // namespace korvanta::find
