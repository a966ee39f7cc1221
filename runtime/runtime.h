#ifndef KORVANTA_RUNTIME_RUNTIME_H_
#define KORVANTA_RUNTIME_RUNTIME_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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
/// thread per core (I/O and timers). CPU-heavy jobs go to a thread pool of
/// their user's (`on_pool`, runtime/pool.h). Destruction stops every task
/// still running and joins the threads.
class Runtime {
 public:
  /// `workers` == 0 means one per processor core this process may use.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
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
  std::vector<std::thread> threads_;
};

/// Awaits `task` on a strand: the caller's own when it runs on one, else a
/// new strand of its executor. A race of awaitable operators (`a || b`) must
/// be awaited this way when the runtime has more than one worker: the race
/// starts its operands on the executor it runs on, and on a bare
/// multi-threaded one the winner cancels the other operand from one thread
/// while that operand completes, and frees its state, on another. A strand
/// already in use is kept, as a cancellation handed from one strand to
/// another can likewise arrive after the operation it cancels has ended.
template <class T>
Task<T> on_strand(Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  if (ex.template target<asio::strand<Executor>>() != nullptr ||
      ex.template target<asio::strand<asio::io_context::executor_type>>() !=
          nullptr) {
    co_return co_await std::move(task);
  }
  // A strand of the io_context's own executor fits inside the polymorphic
  // executor. A strand of the polymorphic one is shared through a reference
  // count released with a fence, which the thread sanitizer cannot follow.
  if (const auto* io = ex.template target<asio::io_context::executor_type>()) {
    co_return co_await asio::co_spawn(asio::make_strand(*io), std::move(task),
                                      asio::use_awaitable);
  }
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(task),
                                    asio::use_awaitable);
}

/// The processor cores this process may run on (its CPU affinity), at least 1.
unsigned usable_cores();

/// Starts `task` detached. An exception that escapes it is a bug: it is
/// written as one line "{area}: task failed: {what}" to standard error
/// instead of being lost.
void spawn(Executor ex, Task<void> task, std::string area);

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_RUNTIME_H_
