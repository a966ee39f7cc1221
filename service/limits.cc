#include "service/limits.h"

#include <algorithm>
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

Clock::time_point ended_at(Clock::duration::rep ticks) {
  return Clock::time_point(Clock::duration(ticks));
}

}  // namespace

Limits& Limits::global() {
  // Never destroyed: delivery tasks may still reach it while the process
  // exits.
  alignas(Limits) static unsigned char storage[sizeof(Limits)];
  static Limits* const instance = ::new (storage) Limits(global_options());
  return *instance;
}

void Slot::end() {
  if (!call_) return;
  // Never 0, which marks a call on its way.
  const auto now = std::max<Clock::duration::rep>(
      clock_->now().time_since_epoch().count(), 1);
  Clock::duration::rep on_way = 0;
  call_->compare_exchange_strong(on_way, now, std::memory_order_relaxed);
  call_.reset();
}

// A place is counted from the moment a call is let through, not from the
// moment its request reaches the service: a fresh connection can take long
// to reach it while a pooled one is immediate, so counting start times lets
// two bursts land in one window. Every request reaches the service between
// its let-through and its end; holding the place until a window after the
// end means that of any set of requests that reach the service within one
// window, the last one let through found all the others still holding their
// places, so there can be at most `max_calls` of them.
runtime::Task<Slot> Limits::slot() {
  Clock& clock = *options_.clock;
  for (;;) {
    // The pause first, copied out under its lock.
    std::optional<Clock::time_point> pause = co_await paused_until();
    if (pause && *pause > clock.now()) {
      co_await clock.sleep_until(*pause);
      continue;
    }

    // Then the window.
    Clock::time_point wake;
    {
      auto guard = co_await sent_mu_.lock();
      const auto now = clock.now();
      std::erase_if(sent_, [&](const std::shared_ptr<Slot::Ended>& call) {
        const auto ended = call->load(std::memory_order_relaxed);
        return ended != 0 && now - ended_at(ended) >= options_.window;
      });
      if (sent_.size() < options_.max_calls) {
        auto call = std::make_shared<Slot::Ended>(0);
        sent_.push_back(call);
        co_return Slot(std::move(call), &clock);
      }
      // The earliest moment a place can free up: a window after the first
      // end, and a call still on its way cannot end before now.
      wake = now + options_.window;
      for (const auto& call : sent_) {
        const auto ended = call->load(std::memory_order_relaxed);
        if (ended != 0)
          wake = std::min(wake, ended_at(ended) + options_.window);
      }
    }
    co_await clock.sleep_until(wake);
  }
}

std::uint64_t pause_seconds(Clock::duration d) {
  const auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::string pause_notice(Clock::duration d) {
  return "the Korvanta service asked to slow down: no signal goes out for " +
         std::to_string(pause_seconds(d)) + " s";
}

runtime::Task<void> Limits::pause(Clock::time_point until) {
  auto guard = co_await pause_mu_.lock();
  if (paused_until_ && *paused_until_ >= until) co_return;
  paused_until_ = until;
  guard.unlock();
  paused_for(until - options_.clock->now());
}

runtime::Task<void> Limits::set_pause(Clock::time_point until) {
  auto guard = co_await pause_mu_.lock();
  paused_until_ = until;
  guard.unlock();
  paused_for(until - options_.clock->now());
}

void Limits::on_pause(std::function<void(Clock::duration)> listener) {
  std::lock_guard lock(listener_mu_);
  on_pause_ = std::move(listener);
}

void Limits::paused_for(Clock::duration d) {
  std::function<void(Clock::duration)> listener;
  {
    std::lock_guard lock(listener_mu_);
    listener = on_pause_;
  }
  if (listener) listener(d);
}

runtime::Task<std::optional<Clock::time_point>> Limits::paused_until() {
  auto guard = co_await pause_mu_.lock();
  co_return paused_until_;
}

}  // namespace korvanta::signal
