#ifndef KORVANTA_SERVICE_CLOCK_H_
#define KORVANTA_SERVICE_CLOCK_H_

#include <chrono>

#include "runtime/runtime.h"

namespace korvanta::signal {

/// The monotonic clock and the sleeps of the service calls, behind an
/// interface so tests can skip waits instead of sleeping through them.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  /// Returns at `t` or later, on the awaiting coroutine's executor.
  virtual runtime::Task<void> sleep_until(time_point t) = 0;

  runtime::Task<void> sleep_for(duration d) { return sleep_until(now() + d); }
};

/// std::chrono::steady_clock with Asio timers. Lives for the whole process.
Clock& steady_clock();

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_CLOCK_H_
