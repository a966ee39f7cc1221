#include "runtime/task_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

namespace korvanta::runtime {
namespace {

using std::chrono::hours;

// Waits on a timer that never fires in a test's time; records how it ended.
Task<void> park(std::atomic<int>& aborted, bool wait_again) {
  asio::steady_timer timer(co_await asio::this_coro::executor, hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) ++aborted;
  if (!wait_again) co_return;
  // A task that ignores the stop cannot start a new wait: this throws.
  timer.expires_after(hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  ++aborted;  // never reached
}

TEST(TaskHandle, StopEndsTheAwaitedOperationAndJoinWaitsForTheEnd) {
  Runtime rt(2);
  for (bool wait_again : {false, true}) {
    SCOPED_TRACE(wait_again);
    std::atomic<int> aborted{0};
    ::testing::internal::CaptureStderr();
    auto task = park(aborted, wait_again);
    TaskHandle h = start_task(rt.executor(), std::move(task), "parked");
    h.stop();
    h.stop();  // idempotent
    rt.block_on(h.join());
    EXPECT_EQ(aborted.load(), 1);
    rt.block_on(h.join());  // a second join is over at once
    // An abort that follows an asked-for stop is no failure.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

Task<void> finish(std::atomic<int>& runs, bool throw_error) {
  ++runs;
  if (throw_error) throw std::runtime_error("boom");
  co_return;
}

TEST(TaskHandle, JoinsATaskThatEndedByItselfAndReportsItsFailure) {
  Runtime rt(2);
  struct Case {
    bool throw_error;
    std::string stderr_text;
  };
  for (const Case& c :
       {Case{false, ""}, Case{true, "area: task failed: boom\n"}}) {
    std::atomic<int> runs{0};
    ::testing::internal::CaptureStderr();
    auto task = finish(runs, c.throw_error);
    TaskHandle h = start_task(rt.executor(), std::move(task), "area");
    rt.block_on(h.join());
    h.stop();  // after the end: nothing to stop
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
  }
}

TEST(TaskHandle, AnEmptyHandleJoinsAtOnce) {
  Runtime rt(1);
  TaskHandle h;
  EXPECT_FALSE(h);
  h.stop();
  rt.block_on(h.join());
}

}  // namespace
}  // namespace korvanta::runtime
