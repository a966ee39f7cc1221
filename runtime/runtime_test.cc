#include "runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <gtest/gtest.h>

namespace korvanta::runtime {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

Task<void> wait_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One race nested in another, all three operands due at the same moment, so
// they complete on several workers at once. Unless each race is serialised,
// the outer winner cancels the inner race from one thread while the inner
// race completes, and frees its state, on another: the sanitizer builds
// report the use after free, a plain build may crash.
TEST(OnStrand, NestedRacesDueAtOnceOnSeveralWorkersEndCleanly) {
  Runtime rt(4);
  constexpr int kRaces = 3000;
  const int outer_wins = rt.block_on([]() -> Task<int> {
    int wins = 0;
    for (int i = 0; i < kRaces; ++i) {
      const auto at = Clock::now() + std::chrono::microseconds(200);
      auto inner = [](Clock::time_point at) -> Task<void> {
        co_await on_strand(wait_until(at) || wait_until(at));
      };
      auto r = co_await on_strand(wait_until(at) || inner(at));
      wins += r.index() == 0;
    }
    co_return wins;
  }());
  EXPECT_LE(outer_wins, kRaces);
}

}  // namespace
}  // namespace korvanta::runtime
