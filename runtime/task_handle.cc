#include "runtime/task_handle.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>
#include <utility>

#include "runtime/error.h"

namespace korvanta::runtime {

struct TaskHandle::State {
  explicit State(Executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<Executor> strand;
  // Emitted only on `strand`: cancellation slots are not thread-safe.
  asio::cancellation_signal signal;
  std::atomic<bool> stopped{false};
};

void TaskHandle::stop() const {
  if (!state_ || state_->stopped.exchange(true)) return;
  asio::post(state_->strand, [s = state_] {
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

Task<void> TaskHandle::join() {
  if (!state_ || joined_) co_return;
  // A value means the task ended; none means its completion was destroyed
  // unrun (the runtime went away first). Over in both cases.
  (void)co_await done_.recv();
  joined_ = true;
}

TaskHandle start_task(Executor ex, Task<void> task, std::string area) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(std::move(ex));
  auto [done_tx, done_rx] = oneshot<bool>();
  handle.done_ = std::move(done_rx);
  auto& state = *handle.state_;
  auto on_end = [s = handle.state_, done = std::move(done_tx),
                 area = std::move(area)](std::exception_ptr e) mutable {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& err) {
        const bool asked =
            s->stopped.load() && err.code() == asio::error::operation_aborted;
        if (!asked) {
          error_line(area + ": task failed: " + err.what());
        }
      } catch (const std::exception& err) {
        error_line(area + ": task failed: " + err.what());
      } catch (...) {
        error_line(area + ": task failed");
      }
    }
    done.send(true);
    // This runs inside the task's last step, whose cancellation state lives in
    // memory the signal owns: release the signal only after that step.
    auto strand = s->strand;
    asio::post(strand, [keep = std::move(s)] {});
  };
  asio::co_spawn(
      state.strand, std::move(task),
      asio::bind_cancellation_slot(state.signal.slot(), std::move(on_end)));
  return handle;
}

}  // namespace korvanta::runtime
