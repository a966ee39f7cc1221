#include "detect/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "detect/index.h"
#include "detect/mint_testing.h"

namespace korvanta::engine {
namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000;  // ms since the epoch
constexpr std::uint64_t kSec = 1000;

bool random_looking(std::string_view a) {
  int d = 0, u = 0, l = 0;
  for (char c : a) {
    d += c >= '0' && c <= '9';
    u += c >= 'A' && c <= 'Z';
    l += c >= 'a' && c <= 'z';
  }
  return d >= 2 && u >= 6 && l >= 6;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    std::mt19937_64 rng(99);
    const auto next = [&] {
      for (;;) {
        std::string a = testing::random_mint(rng);
        if (a.size() == 44 && random_looking(a)) return a;
      }
    };
    for (const char* name : {"L1", "L2", "L3", "BAN"}) {
      addr_[name] = next();
      list_.push_back({addr_[name], name, std::string(name) + " coin"});
    }
    list_[3].symbol = "RUGPULL";
    for (const char* name : {"U1", "U2"}) addr_[name] = next();
    for (const auto& [name, a] : addr_) name_of_[a] = name;
    auto built = index::Index::build(list_);
    EXPECT_TRUE(built.has_value());
    index_ = std::move(*built);
  }

  // One line per action: "Forward L1", "Skip NotFirst L2", "Ambiguous 2".
  std::vector<std::string> describe(const Outcome& out) const {
    std::vector<std::string> lines;
    for (const Action& a : out.actions) {
      if (const auto* f = std::get_if<Forward>(&a)) {
        lines.push_back("Forward " + label(f->hit.address));
      } else if (const auto* v = std::get_if<Verify>(&a)) {
        lines.push_back("Verify " + label(v->hit.address));
      } else if (const auto* s = std::get_if<Skip>(&a)) {
        lines.push_back("Skip " + s->reason.name() + " " +
                        label(s->hit.address));
      } else {
        lines.push_back(
            "Ambiguous " +
            std::to_string(std::get<Ambiguous>(a).candidates.size()));
      }
    }
    return lines;
  }

  std::string label(const std::string& address) const {
    const auto it = name_of_.find(address);
    return it == name_of_.end() ? address : it->second;
  }

  // Replaces every {NAME} in `pattern` by that address.
  std::string msg(std::string pattern) const {
    for (const auto& [name, a] : addr_) {
      const std::string tag = "{" + name + "}";
      for (std::size_t p; (p = pattern.find(tag)) != std::string::npos;) {
        pattern.replace(p, tag.size(), a);
      }
    }
    return pattern;
  }

  Outcome send(std::int64_t chat, std::uint64_t now, const std::string& text,
               bool standalone = false, std::int64_t key = 0) {
    const std::vector<std::string> pieces = {msg(text)};
    return engine_.process_opts(index_, key == 0 ? chat : key, chat, now,
                                pieces, standalone);
  }

  std::vector<std::string> lines(std::int64_t chat, std::uint64_t now,
                                 const std::string& text,
                                 bool standalone = false) {
    return describe(send(chat, now, text, standalone));
  }

  std::map<std::string, std::string> addr_;
  std::map<std::string, std::string> name_of_;
  std::vector<tokens::Token> list_;
  index::Index index_;
  Engine engine_;
};

using Lines = std::vector<std::string>;

TEST(SkipReasonTest, Names) {
  const std::pair<SkipReason, const char*> cases[] = {
      {{SkipReason::Warning, {}}, "Warning"},
      {{SkipReason::SkipNext, {}}, "SkipNext"},
      {{SkipReason::Ordinal, {}}, "Ordinal"},
      {{SkipReason::Banned, "rug"}, "Banned(\"rug\")"},
      {{SkipReason::Duplicate, {}}, "Duplicate"},
      {{SkipReason::NotFirst, {}}, "NotFirst"},
      {{SkipReason::TokenCap, {}}, "TokenCap"},
      {{SkipReason::PagePiece, {}}, "PagePiece"},
  };
  for (const auto& [reason, name] : cases) EXPECT_EQ(reason.name(), name);
}

TEST(EngineConfigTest, Defaults) {
  const EngineConfig cfg;
  EXPECT_EQ(cfg.banned_words, (std::vector<std::string>{
                                  "scam", "rug", "drain", "sniper", "fake",
                                  "liquidity", "rinse", "rekt", "honeypot"}));
  EXPECT_EQ(cfg.limits, find::FindLimits{});
  EXPECT_EQ(cfg.limits.short_fragment_len, 8u);
  EXPECT_EQ(cfg.limits.min_fragment_join_len, 10u);
  EXPECT_EQ(cfg.limits.max_unlisted_per_message, 3u);
  EXPECT_EQ(cfg.limits.max_join_pieces, 44u);
  EXPECT_FALSE(cfg.limits.pick_newest);
  EXPECT_EQ(cfg.call_window_secs, 86400u);
  EXPECT_EQ(cfg.token_cap, 3u);
  EXPECT_EQ(cfg.history_max_age_secs, 120u);
  EXPECT_EQ(cfg.history_max_len, 4u);
  EXPECT_EQ(cfg.skip_next_secs, 300u);
  EXPECT_TRUE(cfg.first_only);
}

TEST_F(EngineTest, EmptyPiecesCreateTheStateAndDoNothingElse) {
  const Outcome out = engine_.process_opts(index_, 5, 5, kT0, {}, false);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_FALSE(out.warning);
  ASSERT_NE(engine_.chat_state(5), nullptr);
  EXPECT_TRUE(engine_.chat_state(5)->history.empty());
  engine_.forget(5);
  EXPECT_EQ(engine_.chat_state(5), nullptr);
}

TEST_F(EngineTest, ListedCallHitOffsetIsLiftedAboveEarlierMessages) {
  // Zero-width characters are dropped before offsets are counted.
  const Outcome out = send(1, kT0, "\u200Bca:\u200B {L1}");
  ASSERT_EQ(out.actions.size(), 1u);
  const Forward& f = std::get<Forward>(out.actions[0]);
  EXPECT_EQ(f.hit, (find::Hit{addr_["L1"], kMessageOffset + 4, true,
                              find::Layer::Full}));
}

TEST_F(EngineTest, DuplicatesAndTheTokenCap) {
  const struct {
    std::int64_t chat;
    std::uint64_t now;
    Lines want;
  } steps[] = {
      {1, kT0, {"Forward L1"}},
      {1, kT0 + 3600 * kSec, {"Skip Duplicate L1"}},
      {2, kT0 + 10 * kSec, {"Forward L1"}},
      {3, kT0 + 10 * kSec, {"Forward L1"}},
      {4, kT0 + 20 * kSec, {"Skip TokenCap L1"}},
      // Chat 1's call has left the window: two recent calls remain.
      {4, kT0 + 86400 * kSec, {"Forward L1"}},
      // No longer a duplicate in chat 1, but chats 2 to 4 now hold the cap.
      {1, kT0 + 86400 * kSec, {"Skip TokenCap L1"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(lines(s.chat, s.now, "{L1}"), s.want) << "chat " << s.chat;
  }
}

TEST_F(EngineTest, ATokenCapOfZeroSwitchesTheCapOff) {
  EngineConfig cfg;
  cfg.token_cap = 0;
  engine_ = Engine(cfg);
  for (std::int64_t chat = 1; chat <= 10; ++chat) {
    EXPECT_EQ(lines(chat, kT0, "{L1}"), Lines{"Forward L1"}) << chat;
  }
}

TEST_F(EngineTest, VerifyFailedForgetsTheCall) {
  EXPECT_EQ(lines(1, kT0, "{U1}"), Lines{"Verify U1"});
  EXPECT_EQ(lines(1, kT0 + kSec, "{U1}"), Lines{"Skip Duplicate U1"});
  engine_.verify_failed(1, addr_["U1"]);
  EXPECT_FALSE(engine_.calls().contains(addr_["U1"]));
  EXPECT_EQ(lines(1, kT0 + 2 * kSec, "{U1}"), Lines{"Verify U1"});
}

TEST_F(EngineTest, NotFirstWithTheSecondaryMemory) {
  const struct {
    const char* text;
    Lines want;
  } steps[] = {
      {"{L1} and {L2}", {"Forward L1", "Skip NotFirst L2"}},
      // A repost: L1 is a duplicate, and L2 was second last time too.
      {"again {L1} and {L2}", {"Skip Duplicate L1", "Skip NotFirst L2"}},
      {"now {L2}", {"Forward L2"}},
  };
  std::uint64_t now = kT0;
  for (const auto& s : steps) {
    EXPECT_EQ(lines(1, now += kSec, s.text), s.want) << s.text;
  }
  EXPECT_TRUE(engine_.secondary_calls().contains(addr_["L2"]));
}

TEST_F(EngineTest, FirstOnlyDecisions) {
  const struct {
    const char* text;
    Lines want;
  } cases[] = {
      // Listed hits are decided before unlisted ones.
      {"{U1} then {L1}", {"Forward L1", "Skip NotFirst U1"}},
      {"{BAN} then {L2}", {"Skip Banned(\"rug\") BAN", "Skip NotFirst L2"}},
      {"{U1} {U2}", {"Verify U1", "Skip NotFirst U2"}},
  };
  std::int64_t chat = 10;
  for (const auto& c : cases) {
    EXPECT_EQ(lines(++chat, kT0, c.text), c.want) << c.text;
  }
  // Without first_only every address is decided on its own.
  EngineConfig cfg;
  cfg.first_only = false;
  engine_ = Engine(cfg);
  EXPECT_EQ(lines(1, kT0, "{U1} then {L1} {BAN}"),
            (Lines{"Verify U1", "Forward L1", "Skip Banned(\"rug\") BAN"}));
}

TEST_F(EngineTest, WarningsAndSkipNext) {
  const struct {
    std::int64_t chat;
    std::uint64_t now;
    const char* text;
    Lines want;
    bool warning;
  } steps[] = {
      {1, kT0, "dont buy {L1}", {"Skip Warning L1"}, true},
      // A warning without address arms skip-next for chat 2 only.
      {2, kT0, "never ape into the next one", {}, true},
      {3, kT0 + kSec, "{L2}", {"Forward L2"}, false},
      {2,
       kT0 + 299 * kSec,
       "{L2} {L3}",
       {"Skip SkipNext L2", "Skip SkipNext L3"},
       false},
      {2, kT0 + 299 * kSec, "{L3}", {"Forward L3"}, false},  // used once
      // Armed again, but the next address comes too late.
      {2, kT0 + 400 * kSec, "avoid this", {}, true},
      {2, kT0 + 700 * kSec, "{U1}", {"Verify U1"}, false},
      // A warning with an address leaves the deadline alone.
      {4, kT0, "do not touch anything", {}, true},
      {4, kT0 + kSec, "dont buy {U2}", {"Skip Warning U2"}, true},
      {4, kT0 + 2 * kSec, "{U2}", {"Skip SkipNext U2"}, false},
  };
  for (const auto& s : steps) {
    const Outcome out = send(s.chat, s.now, s.text);
    EXPECT_EQ(describe(out), s.want) << s.text;
    EXPECT_EQ(out.warning, s.warning) << s.text;
  }
}

TEST_F(EngineTest, OrdinalPick) {
  const struct {
    const char* text;
    Lines want;
  } cases[] = {
      {"{L1}\n{L2}\n{L3}\nbuy the 2nd",
       {"Skip Ordinal L1", "Skip Ordinal L3", "Forward L2"}},
      {"{L1}\n{U1}\n{L3}\nape the last",
       {"Skip Ordinal L1", "Skip Ordinal U1", "Forward L3"}},
      // Out of range: no pick, the first address is decided as usual.
      {"{L1}\n{L2}\nbuy the 5th", {"Forward L1", "Skip NotFirst L2"}},
      // One address: nothing to pick from.
      {"buy the 2nd {L2}", {"Forward L2"}},
  };
  std::int64_t chat = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(lines(++chat, kT0, c.text), c.want) << c.text;
  }
}

TEST_F(EngineTest, AddressSplitAcrossTwoMessagesOfOneChat) {
  const std::string u = addr_["U1"];
  const std::string first = "part one: " + u.substr(0, 20);
  const std::string second = u.substr(20) + " is the rest";

  Outcome out = send(1, kT0, first);
  EXPECT_TRUE(out.actions.empty());
  ASSERT_EQ(engine_.chat_state(1)->history.size(), 1u);
  // Another chat does not see chat 1's history.
  EXPECT_TRUE(send(2, kT0 + kSec, second).actions.empty());

  out = send(1, kT0 + 120 * kSec, second);  // exactly the age limit: kept
  ASSERT_EQ(out.actions.size(), 1u);
  const Verify& v = std::get<Verify>(out.actions[0]);
  EXPECT_EQ(v.hit, (find::Hit{u, 10, false, find::Layer::Joined}));
  EXPECT_LT(v.hit.offset, kMessageOffset);
  EXPECT_TRUE(engine_.chat_state(1)->history.empty());

  // One millisecond older than the limit: forgotten.
  send(3, kT0, first);
  EXPECT_TRUE(send(3, kT0 + 120 * kSec + 1, second).actions.empty());

  // Two pieces of one message are joined with a line feed as well.
  const std::vector<std::string> pieces = {u.substr(0, 20), u.substr(20)};
  out = engine_.process_opts(index_, 4, 4, kT0, pieces, false);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(std::get<Verify>(out.actions[0]).hit.offset, kMessageOffset);
}

// A message that found nothing lets the next one search only what reaches
// past the history; after a message that found something, under a new index
// state, or when the history lost a message from its middle, the history
// must be searched whole again.
TEST_F(EngineTest, HistoryIsSearchedAgainWhenTheIndexOrItsOrderChanged) {
  // An address glued into a longer word, listed only later.
  std::mt19937_64 rng(5);
  std::string x;
  while (x.size() != 44) x = testing::random_mint(rng);
  EXPECT_TRUE(lines(1, kT0, "see zz" + x + "k").empty());
  EXPECT_TRUE(lines(1, kT0 + kSec, "gm").empty());
  ASSERT_TRUE(index_.push({x, "NEW", "New coin"}));
  const Outcome out = send(1, kT0 + 2 * kSec, "gm");
  ASSERT_EQ(out.actions.size(), 1u);
  const Forward& f = std::get<Forward>(out.actions[0]);
  EXPECT_EQ(f.hit, (find::Hit{x, 6, true, find::Layer::Full}));

  // A message that found an ambiguous fragment keeps it in the history,
  // where the next message finds it again.
  const std::string piece = addr_["L1"].substr(5, 12);
  std::string twin;
  while (!text::is_pubkey(twin)) {
    twin = testing::random_mint(rng);
    if (twin.size() == 44) twin.replace(5, piece.size(), piece);
  }
  ASSERT_TRUE(index_.push({twin, "TWIN", "Twin coin"}));
  EXPECT_EQ(lines(3, kT0, "look: " + piece), Lines{"Ambiguous 2"});
  EXPECT_EQ(lines(3, kT0 + kSec, "gm"), Lines{"Ambiguous 2"});

  // The caller's clock went back for one message, which then expires
  // before the messages either side of it; they are read as neighbours now.
  const std::string u = addr_["U1"];
  EXPECT_TRUE(
      lines(2, kT0 + 100 * kSec, "part one: " + u.substr(0, 20)).empty());
  EXPECT_TRUE(lines(2, kT0 + 50 * kSec, "gm frens").empty());
  EXPECT_TRUE(
      lines(2, kT0 + 100 * kSec, u.substr(20) + " is the rest").empty());
  ASSERT_EQ(engine_.chat_state(2)->history.size(), 3u);
  EXPECT_EQ(lines(2, kT0 + 171 * kSec, "gm"), Lines{"Verify U1"});
}

TEST_F(EngineTest, HistoryKeepsTheNewestFourAddressFreeMessages) {
  for (int i = 0; i < 6; ++i) send(1, kT0 + i, "chatter " + std::to_string(i));
  send(1, kT0 + 10, "");  // no runs: nothing to remember
  const ChatState* state = engine_.chat_state(1);
  ASSERT_EQ(state->history.size(), 4u);
  EXPECT_EQ(state->history.front().time_ms, kT0 + 2);
  EXPECT_EQ(state->history.back().time_ms, kT0 + 5);
}

TEST_F(EngineTest, StandalonePagePieces) {
  const std::string l2 = addr_["L2"];
  const struct {
    std::string text;
    Lines want;
  } cases[] = {
      {msg("page {L1} end"), {"Forward L1"}},
      {l2.substr(0, 11) + " " + l2.substr(11, 11) + " " + l2.substr(22, 11) +
           " " + l2.substr(33),
       {"Skip PagePiece L2"}},
      {"a piece " + addr_["L3"].substr(5, 12), {"Skip PagePiece L3"}},
  };
  std::int64_t key = -100;
  for (const auto& c : cases) {
    EXPECT_EQ(
        describe(engine_.process_opts(index_, --key, 7, kT0,
                                      std::vector<std::string>{c.text}, true)),
        c.want)
        << c.text;
    // Standalone texts leave no history behind.
    EXPECT_TRUE(engine_.chat_state(key)->history.empty());
  }
}

TEST_F(EngineTest, AmbiguousFragments) {
  // Two listed tokens sharing a 10-character piece.
  std::vector<tokens::Token> list = list_;
  const std::string piece = "Qz7uvW3xYt";
  const std::string a = "Z" + piece + addr_["L1"].substr(0, 32);
  const std::string b = "Z" + piece + addr_["L2"].substr(0, 32);
  ASSERT_TRUE(text::is_pubkey(a) && text::is_pubkey(b));
  list.push_back({a, "A", "a"});
  list.push_back({b, "B", "b"});
  auto built = index::Index::build(list);
  ASSERT_TRUE(built.has_value());

  const std::vector<std::string> pieces = {"maybe " + piece};
  Outcome out = engine_.process_opts(*built, 1, 1, kT0, pieces, false);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(std::get<Ambiguous>(out.actions[0]),
            (Ambiguous{{a, b}, kMessageOffset + 6}));
  // An ambiguous fragment is no hit: the message joins the history.
  EXPECT_EQ(engine_.chat_state(1)->history.size(), 1u);
  // Standalone, it gives no action at all.
  out = engine_.process_opts(*built, 2, 2, kT0, pieces, true);
  EXPECT_TRUE(out.actions.empty());
  // Picking the newest decides it.
  EngineConfig cfg;
  cfg.limits.pick_newest = true;
  Engine newest(cfg);
  out = newest.process_opts(*built, 1, 1, kT0, pieces, false);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(std::get<Forward>(out.actions[0]).hit.address, b);
}

TEST_F(EngineTest, RiddlesAndLookAlikesAreUndone) {
  std::string disguised = addr_["L1"];
  disguised.insert(20, "zzz");
  EXPECT_EQ(lines(1, kT0, "remove zzz " + disguised), Lines{"Forward L1"});

  // Cyrillic look-alikes and zero-width spaces around the address.
  std::string look_alike;
  for (const char c : addr_["L2"]) {
    if (c == 'a') {
      look_alike += "\u0430";
    } else if (c == 'o') {
      look_alike += "\u043E";
    } else {
      look_alike += c;
    }
    look_alike += "\u200B";
  }
  EXPECT_EQ(lines(2, kT0, look_alike), Lines{"Forward L2"});
}

TEST_F(EngineTest, TheSweepRunsOnEvery1024thMessage) {
  EXPECT_EQ(lines(1, kT0, "{L1} {L2}"),
            (Lines{"Forward L1", "Skip NotFirst L2"}));
  ASSERT_TRUE(engine_.calls().contains(addr_["L1"]));
  ASSERT_TRUE(engine_.secondary_calls().contains(addr_["L2"]));
  const std::uint64_t later = kT0 + 86400 * kSec;  // exactly the window
  while (engine_.message_count() < 1022) send(2, later, "chatter");
  EXPECT_TRUE(engine_.calls().contains(addr_["L1"]));
  send(2, later, "chatter");  // the 1023rd
  EXPECT_EQ(engine_.message_count(), 1023u);
  EXPECT_TRUE(engine_.calls().contains(addr_["L1"]));
  send(2, later, "chatter");  // the 1024th
  EXPECT_FALSE(engine_.calls().contains(addr_["L1"]));
  EXPECT_FALSE(engine_.secondary_calls().contains(addr_["L2"]));
}

TEST_F(EngineTest, TheSweepLeavesACallMadeAgainAndDropsARetriedOneOnTime) {
  const std::uint64_t window = 86400 * kSec;
  EXPECT_EQ(lines(1, kT0, "{L1}"), Lines{"Forward L1"});
  EXPECT_EQ(lines(2, kT0, "{L2}"), Lines{"Forward L2"});
  engine_.verify_failed(2, addr_["L2"]);
  EXPECT_EQ(lines(2, kT0 + 5, "{L2}"), Lines{"Forward L2"});
  // Past the window chat 1 calls L1 again: its entry now has the new time.
  EXPECT_EQ(lines(1, kT0 + window + 1, "{L1}"), Lines{"Forward L1"});
  while (engine_.message_count() < 1024) send(3, kT0 + window + 5, "chatter");
  EXPECT_EQ(engine_.calls().at(addr_["L1"]),
            (std::vector<Call>{{1, kT0 + window + 1}}));
  EXPECT_FALSE(engine_.calls().contains(addr_["L2"]));
}

TEST_F(EngineTest, StampKeepsOneEntryPerChat) {
  CallMap map;
  stamp(map, "x", 1, 10);
  stamp(map, "x", 2, 20);
  stamp(map, "x", 1, 30);
  EXPECT_EQ(map["x"], (std::vector<Call>{{2, 20}, {1, 30}}));
}

TEST_F(EngineTest, BrokenTextNeverFails) {
  // Broken bytes around the address, inside a riddle, and a long run of
  // them, so that the call takes a while.
  std::string noise;
  while (noise.size() < (std::size_t{64} << 10))
    noise += "\xFF a\xC3 \xE2\x80 ";
  const std::vector<std::string> pieces = {
      "\xFF\xFE",           msg("\xF0\x9F{L1}\xC3"), "\xE2\x80",
      std::string(1, '\0'), "remove \xF0 zzz",       noise};
  const auto before = std::chrono::steady_clock::now();
  const Outcome out = engine_.process_opts(index_, 1, 1, kT0, pieces, false);
  const auto outside = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - before)
                           .count();
  // A broken byte is one character of its own: it takes none of the
  // address's characters with it.
  EXPECT_EQ(describe(out), Lines{"Forward L1"});
  // The time is the call's own, in nanoseconds: within the time measured
  // around it, and not a small part of it (the call and nothing else lies
  // between the two clocks; a hundredth leaves room for a preemption).
  EXPECT_LE(out.elapsed_ns, static_cast<std::uint64_t>(outside));
  EXPECT_GE(out.elapsed_ns, static_cast<std::uint64_t>(outside) / 100);
}

}  // namespace
}  // namespace korvanta::engine
