#include "runtime/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/testing_internal.h"

namespace korvanta::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run_here;
using testing::yield_a_few;

// Eight inputs of mixed types, as the reading loop has them.
TEST(Select, ServesInputsOfDifferentTypesAndReportsEachClosure) {
  boost::asio::io_context ctx;
  std::vector<std::string> log;
  Select sel(1);
  std::vector<Sender<int>> ints;
  for (int i = 0; i < 5; ++i) {
    auto [tx, rx] = unbounded<int>();
    tx.try_send(i * 10);
    tx.try_send(i * 10 + 1);
    sel.add(std::move(rx), [&log, i](int v) {
      log.push_back(std::to_string(i) + ":" + std::to_string(v));
    });
    ints.push_back(std::move(tx));
  }
  auto [stx, srx] = bounded<std::string>(4);
  stx.try_send("hello");
  sel.add(std::move(srx), [&log](std::string s) { log.push_back("s:" + s); });
  auto [wtx, wrx] = watch<std::vector<long>>({});
  wtx.send({7, 8});
  sel.add(std::move(wrx), [&log](std::vector<long> v) {
    log.push_back("w:" + std::to_string(v.size()));
  });
  auto [atx, arx] = unbounded<double>();
  atx.try_send(1.5);
  // A handler that suspends is awaited before the turn ends.
  sel.add(std::move(arx), [&log](double d) -> Task<void> {
    co_await yield_a_few(2);
    log.push_back("a:" + std::to_string(static_cast<int>(d * 2)));
  });

  // Every sender goes away; buffered values must still be served first.
  ints.clear();
  stx.reset();
  wtx.reset();
  atx.reset();

  auto turns = run_here(ctx, [](Select& s) -> Task<std::vector<Selected>> {
    std::vector<Selected> out;
    while (auto r = co_await s.next()) out.push_back(*r);
    co_return out;
  }(sel));

  std::multiset<std::string> served(log.begin(), log.end());
  EXPECT_EQ(served, (std::multiset<std::string>{
                        "0:0", "0:1", "1:10", "1:11", "2:20", "2:21", "3:30",
                        "3:31", "4:40", "4:41", "s:hello", "w:2", "a:3"}));
  std::set<std::size_t> closed;
  for (const auto& t : turns) {
    if (t.closed) {
      EXPECT_TRUE(closed.insert(t.input).second) << "closed twice: " << t.input;
    }
  }
  EXPECT_EQ(closed.size(), 8u);
  EXPECT_EQ(turns.size(), 13u + 8u);
  EXPECT_EQ(sel.open_inputs(), 0u);
  // Values of one channel keep their order.
  auto pos = [&](const std::string& x) {
    return std::find(log.begin(), log.end(), x) - log.begin();
  };
  EXPECT_LT(pos("3:30"), pos("3:31"));
}

// A flood on every input: each one gets about its share, and the first input
// polled in a turn varies from turn to turn.
TEST(Select, RandomStartServesEveryInputWithoutStarvation) {
  boost::asio::io_context ctx;
  constexpr int kInputs = 8, kTurns = 8000;
  Select sel(42);
  std::vector<int> served(kInputs, 0);
  std::vector<Sender<int>> keep;
  for (int i = 0; i < kInputs; ++i) {
    auto [tx, rx] = unbounded<int>();
    for (int k = 0; k < kTurns; ++k) tx.try_send(k);
    sel.add(std::move(rx), [&served, i](int) { ++served[i]; });
    keep.push_back(std::move(tx));
  }
  auto firsts = run_here(ctx, [](Select& s) -> Task<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    for (int t = 0; t < kTurns; ++t) out.push_back((co_await s.next())->input);
    co_return out;
  }(sel));
  for (int i = 0; i < kInputs; ++i) {
    // Expected 1000 each; a fixed or biased start would leave some near 0.
    EXPECT_GT(served[i], 800) << "input " << i;
    EXPECT_LT(served[i], 1200) << "input " << i;
  }
  // Not a fixed cycle: the turn after input 0 does not always go to input 1.
  std::set<std::size_t> after_zero;
  for (std::size_t t = 1; t < firsts.size(); ++t) {
    if (firsts[t - 1] == 0) after_zero.insert(firsts[t]);
  }
  EXPECT_EQ(after_zero.size(), static_cast<std::size_t>(kInputs));
}

TEST(Select, DifferentSeedsGiveDifferentRotations) {
  auto sequence = [](std::uint64_t seed) {
    boost::asio::io_context ctx;
    Select sel(seed);
    std::vector<Sender<int>> keep;
    for (int i = 0; i < 8; ++i) {
      auto [tx, rx] = unbounded<int>();
      for (int k = 0; k < 32; ++k) tx.try_send(k);
      sel.add(std::move(rx), [](int) {});
      keep.push_back(std::move(tx));
    }
    return run_here(ctx, [](Select& s) -> Task<std::vector<std::size_t>> {
      std::vector<std::size_t> out;
      for (int t = 0; t < 32; ++t) out.push_back((co_await s.next())->input);
      co_return out;
    }(sel));
  };
  EXPECT_EQ(sequence(7), sequence(7));
  EXPECT_NE(sequence(7), sequence(8));
}

TEST(Select, SleepsUntilAnotherThreadSends) {
  Runtime rt(2);
  auto [tx, rx] = unbounded<int>();
  auto [wtx, wrx] = watch<int>(0);
  std::vector<int> got;
  Select sel;
  sel.add(std::move(rx), [&got](int v) { got.push_back(v); });
  sel.add(std::move(wrx), [&got](int v) { got.push_back(-v); });
  std::thread producer([t = std::move(tx), w = std::move(wtx)]() mutable {
    for (int i = 1; i <= 1000; ++i) t.try_send(i);
    w.send(5);
  });
  rt.block_on([](Select& s) -> Task<void> {
    // 1000 values, one watch change, then both inputs close.
    while (co_await s.next()) {
    }
  }(sel));
  producer.join();
  ASSERT_EQ(got.size(), 1001u);
  std::vector<int> values;
  for (int v : got) {
    if (v > 0) values.push_back(v);
  }
  ASSERT_EQ(values.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(values[i], i + 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), -5), 1);
}

TEST(Select, IdleHookRunsOnlyWhenATurnFindsNothingReady) {
  Runtime rt(1);
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 3; ++i) tx.try_send(i);
  std::vector<std::string> seen;
  Select sel;
  sel.add(std::move(rx), [&seen](int v) { seen.push_back(std::to_string(v)); });
  // The late value is sent once the select has run out of waiting values.
  std::promise<void> went_idle;
  bool told = false;
  sel.on_idle([&seen, &went_idle, &told] {
    seen.push_back("idle");
    if (!std::exchange(told, true)) went_idle.set_value();
  });
  std::thread late(
      [t = std::move(tx), idle = went_idle.get_future()]() mutable {
        idle.wait();
        t.try_send(3);
      });  // then the sender goes: the input closes
  rt.block_on([](Select& s) -> Task<void> {
    while (co_await s.next()) {
    }
  }(sel));
  late.join();
  // The three waiting values are served back to back; the hook runs before
  // each wait (a wake-up that finds nothing ready waits, and runs it, again).
  ASSERT_GE(seen.size(), 5u) << ::testing::PrintToString(seen);
  const std::vector<std::string> first(seen.begin(), seen.begin() + 4);
  EXPECT_EQ(first, (std::vector<std::string>{"0", "1", "2", "idle"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "3"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "idle"),
            static_cast<std::ptrdiff_t>(seen.size()) - 4);
}

TEST(Select, CancelledTurnTakesNothing) {
  boost::asio::io_context ctx;
  auto [tx, rx] = unbounded<int>();
  std::vector<int> got;
  Select sel(3);
  sel.add(std::move(rx), [&got](int v) { got.push_back(v); });
  run_here(ctx, [](Select& s, Sender<int>& t) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(1));
    auto r =
        co_await on_strand(s.next() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);  // the timer won, the idle select gave up
    t.try_send(4);
    auto again = co_await s.next();
    EXPECT_TRUE(again && !again->closed);
  }(sel, tx));
  EXPECT_EQ(got, (std::vector<int>{4}));
}

}  // namespace
}  // namespace korvanta::runtime
