/*
 * Checks the record builders and their helpers through the public functions. Most tests start from
 * plain(), a message posted at kDate and received two seconds later, and change one field to reach
 * each rule: the kept-mint limit and the exclusions, edits, the future limit, the three dedup
 * bases and the equality of the text and tree forms. The dedup key, the name normal form, iso, hex
 * and canonical text are also pinned directly, some against fixed digests and iso against the C
 * library's gmtime_r.
 */
#include "service/social.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <random>

namespace korvanta::social {
namespace {

using nlohmann::json;

// An excluded mint, used to show that such mints give no record and do not count toward the limit.
constexpr char kWsol[] = "So11111111111111111111111111111111111111112";
constexpr char kMintA[] = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
constexpr std::int64_t kDate = 1738314300;  // 2025-01-31T09:05:00Z

Meta plain() {
  Meta m;
  m.received_at = kDate + 2;
  m.raw_sha256 = "ab";
  m.chat_id = -1001234567890;
  // Gives post number 77 once plan shifts it right by 20 bits.
  m.message_id = std::int64_t{77} << 20;
  m.date = kDate;
  return m;
}

Found found(std::string mint) {
  // Every found mint carries the same small detection object and "text" as its evidence.
  return Found{json{{"layer", "Full"}}, std::move(mint), "text"};
}

// Distinct for each i and never one of the excluded mints.
std::string fake_mint(int i) {
  return "Mint" + std::to_string(i) + "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
}

TEST(Events, OriginalMessageRecord) {
  Meta m = plain();
  m.channel_handle = "alpha_calls";
  m.author_id = "42";
  // now is 5.250 s after the post, which shows up only in ingestedAt.
  auto recs = events(m, {found(kMintA)}, (kDate + 5) * 1000 + 250);
  ASSERT_EQ(recs.size(), 1u);
  const json& r = recs[0];
  EXPECT_EQ(r["schema"], "korvanta.social-event.v1");
  EXPECT_EQ(r["chain"], "solana");
  EXPECT_EQ(r["mint"], kMintA);
  EXPECT_EQ(r["mintEvidence"], "text");
  EXPECT_EQ(r["mintStatus"], "unverified");
  EXPECT_EQ(r["source"], (json{{"platform", "telegram"},
                               {"channelId", "-1001234567890"},
                               {"channelHandle", "alpha_calls"},
                               {"authorId", "42"},
                               {"authorHandle", nullptr}}));
  EXPECT_EQ(r["eventId"], "telegram:-1001234567890:77");
  EXPECT_EQ(r["relation"], "original");
  EXPECT_TRUE(r["origin"].is_null());
  EXPECT_EQ(r["eventTime"], "2025-01-31T09:05:00Z");
  EXPECT_EQ(r["postedAt"], "2025-01-31T09:05:00Z");
  EXPECT_EQ(r["edited"], false);
  EXPECT_EQ(r["ingestedAt"], "2025-01-31T09:05:05.250Z");
  EXPECT_EQ(r["provenance"],
            (json{{"provider", "telegram-mtproto"},
                  {"collector", "korvanta-reader/0.1.0"},
                  {"rawSha256", "ab"},
                  {"sourceUrl", "https://t.me/alpha_calls/77"}}));
  EXPECT_EQ(r["dedupBasis"], "self");
  // Without an origin, the key is built from this chat and post number.
  EXPECT_EQ(r["dedupKey"], dedup_key(kMintA, PostRef{"-1001234567890", "77"}));
  EXPECT_EQ(r["detection"], (json{{"layer", "Full"}}));
  // Keys come out sorted.
  EXPECT_EQ(r.begin().key(), "chain");
}

// The text form is the canonical text of the tree form, for every shape a
// record takes: with and without handle, author and each kind of origin, an
// edit, several mints, texts that need escapes, and no record at all.
TEST(Events, TextsAreTheRecordsCanonicalText) {
  std::vector<Meta> metas;
  metas.push_back(plain());
  // m is changed step by step, so the third meta also has the second one's handle and author, and
  // the fourth keeps the author with a new origin and handle.
  Meta m = plain();
  m.channel_handle = "alpha_calls";
  m.author_id = "42";
  metas.push_back(m);
  m.origin = Origin{"-1009999", "555", "Alpha", kDate - 3600};
  metas.push_back(m);
  m.origin =
      Origin{std::nullopt, std::nullopt, " \"Alpha\"\n\xFF calls", kDate};
  m.channel_handle = "we\\ird";
  metas.push_back(m);
  m = plain();
  m.edited = true;
  m.received_at = kDate + 60;
  m.raw_sha256 = "";
  metas.push_back(m);
  m.received_at = kDate - 1;  // no record
  metas.push_back(m);
  // Kept counts per list are one, two and zero: the excluded mint drops out of the second list and
  // leaves the third empty.
  const std::vector<std::vector<Found>> founds = {
      {found(kMintA)},
      {found(kWsol), found(kMintA),
       Found{json{{"inTokenList", true}, {"layer", "joined"}, {"test", true}},
             "Mint\"quoted", "token_url"}},
      {found(kWsol)},
  };
  std::size_t records = 0;
  for (const Meta& meta : metas) {
    for (const auto& f : founds) {
      // now is kDate plus 7 ms, so every event time, including the edit received at kDate+60, is
      // within the 300 s limit.
      const std::vector<json> trees = events(meta, f, kDate * 1000 + 7);
      std::vector<std::string> want;
      for (const json& t : trees) want.push_back(canonical_text(t));
      EXPECT_EQ(event_texts(meta, f, kDate * 1000 + 7), want);
      records += trees.size();
    }
  }
  // Five of the six metas yield records, 1+2+0 = 3 each, so 5 × 3 = 15.
  EXPECT_EQ(records, 15u);
}

TEST(Events, NoHandleMeansNullHandleAndLink) {
  // plain() has no channel handle, so both the handle and the link built from it are null.
  auto recs = events(plain(), {found(kMintA)}, kDate * 1000);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0]["source"]["channelHandle"].is_null());
  EXPECT_TRUE(recs[0]["provenance"]["sourceUrl"].is_null());
}

TEST(Events, ExcludedMintsAndTheEightMintLimit) {
  EXPECT_EQ(events(plain(), {found(kWsol), found(kMintA)}, kDate * 1000).size(),
            1u);
  EXPECT_TRUE(events(plain(), {found(kWsol)}, kDate * 1000).empty());
  EXPECT_TRUE(events(plain(), {}, kDate * 1000).empty());

  std::vector<Found> eight, nine;
  // eight gets mints 0 to 7 and nine gets mint 8; inserting eight in front then gives nine
  // distinct mints.
  for (int i = 0; i < 9; ++i)
    (i < 8 ? eight : nine).push_back(found(fake_mint(i)));
  nine.insert(nine.begin(), eight.begin(), eight.end());
  auto recs = events(plain(), eight, kDate * 1000);
  ASSERT_EQ(recs.size(), 8u);
  EXPECT_EQ(recs[3]["mint"], fake_mint(3));
  // Nine kept mints exceed the limit, which yields no records at all rather than the first eight.
  EXPECT_TRUE(events(plain(), nine, kDate * 1000).empty());
  // Excluded mints do not count towards the limit.
  eight.push_back(found(kWsol));
  EXPECT_EQ(events(plain(), eight, kDate * 1000).size(), 8u);
}

TEST(Events, EditsUseTheReceiveTime) {
  Meta m = plain();
  m.edited = true;
  m.received_at = kDate + 60;
  auto recs = events(m, {found(kMintA)}, (kDate + 61) * 1000);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["eventTime"], "2025-01-31T09:06:00Z");
  EXPECT_EQ(recs[0]["postedAt"], "2025-01-31T09:05:00Z");
  EXPECT_EQ(recs[0]["edited"], true);

  // An edit received before its post date is rejected.
  m.received_at = kDate - 1;
  EXPECT_TRUE(events(m, {found(kMintA)}, (kDate + 61) * 1000).empty());
}

TEST(Events, FutureLimitIs300Seconds) {
  Meta m = plain();
  // now rounds down to kDate-300 s, so an event at kDate is exactly 300 s ahead and kept.
  std::int64_t now_ms = (kDate - 300) * 1000 + 999;
  EXPECT_EQ(events(m, {found(kMintA)}, now_ms).size(), 1u);
  // One second later the event is 301 s ahead and is dropped.
  m.date = kDate + 1;
  EXPECT_TRUE(events(m, {found(kMintA)}, now_ms).empty());
}

TEST(Events, ForwardedChannelPostsShareTheKey) {
  Meta a = plain();
  a.origin = Origin{"-1009999", "555", "Alpha", kDate - 3600};
  Meta b = plain();
  // b differs only in its chat, so the key built from the origin post matches while the eventIds
  // differ.
  b.chat_id = -1002222;
  b.origin = a.origin;
  auto ra = events(a, {found(kMintA)}, kDate * 1000);
  auto rb = events(b, {found(kMintA)}, kDate * 1000);
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(ra[0]["relation"], "forward");
  EXPECT_EQ(ra[0]["dedupBasis"], "origin");
  EXPECT_EQ(ra[0]["dedupKey"], rb[0]["dedupKey"]);
  EXPECT_NE(ra[0]["eventId"], rb[0]["eventId"]);
  // postedAt is the origin's own date, an hour before kDate.
  EXPECT_EQ(ra[0]["origin"], (json{{"platform", "telegram"},
                                   {"channelId", "-1009999"},
                                   {"messageId", "555"},
                                   {"postedAt", "2025-01-31T08:05:00Z"},
                                   {"displayName", "Alpha"}}));
  EXPECT_EQ(ra[0]["dedupKey"], dedup_key(kMintA, PostRef{"-1009999", "555"}));
}

TEST(Events, HiddenSenderUsesTheApproximateOrigin) {
  Meta m = plain();
  // With no origin ids, the key uses the shown name; the tabs, the no-break space and the capitals
  // all normalise away.
  m.origin =
      Origin{std::nullopt, std::nullopt, " \tAlpha \u00a0  CALLS\n", kDate};
  auto recs = events(m, {found(kMintA)}, kDate * 1000);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["dedupBasis"], "origin_approximate");
  // sha256("v1|solana|{mint}|telegram|hidden|alpha
  // calls|2025-01-31T09:05:00+00:00")
  EXPECT_EQ(recs[0]["dedupKey"],
            "17ce8a502b115218d01b82b4881dfc9ae89dbba87671970a04a8511860ffab9d");
  // The origin object still lists the missing ids, as null.
  EXPECT_TRUE(recs[0]["origin"]["channelId"].is_null());
}

TEST(DedupKey, BasisTexts) {
  // sha256("v1|solana|M|telegram|-100|7")
  EXPECT_EQ(dedup_key("M", PostRef{"-100", "7"}),
            "884cb50c9e9de5fbe46e0eb7c40ad9495201cb54bb79a1c3a54b5dd635a408e5");
  // sha256("v1|solana|M|telegram|hidden||2025-01-31T09:05:00+00:00")
  EXPECT_EQ(dedup_key("M", ApproxOrigin{"", kDate}),
            "bb0cb9d63d8244645d680ed0a11de491c5ab2d495877864a2e47b621fedfdbb6");
  // Full Unicode lower-casing.
  EXPECT_EQ(dedup_key("M", ApproxOrigin{"ÄLPHA Ωmega", kDate}),
            dedup_key("M", ApproxOrigin{"älpha ωmega", kDate}));
}

// The name's normal form decides the key that the service already holds for
// a call, so it must stay byte for byte: each broken byte and each NUL is
// one U+FFFD, every run of Unicode white space one blank, and a capital
// sigma is final before anything but a letter.
TEST(DedupKey, NameNormalFormOfOddNames) {
  // Each name must give the same key as its same_as, which is either the spelled-out normal form
  // or another input that normalises to it.
  const struct {
    std::string name;
    std::string same_as;
  } cases[] = {
      {"Ab\xC3", "ab\xEF\xBF\xBD"},
      {"\xC0\x80X", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {std::string("A\0B", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC2\xA0 one\xE3\x80\x80\t two\xE2\x80\xA8", "one two"},
      {"\xE2\x80\x8Bone", "\xE2\x80\x8Bone"},  // a zero-width space stays
      {"ΟΔΟΣ ΣΑΣ", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03B1\u03C2"},
      {"İ", "i\xCC\x87"},
  };
  for (const auto& c : cases) {
    // Prints the failing name escaped, since it may hold bytes that are not valid UTF-8.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(dedup_key("M", ApproxOrigin{c.name, kDate}),
              dedup_key("M", ApproxOrigin{c.same_as, kDate}));
  }
}

TEST(Iso, AroundTheEpoch) {
  EXPECT_EQ(iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(1500), "1970-01-01T00:00:01.500Z");
  // One millisecond before the epoch checks that negative values floor into the previous day.
  EXPECT_EQ(iso(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(iso(-86400000), "1969-12-31T00:00:00Z");
  // A leap day in a year divisible by 400.
  EXPECT_EQ(iso(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(iso(kDate * 1000 + 250), "2025-01-31T09:05:00.250Z");
  // The last second with a four-digit year, then the next one, which takes the snprintf path and
  // prints five digits.
  EXPECT_EQ(iso(253402300799000), "9999-12-31T23:59:59Z");
  EXPECT_EQ(iso(253402300800000), "10000-01-01T00:00:00Z");
  // Milliseconds are padded to three digits, so 5 ms prints as ".005".
  EXPECT_EQ(iso(5), "1970-01-01T00:00:00.005Z");
  // 3723040 ms is 3723 s and 40 ms, that is 1 h 2 min 3 s.
  EXPECT_EQ(iso(3723040), "1970-01-01T01:02:03.040Z");
}

// Against the C library's calendar over a spread of instants: every field
// zero-padded to its width, the milliseconds only when there are any.
TEST(Iso, AgreesWithGmtime) {
  // A fixed seed makes a failure repeat, and the assertion prints the failing ms.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // ms is never negative, so plain / and % agree with iso's floor division when the expected
    // text is built.
    const auto ms =
        static_cast<std::int64_t>(rng() % 4102444800000ULL);  // up to 2100
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char want[64];
    // strftime pads every field; the milliseconds are appended only when they are nonzero.
    std::size_t n = std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &tm);
    if (ms % 1000 != 0)
      n += static_cast<std::size_t>(std::snprintf(
          want + n, sizeof want - n, ".%03d", static_cast<int>(ms % 1000)));
    ASSERT_EQ(iso(ms), std::string(want, n) + "Z") << ms;
  }
}

TEST(PostNumber, IsTheMessageIdShiftedBy20Bits) {
  Meta m = plain();
  // Exactly 1 << 20, so the post number is 1.
  m.message_id = 1048576;
  m.channel_handle = "c";
  auto recs = events(m, {found(kMintA)}, kDate * 1000);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["eventId"], "telegram:-1001234567890:1");
  // The link is the handle "c" followed by post 1.
  EXPECT_EQ(recs[0]["provenance"]["sourceUrl"], "https://t.me/c/1");
}

TEST(Hex, LowerCaseInByteOrder) {
  // Only the first two bytes and the last one are set, to check order and lower case; the 29 zero
  // bytes give 58 zeros.
  std::array<unsigned char, 32> d{};
  d[0] = 0xAB;
  d[1] = 0x01;
  d[31] = 0xF0;
  EXPECT_EQ(hex(d), "ab01" + std::string(58, '0') + "f0");
}

TEST(Canonical, CompactSortedMinimalEscapes) {
  // The input holds every short escape, two control characters, a slash and a non-ASCII letter.
  json j = json::parse(
      R"({"b":[1,-2,3.5,true,null],"a":"q\"\\/\b\t\n\f\r\u0001\u001fé","A":{}})");
  EXPECT_EQ(canonical_text(j),
            "{\"A\":{},\"a\":\"q\\\"\\\\/"
            "\\b\\t\\n\\f\\r\\u0001\\u001fé\",\"b\":[1,-2,3.5,true,"
            "null]}");
  // sha256 of {"test":true}
  EXPECT_EQ(canonical_sha256(json{{"test", true}}),
            "6fd977db9b2afe87a9ceee48432881299a6aaf83d935fbbe83007660287f9c2e");
}

}  // namespace
}  // namespace korvanta::social
