#ifndef KORVANTA_SERVICE_LIMITS_H_
#define KORVANTA_SERVICE_LIMITS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "runtime/mutex.h"
#include "runtime/runtime.h"
#include "service/clock.h"

namespace korvanta::signal {

/// Environment variable read once by `Limits::global`: "{calls}/{window ms}"
/// replaces the 60 calls per 60 s (process tests only).
inline constexpr const char* kLimitEnvForTests = "KORVANTA_SERVICE_LIMIT_FOR_TESTS";

struct LimitsOptions {
  /// At most `max_calls` calls start within any `window`.
  std::size_t max_calls = 60;
  Clock::duration window = std::chrono::seconds(60);
  /// Not owned; must outlive the Limits.
  Clock* clock = &steady_clock();
};

/// The rate limit of every call to the Korvanta service but pairing: a pause
/// the service can order (HTTP 429) and a rolling window of call starts. It
/// also carries the process-wide "device revoked" latch.
///
/// Thread-safe; any number of tasks may wait in `slot` at once.
class Limits {
 public:
  Limits() : Limits(LimitsOptions{}) {}
  explicit Limits(LimitsOptions options) : options_(options) {}
  Limits(const Limits&) = delete;
  Limits& operator=(const Limits&) = delete;

  /// The one instance of the process, made on first use and never destroyed.
  static Limits& global();

  /// Returns when one call may start, having counted it. Waits while a
  /// pause lies ahead and while the window is full; re-checks the pause
  /// after every sleep, and never holds a lock across one.
  runtime::Task<void> slot();

  /// Pauses every call until `until`, unless a later pause is already set.
  runtime::Task<void> pause(Clock::time_point until);

  /// Sets the pause to `until`, replacing any pause, also a later one.
  runtime::Task<void> set_pause(Clock::time_point until);

  /// A copy of the current pause (possibly already passed).
  runtime::Task<std::optional<Clock::time_point>> paused_until();

  /// The one-way "device revoked" latch: set by a 401 from signal delivery,
  /// never cleared.
  bool revoked() const { return revoked_.load(std::memory_order_relaxed); }
  void set_revoked() { revoked_.store(true, std::memory_order_relaxed); }

  Clock& clock() const { return *options_.clock; }

 private:
  LimitsOptions options_;
  runtime::Mutex pause_mu_;
  std::optional<Clock::time_point> paused_until_;  // guarded by pause_mu_
  runtime::Mutex sent_mu_;
  std::deque<Clock::time_point> sent_;  // guarded by sent_mu_; oldest first
  std::atomic<bool> revoked_{false};
};

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_LIMITS_H_
