/*
 * Tests the output stage three ways: the exact sendMessage JSON built for an address, the offline
 * result each mode gives, and full start_output runs against a scripted TDLib client. Those runs
 * go on a local io_context, and the test reads back the one JSON line the output work leaves on
 * the channel.
 */
#include "reader/loop/output.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "reader/tg/tg_testing.h"

namespace korvanta::loop {
namespace {

const std::string kOutMint = "So11111111111111111111111111111111111111112";

TEST(Output, SendMessageCarriesExactlyTheAddress) {
  // The expected text lists keys in alphabetical order at every level and spells out each null
  // field, so any added, renamed or reordered request field changes this string.
  EXPECT_EQ(
      send_message_request(-42, kOutMint).text,
      R"({"@type":"sendMessage","chat_id":-42,"input_message_content":{"@type":"inputMessageText",)"
      R"("clear_draft":false,"link_preview_options":null,"text":{"@type":"formattedText",)"
      R"("entities":[],"text":")" +
          kOutMint +
          R"("}},"options":null,"reply_markup":null,)"
          R"("reply_to":null,"topic_id":null})");
}

TEST(Output, ResultByMode) {
  EXPECT_EQ(*offline_result(Mode::Signal, -1), R"({"telegram":false})");
  EXPECT_EQ(*offline_result(Mode::DryRun, -1), R"({"dry_run":true})");
  // Forward with no target chat falls back to the dry-run result.
  EXPECT_EQ(*offline_result(Mode::Forward, std::nullopt),
            R"({"dry_run":true})");
  // Forward with a target gives no offline result; the runs below show such a run sending a
  // message instead.
  EXPECT_FALSE(offline_result(Mode::Forward, -1));
}

// Replaces `td` with a fresh scripted client on every call so the caller can inspect its requests
// afterwards; returns the first line on the channel, or none when nothing was sent.
std::optional<nlohmann::json> run_output(
    tg::testing::ScriptedTd::Answer answer, Mode mode,
    std::shared_ptr<tg::testing::ScriptedTd>& td) {
  td = std::make_shared<tg::testing::ScriptedTd>(std::move(answer));
  auto [tx, rx] = runtime::unbounded<std::string>();
  boost::asio::io_context io;
  start_output(io.get_executor(), mode, -42, td, kOutMint,
               lines::CallMeta{-1, false, "Full", 3, 4}, tx);
  tx.reset();
  io.run();
  std::optional<std::string> line;
  // io.run() has returned, so a non-blocking read sees everything the output work wrote; anything
  // but kValue means no line.
  if (rx.try_recv(line) != runtime::TryRecv::kValue) return std::nullopt;
  return nlohmann::json::parse(*line);
}

TEST(Output, ForwardSendsAndReportsTheTemporaryIdOrTheError) {
  std::shared_ptr<tg::testing::ScriptedTd> td;
  auto line = run_output(
      [](const tg::Object&) -> tg::TdResult {
        return tg::Object{{"@type", "message"}, {"id", 77}};
      },
      Mode::Forward, td);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["result"], (nlohmann::json{{"local_msg_id", 77}}));
  EXPECT_EQ((*line)["ca"], kOutMint);
  EXPECT_EQ((*line)["ev"], "sent");
  EXPECT_FALSE(line->contains("t"));
  EXPECT_LE((*line)["t_send"].get<std::uint64_t>(),
            (*line)["t_local_done"].get<std::uint64_t>());
  // Exactly one sendMessage reached the scripted client in this run.
  ASSERT_EQ(td->of_type("sendMessage").size(), 1u);

  // Second run: the client answers with an error, and the result carries only the error's message
  // text.
  line = run_output(
      [](const tg::Object&) {
        return tg::testing::td_error(403, "Have no write access");
      },
      Mode::Forward, td);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["result"],
            (nlohmann::json{{"error", "Have no write access"}}));

  // Signal mode sends nothing to Telegram.
  line = run_output([](const tg::Object&) { return tg::testing::ok(); },
                    Mode::Signal, td);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["result"], (nlohmann::json{{"telegram", false}}));
  // A fresh client is made for this run, so an empty request list proves Signal mode made no call
  // at all.
  EXPECT_TRUE(td->requests.empty());
}

}  // namespace
}  // namespace korvanta::loop
