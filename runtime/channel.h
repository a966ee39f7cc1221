#ifndef KORVANTA_RUNTIME_CHANNEL_H_
#define KORVANTA_RUNTIME_CHANNEL_H_

// Channels between tasks, with the ownership rules tasks rely on:
// - a receiver sees every value that was sent before the last sender went
//   away, then "closed" (std::nullopt): dropping the senders never loses
//   buffered values (unlike asio's channel close());
// - once the receiver is gone, every send fails, so a producer can notice
//   that nobody listens any more and end.
// Senders may live on any thread, the TDLib receive thread included.
// Receiving is for one task at a time.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/completion_internal.h"
#include "runtime/waker.h"

namespace korvanta::runtime {

namespace detail {

template <class T>
struct ChannelState {
  using RecvHandler =
      boost::asio::any_completion_handler<void(std::optional<T>)>;
  using SendHandler = boost::asio::any_completion_handler<void(bool)>;

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::optional<RecvHandler> waiting_receiver;
  // Senders waiting for room in a bounded channel, in arrival order.
  struct WaitingSender {
    std::uint64_t id;
    T value;
    SendHandler handler;
  };
  std::deque<WaitingSender> waiting_senders;
  std::uint64_t next_sender_id = 0;
  std::shared_ptr<Waker> waker;

  // Moves the first waiting sender's value into the buffer (room was made).
  void admit_waiting_sender_locked() {
    if (waiting_senders.empty() || items.size() >= capacity) return;
    WaitingSender w = std::move(waiting_senders.front());
    waiting_senders.pop_front();
    items.push_back(std::move(w.value));
    std::move(w.handler)(true);
  }

  void wake_locked() {
    if (waker) waker->notify();
  }

  // A cancelled send gives up its place; its value is not sent.
  void cancel_sender(std::uint64_t id) {
    std::optional<SendHandler> h;
    {
      std::lock_guard lk(mu);
      for (auto it = waiting_senders.begin(); it != waiting_senders.end();
           ++it) {
        if (it->id == id) {
          h = std::move(it->handler);
          waiting_senders.erase(it);
          break;
        }
      }
    }
    if (h) std::move (*h)(false);
  }
};

}  // namespace detail

template <class T>
class Receiver;

/// The sending end. Copyable: each copy counts as one sender; the receiver
/// sees "closed" after the last copy is destroyed and the buffer is drained.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s)
      : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  /// Drops this sending end now.
  void reset() {
    if (!s_) return;
    std::optional<typename detail::ChannelState<T>::RecvHandler> wake;
    {
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) {
        if (s_->items.empty() && s_->waiting_receiver) {
          wake = std::move(s_->waiting_receiver);
          s_->waiting_receiver.reset();
        }
        s_->wake_locked();
      }
    }
    if (wake) std::move (*wake)(std::optional<T>());
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

  /// Puts `value` into the channel without waiting. False when the receiver
  /// is gone or a bounded channel is full (the value is then dropped).
  bool try_send(T value) const {
    if (!s_) return false;
    std::optional<typename detail::ChannelState<T>::RecvHandler> wake;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return false;
      if (s_->waiting_receiver) {
        wake = std::move(s_->waiting_receiver);
        s_->waiting_receiver.reset();
      } else {
        if (s_->items.size() >= s_->capacity) return false;
        s_->items.push_back(std::move(value));
        s_->wake_locked();
      }
    }
    if (wake) std::move (*wake)(std::optional<T>(std::move(value)));
    return true;
  }

  /// Waits for room in a bounded channel, then sends. Completes with false
  /// when the receiver is gone (before or while waiting) or when the wait is
  /// cancelled (the value is then not sent).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto send(T value, Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(bool)>(
        [s = s_](auto handler, T v) {
          using Handler = decltype(handler);
          if (!s) return detail::complete_later(std::move(handler), false);
          std::optional<typename detail::ChannelState<T>::RecvHandler> wake;
          {
            std::lock_guard lk(s->mu);
            if (!s->receiver_alive) {
              detail::complete_later(std::move(handler), false);
              return;
            }
            if (s->waiting_receiver) {
              wake = std::move(s->waiting_receiver);
              s->waiting_receiver.reset();
            } else if (s->items.size() < s->capacity) {
              s->items.push_back(std::move(v));
              s->wake_locked();
            } else {
              const std::uint64_t id = s->next_sender_id++;
              auto slot =
                  boost::asio::get_associated_cancellation_slot(handler);
              if (slot.is_connected()) {
                std::weak_ptr<detail::ChannelState<T>> weak = s;
                slot.assign([weak, id](boost::asio::cancellation_type) {
                  if (auto st = weak.lock()) st->cancel_sender(id);
                });
              }
              s->waiting_senders.push_back(
                  {id, std::move(v),
                   detail::erase<void(bool)>(std::forward<Handler>(handler))});
              return;
            }
          }
          if (wake) std::move (*wake)(std::optional<T>(std::move(v)));
          detail::complete_later(std::move(handler), true);
        },
        token, std::move(value));
  }

  /// True once the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

/// What `Receiver::try_recv` saw.
enum class TryRecv { kValue, kEmpty, kClosed };

/// The receiving end. Move-only; dropping it makes every later send fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s)
      : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  /// Drops the receiving end now: buffered values are discarded and waiting
  /// senders complete with false.
  void reset() {
    if (!s_) return;
    std::deque<typename detail::ChannelState<T>::WaitingSender> senders;
    std::optional<typename detail::ChannelState<T>::RecvHandler> receiver;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      s_->items.clear();
      senders.swap(s_->waiting_senders);
      s_->waker.reset();
      // A wait that outlives its receiver would keep the state (and the
      // waiting coroutine) alive through a cycle.
      receiver.swap(s_->waiting_receiver);
    }
    for (auto& w : senders) std::move(w.handler)(false);
    if (receiver) std::move (*receiver)(std::optional<T>());
    s_.reset();
  }

  /// Takes the next value without waiting.
  TryRecv try_recv(std::optional<T>& out) {
    if (!s_) return TryRecv::kClosed;
    std::lock_guard lk(s_->mu);
    if (!s_->items.empty()) {
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      s_->admit_waiting_sender_locked();
      return TryRecv::kValue;
    }
    return s_->senders == 0 ? TryRecv::kClosed : TryRecv::kEmpty;
  }

  /// Waits for the next value; std::nullopt once every sender is gone and
  /// the buffer is empty, or when the wait is cancelled (the value that would
  /// have been delivered stays in the channel).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(std::optional<T>)>(
        [s = s_](auto handler) {
          if (!s)
            return detail::complete_later(std::move(handler),
                                          std::optional<T>());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(s->mu);
          if (!s->items.empty()) {
            std::optional<T> v(std::move(s->items.front()));
            s->items.pop_front();
            s->admit_waiting_sender_locked();
            lk.unlock();
            return detail::complete_later(std::move(handler), std::move(v));
          }
          if (s->senders == 0) {
            lk.unlock();
            return detail::complete_later(std::move(handler),
                                          std::optional<T>());
          }
          if (slot.is_connected()) {
            std::weak_ptr<detail::ChannelState<T>> weak = s;
            slot.assign([weak](boost::asio::cancellation_type) {
              auto st = weak.lock();
              if (!st) return;
              std::optional<typename detail::ChannelState<T>::RecvHandler> h;
              {
                std::lock_guard lk2(st->mu);
                h = std::move(st->waiting_receiver);
                st->waiting_receiver.reset();
              }
              if (h) std::move (*h)(std::optional<T>());
            });
          }
          s->waiting_receiver.emplace(
              detail::erase<void(std::optional<T>)>(std::move(handler)));
        },
        token);
  }

  /// Number of values waiting.
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }

  /// Registers a waker that is notified on every send and when the last
  /// sender goes away (used by `Select`).
  void set_waker(std::shared_ptr<Waker> w) {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->waker = std::move(w);
    if (!s_->items.empty() || s_->senders == 0) s_->wake_locked();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

/// A channel without a limit: sends never wait and fail only when the
/// receiver is gone.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::ChannelState<T>>(
      std::numeric_limits<std::size_t>::max());
  return {Sender<T>(s), Receiver<T>(s)};
}

/// A channel holding at most `capacity` (>= 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s =
      std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_CHANNEL_H_
