/*
 * Checks that Error::wrap chains causes outermost first without changing the wrapped error, and
 * that Result and fail carry either a value or an error. It also checks that error_line ends each
 * line with one line feed, escapes control and direction characters, and leaves text escaped
 * before as it is.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanta {
namespace {

TEST(Error, WrapChainsCausesOutermostFirst) {
  Error root("connection refused");
  root.because("errno 111");
  Error mid = Error::wrap("cannot reach the service", root);
  Error top = Error::wrap("pairing failed", mid);

  EXPECT_EQ(top.message(), "pairing failed");
  // The chain is mid's message followed by mid's own causes: root's message, then root's because
  // text.
  EXPECT_EQ(top.causes(),
            (std::vector<std::string>{"cannot reach the service",
                                      "connection refused", "errno 111"}));
  // Wrapping copies: the inner error is unchanged.
  EXPECT_EQ(mid.causes(),
            (std::vector<std::string>{"connection refused", "errno 111"}));
}

TEST(Error, FailAndResultCarryTheError) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return fail("cannot read x: no such file");
    return 7;
  };
  EXPECT_EQ(parse(true).value(), 7);
  Result<int> bad = parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "cannot read x: no such file");
  EXPECT_TRUE(bad.error().causes().empty());

  Result<void> wrapped = fail(Error::wrap("login", bad.error()));
  ASSERT_FALSE(wrapped);
  // A wrapped error with no causes of its own contributes just its message as the single cause.
  EXPECT_EQ(wrapped.error(), Error("login", {"cannot read x: no such file"}));
}

TEST(ErrorLine, OneLineWithItsLineFeed) {
  ::testing::internal::CaptureStderr();
  error_line("first: with a cause");
  // An empty line still gets its line feed, giving the blank line in the expected output.
  error_line("");
  error_line("connecting to Telegram\xe2\x80\xa6 \xd0\x93\xd1\x80");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "first: with a cause\n\nconnecting to Telegram\xe2\x80\xa6 "
            "\xd0\x93\xd1\x80\n");
}

// A line quotes outside text, such as TDLib's error texts: it stays one line
// that cannot act on the terminal, and a text escaped before is kept.
TEST(ErrorLine, OutsideTextInALineIsEscaped) {
  ::testing::internal::CaptureStderr();
  // Control bytes come out as backslash-x escapes and the two multi-byte marks as backslash-u
  // escapes, so the CR LF cannot start a forged second line.
  error_line("cannot open chat -7: a" + std::string(1, '\0') +
             "b\x1b[2J\x07\r\n"
             "forged\xc2\x9b \xe2\x80\xae"
             "rtl \xff");
  error_line(R"(already \x1b escaped)");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            R"(cannot open chat -7: a\x00b\x1b[2J\x07\x0d\x0aforged\u009b )"
            R"(\u202ertl \xff)"
            "\n"
            R"(already \x1b escaped)"
            "\n");
}

}  // namespace
}  // namespace korvanta
