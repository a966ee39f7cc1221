#ifndef KORVANTA_RUNTIME_POOL_H_
#define KORVANTA_RUNTIME_POOL_H_

// Blocking jobs (parsing, index builds, page scans) run on a thread pool of
// their own so that they never hold up a worker of the runtime.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <utility>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace korvanta::runtime {

/// Runs `job` on `pool` and resumes the caller with its result, keeping no
/// worker of the runtime busy meanwhile. None when the job threw or the pool
/// was stopped before it ran.
template <class R, class F>
Task<std::optional<R>> on_pool(boost::asio::thread_pool& pool, F job) {
  auto [tx, rx] = oneshot<std::optional<R>>();
  boost::asio::post(pool, [job = std::move(job), tx = std::move(tx)]() mutable {
    try {
      tx.send(std::optional<R>(job()));
    } catch (...) {
      tx.send(std::nullopt);
    }
  });
  std::optional<std::optional<R>> got = co_await rx.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_POOL_H_
