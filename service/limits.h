#ifndef KORVANTA_SERVICE_LIMITS_H_
#define KORVANTA_SERVICE_LIMITS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/runtime.h"
#include "service/clock.h"

namespace korvanta::signal {

/// Environment variable read once by `Limits::global`: "{calls}/{window ms}"
/// replaces the 60 calls per 60 s (process tests only).
inline constexpr const char* kLimitEnvForTests =
    "KORVANTA_SERVICE_LIMIT_FOR_TESTS";

struct LimitsOptions {
  /// At most `max_calls` calls start within any `window`.
  std::size_t max_calls = 60;
  Clock::duration window = std::chrono::seconds(60);
  /// Not owned; must outlive the Limits.
  Clock* clock = &steady_clock();
};

/// One call's place in the rate limit's window. The place is taken when the
/// call is let through and given back one window after the call ended (its
/// answer or its failure is known), so the service cannot see more calls in
/// any window than the limit, however long connecting or sending takes.
/// Destroying the slot ends the call. Move-only; any thread.
class [[nodiscard]] Slot {
 public:
  Slot() = default;
  Slot(Slot&&) noexcept = default;
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      end();
      call_ = std::move(other.call_);
      clock_ = other.clock_;
    }
    return *this;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { end(); }

  /// Marks the call as ended now; later calls are no-ops.
  void end();

  /// A call's end instant as ticks of the clock, 0 while it is on its way.
  using Ended = std::atomic<Clock::duration::rep>;

 private:
  friend class Limits;
  Slot(std::shared_ptr<Ended> call, Clock* clock)
      : call_(std::move(call)), clock_(clock) {}

  std::shared_ptr<Ended> call_;
  Clock* clock_ = nullptr;
};

/// The rate limit of every call to the Korvanta service but pairing: a pause
/// the service can order (HTTP 429) and a rolling window of calls. It also
/// carries the process-wide "device revoked" latch.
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

  /// Returns when one call may start, having counted it; the call holds its
  /// place until a window after the returned slot ends. Waits while a pause
  /// lies ahead and while the window is full; re-checks the pause and the
  /// window after every sleep, and never holds a lock across one.
  runtime::Task<Slot> slot();

  /// Pauses every call until `until`, unless a later pause is already set.
  runtime::Task<void> pause(Clock::time_point until);

  /// Sets the pause to `until`, replacing any pause, also a later one.
  runtime::Task<void> set_pause(Clock::time_point until);

  /// Called each time `pause` or `set_pause` sets or lengthens the pause,
  /// with how long it lasts from now. Replaces any earlier listener; an
  /// empty function removes it. Runs on the task that ordered the pause and
  /// must not block.
  void on_pause(std::function<void(Clock::duration)> listener);

  /// A copy of the current pause (possibly already passed).
  runtime::Task<std::optional<Clock::time_point>> paused_until();

  /// The one-way "device revoked" latch: set by a 401 from signal delivery,
  /// never cleared.
  bool revoked() const { return revoked_.load(std::memory_order_relaxed); }
  void set_revoked() { revoked_.store(true, std::memory_order_relaxed); }

  Clock& clock() const { return *options_.clock; }
  const LimitsOptions& options() const { return options_; }

 private:
  LimitsOptions options_;
  runtime::Mutex pause_mu_;
  std::optional<Clock::time_point> paused_until_;  // guarded by pause_mu_
  runtime::Mutex sent_mu_;
  // Calls let through that still hold a place; guarded by sent_mu_.
  std::vector<std::shared_ptr<Slot::Ended>> sent_;
  std::atomic<bool> revoked_{false};
  void paused_for(Clock::duration d);
  std::mutex listener_mu_;
  std::function<void(Clock::duration)> on_pause_;  // guarded by listener_mu_
};

/// Whole seconds of a pause, rounded up.
std::uint64_t pause_seconds(Clock::duration d);

/// The line that tells the user a pause started: "the Korvanta service
/// asked to slow down: no signal goes out for {n} s".
std::string pause_notice(Clock::duration d);

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_LIMITS_H_
