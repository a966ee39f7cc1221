/*
 * Checks pinned_fetched on hand-built TDLib message objects: the 600 s age boundary, a photo
 * without caption, and an error answer.
 */
#include "reader/loop/pinned.h"

#include <gtest/gtest.h>

#include "reader/tg/tg_testing.h"

namespace korvanta::loop {
namespace {

nlohmann::json message(std::int64_t date, nlohmann::json content) {
  return {{"@type", "message"},
          {"id", 5},
          {"date", date},
          {"content", std::move(content)}};
}

nlohmann::json text(const std::string& t) {
  return {{"@type", "messageText"},
          {"text", {{"@type", "formattedText"}, {"text", t}}}};
}

TEST(Pinned, AgeLimitAndContent) {
  // `t` and `now_s` are the same instant in ms and s. A date of now_s - 600 therefore gives age
  // exactly 600, which is not over the limit and is read.
  const std::uint64_t t = 1'700'000'000'000;
  const std::int64_t now_s = 1'700'000'000;
  // Ten minutes old: read.
  Fetched f = pinned_fetched(message(now_s - 600, text("ca here")), -1, 5, t);
  ASSERT_TRUE(std::holds_alternative<Posts>(f.result));
  EXPECT_EQ(std::get<Posts>(f.result), (Posts{{"ca here"}}));
  EXPECT_EQ(f.date, now_s - 600);
  EXPECT_EQ(f.t, t);
  EXPECT_FALSE(f.link);
  // Eleven minutes old: the error.
  f = pinned_fetched(message(now_s - 660, text("x")), -1, 5, t);
  ASSERT_TRUE(std::holds_alternative<std::string>(f.result));
  EXPECT_EQ(std::get<std::string>(f.result),
            "pinned message is older than 600 s");
  // A photo without caption: one empty post.
  f = pinned_fetched(message(now_s, {{"@type", "messagePhoto"}}), -1, 5, t);
  // A message with no text still yields one post, an empty one, not zero posts.
  EXPECT_EQ(std::get<Posts>(f.result), (Posts{{}}));
  // TDLib's error, date 0.
  f = pinned_fetched(tg::testing::td_error(404, "Message not found"), -1, 5, t);
  EXPECT_EQ(std::get<std::string>(f.result), "Message not found");
  // The date stays at its default 0 because the error branch returns before reading it.
  EXPECT_EQ(f.date, 0);
}

}  // namespace
}  // namespace korvanta::loop
