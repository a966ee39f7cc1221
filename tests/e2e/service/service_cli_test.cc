// The service commands called in process against the service stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "reader/cli/cmd_service.h"
#include "service/testing_internal.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::cli {
namespace {

using fakes::FakeService;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Expected after `Bearer ` in the Authorization header of signal posts, and checked never to
// appear in anything a command prints.
constexpr char kKey[] = "dk_test_secret_0123456789";

// Each test gets a 2-thread runtime, a fresh fake service, its own temporary data directory and
// KORVANTA_KEY_STORE set to "file", so pairing state never carries over between tests.
class ServiceCommandsTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().string(); }
  // Runs pair_command to completion on the runtime, giving it the fake service's address with a
  // trailing slash.
  Result<void> pair_now(const std::string& code, std::ostringstream& out) {
    return rt_.block_on(pair_command(dir(), service_.url() + "/", code, out));
  }
  // A nullopt chat or mint leaves the choice to the command; the receipt test shows the defaults
  // it then uses in the posted JSON.
  Result<void> send(std::optional<std::string> chat,
                    std::optional<std::string> mint, std::ostringstream& out) {
    return rt_.block_on(
        send_test_signal_command(dir(), std::move(chat), std::move(mint), out));
  }

  runtime::Runtime rt_{2};
  FakeService service_;
  testing::TempDir dir_;
  testing::ScopedEnv store_{"KORVANTA_KEY_STORE", "file"};
};

// The expected output names where the key was stored, because the fixture forces the file key
// store.
TEST_F(ServiceCommandsTest, PairPrintsWhereTheKeyWent) {
  std::ostringstream out;
  auto r = pair_now("abcd-efgh-jk23", out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      out.str(),
      "Paired as device dev-test-1. The device key is in device.json "
      "(readable by this "
      "user only; no system keyring available).\n"
      "Pick the same chats in the terminal (terminal.korvanta.io/razezud): "
      "only chats with a "
      "rule there are used.\n");
  EXPECT_THAT(out.str(), Not(HasSubstr(kKey)));

  // A second pair in the same directory must fail before printing anything, whatever code is
  // given.
  std::ostringstream again;
  r = pair_now("abcd-efgh-jk23", again);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "this computer is already paired: run `korvanta-reader unpair` first");
  EXPECT_EQ(again.str(), "");
}

// Unpair is idempotent: the second run still succeeds and only reports that nothing was paired.
TEST_F(ServiceCommandsTest, UnpairTwice) {
  std::ostringstream out;
  ASSERT_TRUE(pair_now("ABCDEFGHJK23", out));
  std::ostringstream first, second;
  ASSERT_TRUE(unpair_command(dir(), first));
  EXPECT_EQ(first.str(),
            "Unpaired: the device key is deleted here. Revoke the device in "
            "the terminal too.\n");
  ASSERT_TRUE(unpair_command(dir(), second));
  EXPECT_EQ(second.str(), "Not paired.\n");
}

TEST_F(ServiceCommandsTest, SendTestSignalPrintsRequestAndReceipt) {
  std::ostringstream paired;
  ASSERT_TRUE(pair_now("ABCDEFGHJK23", paired));
  // One 200 reply is queued for POST /signals, so this single send gets it.
  service_.script(
      "POST /signals",
      {Reply::json(200,
                   {{"id", "s9"}, {"state", "queued"}, {"reason", "test"}})});
  std::ostringstream out;
  auto r = send(std::nullopt, std::nullopt, out);
  ASSERT_TRUE(r) << r.error().message();
  // The regex pins the JSON field order (chatId, messageId, mint, postedAt, version); only the
  // digits of messageId, the UTC timestamp and the elapsed milliseconds may vary.
  EXPECT_THAT(
      out.str(),
      MatchesRegex(
          "POST " + service_.url() +
          "/signals \\{\"chatId\":\"-1000000000001\",\"messageId\":\"[0-9]+\","
          "\"mint\":\"JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN\","
          "\"postedAt\":"
          "\"[0-9-]+T[0-9:]+Z\",\"version\":1\\}\n"
          "receipt s9: state queued, reason test \\(http 200, 1 "
          "attempt\\(s\\), "
          "[0-9]+ ms\\)\n"));
  // back() is the last request the service got, which is the signal post sent just above.
  auto got = service_.received().back();
  EXPECT_EQ(got.path, "/signals");
  EXPECT_EQ(got.authorization, std::string("Bearer ") + kKey);
  EXPECT_THAT(out.str(), Not(HasSubstr(kKey)));
}

// A 404 from the service is reported in the output; the command itself still succeeds.
TEST_F(ServiceCommandsTest, SendTestSignalReportsAFailedDeliveryAsOutput) {
  std::ostringstream paired;
  ASSERT_TRUE(pair_now("ABCDEFGHJK23", paired));
  service_.script("POST /signals",
                  {Reply::json(404, {{"message", "unknown chat"}})});
  std::ostringstream out;
  ASSERT_TRUE(
      send("-100123", "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr", out));
  EXPECT_THAT(out.str(), HasSubstr("\"chatId\":\"-100123\""));
  // The leading (.|\n)* skips the request line printed before the failure line.
  EXPECT_THAT(out.str(),
              MatchesRegex("(.|\n)*\nnot delivered: http 404 unknown chat \\(1 "
                           "attempt\\(s\\), [0-9]+ ms\\)\n"));
}

// The service's answers are outside text on their way to the terminal: a
// compromised or hostile service must not get escape sequences or line
// breaks through to it.
TEST_F(ServiceCommandsTest, ControlCharactersInTheServicesAnswersAreEscaped) {
  // The device id carries an escape sequence; the expected output shows the ESC byte printed as
  // the four characters \x1b, while the printable "[2J" after it stays as it is.
  service_.set_device("dev\x1b[2J", kKey);
  std::ostringstream paired;
  ASSERT_TRUE(pair_now("ABCDEFGHJK23", paired));
  EXPECT_THAT(paired.str(),
              ::testing::StartsWith(
                  R"(Paired as device dev\x1b[2J. The device key is in )"));
  // The two replies are used in order: the first send gets the 200 receipt and the second gets the
  // 404.
  service_.script("POST /signals",
                  {Reply::json(200, {{"id", "s\r1"},
                                     {"state", "queued\x1b[31m"},
                                     {"reason", "a\nb"}}),
                   Reply::json(404, {{"message", "no\x1b]0;x\x07 chat"}})});
  std::ostringstream receipt, failed;
  ASSERT_TRUE(send(std::nullopt, std::nullopt, receipt));
  // Carriage return and newline appear as \x0d and \x0a, so the receipt stays on one line.
  EXPECT_THAT(receipt.str(),
              HasSubstr(R"(receipt s\x0d1: state queued\x1b[31m, reason )"
                        R"(a\x0ab (http 200, 1 attempt(s), )"));
  ASSERT_TRUE(send(std::nullopt, std::nullopt, failed));
  EXPECT_THAT(failed.str(),
              HasSubstr(R"(not delivered: http 404 no\x1b]0;x\x07 chat (1 )"
                        "attempt(s), "));
}

// Without pairing the command fails first; after pairing, each bad chat or mint must fail with its
// message and print nothing.
TEST_F(ServiceCommandsTest, SendTestSignalArgumentErrors) {
  std::ostringstream out;
  auto r = send(std::nullopt, std::nullopt, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "not paired: run `korvanta-reader pair` first");

  ASSERT_TRUE(pair_now("ABCDEFGHJK23", out));
  struct Case {
    std::optional<std::string> chat, mint;
    std::string want;
  };
  const Case cases[] = {
      {"", std::nullopt, "chat id is a number like -1001234567890"},
      {"12x", std::nullopt, "chat id is a number like -1001234567890"},
      {"-1001", "notamint", "not a Solana address: notamint"},
      {"-1001", "So11111111111111111111111111111111111111112",
       "So11111111111111111111111111111111111111112 is never sent (WSOL, USDC "
       "and USDT are "
       "ignored)"},
  };
  for (const auto& c : cases) {
    std::ostringstream o;
    r = send(c.chat, c.mint, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(o.str(), "");
  }
  // None of the rejected calls reached the service.
  EXPECT_EQ(service_.count("POST /signals"), 0u);
}

}  // namespace
}  // namespace korvanta::cli
