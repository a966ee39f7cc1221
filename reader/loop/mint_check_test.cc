#include "reader/loop/mint_check.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "tests/fakes/rpc/endless_rpc.h"
#include "tests/fakes/rpc/fake_rpc.h"

namespace korvanta::loop {
namespace {

TEST(MintCheck, RequestBody) {
  EXPECT_EQ(
      mint_request("M"),
      R"({"id":1,"jsonrpc":"2.0","method":"getAccountInfo",)"
      R"("params":["M",{"commitment":"processed","encoding":"jsonParsed"}]})");
}

TEST(MintCheck, ReadsAnswers) {
  auto answer = [](const std::string& owner, const std::string& type) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":{"owner":")" +
           owner + R"(","data":{"parsed":{"type":")" + type +
           R"("},"program":"spl-token"}}}})";
  };
  const struct {
    unsigned status;
    std::string body;
    MintAnswer expect;
  } cases[] = {
      {200, answer("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", "mint"),
       true},
      {200, answer("TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb", "mint"),
       true},
      {200, answer("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", "account"),
       false},
      {200, answer("11111111111111111111111111111111", "mint"), false},
      {200,
       R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":null}})",
       false},
      {200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})",
       false},
      {200,
       R"({"result":{"value":{"owner":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}}})",
       false},
      {200, "[]", false},
      {200, "<html>", fail("rpc answer is not JSON")},
      {503, "{}", fail("rpc answered http 503")},
      {301, "{}", fail("rpc answered http 301")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_mint_answer(c.status, c.body), c.expect) << c.body;
}

TEST(MintCheck, OverHttpAgainstTheStandIn) {
  fakes::FakeRpc rpc;
  rpc.set("MINT", fakes::Account::kMint2022);
  rpc.set("ACCT", fakes::Account::kTokenAccount);
  rpc.set("DOWN", fakes::Account::kUnavailable);
  runtime::Runtime rt(1);
  net::Client client = net::http();
  auto check = [&](std::string address) {
    return rt.block_on(check_mint(client, rpc.url(), std::move(address)));
  };
  EXPECT_EQ(check("MINT"), MintAnswer(true));
  EXPECT_EQ(check("ACCT"), MintAnswer(false));
  EXPECT_EQ(check("NONE"), MintAnswer(false));
  const MintAnswer down = check("DOWN");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "rpc answered http 503");
  EXPECT_EQ(rpc.asked(),
            (std::vector<std::string>{"MINT", "ACCT", "NONE", "DOWN"}));
  // Nothing listens: the client's error text.
  const MintAnswer refused =
      rt.block_on(check_mint(client, "http://127.0.0.1:1", "MINT"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("error sending request"),
            std::string::npos)
      << refused.error().message();
}

// An answer of exactly the cap is read; one byte more refuses the check,
// even when the answer says the address is a mint. A refused status keeps
// its own reason.
TEST(MintCheck, AnAnswerPastTheCapIsRefused) {
  // A mint's answer padded to `size` bytes.
  const auto padded = [](std::size_t size) {
    const std::string head = R"({"pad":")";
    const std::string tail =
        R"(","result":{"value":{"owner":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA",)"
        R"("data":{"parsed":{"type":"mint"}}}}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  constexpr std::size_t kMiB = 1'048'576;
  const MintAnswer at_cap = read_mint_answer(200, padded(kMiB));
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_TRUE(*at_cap);
  const struct {
    unsigned status;
    std::size_t size;
    std::string error;
  } refused[] = {{200, kMiB + 1, "rpc answer is larger than 1 MiB"},
                 {503, kMiB + 1, "rpc answered http 503"}};
  for (const auto& c : refused) {
    const MintAnswer got = read_mint_answer(c.status, padded(c.size));
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// An endpoint that never ends its answer is cut off at the cap: the check
// is refused at once, not at the request's time-out, and the connection is
// dropped instead of being read on.
TEST(MintCheck, AnEndlessAnswerIsCutOffAtTheCap) {
  fakes::EndlessRpc rpc;
  runtime::Runtime rt(1);
  const MintAnswer got =
      rt.block_on(check_mint(net::http(), rpc.url(), "MINT"));
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().message(), "rpc answer is larger than 1 MiB");
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       rpc.hung_up() == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rpc.hung_up(), 1u);
  // What the kernel's buffers took after the cut, at most; far below what
  // the stand-in sends in a request's 20 s.
  EXPECT_LT(rpc.sent(), std::size_t{64} << 20);
}

// A check opens no connection of its own: sequential checks share one, and
// each burst of checks in flight together finds the connections of the
// bursts before it still open (a new connection costs the client more than
// the check itself).
TEST(MintCheck, ChecksKeepTheirConnections) {
#if defined(__SANITIZE_THREAD__)
  // Reuse depends on a connection being back in the pool before the next
  // check starts; ThreadSanitizer's slowdown stretches that window until
  // curl opens spare connections. The release and AddressSanitizer runs
  // check it.
  GTEST_SKIP() << "connection reuse is timing-bound under ThreadSanitizer";
#endif
  fakes::FakeRpc rpc;
  runtime::Runtime rt(2);
  net::Client client = net::http();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(
        rt.block_on(check_mint(client, rpc.url(), "A" + std::to_string(i))),
        MintAnswer(false));
  }
  EXPECT_EQ(rpc.connections(), 1u);

  constexpr int kBurst = 8;
  auto burst = [&](int round) {
    std::vector<std::future<MintAnswer>> all;
    for (int i = 0; i < kBurst; ++i) {
      all.push_back(boost::asio::co_spawn(
          rt.context(),
          check_mint(client, rpc.url(),
                     "B" + std::to_string(round) + "-" + std::to_string(i)),
          boost::asio::use_future));
    }
    for (auto& f : all) EXPECT_EQ(f.get(), MintAnswer(false));
  };
  // Never more connections than checks in flight at once, however many
  // bursts come (the first, sequential one included).
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) burst(round);
  EXPECT_LE(rpc.connections(), static_cast<std::size_t>(kBurst) + 1);
  EXPECT_EQ(rpc.asked().size(), 20u + kRounds * kBurst);
}

}  // namespace
}  // namespace korvanta::loop
