/*
 * A Permit holds a shared SemaphoreState and gives its unit back when released, reassigned or
 * destroyed. The state passes a released unit straight to the oldest waiter's handler, or else
 * counts it in `available`. try_acquire refuses while waiters are queued, so it cannot jump ahead
 * of them. close fails every queued waiter with channel_closed. Handlers are always invoked after
 * `mu` is unlocked.
 */
#include "runtime/semaphore.h"

namespace korvanta::runtime {

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The unit this permit held goes back before `o`'s is taken over.
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void Permit::release() {
  if (!s_) return;
  // The state is moved out so this permit is already empty when `s->release()` runs.
  auto s = std::move(s_);
  s_.reset();
  s->release();
}

namespace detail {

void SemaphoreState::release() {
  std::optional<Handler> next;
  {
    std::lock_guard lk(mu);
    if (!waiters.empty()) {
      next = std::move(waiters.front().handler);
      waiters.pop_front();
    } else {
      ++available;
    }
  }
  // The permit changes hands without passing through `available`, so a
  // concurrent try_acquire cannot take it from the waiter.
  if (next)
    std::move (*next)(boost::system::error_code(), Permit(shared_from_this()));
}

void SemaphoreState::cancel(std::uint64_t id) {
  std::optional<Handler> h;
  {
    std::lock_guard lk(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        h = std::move(it->handler);
        waiters.erase(it);
        break;
      }
    }
  }
  // The cancelled waiter gets operation_aborted and an empty Permit. An id that is no longer
  // queued, because it was already served, does nothing.
  if (h) std::move (*h)(boost::asio::error::operation_aborted, Permit());
}

void SemaphoreState::close() {
  std::deque<Waiter> failed;
  {
    std::lock_guard lk(mu);
    closed = true;
    failed.swap(waiters);
  }
  for (auto& w : failed) {
    std::move(w.handler)(boost::asio::experimental::error::channel_closed,
                         Permit());
  }
}

}  // namespace detail

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lk(s_->mu);
  // The waiters check keeps grants in FIFO order: a queued waiter is served by release, never
  // overtaken here.
  if (s_->closed || s_->available == 0 || !s_->waiters.empty())
    return std::nullopt;
  --s_->available;
  return Permit(s_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(s_->mu);
  return s_->available;
}

void Semaphore::close() { s_->close(); }

}  // namespace korvanta::runtime
