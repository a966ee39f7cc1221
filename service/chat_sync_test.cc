/*
 * Tests the catalogue calls against a fake HTTP service that replays scripted replies and records
 * requests. The calls run on a two-thread runtime with a limits object on a SkipClock, so
 * rate-limit pauses pass with no real waiting. The helpers put and selected block on one call
 * each. The file ends with tables for parse_selected and the SyncError texts.
 */
#include "service/chat_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/clock_testing.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::chat_sync {
namespace {

using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using nlohmann::json;
using ::testing::StartsWith;

class ChatSyncTest : public ::testing::Test {
 protected:
  // The device carries a key, so requests go out with "Bearer key-1".
  signal::Device device() const { return {"dev-1", service_.url(), "key-1"}; }
  SyncResult<std::uint64_t> put(std::vector<ReportedChat> chats) {
    return rt_.block_on(
        put_chats(client_, device(), std::move(chats), limits_));
  }
  SyncResult<std::vector<std::int64_t>> selected() {
    return rt_.block_on(get_selected(client_, device(), limits_));
  }

  runtime::Runtime rt_{2};
  net::Client client_ = net::http();
  FakeService service_;
  // clock_ is declared before limits_, so it already exists when limits_ takes its address.
  signal::SkipClock clock_;
  // The limits are bound to clock_, so their pauses move the skip clock forward instead of
  // sleeping.
  signal::Limits limits_{signal::LimitsOptions{60, 60s, &clock_}};
  const std::vector<ReportedChat> chats_ = {
      {"-1001", "Alpha", "channel", "alpha"},
      {"-1002", "Beta", "group", std::nullopt}};
};

TEST_F(ChatSyncTest, UploadSendsTheCatalogue) {
  // The service answers 3 although two chats are sent, so the result must come from "accepted".
  service_.script("PUT /device/chats", {Reply::json(200, {{"accepted", 3}})});
  auto n = put(chats_);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3u);
  auto got = service_.received().at(0);
  EXPECT_EQ(got.authorization, "Bearer key-1");
  EXPECT_EQ(
      got.body,
      R"({"chats":[{"chatId":"-1001","kind":"channel","title":"Alpha","username":"alpha"},)"
      R"({"chatId":"-1002","kind":"group","title":"Beta","username":null}]})");
}

TEST_F(ChatSyncTest, UploadFallsBackToTheNumberSent) {
  // None of these bodies has a non-negative integer "accepted", so each run falls back to 2, the
  // number of chats sent.
  for (const char* body :
       {"", "not json", R"({"accepted":-1})", R"({"accepted":1.5})",
        R"({"other":1})", R"({"accepted":"3"})"}) {
    service_.script("PUT /device/chats", {Reply{200, body, {}, {}}});
    auto n = put(chats_);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u) << body;
  }
}

TEST_F(ChatSyncTest, SelectionIsSortedWithoutRepeats) {
  service_.set_selected(
      json::parse(R"([-1001, " -1001 ", "+42", 42, "abc", 1.5, null])"));
  auto ids = selected();
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{-1001, 42}));
}

TEST_F(ChatSyncTest, SelectionAnswers) {
  // Three calls use the three replies in order. "<html>" fails to parse and gives kOther, {} gives
  // an empty list, and a non-array "chatIds" also gives an empty list.
  service_.script(
      "GET /device/chats/selected",
      {Reply{200, "<html>", {}, {}}, Reply::json(200, json::object()),
       Reply::json(200, {{"chatIds", "x"}})});
  auto ids = selected();
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), SyncError::Kind::kOther);
  EXPECT_THAT(ids.error().text(), testing::HasSubstr("parse error"));
  ids = selected();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  ids = selected();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST_F(ChatSyncTest, FailedAnswersMapToSyncErrors) {
  std::string long_body(1000, 'x');
  // "é" is two bytes in place of two x's, so 300 characters are "é" plus 299 x's, which is 301
  // bytes.
  long_body.replace(0, 2, "é");  // a two-byte character counts once
  service_.script("GET /device/chats/selected",
                  {Reply::json(401, json::object()), Reply{404, "", {}, {}},
                   Reply{422, long_body, {}, {}}, Reply{500, "oops", {}, {}}});
  EXPECT_EQ(selected().error().text(), "device revoked");
  EXPECT_EQ(selected().error().text(), "chat routes not live");
  auto refused = selected().error();
  EXPECT_EQ(refused.kind(), SyncError::Kind::kCatalogRefused);
  EXPECT_EQ(refused.text(), "catalog refused: " + long_body.substr(0, 301));
  EXPECT_EQ(selected().error().text(), "http 500 oops");
  // No call retried.
  EXPECT_EQ(service_.count("GET /device/chats/selected"), 4u);
}

// Only scalar values count as characters: each byte of an overlong form or
// an encoded surrogate is one character of its own.
TEST_F(ChatSyncTest, RefusedTextCountsBrokenBytesOneByOne) {
  std::string overlong;
  // Each \xC0\x80 pair is an overlong form that counts as two characters, so 300 characters are
  // exactly 300 bytes.
  for (int i = 0; i < 200; ++i) overlong += "\xC0\x80";
  std::string surrogates;
  // Each three-byte surrogate encoding counts as three characters, so the cut again falls at byte
  // 300.
  for (int i = 0; i < 150; ++i) surrogates += "\xED\xA0\x80";
  EXPECT_EQ(rt_.block_on(answer(422, 1, overlong, limits_)).text(),
            "catalog refused: " + overlong.substr(0, 300));
  EXPECT_EQ(rt_.block_on(answer(422, 1, surrogates, limits_)).text(),
            "catalog refused: " + surrogates.substr(0, 300));
}

TEST_F(ChatSyncTest, RateLimitPausesEveryServiceCall) {
  service_.script("PUT /device/chats",
                  {Reply{429, "", {{"retry-after", "30"}}, {}}});
  // start comes from the skip clock, so the 30 s pause shows up as skipped time.
  auto start = clock_.now();
  auto n = put(chats_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), SyncError::rate_limited(30));
  EXPECT_EQ(n.error().text(), "rate limited for 30 s");

  // The next call waits out the pause (signal delivery takes the same slot).
  ASSERT_TRUE(selected());
  // The second call had to take a slot from limits_, and that waited out the pause by sleeping on
  // clock_.
  EXPECT_GE(clock_.now() - start, 30s);
}

TEST_F(ChatSyncTest, RateLimitKeepsALaterPause) {
  auto later = clock_.now() + 100s;
  // A pause 100 s ahead is set first, and the 30 s pause from the 429 must not shorten it.
  rt_.block_on(limits_.pause(later));
  auto e = rt_.block_on(answer(429, 30, "", limits_));
  EXPECT_EQ(e.text(), "rate limited for 30 s");
  EXPECT_EQ(rt_.block_on(limits_.paused_until()), later);
}

TEST_F(ChatSyncTest, UnreachableServiceIsOther) {
  // Nothing listens on this port, so the transport fails and call maps the failure to kOther.
  signal::Device dev{
      "d", "http://127.0.0.1:" + std::to_string(fakes::closed_port()), "k"};
  auto ids = rt_.block_on(get_selected(client_, dev, limits_));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), SyncError::Kind::kOther);
  EXPECT_THAT(ids.error().text(), StartsWith("error sending request"));
}

TEST(ParseSelected, Table) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"-1001", -1001},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {R"(" -1001 ")", -1001},
      {R"("+42")", 42},
      {R"("-0")", 0},
      {R"("\u00a07\u3000")", 7},
      {R"("-9223372036854775808")", INT64_MIN},
      {R"("9223372036854775808")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("1 2")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_selected(json::parse(c.json)), c.want) << c.json;
  }
}

TEST(SyncErrorText, Variants) {
  EXPECT_EQ(SyncError::routes_not_live().text(), "chat routes not live");
  EXPECT_EQ(SyncError::device_revoked().text(), "device revoked");
  EXPECT_EQ(SyncError::rate_limited(7).text(), "rate limited for 7 s");
  EXPECT_EQ(SyncError::catalog_refused("no").text(), "catalog refused: no");
  EXPECT_EQ(SyncError::other("boom").text(), "boom");
}

}  // namespace
}  // namespace korvanta::chat_sync
