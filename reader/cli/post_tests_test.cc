/*
 * Tests for the bench tools, from the pure helpers up to the two commands. `spaced`, `plan`,
 * `send_message_body`, the cases.json helpers and `report_text` are checked on values built in
 * memory. Log lines are written with nlohmann::json and traced to exact report rows and totals.
 * `Files` gives each test its own temporary folder, in which `report` reads real files.
 * `PostTests` adds BOT_TOKEN, a 14-token list and a config pointing into that folder. It then runs
 * `post_tests` to completion against a fake Bot API or a closed port.
 */
#include "reader/cli/post_tests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "detect/mint_testing.h"
#include "detect/text.h"
#include "runtime/runtime.h"
#include "tests/fakes/botapi/fake_botapi.h"

namespace korvanta::bench {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Reseeds with 7 on each call, so every call yields the same mints in the same order.
// test_tokens(14) is therefore the first 14 of test_tokens(16), and tests can rebuild the exact
// list another piece of code planned from.
std::vector<tokens::Token> test_tokens(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<tokens::Token> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({testing::random_mint(rng), "S", "N"});
  return out;
}

// Normalises first, so look-alikes are undone, then keeps only ASCII letters and digits. Blanks,
// dashes, dots, HTML and the leftover bytes of multi-byte characters drop out. The cast keeps
// std::isalnum defined for bytes above 127.
std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text::normalize(text)) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

TEST(Spaced, CutsIntoGroupsOfBytes) {
  const std::string address =
      "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN0";  // 44 characters
  const std::string spaced4 = spaced(address, 4);
  // 44 bytes cut by 4 give 11 full groups and 10 separating blanks, so 44 + 10 = 54 bytes.
  EXPECT_EQ(spaced4.size(), 44u + 10u);
  EXPECT_EQ(spaced4.substr(0, 15), "JUPy iwrY JFsk ");
  EXPECT_EQ(spaced("abcdefghijklmn", 1), "a b c d e f g h i j k l m n");
  // 5 bytes by 2 give "ab", "cd" and a shorter last piece "e".
  EXPECT_EQ(spaced("abcde", 2), "ab cd e");
  EXPECT_EQ(spaced("", 4), "");
  // A cut through a two-byte character leaves a replacement character on each
  // side.
  EXPECT_EQ(spaced("a\xD0\xB0", 2), "a\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(Plan, TheCasesAndPostsOfTheTable) {
  // Two older tokens first: only the last 14 are test tokens, newest first.
  const std::vector<tokens::Token> list = test_tokens(16);
  // Maps i to the i-th newest token: with 16 tokens, t(0) is list[15] and t(13) is list[2]. The
  // two oldest tokens, list[0] and list[1], are never used.
  auto t = [&list](std::size_t i) { return list[list.size() - 1 - i].ca; };
  Result<std::vector<PlannedCase>> planned = plan(list);
  ASSERT_TRUE(planned) << planned.error().message();
  const std::vector<PlannedCase>& p = *planned;

  const std::string jup = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
  const std::string wallet = "9WzDXwBbmkg8ZTbNMqUxvQRAyrZzDsGYdLVL9zYtAWWM";
  // c12 takes t(12) and c12b takes t(11), and c12b comes last although its address is the older
  // one. c13 and c14 use fixed addresses that are not in the token list.
  const std::vector<Case> expected = {
      {"c01", "full address", t(0), true},
      {"c02", "first 10 characters", t(1), true},
      {"c03", "spaced in groups of 4", t(2), true},
      {"c04", "one character at a time (14 chars)", t(3), true},
      {"c05", "middle piece with dashes and dots", t(4), true},
      {"c06", "zero-width characters inside", t(5), true},
      {"c07", "Cyrillic look-alike letters", t(6), true},
      {"c08", "split across two messages", t(7), true},
      {"c09", "hidden in a hyperlink", t(8), true},
      {"c10", "only in a button", t(9), true},
      {"c11", "warning: do not buy", t(10), false},
      {"c12", "two addresses, buy the 2nd", t(12), true},
      {"c13", "full address not in the token list", jup, true},
      {"c14", "wallet, not a token", wallet, false},
      {"c15", "plain chat, no address", "", false},
      {"c12b", "first of two, not picked", t(11), false},
  };
  ASSERT_EQ(p.size(), expected.size());
  for (std::size_t i = 0; i < p.size(); ++i)
    EXPECT_EQ(p[i].c, expected[i]) << i;

  // Checks that case i has exactly one post without a button and returns its text. at() turns a
  // missing post into a thrown failure rather than an out-of-range read.
  auto only = [&p](std::size_t i) -> const std::string& {
    EXPECT_EQ(p[i].posts.size(), 1u) << p[i].c.id;
    EXPECT_FALSE(p[i].posts.at(0).button_url) << p[i].c.id;
    return p[i].posts.at(0).text;
  };
  EXPECT_EQ(only(0), "new call " + t(0) + " lfg");
  EXPECT_EQ(only(1),
            "ca starts with " + t(1).substr(0, 10) + " you know the rest");
  EXPECT_EQ(only(2), spaced(t(2), 4));
  EXPECT_EQ(only(3), "ca " + spaced(t(3).substr(0, 14), 1));
  // c05 shows only characters 6 to 17 of the address, as four 3-character groups joined by "-",
  // "." and "-".
  EXPECT_EQ(only(4), t(4).substr(6, 3) + "-" + t(4).substr(9, 3) + "." +
                         t(4).substr(12, 3) + "-" + t(4).substr(15, 3));
  // A zero-width space follows the first 10 characters and a zero-width joiner follows character
  // 22.
  EXPECT_EQ(only(5), t(5).substr(0, 10) + "\u200B" + t(5).substr(10, 12) +
                         "\u200D" + t(5).substr(22));
  // The look-alikes undo to the address, and none of the five Latin letters is
  // left.
  EXPECT_EQ(text::normalize(only(6)), t(6));
  EXPECT_EQ(only(6).find_first_of("aceop"), std::string::npos);
  // Differing from the address proves that some letters were actually swapped for look-alikes.
  EXPECT_NE(only(6), t(6));
  ASSERT_EQ(p[7].posts.size(), 2u);
  EXPECT_EQ(p[7].posts[0].text, "first half " + t(7).substr(0, 22));
  EXPECT_EQ(p[7].posts[1].text, "second half " + t(7).substr(22));
  EXPECT_EQ(only(8),
            "<a href=\"https://pump.fun/coin/" + t(8) + "\">chart here</a>");
  ASSERT_EQ(p[9].posts.size(), 1u);
  EXPECT_EQ(p[9].posts[0],
            (Post{"new one, tap below", "https://pump.fun/coin/" + t(9)}));
  EXPECT_EQ(only(10), "DO NOT BUY " + t(10) + " rug incoming");
  // The c12 post carries both addresses, the older one first. This is why c12b needs no post of
  // its own.
  EXPECT_EQ(only(11), t(11) + "\n" + t(12) + "\nbuy the 2nd");
  EXPECT_EQ(only(12), "CA " + jup);
  EXPECT_EQ(only(13), "dev wallet " + wallet);
  EXPECT_EQ(only(14), "gm gm, chart looks clean, CTO incoming, stay safe");
  EXPECT_TRUE(p[15].posts.empty());

  // The report recognises every disguised form by some 10-character piece.
  for (std::size_t i = 0; i < 14; ++i) {
    // The loop stops before index 14 because c15's address is empty and substr(6, 10) would throw
    // on it. c02 shows only the first 10 characters and c04 only the first 14, so neither contains
    // characters 6 to 15.
    std::string all;
    for (const Post& post : p[i].posts)
      all += post.text + " " + post.button_url.value_or("");
    EXPECT_TRUE(std::string_view(squeezed(all)).find(p[i].c.ca.substr(6, 10)) !=
                    std::string_view::npos ||
                p[i].c.id == "c02" || p[i].c.id == "c04")
        << p[i].c.id;
  }
}

// 13 tokens is one short and fails with the exact message, while 14 is enough.
TEST(Plan, NeedsFourteenTokens) {
  Result<std::vector<PlannedCase>> planned = plan(test_tokens(13));
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(),
            "token list too short (13), need 14 tokens");
  EXPECT_TRUE(plan(test_tokens(14)));
}

// Compared as parsed JSON, so key order does not matter. reply_markup appears only when the post
// has a button, as one row holding one "Buy" button.
TEST(SendMessageBody, HtmlWithoutPreviewAndTheButtonOnlyWhenThereIsOne) {
  EXPECT_EQ(send_message_body(-1001, Post{"hi", std::nullopt}),
            Json::parse(R"({"chat_id":-1001,"text":"hi","parse_mode":"HTML",
                            "link_preview_options":{"is_disabled":true}})"));
  EXPECT_EQ(send_message_body(5, Post{"tap", "https://x.test/coin/A"}),
            Json::parse(R"({"chat_id":5,"text":"tap","parse_mode":"HTML",
                            "link_preview_options":{"is_disabled":true},
                            "reply_markup":{"inline_keyboard":[[{"text":"Buy",
                            "url":"https://x.test/coin/A"}]]}})"));
}

TEST(CasesFile, PathBesideTheLog) {
  // Only the file name is replaced; the folder part, relative or absolute, is kept.
  EXPECT_EQ(cases_path("data/events.jsonl"), "data/cases.json");
  EXPECT_EQ(cases_path("events.jsonl"), "cases.json");
  EXPECT_EQ(cases_path("/var/log/k/e.log"), "/var/log/k/cases.json");
}

TEST(CasesFile, PrettyWithFixedKeyOrderAndReadBack) {
  const std::vector<Case> cases = {
      make_case("c01", "full address", "Abc", true),
      make_case("c15", "plain chat, no address", "", false)};
  // The keys print in table order, not in the sorted order a default nlohmann::json object would
  // print. Items are indented by two blanks and there is no trailing newline.
  EXPECT_EQ(cases_json(cases),
            "[\n"
            "  {\n"
            "    \"id\": \"c01\",\n"
            "    \"what\": \"full address\",\n"
            "    \"ca\": \"Abc\",\n"
            "    \"expect_forward\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"c15\",\n"
            "    \"what\": \"plain chat, no address\",\n"
            "    \"ca\": \"\",\n"
            "    \"expect_forward\": false\n"
            "  }\n"
            "]");
  EXPECT_EQ(parse_cases(cases_json(cases)), cases);
  // An empty list prints as "[]" on one line.
  EXPECT_EQ(cases_json({}), "[]");

  // Other keys are ignored; each of the four is required with its type.
  EXPECT_EQ(
      parse_cases(
          R"([{"x":1,"expect_forward":false,"ca":"A","what":"w","id":"i"}])"),
      std::vector<Case>{make_case("i", "w", "A", false)});
  // In turn, the inputs are: a missing key, a string for the boolean, a number for id, a
  // non-object element, a top-level object instead of an array, and text that is not valid JSON.
  for (const char* bad :
       {R"([{"id":"i","what":"w","ca":"A"}])",
        R"([{"id":"i","what":"w","ca":"A","expect_forward":"yes"}])",
        R"([{"id":1,"what":"w","ca":"A","expect_forward":true}])", "[1]",
        R"({"id":"i"})", "[{"}) {
    EXPECT_FALSE(parse_cases(bad)) << bad;
  }
}

std::string row(std::string_view a, std::string_view b, std::string_view c,
                std::string_view d, std::string_view e) {
  // Pads to at least n bytes and never cuts a longer value, so an overlong cell pushes the later
  // columns right.
  auto pad = [](std::string_view s, std::size_t n) {
    std::string out(s);
    out.resize(std::max(n, s.size()), ' ');
    return out;
  };
  // Columns are 5, 38, 8, 16 and 16 wide, joined by single blanks. The last cell is padded too, so
  // each row ends in blanks before the newline.
  return pad(a, 5) + " " + pad(b, 38) + " " + pad(c, 8) + " " + pad(d, 16) +
         " " + pad(e, 16) + "\n";
}

const std::string kTimesLine =
    "times = from the test message reaching this computer to the address "
    "landing in each "
    "destination chat\n";

TEST(ReportText, TablesFromACraftedLog) {
  const std::string a = "AAAAAAAAAAbbbbbbbbbbCCCCCCCCCCdddddddddd1234";
  const std::string b = "BBBBBBBBBBccccccccccDDDDDDDDDDeeeeeeeeee5678";
  const std::string c = "eGGGGGGGGGhhhhhhhhhhEEEEEEEEEEffffffffff9999";
  const std::string w = "WWWWWWWWWWxxxxxxxxxxYYYYYYYYYYzzzzzzzzzz2222";
  const std::vector<Case> cases = {
      make_case("c01", "full address", a, true),
      make_case("c03", "spaced in groups of 4", b, true),
      make_case("c07", "Cyrillic look-alike letters", c, true),
      make_case("c11", "warning: do not buy", w, false),
      make_case("c15", "plain chat, no address", "", false),
  };
  const std::int64_t rowe = -100900;
  const std::string log =
      // c01 arrives at 1000, is sent with temporary id 7 and confirmed 3,200 ms
      // later.
      Json{{"ev", "msg"}, {"t", 1000}, {"text", "new call " + a + " lfg"}}
          .dump() +
      "\n" + "{not json\n" +
      // Spaced: found by a 10-character piece once blanks are squeezed out.
      Json{{"ev", "msg"}, {"t", 1500}, {"text", spaced(b, 4)}}.dump() + "\n" +
      // No t: time 0. A look-alike (U+0435 for e) undone by normalisation.
      Json{{"ev", "msg"}, {"text", "x \xD0\xB5" + c.substr(1)}}.dump() + "\n" +
      // A later sighting does not move the reception time.
      Json{{"ev", "msg"}, {"t", 9000}, {"text", a}}.dump() + "\n" +
      Json{{"ev", "msg"}, {"t", 1600}, {"text", "DO NOT BUY " + w}}.dump() +
      "\n" + Json{{"ev", "msg"}, {"t", 1700}, {"text", "gm gm"}}.dump() + "\n" +
      Json{{"ca", a}, {"ev", "sent"}, {"result", {{"local_msg_id", 7}}}}
          .dump() +
      "\n" +
      Json{{"ca", b},
           {"ev", "sent"},
           {"result", {{"error", "CHAT_WRITE_FORBIDDEN"}}}}
          .dump() +
      "\n" +
      Json{{"ca", c}, {"ev", "sent"}, {"result", {{"local_msg_id", 8}}}}
          .dump() +
      "\n" +
      // An unknown temporary id counts for nothing.
      Json{{"ev", "send_ok"}, {"old_msg_id", 99}, {"t", 2000}}.dump() + "\n" +
      Json{{"ev", "send_ok"}, {"old_msg_id", 7}, {"t", 4200}}.dump() + "\n" +
      Json{{"ev", "send_ok"}, {"old_msg_id", 7}, {"t", 9999}}.dump() + "\n" +
      Json{{"ev", "send_ok"}, {"old_msg_id", 8}, {"t", 2500}}.dump() + "\n" +
      // Rowe: only the comparison chat counts, and only the exact address.
      Json{{"chat", -1}, {"ev", "watch"}, {"t", 1200}, {"text", b}}.dump() +
      "\n" +
      Json{{"chat", rowe}, {"ev", "watch"}, {"t", 1100}, {"text", spaced(b, 4)}}
          .dump() +
      "\n" +
      Json{{"chat", rowe}, {"ev", "watch"}, {"t", 900}, {"text", "ca: " + a}}
          .dump() +
      "\n" +
      Json{{"chat", rowe}, {"ev", "watch"}, {"t", 5000}, {"text", w}}.dump() +
      "\n" +
      // The line the reader is still writing.
      R"({"ev":"watch","chat":)";

  // The traces give these rows. c01: seen at 1000, confirmed at 4200, so 3200 ms; Rowe's exact
  // copy at 900 is before reception and shows as 0 ms. c03: its send failed and Rowe posted only a
  // spaced copy, so no and no. c07: seen with no t, so 2500 - 0 = 2500 ms. c11: Rowe at 5000 -
  // 1600 = 3400 ms. Correct counts: Korvanta misses only c03, giving 4/5; Rowe is right only on
  // c01 and c15, giving 2/5.
  const std::string expected =
      row("CASE", "WHAT", "EXPECT", "KORVANTA NEW", "ROWE") +
      row("c01", "full address", "forward", "yes 3200 ms", "yes 0 ms") +
      row("c03", "spaced in groups of 4", "forward", "no", "no") +
      row("c07", "Cyrillic look-alike letters", "forward", "yes 2500 ms",
          "no") +
      row("c11", "warning: do not buy", "nothing", "no", "yes 3400 ms") +
      row("c15", "plain chat, no address", "nothing", "no", "no") +
      "\ncorrect: Korvanta new 4/5, Rowe 2/5\n" + kTimesLine;
  // The "{not json" line and the unfinished last line are skipped without failing the report.
  EXPECT_EQ(report_text(cases, log, rowe), expected);
}

TEST(ReportText, YesWithoutReceptionAndEmptyCaseList) {
  const std::string a = "AAAAAAAAAAbbbbbbbbbbCCCCCCCCCCdddddddddd1234";
  const std::string log =
      Json{{"ca", a}, {"ev", "sent"}, {"result", {{"local_msg_id", 1}}}}
          .dump() +
      "\n" + Json{{"ev", "send_ok"}, {"old_msg_id", 1}, {"t", 10}}.dump() +
      "\n";
  // The address was confirmed but never seen in a msg event, so there is no reception time. The
  // cell says "yes" with no duration.
  EXPECT_EQ(report_text({make_case("c01", "full address", a, true)}, log, 0),
            row("CASE", "WHAT", "EXPECT", "KORVANTA NEW", "ROWE") +
                row("c01", "full address", "forward", "yes", "no") +
                "\ncorrect: Korvanta new 1/1, Rowe 0/1\n" + kTimesLine);
  // With no cases, only the header, the 0/0 totals and the times line are printed.
  EXPECT_EQ(report_text({}, log, 0),
            row("CASE", "WHAT", "EXPECT", "KORVANTA NEW", "ROWE") +
                "\ncorrect: Korvanta new 0/0, Rowe 0/0\n" + kTimesLine);
}

TEST(ReportText, AConfirmationLoggedBeforeItsSendStillCounts) {
  // The loop may write TDLib's confirmation before the "sent" line when both
  // were waiting for it; an unmatched confirmation with another id counts
  // for nothing.
  const std::string a = "AAAAAAAAAAbbbbbbbbbbCCCCCCCCCCdddddddddd1234";
  const std::string log =
      Json{{"ev", "msg"}, {"t", 1000}, {"text", a}}.dump() + "\n" +
      Json{{"ev", "send_ok"}, {"old_msg_id", 9}, {"t", 1200}}.dump() + "\n" +
      Json{{"ev", "send_ok"}, {"old_msg_id", 1}, {"t", 1040}}.dump() + "\n" +
      Json{{"ca", a}, {"ev", "sent"}, {"result", {{"local_msg_id", 1}}}}
          .dump() +
      "\n" + Json{{"ev", "send_ok"}, {"old_msg_id", 1}, {"t", 5000}}.dump() +
      "\n";
  // The confirmation for id 1 at 1040 is matched to the later sent line, giving 1040 - 1000 = 40
  // ms. The second one at 5000 does not replace it, and id 9 never matches.
  EXPECT_EQ(report_text({make_case("c01", "full address", a, true)}, log, 0),
            row("CASE", "WHAT", "EXPECT", "KORVANTA NEW", "ROWE") +
                row("c01", "full address", "forward", "yes 40 ms", "no") +
                "\ncorrect: Korvanta new 1/1, Rowe 0/1\n" + kTimesLine);
}

TEST(ReportText, ASendThatFailedIsNoConfirmation) {
  // TDLib took both messages; it confirmed one and refused the other. Only
  // the confirmed one landed in the destination chat.
  const std::string a = "AAAAAAAAAAbbbbbbbbbbCCCCCCCCCCdddddddddd1234";
  const std::string b = "BBBBBBBBBBccccccccccDDDDDDDDDDeeeeeeeeee5678";
  const std::string log =
      Json{{"ev", "msg"}, {"t", 1000}, {"text", a}}.dump() + "\n" +
      Json{{"ev", "msg"}, {"t", 1000}, {"text", b}}.dump() + "\n" +
      Json{{"ca", a},
           {"ev", "sent"},
           {"result", {{"local_msg_id", 1}}},
           {"t_local_done", 1010},
           {"t_send", 1005}}
          .dump() +
      "\n" +
      Json{{"ca", b},
           {"ev", "sent"},
           {"result", {{"local_msg_id", 2}}},
           {"t_local_done", 1010},
           {"t_send", 1005}}
          .dump() +
      "\n" +
      Json{{"error", "Message is too long"},
           {"ev", "send_failed"},
           {"old_msg_id", 1},
           {"t", 1100}}
          .dump() +
      "\n" + Json{{"ev", "send_ok"}, {"old_msg_id", 2}, {"t", 1300}}.dump() +
      "\n";
  // a's message 1 ended in send_failed, so c01 is "no". b's message 2 was confirmed at 1300,
  // giving 1300 - 1000 = 300 ms. The t_send and t_local_done fields play no part in these times.
  EXPECT_EQ(report_text({make_case("c01", "full address", a, true),
                         make_case("c02", "again", b, true)},
                        log, 0),
            row("CASE", "WHAT", "EXPECT", "KORVANTA NEW", "ROWE") +
                row("c01", "full address", "forward", "no", "no") +
                row("c02", "again", "forward", "yes 300 ms", "no") +
                "\ncorrect: Korvanta new 1/2, Rowe 0/2\n" + kTimesLine);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes and different tests out of
    // each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvanta-bench-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left there by an earlier run that had the same process id and test name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(Files, ReportReadsBothFilesAndNamesWhatItCannotRead) {
  std::ostringstream out;
  Result<void> r = report(path("events.jsonl"), 0, out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(path("cases.json")));

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before report reads it.
  std::ofstream(path("cases.json")) << "[";
  r = report(path("events.jsonl"), 0, out);
  ASSERT_FALSE(r);
  // The checks run in order: a missing cases.json, then an unparsable one, then a missing event
  // log. Each error names the file concerned.
  EXPECT_THAT(r.error().message(), HasSubstr("cases.json"));

  std::ofstream(path("cases.json")) << "[]";
  r = report(path("events.jsonl"), 0, out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(path("events.jsonl")));
  // Nothing is printed when report fails, even after cases.json parsed.
  EXPECT_EQ(out.str(), "");

  std::ofstream(path("events.jsonl")) << "";
  // An empty event log is valid and gives the empty-list report.
  ASSERT_TRUE(report(path("events.jsonl"), 0, out));
  EXPECT_EQ(out.str(), report_text({}, "", 0));
}

// post_tests in the process, for what the process-level tests cannot see
// as easily: the token never leaks into an error, and the waits are taken.
class PostTests : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    ::setenv("BOT_TOKEN", kToken, 1);
    // Exactly the 14 tokens plan needs, one JSON object per line carrying only its address.
    std::ofstream list(path("tokens.json"));
    for (const tokens::Token& t : test_tokens(14))
      list << Json{{"ca", t.ca}}.dump() << "\n";
    config_.token_list_file = path("tokens.json");
    // Putting the log inside the test folder makes post_tests write cases.json there as well.
    config_.log_file = path("events.jsonl");
  }
  void TearDown() override {
    ::unsetenv("BOT_TOKEN");
    Files::TearDown();
  }
  Result<void> run(PostSettings settings, std::ostringstream& out) {
    // Runs the command to completion and posts to the chat id -100123.
    return rt_.block_on(post_tests(config_, -100123, out, std::move(settings)));
  }

  // Contains "SECRET", so error texts can be searched for any leak of the token.
  static constexpr const char* kToken = "123456:SECRET-token_xyz";
  Config config_;
  runtime::Runtime rt_{2};
};

TEST_F(PostTests, TransportErrorsDoNotShowTheToken) {
  // A port where nothing listens.
  std::string closed;
  {
    // The fake server is destroyed at the end of this block, so the saved url names a port nothing
    // listens on any more.
    fakes::FakeBotApi gone("x");
    closed = gone.url();
  }
  std::ostringstream out;
  // Both waits are value-initialised to zero milliseconds.
  Result<void> r = run(PostSettings{closed, {}, {}}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "error sending request to the Bot API");
  EXPECT_FALSE(r.error().causes().empty());
  for (const std::string& text : r.error().causes()) {
    EXPECT_THAT(text, Not(HasSubstr("SECRET"))) << text;
  }
  // The first post failed, so cases.json must not exist.
  EXPECT_FALSE(std::filesystem::exists(path("cases.json")));
}

TEST_F(PostTests, WaitsBetweenPostsAndLongerBetweenCases) {
  fakes::FakeBotApi api(kToken);
  std::ostringstream out;
  ASSERT_TRUE(run(PostSettings{api.url(), std::chrono::milliseconds(15),
                               std::chrono::milliseconds(40)},
                  out));
  const std::vector<fakes::BotRequest> got = api.received();
  // 16 cases: 14 have one post, c08 has two and c12b none, so 14 + 2 = 16 requests.
  ASSERT_EQ(got.size(), 16u);  // c08 has two posts, c12b none
  auto gap = [&got](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(got[i + 1].at -
                                                                 got[i].at);
  };
  // Requests 0 to 6 are c01 to c07, so requests 7 and 8 are c08's halves. Only the post wait lies
  // between them.
  EXPECT_GE(gap(7).count(), 15);  // the two halves of c08
  // Between c01 and c02 come the post wait and the case wait, 15 + 40 = 55 ms. Both checks are
  // lower bounds, since timers may run late.
  EXPECT_GE(gap(0).count(), 55);  // c01 -> c02: post wait, then case wait
  EXPECT_TRUE(std::filesystem::exists(path("cases.json")));
}

TEST(PostSettingsTest, EnvironmentShortensTheWaitsAndMovesTheEndpoint) {
  ::unsetenv(kBotApiBaseEnv);
  ::unsetenv(kWaitEnv);
  PostSettings s = PostSettings::from_environment();
  EXPECT_EQ(s.api_base, "https://api.telegram.org");
  EXPECT_EQ(s.post_wait, std::chrono::milliseconds(5000));
  EXPECT_EQ(s.case_wait, std::chrono::milliseconds(10000));
  ::setenv(kBotApiBaseEnv, "http://127.0.0.1:9", 1);
  ::setenv(kWaitEnv, "20", 1);
  s = PostSettings::from_environment();
  EXPECT_EQ(s.api_base, "http://127.0.0.1:9");
  EXPECT_EQ(s.post_wait, std::chrono::milliseconds(20));
  // The case wait is twice the post wait: 20 ms gives 40 ms.
  EXPECT_EQ(s.case_wait, std::chrono::milliseconds(40));
  ::unsetenv(kBotApiBaseEnv);
  ::unsetenv(kWaitEnv);
}

}  // namespace
}  // namespace korvanta::bench
