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
#include <map>
#include <mutex>
#include <utility>

#include "runtime/oneshot.h"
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

/// A clock that stands still until the test moves it: sleepers wait until
/// `advance` carries the time past their wake-up instant, so a test can line
/// up several waiting tasks and then move the window under them.
class ManualClock final : public Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  runtime::Task<void> sleep_until(time_point t) override {
    runtime::OneshotReceiver<bool> woken;
    bool sleeping = false;
    {
      std::lock_guard lock(mu_);
      if (t > now_) {
        auto [tx, rx] = runtime::oneshot<bool>();
        sleepers_.emplace(t, std::move(tx));
        woken = std::move(rx);
        sleeping = true;
        ++sleeps_;
      }
    }
    // Still a suspension point when the time has come already.
    if (!sleeping) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
      co_return;
    }
    (void)co_await woken.recv();
  }

  /// Moves the time forward and wakes every sleeper whose instant came.
  void advance(duration d) {
    std::multimap<time_point, runtime::OneshotSender<bool>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      auto end = sleepers_.upper_bound(now_);
      due.insert(std::make_move_iterator(sleepers_.begin()),
                 std::make_move_iterator(end));
      sleepers_.erase(sleepers_.begin(), end);
    }
    for (auto& [t, tx] : due) tx.send(true);
  }

  /// Sleeps begun so far (sleeps that had nothing to wait for aside).
  int sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  /// Tasks sleeping right now.
  std::size_t sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_.size();
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1)};
  int sleeps_ = 0;
  std::multimap<time_point, runtime::OneshotSender<bool>> sleepers_;
};

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_CLOCK_TESTING_H_
