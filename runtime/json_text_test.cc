#include "runtime/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvanta::json_text {
namespace {

using Json = nlohmann::json;

std::string nlohmann_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Strings that take each way through the writer: plain runs longer and
// shorter than a word, every escape, UTF-8 of each length, and the byte
// sequences a strict decoder refuses (overlong, surrogate, past U+10FFFF,
// cut short, stray continuation).
const std::vector<std::string> kStrings = {
    "",
    "a",
    "plain ascii text that is longer than one word",
    "q\"uote and back\\slash",
    std::string("nul\0byte", 8),
    "\b\f\n\r\t \x01\x1f\x7f",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf "
    "\xee\x80\x80",
    "\xc0\x80",
    "\xc1\xbf",
    "\xe0\x80\xaf",
    "\xed\xa0\x80",
    "\xf0\x80\x80\x80",
    "\xf4\x90\x80\x80",
    "\xf5\x80\x80\x80",
    "\xff",
    "\x80 stray",
    "cut \xe2\x82",
    "cut at the end \xf0\x9f\x9a",
    "12345678\"12345678\n\xc3\xa9",
};

TEST(JsonText, WritesWhatNlohmannWritesForEachKindOfValue) {
  std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -0.0,
      1e300,
      2.5e-8,
      1234567.0,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      Json::array(),
      Json::object(),
      Json::binary({1, 2, 3}),
      Json(Json::value_t::discarded),
  };
  for (const std::string& s : kStrings) {
    values.emplace_back(s);
    values.push_back(Json{{s, s}, {"k", 1}});
  }
  for (const Json& v : values) {
    EXPECT_EQ(dump(v), nlohmann_text(v)) << nlohmann_text(v);
  }
}

// An object written member by member is the text of the same object as a
// tree: each kind of member, with every string of the table as key and value.
TEST(ObjectText, WritesWhatTheTreeWrites) {
  for (const std::string& s : kStrings) {
    std::string out = "x";
    ObjectText o(out);
    o.str("a", s)
        .i64("b", std::numeric_limits<std::int64_t>::min())
        .u64("c", std::numeric_limits<std::uint64_t>::max())
        .f64("d", 2.0)
        .f64("e", std::nan(""))
        .boolean("f", false)
        .null("g")
        .opt_str("h", std::nullopt)
        .opt_str("i", s)
        .json("j", Json{{s, {1, s}}})
        .raw("k", "[1]");
    o.close();
    const Json tree = {{"a", s},
                       {"b", std::numeric_limits<std::int64_t>::min()},
                       {"c", std::numeric_limits<std::uint64_t>::max()},
                       {"d", 2.0},
                       {"e", nullptr},
                       {"f", false},
                       {"g", nullptr},
                       {"h", nullptr},
                       {"i", s},
                       {"j", {{s, {1, s}}}},
                       {"k", {1}}};
    EXPECT_EQ(out, "x" + nlohmann_text(tree)) << nlohmann_text(tree);

    std::string keyed;
    ObjectText(keyed).str(s, s).close();
    EXPECT_EQ(keyed, nlohmann_text(Json{{s, s}}));
  }
}

// Random nested values with keys and texts drawn from the strings above and
// random bytes: each must come out as nlohmann writes it.
TEST(JsonText, WritesWhatNlohmannWritesForRandomValues) {
  std::mt19937_64 rng(3);
  auto text = [&]() -> std::string {
    if (rng() % 2) return kStrings[rng() % kStrings.size()];
    std::string s(rng() % 40, ' ');
    for (char& c : s) {
      const unsigned roll = rng() % 10;
      c = static_cast<char>(roll < 6   ? 'a' + rng() % 26
                            : roll < 8 ? rng() % 256
                                       : "\"\\\n\x01"[rng() % 4]);
    }
    return s;
  };
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (rng() % (depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        return static_cast<std::int64_t>(rng());
      case 3:
        return static_cast<std::uint64_t>(rng());
      case 4:
        return std::ldexp(static_cast<double>(rng() % 100000) - 50000,
                          static_cast<int>(rng() % 80) - 40);
      case 5:
        return text();
      case 6: {
        Json a = Json::array();
        for (std::size_t n = rng() % 5; n > 0; --n)
          a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (std::size_t n = rng() % 5; n > 0; --n) o[text()] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 5000; ++i) {
    const Json v = make(0);
    const std::string want = nlohmann_text(v);
    ASSERT_EQ(dump(v), want);
    std::string appended = "kept ";
    append(v, appended);
    ASSERT_EQ(appended, "kept " + want);
  }
}

// A value nested deeper than any call stack holds (TDLib never sends one, a
// fault or a hostile peer might) is written whole, not overflowing it.
TEST(JsonText, WritesAValueNestedAQuarterMillionDeep) {
  constexpr int kDepth = 250'000;
  // Built from the inside out, alternating arrays and one-key objects, so
  // that both kinds of level are on the way down.
  Json v = "core";
  for (int i = 0; i < kDepth; ++i) {
    Json outer = i % 2 == 0 ? Json::array() : Json::object();
    if (i % 2 == 0) {
      outer.push_back(std::move(v));
      outer.push_back(i);
    } else {
      outer["k"] = std::move(v);
    }
    v = std::move(outer);
  }
  std::string want;
  for (int i = kDepth - 1; i >= 0; --i) want += i % 2 == 0 ? "[" : "{\"k\":";
  want += "\"core\"";
  for (int i = 0; i < kDepth; ++i) {
    want += i % 2 == 0 ? ("," + std::to_string(i) + "]") : std::string("}");
  }
  EXPECT_TRUE(dump(v) == want);
}

}  // namespace
}  // namespace korvanta::json_text
