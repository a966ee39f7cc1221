/*
 * Table-driven checks of the answer helpers: retry_after over header values, error_text over body
 * shapes, and parse_body over empty, non-JSON and JSON text.
 */
#include "service/answers.h"

#include <gtest/gtest.h>

namespace korvanta {
namespace {

TEST(RetryAfter, Table) {
  struct Case {
    const char* value;  // nullptr: no header
    std::uint64_t want;
  };
  // " +5 " passes by trimming and then removing the sign. "   " trims to nothing, and "-1" and
  // "1.5" fail the digit check, so each of those gives 60.
  const Case cases[] = {
      {"120", 120},
      {" +5 ", 5},
      {"\t7\t", 7},
      {"0", 1},
      {"600", 600},
      {"601", 600},
      {"-1", 60},
      {"1.5", 60},
      {"+", 60},
      {"-", 60},
      {"++5", 60},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
      {"", 60},
      {"   ", 60},
      {"5\xC3\xA9", 60},
      {"5\x01", 60},
      {"18446744073709551615", 600},
      {"99999999999999999999", 60},
      {nullptr, 60},
  };
  for (const auto& c : cases) {
    // A content-type header comes first, so retry_after must find the lowercase name among several
    // headers despite the "Retry-After" spelling.
    net::Headers h = {{"content-type", "application/json"}};
    if (c.value) h.emplace_back("Retry-After", c.value);
    EXPECT_EQ(chat_sync::retry_after(h), c.want)
        << (c.value ? c.value : "(none)");
  }
}

TEST(ErrorText, MessageThenCodeThenNoReason) {
  using nlohmann::json;
  EXPECT_EQ(signal::error_text(json{{"message", "bad mint"}, {"code", "E1"}}),
            "bad mint");
  // A message that is not a string is skipped in favour of the code.
  EXPECT_EQ(signal::error_text(json{{"message", 5}, {"code", "E1"}}), "E1");
  EXPECT_EQ(signal::error_text(json{{"code", "E1"}}), "E1");
  EXPECT_EQ(signal::error_text(json{{"code", nullptr}}), "no reason given");
  EXPECT_EQ(signal::error_text(json()), "no reason given");
  // An array is not an object, so even one holding "message" gives the fallback.
  EXPECT_EQ(signal::error_text(json::array({"message"})), "no reason given");
}

TEST(ParseBody, EmptyAndNonJsonReadAsNull) {
  EXPECT_TRUE(signal::parse_body("").is_null());
  EXPECT_TRUE(signal::parse_body("<html>").is_null());
  EXPECT_EQ(signal::parse_body(R"({"a":1})")["a"], 1);
}

}  // namespace
}  // namespace korvanta
