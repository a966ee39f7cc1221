#include "runtime/runtime.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>

#include "runtime/error.h"

namespace korvanta::runtime {

unsigned usable_cores() {
  // The cores this process may run on, which a CPU mask or a container can
  // make fewer than the machine's: more workers than that only take turns
  // on the same cores and hand the loop's work around between them.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned workers) : work_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = usable_cores();
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (threads_.empty()) return;
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void spawn(Executor ex, Task<void> task, std::string area) {
  asio::co_spawn(ex, std::move(task),
                 [area = std::move(area)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     error_line(area + ": task failed: " + err.what());
                   } catch (...) {
                     error_line(area + ": task failed");
                   }
                 });
}

}  // namespace korvanta::runtime
