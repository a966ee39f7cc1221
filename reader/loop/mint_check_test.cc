#include "reader/loop/mint_check.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "tests/fakes/rpc/fake_rpc.h"

namespace korvanta::loop {
namespace {

TEST(MintCheck, RequestBody) {
  EXPECT_EQ(mint_request("M").dump(),
            R"({"id":1,"jsonrpc":"2.0","method":"getAccountInfo",)"
            R"("params":["M",{"commitment":"processed","encoding":"jsonParsed"}]})");
}

TEST(MintCheck, ReadsAnswers) {
  auto answer = [](const std::string& owner, const std::string& type) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":{"owner":")" + owner +
           R"(","data":{"parsed":{"type":")" + type + R"("},"program":"spl-token"}}}})";
  };
  const struct {
    unsigned status;
    std::string body;
    MintAnswer expect;
  } cases[] = {
      {200, answer("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", "mint"), true},
      {200, answer("TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb", "mint"), true},
      {200, answer("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", "account"), false},
      {200, answer("11111111111111111111111111111111", "mint"), false},
      {200, R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":null}})", false},
      {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})", false},
      {200, R"({"result":{"value":{"owner":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}}})",
       false},
      {200, "[]", false},
      {200, "<html>", fail("rpc answer is not JSON")},
      {503, "{}", fail("rpc answered http 503")},
      {301, "{}", fail("rpc answered http 301")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_mint_answer(c.status, c.body), c.expect) << c.body;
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
  EXPECT_EQ(rpc.asked(), (std::vector<std::string>{"MINT", "ACCT", "NONE", "DOWN"}));
  // Nothing listens: the client's error text.
  const MintAnswer refused = rt.block_on(check_mint(client, "http://127.0.0.1:1", "MINT"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("error sending request"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace korvanta::loop
