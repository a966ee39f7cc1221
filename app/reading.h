#ifndef KORVANTA_APP_READING_H_
#define KORVANTA_APP_READING_H_

// Choosing the chats to read and switching reading on and off.

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "runtime/error.h"

namespace korvanta::app {

/// Why reading cannot start yet, in the user's words, or none.
std::optional<std::string> check_can_start(const App& app);

/// The window's reading switch. Errors: "Start and stop chats in your
/// terminal." while the service manages the chats, or `check_can_start`'s
/// text when switching on. Calls `apply`; saving the settings is the
/// caller's.
Result<void> set_running(App& app, bool on);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_READING_H_
