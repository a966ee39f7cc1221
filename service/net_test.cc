/*
 * Drives the HTTP client from http() against a FakeService whose replies are scripted per method
 * and path. Each test checks what the caller got back and also what the service received. The
 * fixture keeps one two-thread runtime, one client and one fake service per test, and send blocks
 * the test thread until the client's task ends. Failures are checked through the error message,
 * its cause chain, no_answer and os_code. The last tests cover handle reuse between requests and
 * the masking of keys in error text.
 */
#include "service/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "tests/fakes/service/fake_service.h"

namespace korvanta::net {
namespace {

using fakes::FakeService;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class NetTest : public ::testing::Test {
 protected:
  // Runs the client's coroutine on rt_ and waits for it, so each test reads like plain blocking
  // code while the client still works on the runtime's threads.
  Result<Response> send(Request req) {
    return rt_.block_on(client_.send(std::move(req)));
  }

  // Two worker threads, so the client and the coroutines spawned by a test can run while the test
  // thread is blocked in block_on.
  runtime::Runtime rt_{2};
  Client client_ = http();
  FakeService service_;
};

TEST_F(NetTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  // Reply reads as status, body, headers and a delay before answering. The padded value " a b "
  // must come back as "a b": outer spaces are dropped, inner ones kept.
  service_.script(
      "PUT /device/chats",
      {Reply{202, "hello", {{"Retry-After", "7"}, {"X-Thing", " a b "}}, {}}});
  Request req;
  req.method = "PUT";
  req.url = service_.url() + "/device/chats";
  // bearer and json chain on the request; the empty chat list must reach the service in compact
  // form, as checked below.
  req.bearer("k1").json({{"chats", nlohmann::json::array()}});
  auto res = send(std::move(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 202u);
  EXPECT_EQ(res->body, "hello");
  ASSERT_NE(find_header(res->headers, "retry-after"), nullptr);
  // Header lookup ignores case: "retry-after" and "RETRY-AFTER" both find the "Retry-After"
  // header.
  EXPECT_EQ(*find_header(res->headers, "RETRY-AFTER"), "7");
  EXPECT_EQ(*find_header(res->headers, "x-thing"), "a b");
  EXPECT_EQ(find_header(res->headers, "missing"), nullptr);

  // received() lists what the fake service saw, in order; exactly one request is expected here.
  auto got = service_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].authorization, "Bearer k1");
  EXPECT_EQ(got[0].body, R"({"chats":[]})");
}

// closed_port gives a port nothing listens on, so the connection is refused before any request is
// sent.
TEST_F(NetTest, ClosedPortGivesSendErrorWithCurlReasonAsCause) {
  Request req;
  req.url =
      "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/signals";
  auto res = send(std::move(req));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("error sending request"));
  // The top error names the URL and carries exactly one cause, the transport's own reason.
  ASSERT_EQ(res.error().causes().size(), 1u);
  // "onnect" matches the reason whether it starts with "connect" or "Connect".
  EXPECT_THAT(chain_text(res.error()), HasSubstr("onnect"));
  // Nobody answered: the link follower counts the host as stalled.
  EXPECT_TRUE(no_answer(res.error()));
  // The OS error of the failed connect is kept on the error, so callers can tell a refusal from a
  // time-out.
  EXPECT_EQ(res.error().os_code(), ECONNREFUSED);
}

// The reply waits 60 s, while the request allows 100 ms; a bound of 30 s leaves room for slow
// machines yet still proves the request's own time-out won.
TEST_F(NetTest, RequestTimeOutOverridesTheClientDefault) {
  service_.script("GET /slow",
                  {Reply{200, "late", {}, std::chrono::seconds(60)}});
  Request req;
  req.url = service_.url() + "/slow";
  req.timeout = std::chrono::milliseconds(100);
  auto start = std::chrono::steady_clock::now();
  auto res = send(std::move(req));
  ASSERT_FALSE(res);
  // Its own time-out ended it, not the answer a minute later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_THAT(res.error().message(), StartsWith("error sending request"));
  EXPECT_THAT(chain_text(res.error()), HasSubstr("timed out"));
  EXPECT_TRUE(no_answer(res.error()));
  // A time-out is reported with ETIMEDOUT, like an OS-level timed-out connection.
  EXPECT_EQ(res.error().os_code(), ETIMEDOUT);
}

TEST_F(NetTest, BodyLargerThanTheCapFails) {
  // 10000 bytes against a cap of 100 must fail while the body is read, not when the request is
  // sent.
  service_.script("GET /big", {Reply{200, std::string(10000, 'x'), {}, {}}});
  Request req;
  req.url = service_.url() + "/big";
  req.max_body = 100;
  auto res = send(std::move(req));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("error reading response body"));
  // The peer answered, at length.
  EXPECT_FALSE(no_answer(res.error()));
  // An error that did not come from the client is never counted as a stalled host.
  EXPECT_FALSE(no_answer(Error("anything else")));
}

TEST_F(NetTest, RedirectsAreNotFollowedUnlessAsked) {
  // Two 302 replies are scripted because the first send uses one and the redirect-following send
  // uses the other before it goes on to /target.
  service_.script("GET /moved",
                  {Reply{302, "", {{"Location", "/target"}}, {}},
                   Reply{302, "", {{"Location", "/target"}}, {}}});
  service_.script("GET /target", {Reply{200, "there", {}, {}}});
  Request req;
  req.url = service_.url() + "/moved";
  // send takes the request by value, so req stays usable for the second send below.
  auto res = send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302u);

  req.follow_redirects = true;
  res = send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "there");
}

// Hosts under .invalid never resolve through DNS, so the 200 proves the resolve entry, read as
// "host:port:address", sent the POST to the loopback address.
TEST_F(NetTest, PinnedResolutionSendsToTheGivenAddress) {
  Request req;
  req.url =
      "http://pinned.invalid:" + std::to_string(service_.port()) + "/signals";
  req.method = "POST";
  req.resolve = {"pinned.invalid:" + std::to_string(service_.port()) +
                 ":127.0.0.1"};
  auto res = send(std::move(req));
  ASSERT_TRUE(res) << chain_text(res.error());
  EXPECT_EQ(res->status, 200u);
}

// Two coroutines each send 20 requests one after another on copies of the same client; a total of
// 40 means none of the 40 requests failed or got another status.
TEST_F(NetTest, ManyRequestsSideBySideAllComplete) {
  auto many = [](Client c, std::string url) -> runtime::Task<int> {
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      Request req;
      req.url = url;
      auto r = co_await c.send(std::move(req));
      if (r && r->status == 200) ++ok;
    }
    co_return ok;
  };
  auto a = boost::asio::co_spawn(
      rt_.executor(), many(client_, service_.url() + "/device/chats/selected"),
      boost::asio::use_future);
  auto b = boost::asio::co_spawn(
      rt_.executor(), many(client_, service_.url() + "/device/chats/selected"),
      boost::asio::use_future);
  EXPECT_EQ(a.get() + b.get(), 40);
}

// Handles are reused: the one of a POST with a body and headers of its own
// serves the GET sent after it, which must go out as a plain GET.
TEST_F(NetTest, AReusedHandleCarriesNothingOfItsLastRequestIntoTheNext) {
  Request post;
  post.method = "POST";
  post.url = service_.url() + "/signals";
  post.headers.emplace_back("x-only-post", "1");
  post.bearer("post-key").json({{"mint", "M"}});
  auto posted = send(std::move(post));
  ASSERT_TRUE(posted) << chain_text(posted.error());
  // After the POST ends, its handle is kept idle for reuse.
  ASSERT_EQ(client_.idle_handles(), 1u);

  Request get;
  get.url = service_.url() + "/device/chats/selected";
  auto got = send(std::move(get));
  ASSERT_TRUE(got) << chain_text(got.error());
  // Had the GET made a handle of its own, two would be kept now.
  EXPECT_EQ(client_.idle_handles(), 1u);

  const auto received = service_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].authorization, "Bearer post-key");
  EXPECT_EQ(received[0].body, R"({"mint":"M"})");
  const auto& plain = received[1];
  EXPECT_EQ(plain.method, "GET");
  EXPECT_EQ(plain.path, "/device/chats/selected");
  EXPECT_EQ(plain.body, "");
  // None of the POST's own headers, its key or its body headers may appear on the GET that reused
  // the handle.
  for (const auto& [name, value] : plain.headers) {
    EXPECT_NE(name, "x-only-post");
    EXPECT_NE(name, "authorization") << value;
    EXPECT_NE(name, "content-type") << value;
    EXPECT_NE(name, "content-length") << value;
  }
}

// A configured address may carry a key in its query or its user info: no
// error text shows either, wherever the request failed, and the rest of the
// address still says which one it was.
TEST_F(NetTest, ErrorsNameTheUrlWithItsSecretsMasked) {
  // The query is part of the scripted key, so these replies answer only requests that carry
  // exactly that query.
  service_.script("GET /big?api-key=SECRET1",
                  {Reply{200, std::string(10000, 'x'), {}, {}}});
  service_.script("GET /slow?api-key=SECRET2",
                  {Reply{200, "late", {}, std::chrono::seconds(60)}});
  const std::string closed =
      "127.0.0.1:" + std::to_string(fakes::closed_port());
  const std::string open = "127.0.0.1:" + std::to_string(service_.port());
  // Each case gives an address, an optional body cap, an optional time-out and the exact message
  // expected. In that message, user info becomes "***@", each query value "***" and the fragment
  // "***".
  const struct {
    std::string url;
    std::optional<std::size_t> max_body;
    std::optional<std::chrono::milliseconds> timeout;
    std::string message;
  } cases[] = {
      {"http://user:SECRET3@" + closed + "/rpc?api-key=SECRET4#SECRET5",
       {},
       {},
       "error sending request for url (http://***@" + closed +
           "/rpc?api-key=***#***)"},
      {"http://" + open + "/big?api-key=SECRET1",
       100,
       {},
       "error reading response body for url (http://" + open +
           "/big?api-key=***)"},
      {"http://" + open + "/slow?api-key=SECRET2",
       {},
       std::chrono::milliseconds(100),
       "error sending request for url (http://" + open + "/slow?api-key=***)"},
      {"http://" + open + ":bad/?api-key=SECRET6",
       {},
       {},
       "error sending request for url (http://" + open + ":bad/?api-key=***)"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.max_body = c.max_body;
    req.timeout = c.timeout;
    auto res = send(std::move(req));
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().message(), c.message);
    // chain_text also includes the causes, so no cause may repeat any of the keys either.
    EXPECT_THAT(chain_text(res.error()), Not(HasSubstr("SECRET")));
  }
}

}  // namespace
}  // namespace korvanta::net
