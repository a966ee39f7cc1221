#ifndef KORVANTA_APP_READING_H_
#define KORVANTA_APP_READING_H_

// Choosing the chats to read and switching reading on and off.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "runtime/error.h"

namespace korvanta::app {

/// Why reading cannot start yet, in the user's words, or none.
std::optional<std::string> check_can_start(const App& app);

/// The window's reading switch. Errors: "Start and stop chats in your
/// terminal." while the service manages the chats, or `check_can_start`'s
/// text when switching on. Saves the settings and calls `apply`; a failed
/// save is the error `kCannotSave` followed by the system's reason, after
/// the switch took effect.
Result<void> set_running(App& app, bool on);

/// The start of the error of a settings save that failed.
inline constexpr std::string_view kCannotSave = "Cannot save: ";

}  // namespace korvanta::app

#endif  // KORVANTA_APP_READING_H_
