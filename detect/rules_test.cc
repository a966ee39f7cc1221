#include "detect/rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "detect/mint_testing.h"
#include "detect/text.h"

namespace korvanta::rules {
namespace {

std::string mint_of_length(std::size_t length, std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  for (;;) {
    std::string mint = testing::random_mint(rng);
    if (mint.size() == length) return mint;
  }
}

TEST(RulesPatterns, AreTheFixedPatternsByteForByte) {
  EXPECT_EQ(ordinal_re().pattern().size(), 218u);
  EXPECT_EQ(warning_re().pattern().size(), 99u);
  EXPECT_EQ(riddle_re().pattern().size(), 274u);
  // The quote class: " ' U+201C U+201D U+2018 U+2019 `, in this order.
  EXPECT_NE(riddle_re().pattern().find(
                "[\"'\u201C\u201D\u2018\u2019`]?([A-Za-z0-9$]{2,24})"),
            std::string::npos);
}

TEST(RulesWarning, MatchesWarningsOnly) {
  const struct {
    const char* text;
    bool warning;
  } cases[] = {
      {"DONT BUY this one", true},
      {"don\u2019t ape", true},  // typographic apostrophe
      {"don't ape", true},
      {"dont   touch it", true},
      {"do not touch", true},
      {"DoNot buy", true},  // \s* between do and not
      {"dnt buy", true},
      {"never ape into that", true},
      {"avoid this", true},
      {"Avoid\u00A0it", true},  // Unicode white space
      {"don't sell", false},
      {"do not buyer", false},  // word boundary after the verb
      {"xdont buy", false},     // word boundary before
      {"avoid those", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(warning_re().search(c.text), c.warning) << c.text;
  }
}

// A word boundary is where a Unicode word character (Alphabetic, Mark,
// Decimal_Number, Connector_Punctuation, Join_Control) meets a character
// that is not one, the same with every PCRE2 release.
TEST(RulesWarning, WordBoundariesFollowTheUnicodeWordCharacter) {
  const struct {
    const char* before;
    const char* what;
    bool warning;  // true: a boundary before "dont"
  } cases[] = {
      {"\u0301", "combining acute accent (Mark)", false},
      {"\u24D0", "circled small a (Alphabetic, not a letter)", false},
      {"\u0663", "Arabic-Indic three (Decimal_Number)", false},
      {"\u203F", "undertie (Connector_Punctuation)", false},
      {"\u200D", "zero width joiner (Join_Control)", false},
      {"\u00B2", "superscript two (No, not a decimal number)", true},
      {"\u2460", "circled one (No)", true},
      {"\u00A0", "no-break space", true},
      {"-", "hyphen-minus", true},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(c.before) +
        "dont buy 7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
    EXPECT_EQ(warning_re().search(text), c.warning) << c.what;
    // At the other end of the word: "dont buy" followed by the character.
    EXPECT_EQ(warning_re().search(std::string("dont buy") + c.before),
              c.warning)
        << c.what;
  }
}

// Every match of `re` in `text`: each group's place and size (-1, 0 when
// the group did not take part).
std::vector<std::pair<std::ptrdiff_t, std::size_t>> matches(
    const Regex& re, std::string_view text) {
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> out;
  re.for_each_match(text, [&](auto groups) {
    for (const auto& g : groups) {
      out.emplace_back(g ? g->data() - text.data() : -1, g ? g->size() : 0);
    }
    return true;
  });
  return out;
}

// Words and gaps in turn, picked at random.
template <std::size_t W, std::size_t G>
std::string random_text(std::mt19937_64& rng, const char* (&words)[W],
                        const char* (&gaps)[G], int min_words, int spread) {
  std::string text;
  const int n = min_words + static_cast<int>(rng() % spread);
  for (int k = 0; k < n; ++k) {
    text += words[rng() % W];
    text += gaps[rng() % G];
  }
  return text;
}

// Text that is all ASCII takes a faster compiled form of each pattern. A
// line break and a non-ASCII letter after the text make the same matches go
// through the form that serves every other text; both must find the same.
TEST(RulesAsciiText, MatchesAsTextWithOtherCharactersDoes) {
  const char* words[] = {"dont", "don't", "do",    "not",  "never",  "buy",
                         "ape",  "touch", "avoid", "this", "it",     "the",
                         "2nd",  "last",  "one",   "ca",   "remove", "replace",
                         "with", "word",  "x",     "A1",   "$AB",    "_",
                         "9",    "'",     "\"",    "`"};
  const char* gaps[] = {" ", " ", " ", "  ", "_", "-", "", "\t", ".", "1"};
  std::mt19937_64 rng(11);
  std::size_t found = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_text(rng, words, gaps, 2, 12);
    const std::string mixed = text + "\n\u00e9";
    for (const Regex* re : {&ordinal_re(), &warning_re(), &riddle_re()}) {
      const auto ascii = matches(*re, text);
      found += !ascii.empty();
      ASSERT_EQ(ascii, matches(*re, mixed)) << text;
      ASSERT_EQ(re->search(text), re->search(mixed)) << text;
    }
  }
  EXPECT_GT(found, 200u);  // the texts do hit the patterns
}

// Each pattern skips text that holds none of its needles; it must answer as
// the same pattern without needles does, whatever the case of the words and
// whichever characters a caseless Unicode match takes for an ASCII letter.
TEST(RulesNeedles, APatternAnswersAsItDoesWithoutNeedles) {
  const char* words[] = {
      "dont",        "DONT",    "never", "buy",    "bUy",        "ape",
      "touch",       "avoid",   "it",    "the",    "2nd",        "2ND",
      "9th",         "last",    "LAST",  "fifth",  "one",        "ca",
      "remove",      "REPLACE", "with",  "take",   "out",        "cut",
      "word",        "x",       "A1",    "delete", "without",    "minus",
      "drop",        "ignore",  "by",    "for",    "do not",     "don't",
      "dnt",         "that",    "this",  "1st",    "3rd",        "4th",
      "first",       "second",  "third", "fourth", "only",       "use",
      "contract",    "address", "$AB",   "\u00e9", "\U0001F680",
      "ta\u212Ae",    // KELVIN SIGN for the k of "take"
      "\u017Fecond",  // LONG S for the s of "second"
      "la\u017Ft",    // and of "last"
      "\u212Aeep",    // a needle-free word with the kelvin sign
      "\x11st",       // a control byte that passes for the digit 1
      "\xff"};        // a broken byte
  const char* gaps[] = {" ", " ", " ", "  ", "\t", ".", "\n", ""};
  std::mt19937_64 rng(12);
  const Regex* with[] = {&ordinal_re(), &warning_re(), &riddle_re()};
  const Regex without[] = {Regex(ordinal_re().pattern()),
                           Regex(warning_re().pattern()),
                           Regex(riddle_re().pattern())};
  std::size_t found = 0;
  std::size_t skipped = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = random_text(rng, words, gaps, 1, 8);
    for (std::size_t r = 0; r < std::size(with); ++r) {
      const bool hit = without[r].search(text);
      ASSERT_EQ(with[r]->search(text), hit) << r << ": " << text;
      found += hit;
      skipped += !with[r]->may_match(text);
      if (text.find('\xff') == std::string::npos) {  // valid UTF-8 only
        ASSERT_EQ(matches(*with[r], text), matches(without[r], text)) << text;
      }
    }
  }
  EXPECT_GT(found, 500u);     // the texts do hit the patterns
  EXPECT_GT(skipped, 1000u);  // and many are answered without them
  // The look-alike letters alone: a match the needles must not hide.
  EXPECT_TRUE(ordinal_re().search("buy the \u017Fecond"));
  EXPECT_TRUE(riddle_re().search("ta\u212Ae out X1"));
}

// The needles' check takes two characters for ASCII letters besides the
// letters themselves; PCRE2's caseless matching must take no others.
TEST(RulesNeedles, OnlyTwoOtherCharactersMatchAnAsciiLetterOrDigit) {
  const Regex any_ascii("[a-z0-9]");
  std::vector<char32_t> others;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    text::append_utf8(s, cp);
    if (any_ascii.search(s)) others.push_back(cp);
  }
  EXPECT_EQ(others, (std::vector<char32_t>{0x17F, 0x212A}));
}

TEST(RulesOrdinal, PicksTheLeftmostInstruction) {
  const struct {
    const char* text;
    std::optional<OrdinalPick> pick;
  } cases[] = {
      {"Buy the 2nd", OrdinalPick::nth(1)},
      {"APE THE LAST", OrdinalPick::last()},
      {"the third contract", OrdinalPick::nth(2)},
      {"buy 7th", OrdinalPick::nth(6)},
      {"buy 4th", OrdinalPick::nth(3)},
      {"take only the first", OrdinalPick::nth(0)},
      {"use fifth", OrdinalPick::nth(4)},
      {"the fourth one is it", OrdinalPick::nth(3)},
      {"the 1st CA", OrdinalPick::nth(0)},
      {"the 2nd pump", std::nullopt},  // not one/ca/contract/address
      {"buy the 2ndx", std::nullopt},
      {"the last address, then buy the 2nd", OrdinalPick::last()},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ordinal(c.text), c.pick) << c.text;
  }
}

TEST(RulesRiddles, NothingWithoutInstructions) {
  const std::string long_word(60, 'b');
  EXPECT_EQ(solve_riddles("just " + long_word + " and more"), std::nullopt);
  EXPECT_EQ(solve_riddles(""), std::nullopt);
  // An instruction whose word occurs in no long word changes nothing.
  EXPECT_EQ(solve_riddles("remove qq " + long_word), std::nullopt);
}

TEST(RulesRiddles, RemovesAndReplacesInLongWords) {
  const std::string mint = mint_of_length(44);
  const std::string half1 = mint.substr(0, 22);
  const std::string half2 = mint.substr(22);
  const std::string x_word = "X" + std::string(36, 'b') + "X";
  const std::string lower_x_word = "x" + std::string(36, 'b') + "x";
  const std::string aa_word =
      std::string(16, 'c') + "AA" + std::string(16, 'c');
  const std::string short_word =
      std::string(14, 'd') + "zzz" + std::string(14, 'd');
  ASSERT_EQ(short_word.size(), 31u);

  const struct {
    std::string text;
    std::optional<std::string> out;
  } cases[] = {
      // The disguised address comes back whole.
      {"remove the word zzz: " + half1 + "zzz" + half2,
       "remove the word zzz: " + mint},
      // Every occurrence goes, and quotes around the word are allowed.
      {"delete \u201Czzz\u201D " + half1 + "zzz" + half2 + "zzz",
       "delete \u201Czzz\u201D " + mint},
      // A valid address is left alone, and so is a 31-character word.
      {"without zzz " + mint + " " + short_word, std::nullopt},
      // Exact case: every occurrence.
      {"replace X with 9 " + x_word,
       "replace X with 9 9" + std::string(36, 'b') + "9"},
      // Only another case: the first occurrence only.
      {"replace X with 9 " + lower_x_word,
       "replace X with 9 9" + std::string(36, 'b') + "x"},
      // Instructions apply in the order written.
      {"replace AA by BB, replace BB for CC\n" + aa_word,
       "replace AA by BB, replace BB for CC\n" + std::string(16, 'c') + "CC" +
           std::string(16, 'c')},
      // White space runs are copied as they are.
      {"cut zzz\t\u3000 " + half1 + "zzz" + half2 + "  ",
       "cut zzz\t\u3000 " + mint + "  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(solve_riddles(c.text), c.out) << c.text;
  }
}

TEST(RulesRiddles, CountsCodePointsNotBytes) {
  // 16 two-byte letters plus 16 ASCII: 48 bytes but 32 code points, so the
  // word is long enough to be rewritten.
  std::string word;
  for (int i = 0; i < 16; ++i) word += "\u00E9";
  word += std::string(14, 'a') + "zz";
  EXPECT_EQ(solve_riddles("drop zz " + word),
            "drop zz " + word.substr(0, word.size() - 2));
  // 31 code points: untouched.
  EXPECT_EQ(solve_riddles("drop zz " + word.substr(2)), std::nullopt);
}

TEST(RulesRiddles, AWordCannotGrowWithoutBound) {
  // Every instruction would multiply the word's length by 24: seven of them
  // in a message of 320 bytes asked for gigabytes. The word stays as it was.
  std::string bomb;
  for (int i = 0; i < 7; ++i)
    bomb += "replace a with " + std::string(24, 'a') + " ";
  const std::string word(40, 'a');
  EXPECT_EQ(solve_riddles(bomb + word), std::nullopt);
  // Growth within the bound is still carried out.
  EXPECT_EQ(solve_riddles("replace a with aa " + word),
            "replace a with aa " + std::string(80, 'a'));
}

TEST(RulesInvalidUtf8, IsReadAsReplacementCharacters) {
  // A broken byte inside a long word is read as U+FFFD; the rewritten text
  // is valid UTF-8 and carries the replacement character.
  const std::string word =
      std::string(20, 'a') + "\xFF" + std::string(20, 'a') + "zz";
  const auto out = solve_riddles("remove zz " + word);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "remove zz " + std::string(20, 'a') + "\uFFFD" +
                      std::string(20, 'a'));
  // Broken bytes around instructions neither hide nor fake a match.
  EXPECT_TRUE(warning_re().search("\xC3 dont buy \xE2\x80"));
  EXPECT_FALSE(warning_re().search("don\xE2\x80t buy"));
  EXPECT_EQ(ordinal("\xF0\x9F buy the 2nd \xFF"), OrdinalPick::nth(1));
  const std::vector<std::string> words = {"rug"};
  EXPECT_EQ(banned_word("\xFFRUG", "\xC0", words), "rug");
  // Truncated sequences at the very end do not read past the text.
  for (const char* junk :
       {"\xE2", "\xE2\x80", "\xF0\x9F\x98", "\xED\xA0\x80"}) {
    EXPECT_FALSE(warning_re().search(junk));
    EXPECT_EQ(solve_riddles(std::string("remove zz ") + junk), std::nullopt);
  }
}

TEST(RulesBannedWord, FindsTheFirstListedWord) {
  const std::vector<std::string> defaults = {"scam",   "rug",  "drain",
                                             "sniper", "fake", "liquidity",
                                             "rinse",  "rekt", "honeypot"};
  const struct {
    const char* symbol;
    const char* name;
    std::optional<std::string> word;
  } cases[] = {
      {"RUGPULL", "Nice Coin", "rug"},
      {"HPOT", "Honeypot Inu", "honeypot"},
      {"DOGE", "Doge Coin", std::nullopt},
      {"", "", std::nullopt},
      // List order decides, not where the word is found.
      {"REKT", "scam coin", "scam"},
      // Unicode lower-casing: KELVIN SIGN becomes k, full-width stays.
      {"RE\u212AT", "", "rekt"},
      {"\uFF32UG", "", std::nullopt},
      // U+0130 becomes i + U+0307, which breaks the word.
      {"DRA\u0130N", "", std::nullopt},
      {"", "\u0391 SNIPER", "sniper"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(banned_word(c.symbol, c.name, defaults), c.word)
        << c.symbol << " / " << c.name;
  }
  // The words are not lower-cased themselves.
  const std::vector<std::string> upper = {"RUG"};
  EXPECT_EQ(banned_word("RUG", "RUG", upper), std::nullopt);
  const std::vector<std::string> greek = {"\u03C3\u03B9"};
  EXPECT_EQ(banned_word("\u03A3\u0399", "", greek), "\u03C3\u03B9");
}

TEST(RulesThreads, SharedPatternsGiveTheSameAnswersOnEveryThread) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 500; ++i) {
        wrong[t] += ordinal("please buy the 3rd one") != OrdinalPick::nth(2);
        wrong[t] += !warning_re().search("never touch");
        wrong[t] += solve_riddles("ok") != std::nullopt;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace korvanta::rules
