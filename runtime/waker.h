#ifndef KORVANTA_RUNTIME_WAKER_H_
#define KORVANTA_RUNTIME_WAKER_H_

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanta::runtime {

/// A level-triggered wake-up flag shared by several channels and one waiting
/// task: `notify` from any thread sets it, `wait` completes once it is set and
/// clears it. A notify with nobody waiting is remembered, so a task that
/// checks its inputs and then waits never misses a value sent in between.
class Waker {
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
    if (h) std::move(*h)();
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (pending_) {
            pending_ = false;
            lk.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
          }
          // Erased as a poster: notify() may run on any thread.
          auto ex = boost::asio::get_associated_executor(handler);
          waiting_.emplace([ex, h = std::move(handler)]() mutable {
            boost::asio::post(ex, std::move(h));
          });
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  std::mutex mu_;
  bool pending_ = false;
  std::optional<Handler> waiting_;
};

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_WAKER_H_
