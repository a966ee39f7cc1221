#include "service/limits.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace korvanta::signal {

namespace {

// "{calls}/{window ms}" from the environment, so process tests can fill the
// window in seconds instead of minutes. Anything else keeps the defaults.
LimitsOptions global_options() {
  LimitsOptions options;
  const char* text = std::getenv(kLimitEnvForTests);
  if (!text) return options;
  const char* end = text + std::strlen(text);
  std::size_t calls = 0;
  long long ms = 0;
  auto [p, ec] = std::from_chars(text, end, calls);
  if (ec != std::errc() || p == end || *p != '/') return options;
  auto [q, ec2] = std::from_chars(p + 1, end, ms);
  if (ec2 != std::errc() || q != end || calls == 0 || ms <= 0) return options;
  options.max_calls = calls;
  options.window = std::chrono::milliseconds(ms);
  return options;
}

}  // namespace

Limits& Limits::global() {
  // Never destroyed: delivery tasks may still reach it while the process
  // exits.
  alignas(Limits) static unsigned char storage[sizeof(Limits)];
  static Limits* const instance = ::new (storage) Limits(global_options());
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
