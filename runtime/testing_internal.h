#ifndef KORVANTA_RUNTIME_TESTING_INTERNAL_H_
#define KORVANTA_RUNTIME_TESTING_INTERNAL_H_

// Test helpers: run a coroutine to its end on an io_context driven by the
// calling thread, so that the order of posted completions is deterministic.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace korvanta::runtime::testing {

template <class T>
T run_here(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  return f.get();
}

// Lets every handler already queued on this executor run once or more.
inline boost::asio::awaitable<void> yield_a_few(int times = 8) {
  for (int i = 0; i < times; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
}

}  // namespace korvanta::runtime::testing

#endif  // KORVANTA_RUNTIME_TESTING_INTERNAL_H_
