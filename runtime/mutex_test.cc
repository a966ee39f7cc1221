/*
 * Tests the asynchronous Mutex on a single-threaded io_context driven by run_here and on a
 * four-thread Runtime. Spawned tasks queue behind a held lock, so that the order of hand-over,
 * what a cancelled wait leaves behind and exclusion across suspensions can each be checked.
 * try_lock serves as the probe: it succeeds only when the lock is free and nobody waits.
 */
#include "runtime/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/testing_internal.h"

namespace korvanta::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_here;
using testing::yield_a_few;

TEST(Mutex, HandsTheLockOverInArrivalOrder) {
  boost::asio::io_context ctx;
  Mutex m;
  auto order = run_here(ctx, [](Mutex& mu) -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> got;
    MutexGuard first = co_await mu.lock();
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          ex,
          [&mu, &got, i]() -> Task<void> {
            MutexGuard g = co_await mu.lock();
            got.push_back(i);
            co_await yield_a_few(2);
          },
          asio::detached);
      // Yielding here lets each spawned task start its wait before the next one is spawned, so the
      // arrival order is the order of i.
      co_await yield_a_few(1);
    }
    EXPECT_FALSE(mu.try_lock());
    first.unlock();
    EXPECT_FALSE(first.owns_lock());
    EXPECT_FALSE(mu.try_lock());  // already handed to the first waiter
    // Four holders each yield twice while holding the lock, so 40 yields leave room for all of
    // them to take it and release it in turn.
    co_await yield_a_few(40);
    EXPECT_TRUE(mu.try_lock());
    co_return got;
  }(m));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Mutex, CancelledLockDoesNotKeepTheLock) {
  boost::asio::io_context ctx;
  Mutex m;
  run_here(ctx, [](Mutex& mu) -> Task<void> {
    auto held = mu.try_lock();
    EXPECT_TRUE(held && held->owns_lock());
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(1));
    // The lock is already held, so the 1 ms timer wins and the || operator cancels the pending
    // lock wait.
    auto r =
        co_await on_strand(mu.lock() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    held.reset();
    // This succeeds only if the cancelled wait left no waiter queued and kept no permit.
    auto again = mu.try_lock();
    EXPECT_TRUE(again);
  }(m));
}

TEST(Mutex, ExcludesAcrossWorkerThreadsWhileHeldOverSuspensions) {
  Runtime rt(4);
  Mutex m;
  int counter = 0;  // guarded by m only
  std::atomic<int> done{0};
  rt.block_on([](Mutex& mu, int& c, std::atomic<int>& dn) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 100; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            MutexGuard g = co_await mu.lock();
            int v = c;
            co_await yield_a_few(1);  // a lost update would show here
            c = v + 1;
            ++dn;
          },
          asio::detached);
    }
    while (dn.load() < 100) co_await yield_a_few(1);
  }(m, counter, done));
  EXPECT_EQ(counter, 100);
}

}  // namespace
}  // namespace korvanta::runtime
