#ifndef KORVANTA_RUNTIME_WATCH_H_
#define KORVANTA_RUNTIME_WATCH_H_

// A latest-value channel: one sender replaces a single value, any number of
// receivers read the newest one. Values in between may be skipped, but a
// receiver always learns that something changed and can read the newest.
// Every send counts as a change, also with an equal value: the desktop
// publishes the chat list on every state change and the reading loop reacts
// to each publication.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/completion_internal.h"
#include "runtime/waker.h"

namespace korvanta::runtime {

namespace detail {

// Why a waiting `changed()` is woken.
enum class WatchWake { kSent, kClosed, kCancelled };

template <class T>
struct WatchState {
  using Handler = boost::asio::any_completion_handler<void(WatchWake)>;

  // What the channel keeps for each receiver; touched only under `mu`.
  struct Subscriber {
    std::uint64_t seen = 0;
    std::shared_ptr<Waker> waker;
    std::optional<Handler> waiting;
    std::uint64_t wait_id = 0;
  };

  explicit WatchState(T v) : value(std::move(v)) {}

  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::uint64_t next_subscriber = 0;
  std::unordered_map<std::uint64_t, Subscriber> subscribers;

  std::uint64_t add_subscriber_locked(std::uint64_t seen) {
    const std::uint64_t id = next_subscriber++;
    subscribers[id].seen = seen;
    return id;
  }

  // Completes every waiting `changed()` and pokes every waker. Handlers go to
  // `out`, to be run after the lock is released.
  void wake_all_locked(std::vector<Handler>& out) {
    for (auto& [id, sub] : subscribers) {
      if (sub.waiting) {
        out.push_back(std::move(*sub.waiting));
        sub.waiting.reset();
      }
      if (sub.waker) sub.waker->notify();
    }
  }

  void cancel_wait(std::uint64_t sub_id, std::uint64_t wait_id) {
    std::optional<Handler> h;
    {
      std::lock_guard lk(mu);
      auto it = subscribers.find(sub_id);
      if (it == subscribers.end() || !it->second.waiting ||
          it->second.wait_id != wait_id)
        return;
      h = std::move(it->second.waiting);
      it->second.waiting.reset();
    }
    std::move (*h)(WatchWake::kCancelled);
  }

  // Completes a `changed()` wait of `sub_id` on the waiter's executor. The
  // newest version is marked seen right there, just before the waiting task
  // resumes and reads it, so the value the task reads is the one marked.
  template <class H>
  static void finish_changed(std::weak_ptr<WatchState> weak,
                             std::uint64_t sub_id, H handler, WatchWake why) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [weak = std::move(weak), sub_id,
                           h = std::move(handler), why]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      bool result = false;
      // A cancelled wait takes nothing: the change stays unseen.
      auto st = why == WatchWake::kCancelled ? nullptr : weak.lock();
      if (st) {
        std::lock_guard lk(st->mu);
        auto it = st->subscribers.find(sub_id);
        if (it != st->subscribers.end()) {
          // A wake-up by the closing sender still reports a value that
          // arrived before the close.
          result = why == WatchWake::kSent || it->second.seen != st->version;
          it->second.seen = st->version;
        }
      }
      std::move(h)(result);
    });
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

/// The one writing end. Thread-safe; move-only. Dropping it closes the
/// channel: receivers still see a value they have not seen, then "closed".
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s)
      : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  /// Replaces the value and counts as a change for every receiver, even when
  /// the new value equals the old one. The value is kept also when nobody
  /// listens (later subscribers read it); returns whether any receiver exists.
  bool send(T value) const {
    if (!s_) return false;
    std::vector<typename detail::WatchState<T>::Handler> wake;
    bool any;
    {
      std::lock_guard lk(s_->mu);
      s_->value = std::move(value);
      ++s_->version;
      s_->wake_all_locked(wake);
      any = !s_->subscribers.empty();
    }
    for (auto& h : wake) std::move(h)(detail::WatchWake::kSent);
    return any;
  }

  /// A copy of the current value.
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }

  /// A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  /// Drops the sending end now (closes the channel).
  void reset() {
    if (!s_) return;
    std::vector<typename detail::WatchState<T>::Handler> wake;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_alive = false;
      // A waiting receiver has seen everything, so it learns "closed".
      s_->wake_all_locked(wake);
    }
    for (auto& h : wake) std::move(h)(detail::WatchWake::kClosed);
    s_.reset();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

/// A reading end with its own "seen" version. Move-only; `subscribe()` makes
/// another one. Each receiver is for one task at a time.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t id)
      : s_(std::move(s)), id_(id) {}
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
      id_ = o.id_;
    }
    return *this;
  }
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  /// Another receiver of the same channel that starts with this one's seen
  /// version.
  WatchReceiver subscribe() const {
    std::lock_guard lk(s_->mu);
    auto id = s_->add_subscriber_locked(s_->subscribers.at(id_).seen);
    return WatchReceiver(s_, id);
  }

  /// A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }

  /// A copy of the current value, marked seen in the same step (no send can
  /// slip in between).
  T borrow_and_mark_seen() {
    std::lock_guard lk(s_->mu);
    s_->subscribers.at(id_).seen = s_->version;
    return s_->value;
  }

  /// Whether a value was sent that this receiver has not seen yet.
  bool has_changed() const {
    std::lock_guard lk(s_->mu);
    return s_->subscribers.at(id_).seen != s_->version;
  }

  /// Marks the current value seen.
  void mark_seen() {
    std::lock_guard lk(s_->mu);
    s_->subscribers.at(id_).seen = s_->version;
  }

  /// True once the sender is gone (an unseen last value may still be there).
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return !s_->sender_alive;
  }

  /// Waits until a value this receiver has not seen exists, marks it seen and
  /// completes with true (read it with `borrow()`). Completes with false once
  /// the sender is gone and nothing unseen is left, or when the wait is
  /// cancelled. A send from another thread between the resume and `borrow()`
  /// is read at once and reported again by the next call: values may repeat,
  /// the newest is never missed.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto changed(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [s = s_, id = id_](auto handler) {
          std::unique_lock lk(s->mu);
          using State = detail::WatchState<T>;
          auto& sub = s->subscribers.at(id);
          if (sub.seen != s->version || !s->sender_alive) {
            lk.unlock();
            return State::finish_changed(s, id, std::move(handler),
                                         detail::WatchWake::kClosed);
          }
          const std::uint64_t wait_id = ++sub.wait_id;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            std::weak_ptr<detail::WatchState<T>> weak = s;
            slot.assign([weak, id, wait_id](boost::asio::cancellation_type) {
              if (auto st = weak.lock()) st->cancel_wait(id, wait_id);
            });
          }
          sub.waiting.emplace(
              [weak = std::weak_ptr<State>(s), id,
               h = std::move(handler)](detail::WatchWake why) mutable {
                State::finish_changed(std::move(weak), id, std::move(h), why);
              });
        },
        token);
  }

  /// Registers a waker notified on every send and when the sender goes away
  /// (used by `Select`). Notified at once when something is already pending.
  void set_waker(std::shared_ptr<Waker> w) {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    auto& sub = s_->subscribers.at(id_);
    sub.waker = std::move(w);
    if (sub.waker && (sub.seen != s_->version || !s_->sender_alive))
      sub.waker->notify();
  }

  /// Drops this receiver now.
  void reset() {
    if (!s_) return;
    std::optional<typename detail::WatchState<T>::Handler> waiting;
    {
      std::lock_guard lk(s_->mu);
      auto it = s_->subscribers.find(id_);
      if (it != s_->subscribers.end()) {
        waiting = std::move(it->second.waiting);
        s_->subscribers.erase(it);
      }
    }
    if (waiting) std::move (*waiting)(detail::WatchWake::kCancelled);
    s_.reset();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t id_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lk(s_->mu);
  auto id = s_->add_subscriber_locked(s_->version);
  return WatchReceiver<T>(s_, id);
}

/// A latest-value channel holding `initial`, which its first receiver counts
/// as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  std::uint64_t id;
  {
    std::lock_guard lk(s->mu);
    id = s->add_subscriber_locked(0);
  }
  return {WatchSender<T>(s), WatchReceiver<T>(s, id)};
}

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_WATCH_H_
