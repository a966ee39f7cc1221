#ifndef KORVANTA_RUNTIME_ONESHOT_H_
#define KORVANTA_RUNTIME_ONESHOT_H_

#include <optional>
#include <utility>

#include "runtime/channel.h"

namespace korvanta::runtime {

/// The answering end of a one-shot answer. Sending consumes it; dropping it
/// unanswered makes the waiter see std::nullopt.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  /// Delivers the answer. False when the waiter is gone or it was sent before.
  bool send(T value) {
    bool ok = tx_.try_send(std::move(value));
    tx_.reset();
    return ok;
  }
  bool is_closed() const { return tx_.is_closed(); }
  explicit operator bool() const { return static_cast<bool>(tx_); }

 private:
  Sender<T> tx_;
};

/// The waiting end of a one-shot answer.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  /// The answer, or std::nullopt when the answering end was dropped.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto recv(Token&& token = {}) {
    return rx_.recv(std::forward<Token>(token));
  }
  TryRecv try_recv(std::optional<T>& out) { return rx_.try_recv(out); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = bounded<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_ONESHOT_H_
