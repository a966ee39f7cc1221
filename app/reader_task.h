#ifndef KORVANTA_APP_READER_TASK_H_
#define KORVANTA_APP_READER_TASK_H_

// The reader task of the desktop application: runs the reading loop once,
// keeps the computer awake while there are chats to read, and reports the
// loop's end in the sign-in state.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "reader/loop/loop.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// What the reader task drives; tests put stand-ins in.
struct ReaderHooks {
  /// The reading loop (`loop::run_with`).
  std::function<runtime::Task<Result<void>>(loop::Inputs)> run;
  /// Keep-awake on or off. Called once at the start, on every published
  /// list, and with false when the loop has ended.
  std::function<void(bool)> keep_awake;
};

/// The loop with the system's keep-awake.
ReaderHooks default_reader_hooks();

/// Runs `hooks.run(inputs)` until it ends, following the App's chat list on
/// a receiver of its own for keep-awake meanwhile. Then keep-awake goes off
/// and `started` is cleared. When the loop ended because TDLib no longer has
/// the session signed in (`inputs.on_session_end` is set here), the window
/// goes back to the sign-in ("starting", no account name) with the notice
/// `session_end_notice`, the App gets a fresh first receiver of its chat
/// list for the next reader, and `App::session_ended` is sent. Otherwise the
/// sign-in state becomes "error" with "{} Quit and reopen the app." ("The
/// scraper stopped." after a clean end, else the loop's error text).
runtime::Task<void> supervise_reader(std::shared_ptr<App> app,
                                     loop::Inputs inputs, ReaderHooks hooks);

/// The window's notice for a session that TDLib ended with the
/// authorization state `state`: `loop::session_end_reason` as a sentence,
/// then "Sign in again."
std::string session_end_notice(std::string_view state);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_READER_TASK_H_
