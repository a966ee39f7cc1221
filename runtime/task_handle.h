#ifndef KORVANTA_RUNTIME_TASK_HANDLE_H_
#define KORVANTA_RUNTIME_TASK_HANDLE_H_

// A long-running task that its starter can stop and wait for, so the task is
// over before whatever it uses (the runtime's sockets and timers, the
// starter's state) goes away.

#include <memory>
#include <string>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace korvanta::runtime {

/// The starter's end of a task begun with `start_task`. Movable; dropping it
/// neither stops the task nor waits for it.
class TaskHandle {
 public:
  TaskHandle() = default;

  /// Asks the task to stop: the asynchronous operation it awaits ends with
  /// operation_aborted, and so does every later one (awaiting an operation
  /// after the stop throws). Any thread; idempotent; nothing happens once
  /// the task has ended.
  void stop() const;

  /// Completes when the task has ended, however it ended (including when the
  /// runtime is torn down first). Await it from one coroutine at a time;
  /// later calls complete at once.
  Task<void> join();

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle start_task(Executor ex, Task<void> task, std::string area);
  struct State;
  std::shared_ptr<State> state_;
  OneshotReceiver<bool> done_;
  bool joined_ = false;
};

/// Starts `task` on a strand of `ex` (stopping is serialised with the task's
/// own steps). An exception that escapes the task is a bug and is written as
/// one line "{area}: task failed: {what}" to standard error, except
/// operation_aborted after a stop, which is how an asked-for stop may end.
TaskHandle start_task(Executor ex, Task<void> task, std::string area);

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_TASK_HANDLE_H_
