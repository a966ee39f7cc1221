#ifndef KORVANTA_RUNTIME_RUNTIME_H_
#define KORVANTA_RUNTIME_RUNTIME_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvanta::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

/// The process's one asynchronous runtime: an io_context run by one worker
/// thread per core (I/O and timers), plus a blocking pool for CPU-heavy jobs
/// (token-list parsing, index builds). Destruction stops every task still
/// running and joins the threads.
class Runtime {
 public:
  /// `workers` == 0 means one per processor core this process may use.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  /// Runs `task` on the runtime and blocks the calling thread (which must not
  /// be a worker) until it ends; an exception escaping the task is rethrown.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  /// Stops the workers and joins them; idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

/// The processor cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cores();

/// Starts `task` detached. An exception that escapes it is a bug: it is
/// written as one line "{area}: task failed: {what}" to standard error
/// instead of being lost.
void spawn(Executor ex, Task<void> task, std::string area);

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_RUNTIME_H_
