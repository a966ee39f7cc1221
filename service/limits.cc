#include "service/limits.h"

#include <new>
#include <utility>

namespace korvanta::signal {

Limits& Limits::global() {
  // Never destroyed: delivery tasks may still reach it while the process
  // exits.
  alignas(Limits) static unsigned char storage[sizeof(Limits)];
  static Limits* const instance = ::new (storage) Limits();
  return *instance;
}

runtime::Task<void> Limits::slot() {
  Clock& clock = *options_.clock;
  for (;;) {
    // The pause first, copied out under its lock.
    std::optional<Clock::time_point> pause = co_await paused_until();
    if (pause && *pause > clock.now()) {
      co_await clock.sleep_until(*pause);
      continue;
    }

    // Then the window.
    Clock::duration wait{};
    {
      auto guard = co_await sent_mu_.lock();
      auto now = clock.now();
      while (!sent_.empty() && now - sent_.front() >= options_.window)
        sent_.pop_front();
      if (sent_.size() < options_.max_calls) {
        sent_.push_back(now);
        co_return;
      }
      auto age = now - sent_.front();
      wait = age >= options_.window ? Clock::duration::zero()
                                    : options_.window - age;
    }
    co_await clock.sleep_for(wait);
  }
}

runtime::Task<void> Limits::pause(Clock::time_point until) {
  auto guard = co_await pause_mu_.lock();
  if (!paused_until_ || *paused_until_ < until) paused_until_ = until;
}

runtime::Task<void> Limits::set_pause(Clock::time_point until) {
  auto guard = co_await pause_mu_.lock();
  paused_until_ = until;
}

runtime::Task<std::optional<Clock::time_point>> Limits::paused_until() {
  auto guard = co_await pause_mu_.lock();
  co_return paused_until_;
}

}  // namespace korvanta::signal
