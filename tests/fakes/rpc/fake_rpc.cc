/*
 * Answers getAccountInfo calls through the shared HttpServer. Each valid request's address is
 * logged and looked up in a map of scripted kinds, falling back to default_. The kind picks a
 * jsonParsed-shaped account, a null value or a 503. The map, the default and the log share mu_,
 * because the server's thread reads them while the test thread sets them.
 */
#include "tests/fakes/rpc/fake_rpc.h"

#include <nlohmann/json.hpp>

namespace korvanta::fakes {

namespace {

using Json = nlohmann::json;

// Only the owner and the parsed type vary between kinds; every other field is fixed.
Json account(const char* owner, const char* type) {
  return {{"data",
           {{"parsed", {{"info", Json::object()}, {"type", type}}},
            {"program", "spl-token"},
            {"space", 82}}},
          {"executable", false},
          {"lamports", 1461600},
          {"owner", owner},
          {"rentEpoch", 18446744073709551615ull},
          {"space", 82}};
}

}  // namespace

// server_ is the last member, so it starts after the map and mutex exist and stops before they are
// destroyed.
FakeRpc::FakeRpc()
    : server_([this](const HttpRequest& r) { return answer(r); }) {}

void FakeRpc::set(const std::string& address, Account kind) {
  std::lock_guard lk(mu_);
  accounts_[address] = kind;
}

void FakeRpc::set_default(Account kind) {
  std::lock_guard lk(mu_);
  default_ = kind;
}

std::vector<std::string> FakeRpc::asked() const {
  std::lock_guard lk(mu_);
  return asked_;
}

HttpReply FakeRpc::answer(const HttpRequest& r) {
  // Parsing without exceptions yields a discarded value for bad JSON, which fails is_object and
  // gets the 400 below.
  const Json req = Json::parse(r.body, nullptr, false);
  if (r.method != "POST" || !req.is_object() ||
      req.value("method", "") != "getAccountInfo" || !req.contains("params") ||
      !req["params"].is_array() || req["params"].empty() ||
      !req["params"][0].is_string()) {
    return {
        400,
        R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},"id":null})"};
  }
  const std::string address = req["params"][0].get<std::string>();
  Account kind;
  {
    std::lock_guard lk(mu_);
    // The address is logged before the kind is chosen, so an address answered with 503 still shows
    // in asked().
    asked_.push_back(address);
    auto it = accounts_.find(address);
    kind = it == accounts_.end() ? default_ : it->second;
  }
  Json value;
  switch (kind) {
    case Account::kMint:
      value = account("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", "mint");
      break;
    case Account::kMint2022:
      value = account("TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb", "mint");
      break;
    case Account::kTokenAccount:
      value = account("TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", "account");
      break;
    case Account::kNone:
      value = nullptr;
      break;
    case Account::kUnavailable:
      return {503, "Service Unavailable", "text/plain"};
  }
  // The request's id is echoed back, or 1 when the request has none.
  const Json body = {
      {"jsonrpc", "2.0"},
      {"id", req.value("id", Json(1))},
      {"result", {{"context", {{"slot", 1}}}, {"value", value}}}};
  return {200, body.dump()};
}

}  // namespace korvanta::fakes
