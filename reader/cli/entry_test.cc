#include "reader/cli/entry.h"

#include <gtest/gtest.h>

#include "reader/config/config.h"

namespace korvanta {
namespace {

TEST(Utf8Args, RefusesInvalidArgumentsButNotTheProgramPath) {
  const char* good[] = {"/bin/\xff", "login", "c\xc3\xa9.toml"};
  auto args = utf8_args(3, good);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->at(2), "c\xc3\xa9.toml");

  const char* bad[] = {"korvanta-reader", "chats", "conf\xff.toml"};
  auto r = utf8_args(3, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "argument 2 is not valid UTF-8");
}

TEST(DesktopFace, ChosenByNoArgumentAppOrPsn) {
  const struct {
    std::vector<std::string> args;
    bool desktop;
  } cases[] = {
      {{"k"}, true},
      {{"k", "app"}, true},
      {{"k", "app", "--at-login"}, true},
      {{"k", "-psn_0_12345"}, true},
      {{"k", "-psn"}, true},
      {{"k", "App"}, false},
      {{"k", "help"}, false},
      {{"k", "--psn"}, false},
      {{"k", ""}, false},
      {{"k", "login"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_desktop_face(c.args), c.desktop) << c.args.back();
  }
}

TEST(ErrorReport, CausesAreListedAfterABlankLine) {
  EXPECT_EQ(error_report(Error("chat id missing")), "Error: chat id missing\n");
  EXPECT_EQ(error_report(Error("request failed", {"connection refused"})),
            "Error: request failed\n\nCaused by:\n    connection refused\n");
  EXPECT_EQ(error_report(Error("a", {"b", "c"})),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

// An error may carry outside text (a service's message, a value from the
// configuration file): its control characters are escaped, while the
// message keeps its own line breaks (a TOML error shows the line it names)
// and each cause stays on its one line.
TEST(ErrorReport, ControlCharactersAreEscapedAndEachLineStaysALine) {
  EXPECT_EQ(error_report(Error("pairing refused (http 400): \x1b[2Jgone\r",
                               {"a\nb\x07"})),
            "Error: pairing refused (http 400): \\x1b[2Jgone\\x0d\n\n"
            "Caused by:\n    a\\x0ab\\x07\n");
  const Result<Config> config =
      Config::parse("mode = \"\\u001B[2J\"\n", "c.toml");
  ASSERT_FALSE(config);
  EXPECT_EQ(error_report(config.error()),
            "Error: TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | mode = \"\\u001B[2J\"\n"
            "  |        ^^^^^^^^^^^\n"
            "unknown variant `\\x1b[2J`, expected one of `forward`, `signal`, "
            "`dry-run`\n");
}

}  // namespace
}  // namespace korvanta
