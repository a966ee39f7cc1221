#include "detect/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <random>
#include <string>
#include <vector>

#include "detect/mint_testing.h"

namespace korvanta::text {
namespace {

// A listed-looking address used throughout; its letters a, e, o, p, c, x, y
// have Cyrillic look-alikes.
constexpr std::string_view kAddress =
    "So11111111111111111111111111111111111111112";

TEST(Normalize, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      // Only dropped characters: soft hyphen, CGJ, ALM, MVS, BOM, ZWSP..RLM,
      // LRE..RLO, WJ..invisible plus, LRI..nominal digit shapes, VS1..VS16.
      {"\u00AD\u034F\u061C\u180E\uFEFF\u200B\u200F\u202A\u202E\u2060\u2064"
       "\u2066\u206F\uFE00\uFE0F",
       ""},
      // Just outside the dropped ranges: kept.
      {"a\u2065b\u200Ac\u2010d", "a\u2065b\u200Ac\u2010d"},
      // Full-width forms map to ASCII, both ends of the block.
      {"\uFF01\uFF21\uFF10\uFF5E", "!A0~"},
      {"\uFF00\uFF5F", "\uFF00\uFF5F"},  // neighbours are not full-width ASCII
      // Greek and Cyrillic look-alikes, I and O included.
      {"\u0391\u0410\u0399\u039F\u041E\u03BF\u04BB\u051D", "AAIOOohw"},
      // Nothing else folds: case, accents, compatibility forms stay.
      {"AbC\u00E9\u2460\uFB01", "AbC\u00E9\u2460\uFB01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in), c.want) << c.in;
  }
}

TEST(Normalize, LookAlikeAddressWithZeroWidthSpacesBecomesOneRun) {
  // Latin a e o p c x y replaced by their Cyrillic twins, a zero-width space
  // after every fourth character.
  const std::string plain = "3xyZ4pacoe5yxP" + std::string(kAddress.substr(14));
  std::string disguised;
  int count = 0;
  for (char ch : plain) {
    switch (ch) {
      case 'a':
        disguised += "\u0430";
        break;
      case 'e':
        disguised += "\u0435";
        break;
      case 'o':
        disguised += "\u043E";
        break;
      case 'p':
        disguised += "\u0440";
        break;
      case 'c':
        disguised += "\u0441";
        break;
      case 'x':
        disguised += "\u0445";
        break;
      case 'y':
        disguised += "\u0443";
        break;
      default:
        disguised += ch;
    }
    if (++count % 4 == 0) disguised += "\u200B";
  }
  ASSERT_NE(disguised, plain);
  EXPECT_GT(runs(disguised).size(), 1u);  // still disguised: many runs
  const std::string clean = normalize(disguised);
  EXPECT_EQ(clean, plain);
  const auto r = runs(clean);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (text::Run{plain, 0, 0}));
}

TEST(Normalize, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<Case> cases = {
      {"a\x80z", "a" + r + "z"},            // stray continuation
      {"a\xC3", "a" + r},                   // truncated at the end
      {"\xE2\x82z", r + r + "z"},           // truncated, one per byte
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF\xFE", r + r},
      {"\xEF\xBC\xA1\xFF", "A" + r},  // valid full-width A, then junk
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in), c.want);
  }
}

TEST(Runs, Table) {
  struct Case {
    std::string in;
    std::vector<text::Run> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t-", {}},
      {"abc0def", {{"abc", 0, 0}, {"def", 4, 1}}},  // 0 is not Base58
      {"  abc", {{"abc", 2, 0}}},  // what precedes the first run is ignored
      {"\n\nAB", {{"AB", 2, 0}}},
      {"AB - CD", {{"AB", 0, 0}, {"CD", 5, 1}}},    // three separators
      {"AB  -  CD", {{"AB", 0, 0}, {"CD", 7, 2}}},  // five separators
      {"AB\nCD", {{"AB", 0, 0}, {"CD", 3, 2}}},     // line feed
      {"AB\rCD", {{"AB", 0, 0}, {"CD", 3, 2}}},     // carriage return
      {"AB OIl0CD", {{"AB", 0, 0}, {"CD", 7, 2}}},  // O I l 0 break runs
      // Offsets count bytes, gaps count code points.
      {"\u00E91", {{"1", 2, 0}}},
      {"AB\u2014\u2014CD", {{"AB", 0, 0}, {"CD", 8, 1}}},
      {"AB\u2014\u2014\u2014\u2014CD", {{"AB", 0, 0}, {"CD", 14, 2}}},
      // Full-width and look-alike characters are not Base58 until normalised.
      {"A\uFF22C\u0410D", {{"A", 0, 0}, {"C", 4, 1}, {"D", 7, 1}}},
      // An invalid byte is one code point.
      {"AB\xE2\x82\x80"
       "CD",
       {{"AB", 0, 0}, {"CD", 5, 1}}},
      {"AB\xE2\x82\xE2\x82"
       "CD",
       {{"AB", 0, 0}, {"CD", 6, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs(c.in), c.want) << c.in;
  }
}

TEST(IsPubkey, Table) {
  std::mt19937_64 rng(7);
  const std::string random = testing::random_mint(rng);
  // 2^256 needs 33 bytes and is 44 characters long.
  std::vector<std::uint8_t> big(33, 0);
  big[0] = 1;
  const std::string needs33 = testing::base58_encode(big);
  ASSERT_EQ(needs33.size(), 44u);
  std::string max44 =
      testing::base58_encode(std::vector<std::uint8_t>(32, 0xFF));

  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::string(kAddress), true},
      {random, true},
      {max44, true},                              // 2^256 - 1: the largest key
      {std::string(32, '1'), true},               // 32 zero bytes
      {std::string(31, '1'), false},              // 31 characters
      {std::string(33, '1'), false},              // 33 zero bytes
      {std::string(44, '1'), false},              // would need 44 bytes
      {needs33, false},                           // 44 characters, 33 bytes
      {std::string("2").append(31, '1'), false},  // 32 chars but only 24 bytes
      {std::string(45, 'z'), false},              // 45 characters
      {std::string(kAddress.substr(0, 30)) + "0" + "1", false},  // '0'
      {std::string(kAddress.substr(0, 40)) + "\xC3\xA9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_pubkey(c.in), c.want) << c.in;
  }
  // 31-character strings that decode to 32 bytes exist; they are still not
  // keys.
  std::vector<std::uint8_t> small(32, 0);
  small[31] = 1;
  const std::string short_key = testing::base58_encode(small);
  ASSERT_EQ(short_key.size(), 32u);  // 31 ones and a '2'
  EXPECT_TRUE(is_pubkey(short_key));
  EXPECT_FALSE(is_pubkey(short_key.substr(1)));
}

TEST(Base58Decode, RoundTripsAndBounds) {
  std::mt19937_64 rng(11);
  std::array<std::uint8_t, 40> buf;
  for (std::size_t len : {0u, 1u, 5u, 31u, 32u, 33u, 40u}) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<std::uint8_t> bytes(len);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      if (len > 0 && rep % 4 == 0) bytes[0] = 0;  // leading zero bytes
      const std::string enc = testing::base58_encode(bytes);
      const auto n = base58_decode(enc, buf);
      ASSERT_TRUE(n.has_value()) << enc;
      ASSERT_EQ(*n, len) << enc;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin())) << enc;
    }
  }
  // 41 bytes do not fit the buffer, whether as value or as leading zeros.
  EXPECT_FALSE(base58_decode(
      testing::base58_encode(std::vector<std::uint8_t>(41, 0x80)), buf));
  EXPECT_FALSE(base58_decode(std::string(41, '1'), buf));
  EXPECT_FALSE(base58_decode(std::string(200, 'z'), buf));
  EXPECT_FALSE(base58_decode("abcO", buf));
}

TEST(DecodeUtf8, SizesAndValues) {
  struct Case {
    std::string in;
    char32_t value;
    std::uint32_t size;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1},
      {"\u00E9", 0xE9, 2},
      {"\u20AC", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\xF0\x9F\x98", 0xFFFD, 1},
      {"\xE0\x80\x80", 0xFFFD, 1},
      {"\xC2", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const CodePoint cp = decode_utf8(c.in, 0);
    EXPECT_EQ(cp.value, c.value) << c.in;
    EXPECT_EQ(cp.size, c.size) << c.in;
  }
}

// PCRE2's own UTF-8 check, an independent judge of validity: the patterns
// run on texts with that check switched off, so the two must agree.
bool pcre2_finds_valid(std::string_view s) {
  static pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("x"), 1, PCRE2_UTF,
                         &error, &offset, nullptr);
  }();
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()),
                             s.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc == 1 || rc == PCRE2_ERROR_NOMATCH;
}

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string in;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII text, longer than eight bytes", true},
      {std::string("a\0b", 3), true},
      {"\xC3\xA9", true},           // U+00E9
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xEF\xBF\xBD", true},       // U+FFFD itself
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\x80", false},              // stray continuation
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\xC0\x80", false},          // overlong U+0000
      {"\xC1\xBF", false},          // overlong U+007F
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"0123456789abcdef\xC3(", false},  // a break after the fast ASCII start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(pcre2_finds_valid(c.in), c.valid);
  }
}

// Every sequence of one or two bytes, and every three- and four-byte
// sequence over the bytes where the encodings' edges lie, judged the same
// way as PCRE2 judges it, also after an ASCII start of eight bytes.
TEST(Utf8, ValidityAgreesWithPcre2) {
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  const std::vector<int> edges = {0x00, 0x7F, 0x80, 0x8F, 0x90,
                                  0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xC0; a < 256; ++a) {
    for (int b : edges) {
      for (int c : edges) {
        texts.push_back(
            {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (int d : edges) {
          texts.push_back({static_cast<char>(a), static_cast<char>(b),
                           static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  std::size_t valid = 0;
  for (const std::string& t : texts) {
    for (const std::string& s : {t, "abcdefgh" + t}) {
      const bool want = pcre2_finds_valid(s);
      ASSERT_EQ(is_valid_utf8(s), want) << ::testing::PrintToString(s);
      valid += want;
    }
  }
  EXPECT_GT(valid, 2000u);  // the edges hold valid sequences of every length
}

TEST(Utf8, RepairReplacesEachBrokenByteAndKeepsValidText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC\xFF\xE2\x82\xAC", "\xE2\x82\xAC\xEF\xBF\xBD\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(repair_utf8(c.in), c.want);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
    std::string storage = "old";
    const std::string_view view = repair_utf8(c.in, storage);
    EXPECT_EQ(view, c.want);
    // Valid text is handed back as it is, without a copy.
    EXPECT_EQ(view.data() == c.in.data(), c.in == c.want);
  }
}

TEST(EscapeControls, EscapesControlsAndBrokenBytesAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, \\ and \"quotes\" ~", "plain text, \\ and \"quotes\" ~"},
      {std::string("\x00\x01\x1f", 3), R"(\x00\x01\x1f)"},
      {"\t\n\v\f\r", R"(\x09\x0a\x0b\x0c\x0d)"},
      {"\x1b[2J\x1b]0;t\x07", R"(\x1b[2J\x1b]0;t\x07)"},
      {"a\x7f"
       "b",
       R"(a\x7fb)"},
      // C1 controls are two bytes each: U+0080, U+0085 (next line), U+009B
      // (CSI) and U+009F.
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"(\u0080\u0085\u009b\u009f)"},
      // The first character after them stays: U+00A0, U+00E9.
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      // Bytes that are not UTF-8, one escape each, and nothing after them
      // is taken with them.
      {"\x9b"
       "31m",
       R"(\x9b31m)"},
      {"\xe2\x82"
       "x\xff\xc0\x80",
       R"(\xe2\x82x\xff\xc0\x80)"},
      // Other scripts, emoji and a literal U+FFFD stay.
      {"\xd0\x93\xd1\x80 \xf0\x9f\x9a\x80 \xef\xbf\xbd",
       "\xd0\x93\xd1\x80 \xf0\x9f\x9a\x80 \xef\xbf\xbd"},
      // Marks that reorder a line and separators that break it: the
      // direction marks, the embeddings and overrides, the isolates, the
      // line and paragraph separators.
      {"\xe2\x80\x8e\xe2\x80\x8f", R"(\u200e\u200f)"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       R"(\u202a\u202b\u202c\u202d\u202e)"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       R"(\u2066\u2067\u2068\u2069)"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"Calls \xe2\x80\xae"
       "txt.exe",
       R"(Calls \u202etxt.exe)"},
      // Their neighbours stay: the zero-width joiner U+200D, the narrow
      // no-break space U+202F, U+2065 and the word joiner U+2060, the
      // ellipsis and the dash.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xa0\xe2\x80\xa6\xe2\x80"
       "\x94",
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xa0\xe2\x80\xa6\xe2\x80"
       "\x94"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(escape_controls(c.in), c.want);
    EXPECT_EQ(escape_controls(c.want), c.want);  // once is enough
  }
  // Whatever goes in, nothing that a terminal takes for a control, and
  // nothing that reorders or breaks the line, comes out. Three-byte
  // sequences starting E2 are drawn often, so that every mark comes up.
  std::mt19937 rng(5);
  for (int round = 0; round < 4000; ++round) {
    std::string in(rng() % 16, '\0');
    for (char& c : in) c = static_cast<char>(rng() % 4 ? rng() : 0xE2);
    const std::string out = escape_controls(in);
    ASSERT_TRUE(is_valid_utf8(out)) << ::testing::PrintToString(in);
    for (std::size_t i = 0; i < out.size();) {
      const CodePoint cp = decode_utf8(out, i);
      ASSERT_FALSE(cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F) ||
                   is_bidi_or_separator(cp.value))
          << ::testing::PrintToString(in);
      i += cp.size;
    }
    ASSERT_EQ(escape_controls(out), out) << ::testing::PrintToString(in);
  }
  for (char32_t c = 0; c < 0x3000; ++c) {
    EXPECT_EQ(is_bidi_or_separator(c), c == 0x200E || c == 0x200F ||
                                           (c >= 0x2028 && c <= 0x202E) ||
                                           (c >= 0x2066 && c <= 0x2069))
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

// JSON text keeps its meaning: only the marks and separators become JSON's
// own escapes, controls and broken bytes are left to the JSON writer.
TEST(EscapeBidiAndSeparators, OnlyTheMarksAreEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {R"({"title":"plain \u001b"})", R"({"title":"plain \u001b"})"},
      {"{\"title\":\"Calls \xe2\x80\xae"
       "exe.txt\"}",
       R"({"title":"Calls \u202eexe.txt"})"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\xe2\x81"
       "\xa9",
       R"(\u200e\u200f\u2028\u2029\u202a\u2069)"},
      // Not marks: the ellipsis, a cut sequence, a lone E2 byte.
      {"\xe2\x80\xa6 \xe2\x80 \xe2", "\xe2\x80\xa6 \xe2\x80 \xe2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(escape_bidi_and_separators(c.in), c.want);
    EXPECT_EQ(has_bidi_or_separator(c.in), c.in != c.want);
  }
}

TEST(Trim, WhiteSpaceAndAsciiSpace) {
  struct Case {
    std::string in;
    std::string both;   // trim_white_space
    std::string end;    // trim_white_space_end
    std::string ascii;  // trim_ascii_space
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {" \t\n\v\f\rabc d \r\n", "abc d", " \t\n\v\f\rabc d", "abc d"},
      {" \t ", "", "", ""},
      // No-break space, ideographic space, line separator: Unicode white
      // space, not ASCII.
      {"\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8", "x", "\xC2\xA0x",
       "\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8"},
      // A zero-width space is no white space.
      {"\xE2\x80\x8Bx ", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // A broken byte is no white space, also when it ends the text.
      {" x\xC2", "x\xC2", " x\xC2", "x\xC2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.both);
    EXPECT_EQ(trim_white_space_end(c.in), c.end);
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii);
  }
}

// Only A-Z change: bytes of other scripts (here "Ä" and a broken byte) and
// the characters next to A and Z in ASCII stay as they are.
TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("HTTPS://DexScreener.COM/@[`Z{"),
            "https://dexscreener.com/@[`z{");
  EXPECT_EQ(ascii_lower("\xC3\x84X\xFF"), "\xC3\x84x\xFF");
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  std::string out = "#";
  const std::uint8_t bytes[] = {0x00, 0x09, 0xA5, 0xFF, 0x10};
  append_hex(out, bytes);
  EXPECT_EQ(out, "#0009a5ff10");
  append_hex(out, {});
  EXPECT_EQ(out, "#0009a5ff10");
}

}  // namespace
}  // namespace korvanta::text
