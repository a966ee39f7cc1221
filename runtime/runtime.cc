#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>

namespace korvanta::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      pool_(blocking_threads
                ? blocking_threads
                : std::max(2u, std::thread::hardware_concurrency())) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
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
  pool_.stop();
  pool_.join();
}

void spawn(Executor ex, Task<void> task, std::string area) {
  asio::co_spawn(ex, std::move(task),
                 [area = std::move(area)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     std::fprintf(stderr, "%s: task failed: %s\n", area.c_str(),
                                  err.what());
                   } catch (...) {
                     std::fprintf(stderr, "%s: task failed\n", area.c_str());
                   }
                 });
}

}  // namespace korvanta::runtime
