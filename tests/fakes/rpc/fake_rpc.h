#ifndef KORVANTA_TESTS_FAKES_RPC_FAKE_RPC_H_
#define KORVANTA_TESTS_FAKES_RPC_FAKE_RPC_H_

// A Solana JSON-RPC stand-in that answers getAccountInfo (jsonParsed) with
// a scripted kind of account per address.

#include <map>
#include <mutex>
#include <string>

#include "tests/fakes/rpc/http_server.h"

namespace korvanta::fakes {

enum class Account {
  kMint,          // an SPL Token mint
  kMint2022,      // a Token-2022 mint
  kTokenAccount,  // an SPL Token account (parsed type "account")
  kNone,          // no such account: "value": null
  kUnavailable,   // HTTP 503
};

class FakeRpc {
 public:
  FakeRpc();
  void set(const std::string& address, Account kind);
  /// The answer for addresses not set (default kNone).
  void set_default(Account kind);
  std::string url() const { return server_.url(); }
  /// The addresses asked for, in order.
  std::vector<std::string> asked() const;
  std::size_t connections() const { return server_.connections(); }

 private:
  HttpReply answer(const HttpRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
  Account default_ = Account::kNone;
  std::vector<std::string> asked_;
  HttpServer server_;
};

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_RPC_FAKE_RPC_H_
