/*
 * Checks Pattern through two helpers: compiled() builds a pattern and records a test failure when
 * it does not compile, and all() runs for_each_match and flattens each match into a
 * "whole|group1|group2" string, so each test compares plain string lists. The tests cover the case
 * option, groups that took no part, empty matches, invalid UTF-8 under Utf::Check, stopping early,
 * and the compile error's position.
 */
#include "detect/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanta::regex {
namespace {

Pattern compiled(std::string_view pattern, Case letters = Case::Sensitive) {
  Result<Pattern> p = Pattern::compile(pattern, letters);
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

// Every match as "whole|group1|...", a group that took no part as "-".
std::vector<std::string> all(const Pattern& re, std::string_view text,
                             Utf utf = Utf::Check) {
  std::vector<std::string> out;
  re.for_each_match(
      text,
      [&](Pattern::Groups groups) {
        std::string m;
        // Only three of the kMaxGroups slots are shown, which is enough for every pattern here.
        for (std::size_t g = 0; g < 3; ++g) {
          if (g > 0) m += '|';
          m += groups[g] ? std::string(*groups[g]) : "-";
        }
        out.push_back(m);
        return true;
      },
      utf);
  return out;
}

TEST(RegexPattern, CaseIsTheCallersChoice) {
  EXPECT_EQ(all(compiled("[a-k]+"), "AbcD"),
            (std::vector<std::string>{"bc|-|-"}));
  EXPECT_EQ(all(compiled("[a-k]+", Case::Insensitive), "AbcD"),
            (std::vector<std::string>{"AbcD|-|-"}));
}

TEST(RegexPattern, GroupsThatTookNoPartAreEmpty) {
  EXPECT_EQ(all(compiled("(a)|(b)"), "ab"),
            (std::vector<std::string>{"a|a|-", "b|-|b"}));
}

TEST(RegexPattern, EmptyMatchesStepOverWholeCharacters) {
  // Before, between and after two two-byte characters: never inside one.
  EXPECT_EQ(all(compiled("x*"), "\u00e4\u00e4").size(), 3u);
  // The text is five bytes: an empty match at 0 steps to 2, "x" spans 2..3, an empty match at 3
  // steps to 5, and one more at 5 ends the scan.
  EXPECT_EQ(all(compiled("x*"), "\u00e4x\u00e4"),
            (std::vector<std::string>{"|-|-", "x|-|-", "|-|-", "|-|-"}));
}

TEST(RegexPattern, CheckedTextThatIsNotUtf8HasNoMatches) {
  const Pattern re = compiled("[a-z]+");
  EXPECT_TRUE(all(re, "ab \xff cd").empty());
  // One invalid sequence anywhere means even "ab" and "cd" are not reported.
  EXPECT_TRUE(all(re, "ab \xC0\xAF cd").empty());  // overlong
  EXPECT_EQ(all(re, "ab \xEF\xBF\xBD cd", Utf::Valid).size(), 2u);
}

TEST(RegexPattern, StopsWhenAskedTo) {
  int calls = 0;
  // The callback returns true on its first call and false on its second, so the scan stops after
  // two matches.
  compiled("a").for_each_match("aaaa",
                               [&](Pattern::Groups) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(RegexPattern, APatternThatDoesNotCompileSaysWhere) {
  // The unclosed group is noticed at offset 4, the end of the pattern.
  Result<Pattern> bad = Pattern::compile("ab(c", Case::Sensitive);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("pattern does not compile at 4: "))
      << bad.error().message();
}

}  // namespace
}  // namespace korvanta::regex
