#ifndef KORVANTA_RUNTIME_MUTEX_H_
#define KORVANTA_RUNTIME_MUTEX_H_

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/semaphore.h"

namespace korvanta::runtime {

/// Holds a `Mutex` locked until destroyed or `unlock`ed. Move-only.
class MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(Permit p) : permit_(std::move(p)) {}
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;

  void unlock() { permit_.release(); }
  bool owns_lock() const { return static_cast<bool>(permit_); }

 private:
  Permit permit_;
};

/// An asynchronous mutex for state that tasks hold across a `co_await`. The
/// lock is handed over in arrival order, so no task waits for ever while
/// others keep taking it. Not recursive.
class Mutex {
 public:
  Mutex() : s_(std::make_shared<detail::SemaphoreState>(1)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  /// Waits for the lock. Completes with (error_code(), guard), or with
  /// `operation_aborted` when the wait is cancelled (the lock is then not
  /// held, and a hand-over that raced the cancellation is undone). With
  /// `use_awaitable` a cancelled wait throws.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto lock(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code,
                                                   MutexGuard)>(
        [s = s_](auto handler) {
          detail::start_acquire<MutexGuard>(s, std::move(handler));
        },
        token);
  }

  /// The lock if it is free and nobody waits for it.
  std::optional<MutexGuard> try_lock() {
    std::lock_guard lk(s_->mu);
    if (s_->available == 0 || !s_->waiters.empty()) return std::nullopt;
    --s_->available;
    return MutexGuard(Permit(s_));
  }

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_MUTEX_H_
