/*
 * Checks the helpers the road relies on: the per-chat burst limiter over a sliding minute, the
 * matching of token-page URLs and the evidence word chosen for a hit, the detection record, the
 * seen table that empties itself at its limit, the one-off engine keys, and make_seen's reading of
 * sender, date, forward info, hash and link-queue member from a TDLib message. Each test drives
 * one helper with small hand-built inputs and checks the exact results.
 */
#include "reader/loop/road.h"

#include <gtest/gtest.h>

#include <limits>

#include "reader/links/queue.h"

namespace korvanta::loop {
namespace {

const std::string kA = "So11111111111111111111111111111111111111112";
const std::string kB = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

// Calls at t0 through t0+4000 fill the five slots; at t0+59'999 the first call is still inside the
// minute, and at t0+60'000 it ages out, so the table still holds five times.
TEST(Burst, FiveCallsAMinuteThenTheOldestAges) {
  BurstTable table;
  const std::uint64_t t0 = 1'000'000;
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(allow_burst(table, 7, t0 + i * 1000, 5)) << i;
  EXPECT_FALSE(allow_burst(table, 7, t0 + 10'000, 5));
  // Another chat has its own queue.
  EXPECT_TRUE(allow_burst(table, 8, t0 + 10'000, 5));
  // 60 s after the first, its slot is free again; a refusal did not count.
  EXPECT_FALSE(allow_burst(table, 7, t0 + 59'999, 5));
  EXPECT_TRUE(allow_burst(table, 7, t0 + 60'000, 5));
  EXPECT_EQ(table[7].size(), 5u);
}

// With a limit of 1, a call at 100'000 fills the slot, and a later call stamped 50'000 finds that
// time counted as age 0 rather than dropped.
TEST(Burst, ZeroMeansNoLimitAndAClockGoingBackKeepsTimes) {
  BurstTable table;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(allow_burst(table, 1, 5, 0));
  EXPECT_TRUE(allow_burst(table, 2, 100'000, 1));
  // A front time later than now counts as age 0.
  EXPECT_FALSE(allow_burst(table, 2, 50'000, 1));
}

// A match needs the scheme exactly, the site's host (any case, with or without www), a token-page
// path and the whole address, with a trailing slash, query or fragment allowed.
TEST(Evidence, TokenPagesOfTheFiveSites) {
  const struct {
    std::string word;
    bool expect;
  } cases[] = {
      {"https://jup.ag/tokens/" + kA, true},
      {"https://www.JUP.ag/tokens/" + kA + "/", true},
      {"https://jup.ag/tokens/" + kB, false},
      {"https://jup.ag/swap/" + kA, false},
      {"https://gmgn.ai/sol/token/" + kA, true},
      {"https://gmgn.ai/sol/token/abc_" + kA + "?ref=1", true},
      {"https://gmgn.ai/sol/token/abc_def_" + kA,
       false},  // split at the first "_"
      {"https://pump.fun/" + kA, true},
      {"http://pump.fun/coin/" + kA + "#x", true},
      {"https://pump.fun/board/" + kA, false},
      {"https://birdeye.so/token/" + kA + "?chain=solana", true},
      {"https://solscan.io/token/" + kA, true},
      {"https://solscan.io/account/" + kA, false},
      {"HTTPS://pump.fun/" + kA, false},  // the scheme is matched exactly
      {"https://pump.fun.evil.io/" + kA, false},
      {"https://solscan.io/token/" + kA.substr(0, 10), false},
      {"pump.fun/" + kA, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evidence(c.word, kA), c.expect) << c.word;
}

// A unit reached through a link is named by the link's kind whatever the layer; otherwise Fragment
// and Joined name themselves, and Full gives token_url only when some word is a token page for the
// same address.
TEST(Evidence, WordByHitLayerAndLink) {
  const find::Hit full{kA, 0, true, find::Layer::Full};
  const find::Hit joined{kA, 0, true, find::Layer::Joined};
  const find::Hit frag{kA, 0, true, find::Layer::Fragment};
  const links::Link web{links::Link::Kind::Web, "https://x.io"};
  const links::Link post{links::Link::Kind::Message, "https://t.me/c/1/2"};
  EXPECT_EQ(evidence_word(web, full, {}), "linked_page");
  EXPECT_EQ(evidence_word(post, frag, {}), "linked_chat");
  EXPECT_EQ(evidence_word(std::nullopt, frag, {}), "fragment");
  EXPECT_EQ(evidence_word(std::nullopt, joined, {}), "joined");
  EXPECT_EQ(evidence_word(std::nullopt, full,
                          {"ape " + kA, "chart https://pump.fun/" + kA}),
            "token_url");
  // Words split at Unicode white space (a no-break space here).
  EXPECT_EQ(evidence_word(std::nullopt, full,
                          {"chart\xC2\xA0https://pump.fun/" + kA}),
            "token_url");
  EXPECT_EQ(evidence_word(std::nullopt, full,
                          {"ape " + kA, "https://pump.fun/" + kB}),
            "text");
}

// The keys come out in alphabetical order, as nlohmann::json objects keep them by default.
TEST(Detection, RecordOfAHit) {
  EXPECT_EQ(detection({kA, 0, false, find::Layer::Joined}, "onchain").dump(),
            R"({"inTokenList":false,"layer":"joined","mintCheck":"onchain"})");
}

// Replacing an existing key changes its contents but not the count; the next new key at the limit
// empties the whole table, including the entry just inserted.
TEST(SeenTable, EmptiedWholeAtItsLimit) {
  SeenTable seen;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(SeenTable::kLimit);
       ++i) {
    seen.insert(1, i, Seen{});
  }
  seen.insert(
      1, 0, Seen{std::nullopt, "h", "", 5, {}});  // a replacement adds nothing
  EXPECT_EQ(seen.size(), SeenTable::kLimit);
  ASSERT_NE(seen.find(1, 0), nullptr);
  EXPECT_EQ(seen.find(1, 0)->raw_hash, "h");
  seen.insert(2, 0, Seen{});
  EXPECT_EQ(seen.size(), 0u);
  EXPECT_EQ(seen.find(2, 0), nullptr);
}

// Keys start one above the lowest 64-bit value and count up by one.
TEST(OneOffKeys, CountUpFromTheBottomOfTheRange) {
  OneOffKeys keys;
  EXPECT_EQ(keys.next(), std::numeric_limits<std::int64_t>::min() + 1);
  EXPECT_EQ(keys.next(), std::numeric_limits<std::int64_t>::min() + 2);
}

// Called without a hash flag, make_seen hashes the message into 64 characters; a user or chat
// sender becomes its id as decimal text.
TEST(MakeSeen, ReadsSenderDateForwardAndHash) {
  const nlohmann::json message = {
      {"@type", "message"},
      {"id", 3145728},
      {"chat_id", -100},
      {"date", 1700000000},
      {"sender_id", {{"@type", "messageSenderUser"}, {"user_id", 42}}},
      {"forward_info", {{"@type", "messageForwardInfo"}, {"date", 5}}}};
  const Seen s = make_seen(message);
  EXPECT_EQ(s.sender_id, "42");
  EXPECT_EQ(s.date, 1700000000);
  ASSERT_TRUE(s.forward_info);
  EXPECT_EQ(s.forward_info->value("date", 0), 5);
  EXPECT_EQ(s.raw_hash.size(), 64u);
  const nlohmann::json from_chat = {
      {"sender_id", {{"@type", "messageSenderChat"}, {"chat_id", -7}}}};
  EXPECT_EQ(make_seen(from_chat).sender_id, "-7");
  EXPECT_FALSE(make_seen(from_chat).forward_info);
}

// An @type that is not a string leaves the sender empty but still reads the date.
TEST(MakeSeen, ASenderTypeThatIsNoTextNamesNoSender) {
  for (const nlohmann::json& type :
       {nlohmann::json(7), nlohmann::json::array(), nlohmann::json(nullptr)}) {
    const nlohmann::json message = {
        {"date", 5}, {"sender_id", {{"@type", type}, {"user_id", 42}}}};
    const Seen s = make_seen(message);
    EXPECT_EQ(s.sender_id, "") << type;
    EXPECT_EQ(s.date, 5) << type;
  }
}

// The link queue counts a message's links against its sender: users and
// chats apart, and a message without a known sender against its chat.
TEST(MakeSeen, TheSenderAsTheLinkQueueCountsIt) {
  using Kind = links::Member::Kind;
  // Bots and a missing sender both fall back to the unknown sender of the message's chat.
  const struct {
    nlohmann::json sender;
    links::Member want;
  } cases[] = {
      {{{"@type", "messageSenderUser"}, {"user_id", 42}}, {Kind::kUser, 42}},
      {{{"@type", "messageSenderChat"}, {"chat_id", 42}}, {Kind::kChat, 42}},
      {{{"@type", "messageSenderBot"}, {"user_id", 42}},
       links::unknown_sender(-100)},
      {nullptr, links::unknown_sender(-100)},
  };
  for (const auto& c : cases) {
    const nlohmann::json message = {
        {"chat_id", -100}, {"date", 5}, {"sender_id", c.sender}};
    const links::Member got = make_seen(message).member;
    EXPECT_TRUE(got == c.want)
        << c.sender << " gave kind " << static_cast<int>(got.kind) << " id "
        << got.id;
  }
}

// Only active usernames count; a message with only disabled ones, or a null value, gives none.
TEST(FirstUsername, OnlyActiveOnes) {
  EXPECT_EQ(first_username({{"active_usernames", {"one", "two"}}}), "one");
  EXPECT_EQ(first_username({{"active_usernames", nlohmann::json::array()},
                            {"disabled_usernames", {"x"}}}),
            std::nullopt);
  EXPECT_EQ(first_username(nullptr), std::nullopt);
}

}  // namespace
}  // namespace korvanta::loop
