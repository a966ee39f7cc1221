/*
 * Tests for `Semaphore` and `Permit`. Most tests drive coroutines with `run_here` on an io_context
 * run by the test thread, so posted completions run in a fixed order and each test can reason turn
 * by turn about who holds the permit. They check counting and give-back through `Permit`,
 * arrival-order handoff, withdrawal of a cancelled wait, closing, and, on a multi-threaded
 * `Runtime`, that no more tasks than permits are ever inside at once.
 */
#include "runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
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

TEST(Semaphore, PermitsAreCountedAndGivenBackByTheirOwner) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);

  Permit moved = std::move(*a);
  a.reset();  // the moved-from permit holds nothing
  EXPECT_EQ(sem.available(), 0u);
  moved = Permit();  // assigning over a permit gives it back
  EXPECT_EQ(sem.available(), 1u);
  b->release();
  b->release();  // idempotent
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore,
     WaitersGetPermitsInArrivalOrderAndTryAcquireCannotJumpTheQueue) {
  boost::asio::io_context ctx;
  Semaphore sem(1);
  auto order = run_here(ctx, [](Semaphore& s) -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> got;
    auto held = s.try_acquire();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&s, &got, i]() -> Task<void> {
            // `p` lives to the end of this coroutine, so waiter i keeps the permit until after its
            // yields, forcing waiter i + 1 to stay queued.
            Permit p = co_await s.acquire();
            got.push_back(i);
            co_await yield_a_few(2);  // hold it across a suspension
          },
          asio::detached);
      co_await yield_a_few(1);  // waiter i is queued before i + 1 starts
    }
    held->release();
    EXPECT_FALSE(s.try_acquire());  // the permit went straight to waiter 0
    // Enough turns for five waiters, each holding the permit across two yields, to take it one
    // after another.
    co_await yield_a_few(40);
    co_return got;
  }(sem));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The last waiter releases with nobody queued, so the permit is counted as available again.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CancelledWaitLeavesTheCountIntact) {
  boost::asio::io_context ctx;
  Semaphore sem(1);
  run_here(ctx, [](Semaphore& s) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = s.try_acquire();
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    // The acquire queues behind `held`; when the timer wins, `||` cancels the acquire, whose
    // cancellation slot removes it from the waiter queue.
    auto r = co_await on_strand(s.acquire() ||
                                timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);  // the timer won; the acquire was withdrawn
    held->release();
    EXPECT_EQ(s.available(), 1u);  // not handed to the cancelled waiter
    co_return;
  }(sem));
  EXPECT_EQ(sem.available(), 1u);

  // A permit that reaches a waiter in the same turn as its cancellation is
  // given back rather than lost.
  run_here(ctx, [](Semaphore& s) -> Task<void> {
    auto held = s.try_acquire();
    auto ex = co_await asio::this_coro::executor;
    // A timer at the earliest time point has already expired, so its completion and the spawned
    // release run in the same turns as the queued acquire.
    asio::steady_timer timer(ex, std::chrono::steady_clock::time_point::min());
    asio::co_spawn(
        ex,
        [&held]() -> Task<void> {
          held->release();
          co_return;
        },
        asio::detached);
    co_await on_strand(s.acquire() || timer.async_wait(asio::use_awaitable));
    // Lets the losing acquire's posted completion run and drop the permit it was handed.
    co_await yield_a_few();
  }(sem));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquiresButHeldPermitsStay) {
  boost::asio::io_context ctx;
  Semaphore sem(1);
  auto codes = run_here(
      ctx, [](Semaphore& s) -> Task<std::vector<boost::system::error_code>> {
        auto ex = co_await asio::this_coro::executor;
        auto held = s.try_acquire();
        std::vector<boost::system::error_code> out;
        asio::co_spawn(
            ex,
            [&]() -> Task<void> {
              auto [ec, p] =
                  co_await s.acquire(asio::as_tuple(asio::use_awaitable));
              out.push_back(ec);
              EXPECT_FALSE(p);
            },
            asio::detached);
        // The spawned acquire must be queued before `close()` so that it is failed as a waiter.
        co_await yield_a_few();
        s.close();
        co_await yield_a_few();
        auto [ec, p] = co_await s.acquire(asio::as_tuple(asio::use_awaitable));
        out.push_back(ec);
        EXPECT_FALSE(s.try_acquire());
        // A permit held across the close still counts back when released, which the check after
        // the run relies on.
        held->release();
        co_return out;
      }(sem));
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], boost::asio::experimental::error::channel_closed);
  EXPECT_EQ(codes[1], boost::asio::experimental::error::channel_closed);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, BoundsConcurrencyAcrossWorkerThreads) {
  Runtime rt(4);
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0}, done{0};
  rt.block_on([](Semaphore& s, std::atomic<int>& in, std::atomic<int>& pk,
                 std::atomic<int>& dn) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            Permit p = co_await s.acquire();
            int now = ++in;
            int old = pk.load();
            // On failure `compare_exchange_weak` reloads `old`; the loop stops once `peak` is at
            // least `now`.
            while (now > old && !pk.compare_exchange_weak(old, now)) {
            }
            // Holding the permit across a suspension lets other worker threads try to enter at the
            // same time.
            co_await yield_a_few(1);
            --in;
            p.release();  // before counting, so the final check sees it back
            ++dn;
          },
          asio::detached);
    }
    while (dn.load() < 200) co_await yield_a_few(1);
  }(sem, inside, peak, done));
  EXPECT_EQ(done.load(), 200);
  // With 200 tasks contending for 3 permits, a peak above 3 would mean the bound failed across
  // threads.
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace korvanta::runtime
