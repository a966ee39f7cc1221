#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "reader/cli/cmd_feed.h"
#include "runtime/runtime.h"
#include "tests/fakes/feed/feed_server.h"

namespace korvanta::cli {
namespace {

TEST(FeedTestSeconds, ReadsAnUnsignedNumberOrFallsBackTo30) {
  struct Case {
    std::optional<std::string> arg;
    std::uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 30},
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 30},  // beyond 64 bits
      {"-5", 30},
      {"abc", 30},
      {"", 30},
      {"+", 30},
      {" 5", 30},
      {"5 ", 30},
      {"5s", 30},
      {"++5", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.value_or("(none)"));
    EXPECT_EQ(feed_test_seconds(c.arg), c.want);
  }
}

TEST(FeedTestLine, PadsTheSymbolToTwelveCharacters) {
  const std::string ca = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
  EXPECT_EQ(feed_test_line({ca, "JUP", "Jupiter"}),
            ca + "  JUP          Jupiter");
  EXPECT_EQ(feed_test_line({ca, "", ""}), ca + "               ");
  EXPECT_EQ(feed_test_line({ca, "ABCDEFGHIJKL", "n"}), ca + "  ABCDEFGHIJKL n");
  EXPECT_EQ(feed_test_line({ca, "ABCDEFGHIJKLMNO", "n"}),
            ca + "  ABCDEFGHIJKLMNO n");
  // "é" is one character in two bytes.
  EXPECT_EQ(feed_test_line({ca, "caf\xc3\xa9", "n"}),
            ca + "  caf\xc3\xa9         n");
}

// Anyone can launch a token with any name: its control characters are
// escaped, and the symbol is padded by what it shows.
TEST(FeedTestLine, ControlCharactersInSymbolAndNameAreEscaped) {
  const std::string ca = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
  EXPECT_EQ(feed_test_line({ca, "\x1b[2J",
                            "a\rb\n"
                            "c\xc2\x9b"}),
            ca + R"(  \x1b[2J      a\x0db\x0ac\u009b)");
  EXPECT_EQ(feed_test_line({ca, "\xf0\x9f\x9a\x80", "\xd0\xaf"}),
            ca + "  \xf0\x9f\x9a\x80" + std::string(12, ' ') + "\xd0\xaf");
}

TEST(FeedTestCommand, ZeroSecondsEndsAtOnce) {
  fakes::FeedServer server({});
  runtime::Runtime rt(2);
  std::ostringstream out;
  const auto start = std::chrono::steady_clock::now();
  auto result = rt.block_on(feed_test_command(
      "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/data", "0",
      out));
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(out.str(), "0 launches in 0 s\n");
  // "At once", told apart from the default of 30 s with room for a loaded
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvanta::cli
