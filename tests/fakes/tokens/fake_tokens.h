#ifndef KORVANTA_TESTS_FAKES_TOKENS_FAKE_TOKENS_H_
#define KORVANTA_TESTS_FAKES_TOKENS_FAKE_TOKENS_H_

// A token-server stand-in: GET /all_tokens.json with a bearer key answers
// the list set by the test; a wrong or missing key answers 401.

#include <mutex>
#include <string>

#include "tests/fakes/rpc/http_server.h"

namespace korvanta::fakes {

class FakeTokenServer {
 public:
  explicit FakeTokenServer(std::string key);
  /// The body served (a token list in either form).
  void set_list(std::string body);
  std::string url() const { return server_.url(); }
  std::vector<HttpRequest> received() const { return server_.received(); }

 private:
  HttpReply answer(const HttpRequest& r);

  std::string key_;
  mutable std::mutex mu_;
  std::string list_ = "[]";
  HttpServer server_;
};

}  // namespace korvanta::fakes

#endif  // KORVANTA_TESTS_FAKES_TOKENS_FAKE_TOKENS_H_
