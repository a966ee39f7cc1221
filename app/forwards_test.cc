/*
 * Checks recent_calls on hand-built log text and App::forwards on a real log file. event_line and
 * outcome_line each write one JSON record per line in the shape the parser reads, so each test
 * sets queued flags, message numbers and outcome fields directly.
 */
#include "app/forwards.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/app_testing.h"
#include "app/demo.h"

namespace korvanta::app {
namespace {

using nlohmann::json;

// The eventId ends in ":" plus msg, which recent_calls takes as the message; with the default
// queued of true the row's state is "sending".
std::string event_line(const std::string& chat, int msg,
                       const std::string& mint, json queued = true,
                       json t = 1) {
  return json{{"ev", "event"},
              {"t", t},
              {"queued", queued},
              {"event",
               {{"eventId", "telegram:" + chat + ":" + std::to_string(msg)},
                {"mint", mint},
                {"mintEvidence", "text"},
                {"source", {{"channelId", chat}}}}}}
             .dump() +
         "\n";
}

std::string outcome_line(const char* ev, const std::string& chat, int msg,
                         const std::string& mint, json extra) {
  json j = {{"ev", ev},
            {"chat", chat},
            {"message", std::to_string(msg)},
            {"mint", mint}};
  // Merges extra into the record, overwriting any key it shares with the base fields.
  j.update(extra);
  return j.dump() + "\n";
}

// Sixty events leave rows for M59 down to M10. The dump compares the whole row, and its keys come
// out sorted because nlohmann's default object is ordered by key.
TEST(Forwards, KeepsTheFiftyNewestNewestFirst) {
  std::string log;
  for (int i = 0; i < 60; ++i)
    log += event_line("-1", i, "M" + std::to_string(i));
  const json rows = recent_calls(log, {{"-1", "Alpha"}});
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0]["mint"], "M59");
  EXPECT_EQ(rows[49]["mint"], "M10");
  EXPECT_EQ(
      rows[0].dump(),
      R"({"chat":"Alpha","how":"text","mint":"M59","reason":null,"state":"sending","t":1})");
}

TEST(Forwards, OutcomesUpdateTheNewestMatchingCall) {
  std::string log = event_line("-1", 5, "A", nullptr);  // dry run
  log += event_line("-2", 6, "B");
  log += outcome_line("signal_failed", "-2", 6, "B", {{"error", "timeout"}});
  log += event_line("-3", 7, "C");
  log += outcome_line("signal_failed", "-3", 7, "C", {{"error", "timeout"}});
  log += outcome_line("signal_receipt", "-3", 7, "C", {{"state", "filled"}});
  log += event_line("-4", 8, "D");
  log += event_line("-4", 8, "D");  // the same call logged twice
  log += outcome_line("signal_receipt", "-4", 8, "D",
                      {{"state", "skipped"}, {"reason", "X"}});
  log += outcome_line("signal_receipt", "-9", 1, "Z",
                      {{"state", "forwarded"}});  // no call
  log += "not json\n{\"ev\": 3}\n";

  const json rows = recent_calls(log, {});
  // Five rows come from the four calls, one logged twice. The outcome for Z and the two unusable
  // lines add none. Newest first, the order is second D, first D, C, B, A.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["state"], "skipped");
  EXPECT_EQ(rows[0]["reason"], "X");
  EXPECT_EQ(rows[1]["state"], "sending");  // the earlier copy lost the link
  EXPECT_EQ(rows[2]["state"], "filled");
  EXPECT_EQ(rows[2]["reason"], nullptr);
  EXPECT_EQ(rows[3]["state"], "failed");
  EXPECT_EQ(rows[3]["reason"], "timeout");
  EXPECT_EQ(rows[4]["state"], "not sent");
  EXPECT_EQ(rows[4]["chat"], "-1");  // unknown chats show their id
}

TEST(Forwards, CarriageReturnsAndACutFirstLine) {
  std::string first = event_line("-1", 1, "A");
  // The first line is cut 10 bytes in, so it no longer parses; a carriage return then goes before
  // the second line's newline, and two invalid leading bytes are left for repair_utf8.
  std::string log = first.substr(10) + event_line("-1", 2, "B");
  log.insert(log.size() - 1, "\r");
  log = "\xE2\x82" + log;  // a multi-byte character cut at the start
  const json rows = recent_calls(log, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["mint"], "B");
}

TEST(Forwards, ReadsOnlyTheTailOfTheLog) {
  runtime::Runtime rt(1);
  testing::TempDir dir;
  auto app = testing::make_app(rt, dir.path());
  // With no log file the list is empty rather than an error.
  EXPECT_EQ(app->forwards(), json::array());  // no log yet
  {
    std::ofstream out(app->config.log_file);
    out << event_line("-1", 1, "OLD");
    // A single line of kForwardsTailBytes 'x' characters pushes the OLD event out of the tail that
    // is read; that filler line itself does not parse.
    out << std::string(kForwardsTailBytes, 'x') << "\n";
    out << demo_call_lines(demo_chat_id(0), 0, 1000);
  }
  app->rows.set(demo_rows());
  const json rows = app->forwards();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["chat"], "Solana Alpha Calls");
  EXPECT_EQ(rows[0]["state"], "forwarded");
  EXPECT_EQ(rows[0]["t"], 1000);
}

}  // namespace
}  // namespace korvanta::app
