/*
 * Exercises the channel and oneshot primitives by driving coroutines to completion with
 * Runtime::block_on on a two-worker runtime. The tests cover delivery order and the close after
 * the last sender drops, refusal once the receiver is gone, and the bounded capacity with a
 * waiting send. They also check that a receive or send cancelled by losing a race to a timer
 * neither takes nor adds a value, and that a oneshot yields nullopt when its sender is dropped.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace korvanta::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, DeliversInOrderThenClosedAfterLastSenderDrops) {
  Runtime rt(2);
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
  tx.reset();  // buffered values must survive the drop
  auto got = rt.block_on([](Receiver<int> r) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_TRUE(tx.try_send(1));
  rx.reset();
  // Dropping the receiver closes the channel for senders, so the unbounded channel refuses 2 even
  // though it has room.
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BoundedRefusesWhenFullAndSendWaitsForRoom) {
  Runtime rt(2);
  auto [tx, rx] = bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  auto got =
      rt.block_on([](Sender<int> t, Receiver<int> r) -> Task<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto [done_tx, done_rx] = unbounded<bool>();
        // The send of 3 runs detached so it can wait for room while this coroutine drains the
        // receiver; its result comes back through a second channel.
        asio::co_spawn(
            ex,
            [t, done = done_tx]() -> Task<void> {
              done.try_send(co_await t.send(3));
            },
            asio::detached);
        std::vector<int> out;
        // The first recv frees a slot, which lets the waiting send place 3, so the third recv gets
        // it and the order is 1, 2, 3.
        for (int i = 0; i < 3; ++i) out.push_back(*co_await r.recv());
        // The value is in the channel once there is room; the waiting sender
        // itself resumes later, on whichever worker the machine gets round to.
        EXPECT_EQ(co_await done_rx.recv(), std::optional<bool>(true));
        co_return out;
      }(tx, std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, CancelledReceiveLeavesValueInChannel) {
  Runtime rt(2);
  auto [tx, rx] = unbounded<int>();
  auto got = rt.block_on([](Sender<int> t,
                            Receiver<int> r) -> Task<std::optional<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(5));
    auto first =
        co_await on_strand(r.recv() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won
    // The value is sent after the cancelled receive has lost, so getting 7 from the next recv
    // shows the cancelled one did not swallow it.
    t.try_send(7);
    co_return co_await r.recv();
  }(tx, std::move(rx)));
  EXPECT_EQ(got, 7);
}

TEST(Channel, CancelledSendGivesUpItsPlaceAndSendsNothing) {
  Runtime rt(2);
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto got =
      rt.block_on([](Sender<int> t, Receiver<int> r) -> Task<std::vector<int>> {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(5));
        // Without cancellation support this would wait for room for ever.
        auto first = co_await on_strand(t.send(2) ||
                                        timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        std::vector<int> out;
        // Taking 1 frees the only slot; had the cancelled send of 2 stayed queued, it would fill
        // it and size would be 1.
        out.push_back(*co_await r.recv());  // must not admit the withdrawn 2
        EXPECT_EQ(r.size(), 0u);
        EXPECT_TRUE(co_await t.send(3));
        out.push_back(*co_await r.recv());
        EXPECT_EQ(r.size(), 0u);
        co_return out;
      }(tx, std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

TEST(Oneshot, AnswerOrNothingWhenDropped) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<std::string>();
  std::thread other([t = std::move(tx)]() mutable { t.send("answer"); });
  other.join();
  EXPECT_EQ(rt.block_on(rx.recv()), "answer");

  auto [tx2, rx2] = oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(rt.block_on(rx2.recv()), std::nullopt);
}

}  // namespace
}  // namespace korvanta::runtime
