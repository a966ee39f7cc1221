#ifndef KORVANTA_RUNTIME_SELECT_H_
#define KORVANTA_RUNTIME_SELECT_H_

// One task waiting on several inputs of different types. Each turn polls the
// inputs without waiting (`try_recv`), starting the rotation at a randomly
// chosen input, and serves the first ready one; only when none is ready does
// it sleep on a shared Waker. Because a value is only ever taken by a
// non-blocking poll, abandoning a turn (cancellation) never loses a value, and
// the random start keeps a flood on one input from starving the others.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "runtime/waker.h"
#include "runtime/watch.h"

namespace korvanta::runtime {

/// The outcome of one `Select::next` turn.
struct Selected {
  std::size_t input;  ///< the number `Select::add` returned for the input
  bool closed;  ///< the input ended (no handler ran); it is skipped from now on
};

/// A select over channel and latest-value receivers. The Select owns its
/// receivers; each input has a handler that takes the received value and
/// returns either nothing or a `boost::asio::awaitable<void>` that the turn
/// awaits. Used by one task at a time.
class Select {
 public:
  /// Seeds the rotation from the system's random source.
  Select() : Select(std::random_device{}()) {}
  explicit Select(std::uint64_t seed)
      : waker_(std::make_shared<Waker>()), rng_(seed) {}
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select() {
    for (auto& in : inputs_) {
      if (in) in->detach();
    }
  }

  /// Adds a channel input: `handler(T)` runs once per received value. The
  /// input is reported closed once every sender is gone and its buffer is
  /// drained. Returns the input's number (0, 1, ... in the order of adding).
  template <class T, class F>
  std::size_t add(Receiver<T> rx, F handler) {
    rx.set_waker(waker_);
    return push(std::make_unique<ChannelInput<T, F>>(std::move(rx),
                                                     std::move(handler)));
  }

  /// Adds a latest-value input: `handler(T)` runs with the newest value each
  /// time the receiver sees a change (which it then marks seen). Reported
  /// closed once the sender is gone and the last value was seen.
  template <class T, class F>
  std::size_t add(WatchReceiver<T> rx, F handler) {
    rx.set_waker(waker_);
    return push(
        std::make_unique<WatchInput<T, F>>(std::move(rx), std::move(handler)));
  }

  /// Runs `f` each time a turn finds nothing ready, just before it waits:
  /// the place for work worth batching while inputs keep coming.
  void on_idle(std::function<void()> f) { idle_ = std::move(f); }

  /// Waits until an input is ready and serves exactly that one: runs its
  /// handler with one value, or reports that it closed. std::nullopt when no
  /// open input is left, or when the wait was cancelled (nothing was taken).
  boost::asio::awaitable<std::optional<Selected>> next() {
    namespace asio = boost::asio;
    for (;;) {
      if (open_ == 0) co_return std::nullopt;
      // One poll of every input, starting anywhere with equal chance.
      const std::size_t n = inputs_.size();
      const std::size_t start =
          std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (start + k) % n;
        Input* in = inputs_[i].get();
        if (!in) continue;
        switch (in->poll()) {
          case TryRecv::kEmpty:
            break;
          case TryRecv::kClosed:
            in->detach();
            inputs_[i].reset();
            --open_;
            co_return Selected{i, true};
          case TryRecv::kValue:
            if (in->is_async()) {
              co_await in->call_async();
            } else {
              in->call();
            }
            co_return Selected{i, false};
        }
      }
      // Nothing ready: sleep until a send or a close pokes the waker. A
      // cancelled wait ends the turn before anything is polled again.
      if (idle_) idle_();
      co_await waker_->wait(asio::use_awaitable);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return std::nullopt;
    }
  }

  /// Inputs that have not been reported closed.
  std::size_t open_inputs() const { return open_; }

 private:
  struct Input {
    virtual ~Input() = default;
    // Takes one value into the input if one is ready.
    virtual TryRecv poll() = 0;
    virtual bool is_async() const = 0;
    // Hands the value taken by poll() to the handler.
    virtual void call() = 0;
    virtual boost::asio::awaitable<void> call_async() = 0;
    virtual void detach() = 0;
  };

  template <class T, class F>
  struct Handler {
    static constexpr bool kAsync = std::is_same_v<std::invoke_result_t<F&, T&&>,
                                                  boost::asio::awaitable<void>>;
    static_assert(kAsync || std::is_void_v<std::invoke_result_t<F&, T&&>>,
                  "a Select handler returns void or awaitable<void>");
  };

  template <class T, class F>
  struct ChannelInput final : Input {
    ChannelInput(Receiver<T> r, F f) : rx(std::move(r)), fn(std::move(f)) {}
    TryRecv poll() override { return rx.try_recv(value); }
    bool is_async() const override { return Handler<T, F>::kAsync; }
    void call() override {
      if constexpr (!Handler<T, F>::kAsync) fn(take());
    }
    boost::asio::awaitable<void> call_async() override {
      if constexpr (Handler<T, F>::kAsync) co_await fn(take());
      co_return;
    }
    void detach() override { rx.set_waker(nullptr); }
    T take() {
      T v = std::move(*value);
      value.reset();
      return v;
    }
    Receiver<T> rx;
    F fn;
    std::optional<T> value;
  };

  template <class T, class F>
  struct WatchInput final : Input {
    WatchInput(WatchReceiver<T> r, F f) : rx(std::move(r)), fn(std::move(f)) {}
    TryRecv poll() override {
      // The last value before the sender went away is still served.
      const bool closed = rx.is_closed();
      if (rx.has_changed()) {
        value.emplace(rx.borrow_and_mark_seen());
        return TryRecv::kValue;
      }
      return closed ? TryRecv::kClosed : TryRecv::kEmpty;
    }
    bool is_async() const override { return Handler<T, F>::kAsync; }
    void call() override {
      if constexpr (!Handler<T, F>::kAsync) fn(take());
    }
    boost::asio::awaitable<void> call_async() override {
      if constexpr (Handler<T, F>::kAsync) co_await fn(take());
      co_return;
    }
    void detach() override { rx.set_waker(nullptr); }
    T take() {
      T v = std::move(*value);
      value.reset();
      return v;
    }
    WatchReceiver<T> rx;
    F fn;
    std::optional<T> value;
  };

  std::size_t push(std::unique_ptr<Input> in) {
    inputs_.push_back(std::move(in));
    ++open_;
    return inputs_.size() - 1;
  }

  std::vector<std::unique_ptr<Input>> inputs_;  // null once reported closed
  std::size_t open_ = 0;
  std::function<void()> idle_;
  std::shared_ptr<Waker> waker_;
  std::mt19937_64 rng_;
};

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_SELECT_H_
