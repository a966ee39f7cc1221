/*
 * Tests a single-value broadcast channel in which the sender keeps the newest value and each
 * receiver tracks the version it last saw. The first tests check that bookkeeping directly, with
 * no executor. Later tests await changed() in coroutines on a local io_context: one waits while a
 * spawned task sends, one races changed() against a timer to cancel it, and one reads under a
 * two-thread Runtime while a plain thread sends. Sends coalesce, so a receiver only ever reads the
 * newest value.
 */
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/testing_internal.h"

namespace korvanta::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_here;

TEST(Watch, InitialValueIsSeenAndEverySendIsAChange) {
  // The new receiver counts the initial value as already seen, so has_changed() stays false until
  // the first send.
  auto [tx, rx] = watch<std::vector<long>>({1, 2});
  EXPECT_EQ(rx.borrow(), (std::vector<long>{1, 2}));
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(tx.send({1, 2}));  // an equal value still counts
  EXPECT_TRUE(rx.has_changed());
  rx.mark_seen();
  EXPECT_FALSE(rx.has_changed());

  tx.send({3});
  tx.send({4});  // values in between are skipped; the newest is read
  // This reads {4} and clears the pending change in one step.
  EXPECT_EQ(rx.borrow_and_mark_seen(), (std::vector<long>{4}));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.borrow(), (std::vector<long>{4}));
}

TEST(Watch, SendWithoutReceiversKeepsTheValueForLaterSubscribers) {
  auto [tx, rx] = watch<int>(0);
  // Dropping the only receiver makes send report false, yet the 5 is still stored for
  // tx.subscribe() to read.
  rx.reset();
  EXPECT_FALSE(tx.send(5));
  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), 5);
  EXPECT_FALSE(
      late.has_changed());  // a new subscriber has seen the current value
}

TEST(Watch, SubscribersKeepTheirOwnSeenVersion) {
  auto [tx, a] = watch<int>(0);
  tx.send(1);
  auto b = a.subscribe();  // starts where `a` is: 1 not yet seen
  EXPECT_TRUE(b.has_changed());
  a.mark_seen();
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(b.has_changed());
  b.mark_seen();
  tx.send(2);
  EXPECT_TRUE(a.has_changed());
  EXPECT_TRUE(b.has_changed());
}

TEST(Watch, ChangedWaitsMarksSeenAndReportsTheSenderGone) {
  boost::asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  auto got = run_here(
      ctx,
      [](WatchSender<int> t,
         WatchReceiver<int> r) -> Task<std::vector<std::pair<bool, int>>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::pair<bool, int>> out;
        // The sender works from a task of its own while we wait.
        asio::co_spawn(
            ex,
            [](WatchSender<int> t) -> Task<void> {
              co_await testing::yield_a_few();
              t.send(1);
              co_await testing::yield_a_few();
              t.send(2);
              t.send(3);
              // Dropped here, after the last value.
            }(std::move(t)),
            asio::detached);
        for (;;) {
          bool ok = co_await r.changed();
          out.emplace_back(ok, r.borrow());
          if (!ok) break;
          EXPECT_FALSE(r.has_changed());  // changed() marked it seen
        }
        co_return out;
      }(std::move(tx), std::move(rx)));
  // 2 is coalesced into 3; the last value comes before "closed".
  EXPECT_EQ(got, (std::vector<std::pair<bool, int>>{
                     {true, 1}, {true, 3}, {false, 3}}));
}

TEST(Watch, CancelledChangedLeavesTheChangePending) {
  boost::asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  bool later = run_here(
      ctx, [](WatchSender<int>& t, WatchReceiver<int>& r) -> Task<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(1));
        // The 1 ms timer wins the race (index 1) because nothing has been sent, and that cancels
        // the pending changed().
        auto first = co_await on_strand(r.changed() ||
                                        timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        t.send(9);
        // The 9 sent after the cancelled wait is still reported as a change, so this changed()
        // completes with true.
        co_return co_await r.changed();
      }(tx, rx));
  EXPECT_TRUE(later);
  EXPECT_EQ(rx.borrow(), 9);
}

TEST(Watch, ReceiverOnAnotherThreadEndsWithTheLastValue) {
  Runtime rt(2);
  auto [tx, rx] = watch<int>(0);
  std::thread producer([t = std::move(tx)]() mutable {
    for (int i = 1; i <= 20000; ++i) t.send(i);
  });
  int last = rt.block_on([](WatchReceiver<int> r) -> Task<int> {
    int seen = 0;
    while (co_await r.changed()) {
      int v = r.borrow();
      EXPECT_GE(v, seen);  // never goes backwards
      seen = v;
    }
    // After changed() returns false, borrow() still yields the last value sent, 20000.
    co_return r.borrow();
  }(std::move(rx)));
  producer.join();
  EXPECT_EQ(last, 20000);
}

}  // namespace
}  // namespace korvanta::runtime
