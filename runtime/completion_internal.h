#ifndef KORVANTA_RUNTIME_COMPLETION_INTERNAL_H_
#define KORVANTA_RUNTIME_COMPLETION_INTERNAL_H_

// Helpers shared by the runtime's waitable objects; not part of their API.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <utility>

namespace korvanta::runtime::detail {

// Completes `handler(args...)` on the handler's own executor, never inline, so
// a sender on another thread never runs the waiter's coroutine. Deferred, not
// posted: from a runtime worker the waiter then runs on the same worker once
// the current handler returns, instead of waking an idle worker through a
// futex for every hand-over (the cost that bounded the reading loop); from
// any other thread it is queued and a worker is woken as before.
template <class Handler, class... Args>
void complete_later(Handler handler, Args&&... args) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::defer(
      ex, [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable {
        // The wait is over: a later cancellation must not reach this object.
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(a)...);
      });
}

// Type-erases a waiting handler; invoking the result from any thread posts the
// original handler to its executor. (Erasing first would lose the concrete
// executor type that post() needs.)
template <class Sig, class Handler>
boost::asio::any_completion_handler<Sig> erase(Handler handler) {
  return boost::asio::any_completion_handler<Sig>(
      [h = std::move(handler)](auto&&... a) mutable {
        complete_later(std::move(h), std::forward<decltype(a)>(a)...);
      });
}

}  // namespace korvanta::runtime::detail

#endif  // KORVANTA_RUNTIME_COMPLETION_INTERNAL_H_
