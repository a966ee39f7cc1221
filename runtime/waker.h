#ifndef KORVANTA_RUNTIME_WAKER_H_
#define KORVANTA_RUNTIME_WAKER_H_

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/completion_internal.h"

namespace korvanta::runtime {

/// A level-triggered wake-up flag shared by several channels and one waiting
/// task: `notify` from any thread sets it, `wait` completes once it is set and
/// clears it. A notify with nobody waiting is remembered, so a task that
/// checks its inputs and then waits never misses a value sent in between.
///
/// `wait` can be cancelled (for example by `||` with a timer); it then
/// completes at once and leaves the flag as it was. Hold the Waker in a
/// shared_ptr while a wait may be cancelled: the cancellation handler only
/// keeps a weak reference.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  void notify() {
    std::optional<Handler> h;
    {
      std::lock_guard lk(mu_);
      if (waiting_) {
        h = std::move(waiting_);
        waiting_.reset();
      } else {
        pending_ = true;
      }
    }
    if (h) std::move (*h)();
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (pending_) {
            pending_ = false;
            lk.unlock();
            detail::complete_later(std::move(handler));
            return;
          }
          const std::uint64_t id = ++wait_id_;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            std::weak_ptr<Waker> weak = weak_from_this();
            slot.assign([weak, id](boost::asio::cancellation_type) {
              if (auto self = weak.lock()) self->cancel_wait(id);
            });
          }
          // Erased as a poster: notify() may run on any thread.
          waiting_.emplace(detail::erase<void()>(std::move(handler)));
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;

  void cancel_wait(std::uint64_t id) {
    std::optional<Handler> h;
    {
      std::lock_guard lk(mu_);
      if (!waiting_ || id != wait_id_) return;
      h = std::move(waiting_);
      waiting_.reset();
    }
    std::move (*h)();
  }

  std::mutex mu_;
  bool pending_ = false;
  std::uint64_t wait_id_ = 0;
  std::optional<Handler> waiting_;
};

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_WAKER_H_
