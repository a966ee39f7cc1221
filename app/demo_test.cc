/*
 * Checks the demo data: avatar SVGs that cycle with a period of three rows, the five demo chat
 * rows and which of them carry thumbnails, the phone answers the demo accepts, and the JSON lines
 * of a demo call, whose four ticks produce four different outcomes once read back through
 * recent_calls.
 */
#include "app/demo.h"

#include <gtest/gtest.h>

#include "app/forwards.h"

namespace korvanta::app {
namespace {

using nlohmann::json;

TEST(Demo, AvatarColoursRepeatEveryThreeRows) {
  EXPECT_EQ(demo_photo(3), demo_photo(0));
  // A negative row wraps onto the cycle like a positive one: -1 lands on the same avatar as 2.
  EXPECT_EQ(demo_photo(-1), demo_photo(2));
  EXPECT_NE(demo_photo(1), demo_photo(2));
  EXPECT_EQ(demo_photo(0),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 "
            "64\"><defs><linearGradient "
            "id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" "
            "stop-color=\"#BE1B2A\"/><stop offset=\"1\" "
            "stop-color=\"#212323\"/></linearGradient>"
            "</defs><rect width=\"64\" height=\"64\" fill=\"url(#g)\"/><circle "
            "cx=\"32\" cy=\"26\" "
            "r=\"11\" fill=\"#fff\" opacity=\".85\"/><rect x=\"14\" y=\"41\" "
            "width=\"36\" "
            "height=\"16\" rx=\"8\" fill=\"#fff\" opacity=\".85\"/></svg>");
  EXPECT_NE(demo_photo(-1).find("#F59E0B"), std::string::npos);
}

TEST(Demo, FiveChatsThreeWithAvatars) {
  const auto rows = demo_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].id, -1001000000000);
  EXPECT_EQ(rows[4].id, -1001000000004);
  EXPECT_EQ(rows[4].kind, "private");
  EXPECT_EQ(rows[0].photo_file_id, 0);
  EXPECT_EQ(rows[2].photo_file_id, 2);
  // A thumbnail, where present, is the avatar given as a base64 SVG data URL.
  EXPECT_TRUE(rows[2].thumb->starts_with("data:image/svg+xml;base64,PHN2Zy"));
  EXPECT_FALSE(rows[3].thumb);
  for (const auto& r : rows) {
    EXPECT_FALSE(r.username);
    EXPECT_FALSE(r.photo);
  }
}

TEST(Demo, PhoneAnswers) {
  struct Case {
    const char* answer;
    bool ok;
  } cases[] = {
      {"+39 333 1234567", true},
      {"  +1 2345 6789", true},
      {"+1234567", false},
      {"39 333 1234567", false},
      {"", false},
      {"+12 34 56 78 90 12", true},
  };
  // The cases show that a leading '+' is required, leading blanks are ignored, and seven digits
  // fail while nine pass.
  for (const auto& c : cases)
    EXPECT_EQ(demo_phone_ok(c.answer), c.ok) << c.answer;
}

TEST(Demo, CallLinesCycleMintsAndOutcomes) {
  // Tick 2 gives message 1002, and the receipt line is stamped 120 after the event line: 5000
  // becomes 5120.
  const std::string lines = demo_call_lines(-1001000000000, 2, 5000);
  const auto nl = lines.find('\n');
  ASSERT_EQ(lines.back(), '\n');
  EXPECT_EQ(
      lines.substr(0, nl),
      R"({"ev":"event","event":{"eventId":"telegram:-1001000000000:1002","mint":"7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr","mintEvidence":"text","source":{"channelId":"-1001000000000"}},"queued":true,"t":5000})");
  EXPECT_EQ(
      lines.substr(nl + 1),
      R"({"chat":"-1001000000000","ev":"signal_receipt","message":"1002","mint":"7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr","reason":"CHAT_NOT_ENABLED","state":"skipped","t":5120})"
      "\n");
  // Four ticks show the four outcomes in recent calls.
  std::string log;
  for (std::uint64_t v = 0; v < 4; ++v) log += demo_call_lines(-1, v, 1);
  // Tick 2 was skipped above and sits at rows[1], so recent_calls lists the newest first: rows[3]
  // is tick 0.
  const json rows = recent_calls(log, {});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["state"], "forwarded");
  EXPECT_EQ(rows[2]["state"], "queued");
  EXPECT_EQ(rows[2]["how"], "fragment");
  EXPECT_EQ(rows[1]["state"], "skipped");
  EXPECT_EQ(rows[0]["state"], "filled");
}

}  // namespace
}  // namespace korvanta::app
