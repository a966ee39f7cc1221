#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace korvanta::runtime {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// How many operands were inside their step after the wait at once, at
// most, and how many have ended.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> ended{0};
};

// Waits until `at` (or until cancelled), then stays a few microseconds in
// a step that counts who else is in theirs.
Task<void> wait_and_count(Clock::time_point at, Overlap& o) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const int now = ++o.inside;
  for (int seen = o.most.load();
       now > seen && !o.most.compare_exchange_weak(seen, now);) {
  }
  for (const auto until = Clock::now() + std::chrono::microseconds(20);
       Clock::now() < until;) {
  }
  --o.inside;
  ++o.ended;
}

// One race nested in another, all three operands due at the same moment, so
// they complete on several workers at once. Unless each race is serialised,
// the outer winner cancels the inner race from one thread while the inner
// race completes, and frees its state, on another: the sanitizer builds
// report the use after free, a plain build may crash. Serialised, no two
// operands of a race are ever inside their step at once, and a race returns
// only once all three have ended.
TEST(OnStrand, NestedRacesDueAtOnceOnSeveralWorkersEndCleanly) {
  Runtime rt(4);
  constexpr int kRaces = 3000;
  Overlap o;
  const int returned_early = rt.block_on([](Overlap& o) -> Task<int> {
    int early = 0;
    for (int i = 0; i < kRaces; ++i) {
      const auto at = Clock::now() + std::chrono::microseconds(200);
      auto inner = [](Clock::time_point at, Overlap& o) -> Task<void> {
        co_await on_strand(wait_and_count(at, o) || wait_and_count(at, o));
      };
      co_await on_strand(wait_and_count(at, o) || inner(at, o));
      early += o.ended.load() != 3 * (i + 1);
    }
    co_return early;
  }(o));
  EXPECT_EQ(returned_early, 0);
  EXPECT_EQ(o.ended.load(), 3 * kRaces);
  EXPECT_EQ(o.most.load(), 1);
}

}  // namespace
}  // namespace korvanta::runtime
