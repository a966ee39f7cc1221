#ifndef KORVANTA_RUNTIME_SEMAPHORE_H_
#define KORVANTA_RUNTIME_SEMAPHORE_H_

// A counting semaphore for tasks. Permits are handed out strictly in arrival
// order: a released permit goes straight to the longest waiter, so a stream
// of `try_acquire` calls can never starve a task that waits.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/completion_internal.h"

namespace korvanta::runtime {

namespace detail {
struct SemaphoreState;
}

/// One permit of a `Semaphore`, given back when destroyed (or on `release`).
/// Move-only; a default-constructed or moved-from Permit holds nothing. A
/// permit may outlive its Semaphore object.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s)
      : s_(std::move(s)) {}
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  /// Gives the permit back now; idempotent.
  void release();
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using Handler = boost::asio::any_completion_handler<void(
      boost::system::error_code, Permit)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };

  explicit SemaphoreState(std::size_t n) : available(n) {}

  // Hands one permit to the first waiter, or counts it as available.
  void release();
  // Removes a waiter whose wait was cancelled; nothing if it got its permit.
  void cancel(std::uint64_t id);
  // Fails every waiter and every later acquire.
  void close();

  std::mutex mu;
  std::size_t available;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::deque<Waiter> waiters;
};

// Starts an acquire whose result is `R(Permit)` (a Permit or a lock guard).
template <class R, class Handler>
void start_acquire(const std::shared_ptr<SemaphoreState>& s, Handler handler) {
  using boost::system::error_code;
  std::unique_lock lk(s->mu);
  if (s->closed) {
    lk.unlock();
    return complete_later(
        std::move(handler),
        error_code(boost::asio::experimental::error::channel_closed), R());
  }
  if (s->available > 0 && s->waiters.empty()) {
    --s->available;
    lk.unlock();
    return complete_later(std::move(handler), error_code(), R(Permit(s)));
  }
  const std::uint64_t id = s->next_id++;
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    std::weak_ptr<SemaphoreState> weak = s;
    slot.assign([weak, id](boost::asio::cancellation_type) {
      if (auto st = weak.lock()) st->cancel(id);
    });
  }
  s->waiters.push_back(
      {id, SemaphoreState::Handler(
               [h = std::move(handler)](error_code ec, Permit p) mutable {
                 complete_later(std::move(h), ec, ec ? R() : R(std::move(p)));
               })});
}

}  // namespace detail

/// A counting semaphore. Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits)
      : s_(std::make_shared<detail::SemaphoreState>(permits)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits for a permit, behind every earlier waiter. Completes with
  /// (error_code(), permit); with `operation_aborted` when the wait is
  /// cancelled (no permit is taken: a permit that reached the cancelled wait
  /// is given back); with `experimental::error::channel_closed` once the
  /// semaphore is closed. With `use_awaitable` the errors are thrown; use
  /// `as_tuple(use_awaitable)` to read them as values.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto acquire(Token&& token = {}) {
    return boost::asio::async_initiate<Token,
                                       void(boost::system::error_code, Permit)>(
        [s = s_](auto handler) {
          detail::start_acquire<Permit>(s, std::move(handler));
        },
        token);
  }

  /// A permit if one is free and nobody is waiting; never waits.
  std::optional<Permit> try_acquire();

  /// Free permits right now.
  std::size_t available() const;

  /// Fails every waiting and later acquire with `channel_closed`; permits
  /// already held stay valid.
  void close();

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_SEMAPHORE_H_
