/*
 * Checks that parse_token_list, the in-place reader and the exact byte-by-byte reader give the
 * same tokens as an independent reference built on nlohmann's parser. They are compared on a table
 * of hand-written cases, on thousands of randomly edited lists and on a long stream with a bad
 * line deep inside. The reference finds each value with nlohmann's accept, replays it through
 * ElementSax to collect the three fields of each element, and apply_rules turns those into tokens.
 * Other tests check the stop position and reason from read_token_list_in_place, and that
 * detail::is_listed_address matches text::is_pubkey at byte-length edges.
 */
#include "detect/tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "detect/mint_testing.h"
#include "detect/text.h"
#include "detect/tokens_internal.h"

namespace korvanta::tokens {

// gtest finds this overload by argument-dependent lookup, so a failing comparison prints the three
// fields instead of raw bytes.
void PrintTo(const Token& t, std::ostream* os) {
  *os << "{" << t.ca << ", " << t.symbol << ", " << t.name << "}";
}

namespace {

using nlohmann::json;

// ---- A straightforward reference reader built on nlohmann's parser --------

// Collects the three fields of each object that sits at depth `base`
// (0 for stream values, 1 for array elements).
class ElementSax : public nlohmann::json_sax<json> {
 public:
  // base_ is the depth at which an object counts as a list element: 0 in stream form, 1 inside the
  // outer array.
  explicit ElementSax(int base) : base_(base) {}

  // usable is cleared by a repeated key among the three or by a value that is neither string nor
  // null. fields holds ca, symbol and name at indexes 0, 1 and 2, and seen marks which of those
  // keys has appeared.
  struct Element {
    bool usable = true;
    std::optional<std::string> fields[3];
    bool seen[3] = {};
  };
  std::vector<Element> elements;

  // null goes in as kNull, so the field stays unset and reads the same as a missing key.
  bool null() override { return value(Type::kNull, nullptr); }
  bool boolean(bool) override { return value(Type::kOther, nullptr); }
  bool number_integer(number_integer_t) override {
    return value(Type::kOther, nullptr);
  }
  bool number_unsigned(number_unsigned_t) override {
    return value(Type::kOther, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override {
    return value(Type::kOther, nullptr);
  }
  bool string(string_t& s) override { return value(Type::kString, &s); }
  bool binary(binary_t&) override { return value(Type::kOther, nullptr); }
  // An object at base depth starts a new element. Any deeper object is the value of whatever key
  // is pending, so under ca, symbol or name it makes the element unusable. depth_ grows
  // afterwards, so the element's own keys arrive at base_ + 1.
  bool start_object(std::size_t) override {
    if (depth_ == base_) {
      elements.emplace_back();
      open_ = true;
    } else {
      value(Type::kOther, nullptr);
    }
    ++depth_;
    return true;
  }
  // An array at base depth is a container, not a value; anywhere else it goes through value() like
  // any other non-string.
  bool start_array(std::size_t) override {
    if (depth_ != base_) value(Type::kOther, nullptr);
    ++depth_;
    return true;
  }
  // Closing the element brings depth back to base and closes it, so keys seen later are not
  // recorded into it.
  bool end_object() override {
    if (--depth_ == base_) open_ = false;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Only keys directly inside an open element are tracked. A second "ca", even with the same
  // address, marks the element unusable, which is the "repeated key" case.
  bool key(string_t& k) override {
    if (depth_ == base_ + 1 && open_) {
      pending_ = k == "ca" ? 0 : k == "symbol" ? 1 : k == "name" ? 2 : -1;
      if (pending_ >= 0) {
        Element& e = elements.back();
        if (e.seen[pending_]) e.usable = false;
        e.seen[pending_] = true;
      }
    }
    return true;
  }
  // Returning false stops the parse. Both sax_parse calls below run only on ranges that accepts()
  // has already passed.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Type { kNull, kString, kOther };
  // Acts only on the value that directly follows a tracked key: a string is stored, null leaves
  // the field empty, and anything else spoils the element. Clearing pending_ stops a later value
  // from being taken for the same key.
  bool value(Type type, const std::string* s) {
    if (depth_ == base_ + 1 && open_ && pending_ >= 0) {
      if (type == Type::kString) elements.back().fields[pending_] = *s;
      if (type == Type::kOther) elements.back().usable = false;
      pending_ = -1;
    }
    return true;
  }

  int base_;
  // Number of containers open at this point of the parse.
  int depth_ = 0;
  bool open_ = false;
  // Field index of the last tracked key still waiting for its value, or -1.
  int pending_ = -1;
};

// Skips unusable elements and those without a string ca, trims the ca, then keeps it only if
// text::is_pubkey holds and it is new. The set records only addresses that passed, so " A" after
// "A" is dropped once trimmed, as in "first occurrence wins".
std::vector<Token> apply_rules(const std::vector<ElementSax::Element>& els) {
  std::vector<Token> out;
  std::set<std::string> taken;
  for (const auto& e : els) {
    if (!e.usable || !e.fields[0]) continue;
    std::string_view ca = *e.fields[0];
    // Trim Unicode white space from both ends.
    std::vector<std::pair<std::size_t, text::CodePoint>> cps;
    for (std::size_t p = 0; p < ca.size();) {
      cps.emplace_back(p, text::decode_utf8(ca, p));
      p += cps.back().second.size;
    }
    std::size_t b = 0;
    std::size_t e2 = cps.size();
    while (b < e2 && text::is_white_space(cps[b].second.value)) ++b;
    while (e2 > b && text::is_white_space(cps[e2 - 1].second.value)) --e2;
    // Runs from the first byte of the first kept code point to the end of the last kept one; an
    // all-white ca becomes empty.
    const std::string trimmed =
        b == e2
            ? std::string()
            : std::string(ca.substr(
                  cps[b].first,
                  cps[e2 - 1].first + cps[e2 - 1].second.size - cps[b].first));
    if (!text::is_pubkey(trimmed) || !taken.insert(trimmed).second) continue;
    out.push_back(
        {trimmed, e.fields[1].value_or(""), e.fields[2].value_or("")});
  }
  return out;
}

// True when the range holds exactly one JSON value, with only white space around it.
bool accepts(std::string_view s) {
  return json::accept(s.data(), s.data() + s.size());
}

// Skips leading Unicode white space. Array form needs the whole text accepted and reads elements
// at depth 1; anything else gives an empty list.
std::vector<Token> reference(std::string_view text) {
  // Leading Unicode white space.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = text::decode_utf8(text, pos);
    if (!text::is_white_space(cp.value)) break;
    pos += cp.size;
  }
  text.remove_prefix(pos);
  if (text.empty()) return {};
  std::vector<ElementSax::Element> elements;
  if (text.front() == '[') {
    if (!accepts(text)) return {};
    ElementSax sax(1);
    json::sax_parse(text.data(), text.data() + text.size(), &sax);
    elements = sax.elements;
    return apply_rules(elements);
  }
  // JSON white space only; a no-break space between values ends the stream.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  std::size_t at = 0;
  // Each pass takes the shortest prefix that is one value. An object only becomes accepted at its
  // closing brace, so that prefix ends exactly at the value's end.
  for (;;) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size()) break;
    const char first = text[at];
    const bool scalar = first == '-' || (first >= '0' && first <= '9') ||
                        first == 't' || first == 'f' || first == 'n';
    std::size_t end = 0;
    // e may reach text.size(), so a value can end the text.
    for (std::size_t e = at + 1; e <= text.size(); ++e) {
      if (!accepts(text.substr(at, e - at))) continue;
      // A scalar must also be followed by a delimiter. For "12" the prefix "1" is accepted but '2'
      // follows, so the loop goes on to "12". For "1-2" the '-' after "1" forbids ending there, no
      // longer prefix is accepted, and end stays 0.
      if (scalar && e < text.size() &&
          std::string_view(" \t\n\r\",:[]{}").find(text[e]) ==
              std::string_view::npos) {
        continue;
      }
      end = e;
      break;
    }
    // No prefix is a value here: reading stops and the elements found so far are kept.
    if (end == 0) break;
    ElementSax sax(0);
    json::sax_parse(text.data() + at, text.data() + end, &sax);
    for (auto& e : sax.elements) elements.push_back(e);
    at = end;
  }
  return apply_rules(elements);
}

// The list read in place: followed by the zero bytes the reader may read.
std::vector<Token> parse_in_place(const std::string& text) {
  // The copy ends in kReadAhead zero bytes the reader may touch, while the view passed on covers
  // only the text.
  const std::string padded = text + std::string(kReadAhead, '\0');
  return parse_token_list_in_place(
      std::string_view(padded.data(), text.size()));
}

// The fixed seed gives the same three random addresses on every run.
class TokenListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(21);
    for (auto* m : {&a_, &b_, &c_}) *m = testing::random_mint(rng);
    // The 33 bytes are 1 followed by 32 zeros. The "44 characters, 33 bytes" case expects
    // is_pubkey to reject its encoding.
    std::vector<std::uint8_t> big(33, 0);
    big[0] = 1;
    needs33_ = testing::base58_encode(big);
  }
  // {"ca":"<ca>"} and friends.
  static std::string el(const std::string& ca, const std::string& rest = "") {
    // rest goes straight after the ca pair, so it must start with a comma.
    return "{\"ca\":\"" + ca + "\"" + rest + "}";
  }
  std::string a_, b_, c_, needs33_;
};

TEST_F(TokenListTest, RulesTable) {
  // 3000 levels of nesting. In a stream it is one well-formed value that yields nothing, and as a
  // list element it is skipped. At the start of the text it makes array form, and the object after
  // it breaks that.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  struct Case {
    std::string name;
    std::string text;
    std::vector<Token> want;
  };
  // "values without blanks" shows that "1" followed by '{' ends the number. "comma between values"
  // stops because ',' cannot start a value.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"white", " \n\t\r ", {}},
      {"unicode white", "\u00A0\u3000\u2028", {}},
      {"empty array", "[]", {}},
      {"open array", "[" + el(a_), {}},
      {"trailing comma", "[" + el(a_) + ",]", {}},
      {"two arrays", "[" + el(a_) + "] [" + el(b_) + "]", {}},
      {"array then junk", "[" + el(a_) + "] x", {}},
      {"array then nbsp", "[" + el(a_) + "]\u00A0", {}},
      {"array",
       "\u3000 [" + el(a_) + ", 1, \"x\", null, [" + el(c_) + "], " + el(b_) +
           "] \n",
       {{a_, "", ""}, {b_, "", ""}}},
      {"stream cut at a bad line",
       el(a_) + "\n{\"ca\": oops}\n" + el(b_) + "\n",
       {{a_, "", ""}}},
      {"stream cut at invalid utf-8",
       el(a_) + "\n" + el(b_, ",\"name\":\"\xC3\"") + "\n" + el(c_),
       {{a_, "", ""}}},
      {"stream cut at a truncated last line",
       el(a_) + "\n" + el(b_) + "\n{\"ca\":\"" + c_.substr(0, 20),
       {{a_, "", ""}, {b_, "", ""}}},
      {"values without blanks",
       el(a_) + el(b_) + "1" + el(c_),
       {{a_, "", ""}, {b_, "", ""}, {c_, "", ""}}},
      {"literal then object",
       el(a_) + " true" + el(b_) + " null\"s\"" + el(c_),
       {{a_, "", ""}, {b_, "", ""}, {c_, "", ""}}},
      {"number then string", "1\"x\"" + el(a_), {{a_, "", ""}}},
      {"literal run-on", el(a_) + " truex " + el(b_), {{a_, "", ""}}},
      {"number run-on", el(a_) + " 1-2 " + el(b_), {{a_, "", ""}}},
      {"comma between values", el(a_) + "," + el(b_), {{a_, "", ""}}},
      {"nbsp between values", el(a_) + "\u00A0" + el(b_), {{a_, "", ""}}},
      {"trimmed ca", el("  " + a_ + "\u00A0\\t"), {{a_, "", ""}}},
      {"escaped ca and key", "{\"c\\u0061\":\"" + a_ + "\"}", {{a_, "", ""}}},
      {"31 characters", el(a_.substr(0, 31)), {}},
      {"44 characters, 33 bytes", el(needs33_), {}},
      {"ca null", "{\"ca\":null,\"symbol\":\"S\"}", {}},
      {"ca missing", "{\"symbol\":\"S\"}", {}},
      {"ca number", "{\"ca\":5}", {}},
      {"symbol number", el(a_, ",\"symbol\":5"), {}},
      {"name object", el(a_, ",\"name\":{}"), {}},
      {"symbol null",
       el(a_, ",\"symbol\":null,\"name\":\"N\""),
       {{a_, "", "N"}}},
      {"extra keys",
       el(a_, ",\"timestamp\":1700000000000,\"x\":[1,{}]"),
       {{a_, "", ""}}},
      {"symbol and name untouched",
       el(a_, ",\"symbol\":\" $W \",\"name\":\"\\u00e9\\n\\ud83d\\ude00\""),
       {{a_, " $W ", "\u00e9\n\U0001F600"}}},
      {"repeated key",
       el(a_, ",\"ca\":\"" + a_ + "\"") + el(b_),
       {{b_, "", ""}}},
      {"repeated null key", el(a_, ",\"symbol\":\"x\",\"symbol\":null"), {}},
      {"first occurrence wins",
       el(a_, ",\"symbol\":\"ONE\"") + el(b_) +
           el(" " + a_, ",\"symbol\":\"TWO\""),
       {{a_, "ONE", ""}, {b_, "", ""}}},
      {"huge integer is well-formed",
       el(a_, ",\"n\":123456789012345678901234567890") + el(b_),
       {{a_, "", ""}, {b_, "", ""}}},
      {"tiny float is well-formed",
       el(a_, ",\"n\":1e-400") + el(b_),
       {{a_, "", ""}, {b_, "", ""}}},
      {"overflowing float is not",
       el(a_) + el(b_, ",\"n\":1e400") + el(c_),
       {{a_, "", ""}}},
      {"overflow inside an array", "[" + el(a_) + ",-1e400]", {}},
      {"lone surrogate",
       el(a_) + el(b_, ",\"name\":\"\\ud800\"") + el(c_),
       {{a_, "", ""}}},
      {"control character",
       el(a_) + el(b_, ",\"name\":\"\t\""),
       {{a_, "", ""}}},
      {"deep nesting", el(b_) + deep + el(a_), {{b_, "", ""}, {a_, "", ""}}},
      {"deep nesting as an array", deep + el(a_), {}},
      {"deep nesting in array",
       "[" + deep + "," + el(a_) + "]",
       {{a_, "", ""}}},
      {"stray closing bracket", el(a_) + " }" + el(b_), {{a_, "", ""}}},
      {"leading zero", el(a_) + " 01 " + el(b_), {{a_, "", ""}}},
  };
  // The same case runs through all four readers, so each must match the expected list on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_token_list(c.text), c.want);
    EXPECT_EQ(parse_in_place(c.text), c.want);
    EXPECT_EQ(detail::parse_token_list_exact(c.text), c.want);
    EXPECT_EQ(reference(c.text), c.want);
  }
}

// Random edits of small lists in both forms: the fast reader, the exact
// reader and the nlohmann reference must agree on every result.
TEST_F(TokenListTest, AgreesWithReferenceOnMutatedLists) {
  // A fixed seed makes any failing input come back on the next run.
  std::mt19937_64 rng(5);
  // Covers quotes, escapes, a lone surrogate, stray UTF-8 lead and continuation bytes, an
  // overflowing number, a no-break space, and key fragments.
  const std::vector<std::string> pieces = {
      "\"",     "\\",     "{",           "}",    "[",   "]",    ",",
      ":",      " ",      "\n",          "1",    "-",   "e",    "t",
      "true",   "null",   "\xC3",        "\xA9", "\\u", "d800", "1e400",
      "\u00A0", "\"ca\"", "\"symbol\":", "0",    "."};
  // The bases cover stream form with a repeated address, array form with a padded ca and a number
  // element, and values with no white space between them.
  const std::vector<std::string> bases = {
      el(a_, ",\"symbol\":\"A\"") + "\n" + el(b_, ",\"name\":null") + "\n" +
          el(c_, ",\"t\":[1,2.5,true]") + "\n" + el(a_) + "\n",
      "[" + el(a_) + "," + el(" " + b_ + " ", ",\"symbol\":\"B\"") + ",7," +
          el(c_) + "]",
      el(a_) + el(b_) + " 12 \"s\" " + el(c_),
  };
  int mismatches = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string t = bases[rng() % bases.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // at may equal t.size(), so an insert can append at the end.
      const std::size_t at = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0:
          t.insert(at, pieces[rng() % pieces.size()]);
          break;
        case 1:
          t.erase(at, 1 + rng() % 3);
          break;
        default:
          if (at < t.size()) t[at] = pieces[rng() % pieces.size()][0];
      }
    }
    const auto want = reference(t);
    const auto fast = parse_token_list(t);
    const auto exact = detail::parse_token_list_exact(t);
    // The reference serves as the expected result. After the sixth mismatch the loop ends to keep
    // the output short.
    if (fast != want || exact != want) {
      ++mismatches;
      ADD_FAILURE() << "input: " << t << "\nreference " << want.size()
                    << ", fast " << fast.size() << ", exact " << exact.size();
      if (mismatches > 5) break;
    }
  }
}

// Lists larger than simdjson's 1 MiB batch, with a bad line deep inside.
TEST_F(TokenListTest, LongStreamCutDeepInside) {
  std::mt19937_64 rng(8);
  std::vector<Token> want;
  std::string stream;
  for (int i = 0; i < 30000; ++i) {
    Token t{testing::random_mint(rng), std::to_string(i), "Token"};
    stream += el(t.ca, ",\"symbol\":\"" + t.symbol +
                           "\",\"name\":\"Token\",\"timestamp\":1700000000") +
              "\n";
    want.push_back(std::move(t));
  }
  EXPECT_EQ(parse_token_list(stream), want);
  EXPECT_EQ(parse_in_place(stream), want);
  // After the thread's buffers are freed, the next list is read as well.
  release_thread_buffers();
  EXPECT_EQ(parse_token_list(stream), want);
  release_thread_buffers();
  EXPECT_EQ(parse_in_place("[" + el(a_) + "," + el(b_) + "]"),
            (std::vector<Token>{{a_, "", ""}, {b_, "", ""}}));
  // The first line feed at or past two thirds of the text, so the bad line sits far beyond the
  // first 1 MiB.
  const std::size_t cut = stream.find('\n', stream.size() * 2 / 3);
  std::string broken = stream;
  // A key without a value is not well-formed, so reading stops at this line and every line before
  // it is kept.
  broken.insert(cut + 1, "{\"ca\"}\n");
  EXPECT_EQ(parse_in_place(broken), parse_token_list(broken));
  const auto got = parse_token_list(broken);
  ASSERT_GT(got.size(), 10000u);
  ASSERT_LT(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  EXPECT_EQ(got, detail::parse_token_list_exact(broken));
  // Without commas between the lines, the bracketed text is not one array, so array form yields
  // nothing.
  EXPECT_EQ(parse_token_list("[" + stream.substr(0, stream.size() - 1) + "]"),
            std::vector<Token>{});  // lines are not comma-separated
  // A torn last line holding a whole address, and one that repeats an
  // earlier address: neither is kept, and no earlier line is lost.
  const std::string torn = el(a_).substr(0, el(a_).size() - 1);
  // The torn last line ends the stream after every whole line has been read.
  EXPECT_EQ(parse_token_list(stream + torn), want);
  EXPECT_EQ(parse_in_place(stream + torn), want);
  // A cut-off line repeating want[5]'s address is neither kept nor allowed to disturb the earlier
  // copy.
  EXPECT_EQ(parse_token_list(stream + "{\"ca\":\"" + want[5].ca), want);
  // A bad line followed by a repeat of an earlier address and a new one:
  // reading stops at the bad line.
  EXPECT_EQ(parse_token_list(stream + "{]\n" + el(want[0].ca) + el(a_)), want);
  // An element the fast reader cannot take but that is well-formed (a
  // number beyond its range) is read, and so is what follows it; the first
  // occurrence still wins across the hand-over.
  std::vector<Token> more = want;
  more.push_back({a_, "", ""});
  more.push_back({b_, "", ""});
  // The huge integer still fits a double, so the element is kept. want[7]'s address is skipped as
  // a repeat, showing that the seen addresses carry over to the exact reader.
  EXPECT_EQ(parse_token_list(stream +
                             el(a_, ",\"n\":123456789012345678901234567890") +
                             "\n" + el(want[7].ca) + el(b_)),
            more);
}

// Where reading stops short, and why: the caller tells the user, since a
// list cut short otherwise only looks like a shorter list. The quick reader
// takes the lines before a fault and the exact one finds the fault, so the
// byte counts across that hand-over.
TEST_F(TokenListTest, SaysWhereAndWhyReadingStopped) {
  const std::string line = el(a_) + "\n";
  std::string long_stream;
  for (int i = 0; i < 200; ++i) long_stream += line;
  const struct {
    std::string text;
    std::size_t tokens;
    std::optional<Stop> stop;
  } cases[] = {
      {line + el(b_) + "\n", 2, std::nullopt},
      {"  \n", 0, std::nullopt},
      {"[1,2]", 0, std::nullopt},  // read to the end, only no token in it
      // A line torn inside its string: the line feed ends reading.
      {line + "{\"ca\":\"abc\n" + el(b_) + "\n", 1,
       Stop{2, line.size() + 10, "a line ends inside a value"}},
      {long_stream + "{\"ca\":\"abc\n" + el(b_) + "\n", 1,
       Stop{201, long_stream.size() + 10, "a line ends inside a value"}},
      // Torn at the very end, after leading white space.
      {"\n\n" + line + "{\"ca\":", 1,
       Stop{4, 2 + line.size() + 6, "the text ends inside a value"}},
      {"hello\n", 0, Stop{1, 0, "unexpected character \"h\""}},
      {"\u00A0id,ca\n", 0, Stop{1, 2, "unexpected character \"i\""}},
      {line + "tru\n", 1, Stop{2, line.size(), "unexpected character \"t\""}},
      {line + "nullx", 1,
       Stop{2, line.size() + 4,
            "unexpected character \"x\" right after a value"}},
      {line + "\xFF", 1, Stop{2, line.size(), "invalid UTF-8"}},
      {line + "{\"ca\":\"a\x01\"}", 1,
       Stop{2, line.size() + 8, "control character 0x01 inside a value"}},
      {"[" + el(a_) + ",\n" + el(b_) + "\n", 0,
       Stop{3, el(a_).size() + el(b_).size() + 4,
            "not one JSON array: the text ends inside a value (no token is "
            "read)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // Padded the same way as parse_in_place, since read_token_list_in_place also reads past the
    // text.
    const std::string padded = c.text + std::string(kReadAhead, '\0');
    const TokenList list = read_token_list_in_place(
        std::string_view(padded.data(), c.text.size()));
    // A stop must leave the tokens exactly as parse_token_list reads them.
    EXPECT_EQ(list.tokens, parse_token_list(c.text));
    EXPECT_EQ(list.tokens.size(), c.tokens);
    EXPECT_EQ(list.stopped, c.stop);
  }
}

// The list's quick address test must give text::is_pubkey's answer, above
// all for values at the edges of a byte length, where it defers.
TEST(ListedAddressTest, AgreesWithIsPubkey) {
  // '1' is the zero digit, so runs of '1' stand for zero bytes; the cases vary the length around
  // 31 to 33 characters and 42 to 44 characters.
  std::vector<std::string> cases = {
      std::string(32, '1'),       std::string(33, '1'),
      std::string(31, '1'),       std::string(31, '1') + "2",
      std::string(32, '1') + "2", std::string(44, 'z'),
      std::string(43, 'z'),       std::string(42, 'z'),
      std::string(43, 'z') + "0", "2" + std::string(43, '1')};
  // Smallest and largest values of each byte length, and their neighbours,
  // behind every possible number of leading zero bytes.
  for (std::size_t zeros = 0; zeros < 33; ++zeros) {
    for (std::size_t total : {31u, 32u, 33u}) {
      if (zeros >= total) continue;
      std::vector<std::uint8_t> min(total, 0);
      min[zeros] = 1;
      std::vector<std::uint8_t> max(total, 0xFF);
      std::fill_n(max.begin(), zeros, 0);
      for (const auto* bytes : {&min, &max}) {
        const std::string enc = testing::base58_encode(*bytes);
        cases.push_back(enc);
        // Neighbouring values: the last digit one step up or down.
        for (int step : {-1, 1}) {
          std::string near = enc;
          const int v =
              text::kBase58Values[static_cast<unsigned char>(near.back())] +
              step;
          // A digit already at 0 or 57 has no neighbour in that direction, so the step is skipped.
          if (v < 0 || v > 57) continue;
          near.back() = text::kBase58Alphabet[static_cast<std::size_t>(v)];
          cases.push_back(near);
        }
      }
    }
  }
  std::mt19937_64 rng(13);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Lengths 30 to 46. About a quarter start with up to 33 '1's, and about one in eight get a
    // character outside the base58 alphabet, a space or a lone 0x80 byte.
    const std::size_t n = 30 + rng() % 17;
    const std::size_t ones = rng() % 4 == 0 ? rng() % 34 : 0;
    for (std::size_t k = 0; k < n; ++k) {
      s.push_back(k < ones ? '1' : text::kBase58Alphabet[rng() % 58]);
    }
    if (rng() % 8 == 0) s[rng() % n] = "0OIl \x80"[rng() % 6];
    cases.push_back(s);
  }
  for (const std::string& c : cases) {
    EXPECT_EQ(detail::is_listed_address(c), text::is_pubkey(c)) << c;
  }
}

}  // namespace
}  // namespace korvanta::tokens
