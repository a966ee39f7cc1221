/*
 * Serves a token list over a test HTTP server: answer checks the path, then the bearer key, then
 * returns the body set_list last stored, which the mutex guards.
 */
#include "tests/fakes/tokens/fake_tokens.h"

#include <utility>

namespace korvanta::fakes {

FakeTokenServer::FakeTokenServer(std::string key)
    : key_(std::move(key)),
      server_([this](const HttpRequest& r) { return answer(r); }) {}

void FakeTokenServer::set_list(std::string body) {
  std::lock_guard lk(mu_);
  list_ = std::move(body);
}

HttpReply FakeTokenServer::answer(const HttpRequest& r) {
  if (r.method != "GET" || r.target != "/all_tokens.json") {
    return {404, R"({"error":"not found"})"};
  }
  // Checked after the path, so unknown paths answer 404 even without a key.
  if (r.authorization != "Bearer " + key_)
    return {401, R"({"error":"unauthorized"})"};
  std::lock_guard lk(mu_);
  return {200, list_};
}

}  // namespace korvanta::fakes
