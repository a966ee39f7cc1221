/*
 * Tests the refresh helpers and the refresher against a fake token server. Covered are URL
 * shaping, the 5 s floor on the interval, and the duration text. Also covered: the first fetch
 * carries the bearer key, an empty list sends nothing, and the body cap is checked at the list's
 * size and one byte below. A last test shows that rebuild reports its token count. The refresher
 * runs on a two-thread runtime with a one-thread pool, and the tests poll the server's request log
 * for up to 60 s instead of relying on fixed sleeps.
 */
#include "reader/loop/refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.h"
#include "tests/fakes/tokens/fake_tokens.h"

namespace korvanta::loop {
namespace {

TEST(Refresh, UrlAndInterval) {
  EXPECT_EQ(token_list_url("http://h:1"), "http://h:1/all_tokens.json");
  EXPECT_EQ(token_list_url("http://h:1/"), "http://h:1/all_tokens.json");
  // Only trailing slashes are removed; "api//" becomes "api" and the inner path is kept.
  EXPECT_EQ(token_list_url("http://h:1/api//"),
            "http://h:1/api/all_tokens.json");
  EXPECT_EQ(refresh_interval(0).count(), 5);
  EXPECT_EQ(refresh_interval(3).count(), 5);
  EXPECT_EQ(refresh_interval(7).count(), 7);
  EXPECT_EQ(refresh_interval(30).count(), 30);
}

TEST(Refresh, DurationText) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(duration_text(nanoseconds(84'200'000)), "84.2ms");
  EXPECT_EQ(duration_text(nanoseconds(1'500'000'000)), "1.5s");
  EXPECT_EQ(duration_text(nanoseconds(2'000'000'000)), "2s");
  EXPECT_EQ(duration_text(nanoseconds(950'000)), "950µs");
  // Every fractional digit is kept, however many, down to the nanosecond.
  EXPECT_EQ(duration_text(nanoseconds(1'000'001)), "1.000001ms");
  EXPECT_EQ(duration_text(nanoseconds(12)), "12ns");
}

const std::string kRefreshA = "So11111111111111111111111111111111111111112";
const std::string kRefreshB = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";

// The first refresh comes at once, with the key; an empty list sends
// nothing, a list with tokens sends a refreshed index.
TEST(Refresh, FetchesWithTheKeyAndSkipsAnEmptyList) {
  fakes::FakeTokenServer server("secret-key");
  runtime::Runtime rt(2);
  boost::asio::thread_pool pool(1);
  auto [tx, rx] = runtime::unbounded<IndexMsg>();
  // The first answer is an empty list, whose index has no tokens and so is never sent.
  server.set_list("[]");
  runtime::spawn(rt.executor(),
                 refresher(server.url() + "/", "secret-key", net::http(), pool,
                           tx, std::chrono::seconds(1)),
                 "test refresher");
  tx.reset();
  // Give the empty answer time to be read, then serve a list.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       server.received().empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The first request has arrived, so the empty list has been served.
  ASSERT_FALSE(server.received().empty());
  EXPECT_EQ(server.received()[0].authorization, "Bearer secret-key");
  EXPECT_EQ(server.received()[0].target, "/all_tokens.json");
  // Served from the next round on (interval 1 s). The empty list sent nothing, so the first
  // message received must come from this list.
  server.set_list(R"([{"ca":")" + kRefreshA +
                  R"(","symbol":"A","name":"a"},{"ca":")" + kRefreshB +
                  R"(","symbol":"B","name":"b"}])");
  auto got = rt.block_on([](runtime::Receiver<IndexMsg>& r)
                             -> runtime::Task<std::optional<IndexMsg>> {
    co_return co_await r.recv();
  }(rx));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, IndexMsg::Kind::Refreshed);
  EXPECT_EQ(got->index.size(), 2u);
  // At least two requests: the empty one and the one that produced this index.
  EXPECT_GE(server.received().size(), 2u);
}

// The answer is capped as the token-list file is: one byte past the cap is
// a failed refresh, said on standard error, and nothing is swapped in; an
// answer of exactly the cap is a list.
TEST(Refresh, AnAnswerPastTheCapIsAFailedRefresh) {
  const std::string list =
      R"([{"ca":")" + kRefreshA + R"(","symbol":"A","name":"a"}])";
  // One byte under the list's size must be refused; exactly the list's size must pass.
  for (const std::size_t cap : {list.size() - 1, list.size()}) {
    SCOPED_TRACE(cap);
    fakes::FakeTokenServer server("k");
    server.set_list(list);
    runtime::Runtime rt(2);
    boost::asio::thread_pool pool(1);
    auto [tx, rx] = runtime::unbounded<IndexMsg>();
    ::testing::internal::CaptureStderr();
    runtime::spawn(rt.executor(),
                   refresher(server.url(), "k", net::http(), pool, tx,
                             std::chrono::seconds(1), cap),
                   "test refresher");
    tx.reset();
    const bool refused = cap < list.size();
    std::optional<IndexMsg> got;
    if (refused) {
      // The second request comes after the first answer's line is written.
      for (auto end =
               std::chrono::steady_clock::now() + std::chrono::seconds(60);
           server.received().size() < 2 &&
           std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_GE(server.received().size(), 2u);
      // A refused answer leaves nothing on the channel.
      EXPECT_EQ(rx.try_recv(got), runtime::TryRecv::kEmpty);
    } else {
      got = rt.block_on([](runtime::Receiver<IndexMsg>& r)
                            -> runtime::Task<std::optional<IndexMsg>> {
        co_return co_await r.recv();
      }(rx));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->index.size(), 1u);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "token list refresh failed: error reading response body for url (" +
        server.url() + "/all_tokens.json): the answer is larger than " +
        std::to_string(cap) + " bytes\n";
    // The failure line must appear in the refused case and only there.
    EXPECT_EQ(err.find(line) != std::string::npos, refused) << err;
  }
}

TEST(Refresh, RebuildSendsTheIndexAndItsCount) {
  auto [tx, rx] = runtime::unbounded<IndexMsg>();
  // rebuild runs synchronously here, so its message is already on the channel for try_recv.
  rebuild({{kRefreshA, "A", "a"}, {kRefreshB, "B", "b"}}, tx);
  std::optional<IndexMsg> msg;
  ASSERT_EQ(rx.try_recv(msg), runtime::TryRecv::kValue);
  EXPECT_EQ(msg->kind, IndexMsg::Kind::Rebuilt);
  EXPECT_EQ(msg->built_from, 2u);
  EXPECT_EQ(msg->index.indexed(), 2u);
}

}  // namespace
}  // namespace korvanta::loop
