#ifndef KORVANTA_SERVICE_CLOCK_TESTING_H_
#define KORVANTA_SERVICE_CLOCK_TESTING_H_

// A clock for tests whose sleeps return at once and move the clock forward
// by the time they would have slept, so minutes of waiting take
// microseconds while every "at least this long" relation still holds.

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "service/clock.h"

namespace korvanta::signal {

class SkipClock final : public Clock {
 public:
  time_point now() const override {
    return std::chrono::steady_clock::now() + duration(skipped_.load());
  }

  runtime::Task<void> sleep_until(time_point t) override {
    auto ahead = t - now();
    if (ahead.count() > 0) skipped_.fetch_add(ahead.count());
    ++sleeps_;
    // Still a suspension point, as a real sleep would be.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }

  /// Moves the clock forward without a sleep.
  void advance(duration d) { skipped_.fetch_add(d.count()); }

  /// Total time skipped by sleeps so far.
  duration skipped() const { return duration(skipped_.load()); }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<duration::rep> skipped_{0};
  std::atomic<int> sleeps_{0};
};

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_CLOCK_TESTING_H_
