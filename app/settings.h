#ifndef KORVANTA_APP_SETTINGS_H_
#define KORVANTA_APP_SETTINGS_H_

// The desktop user's choices and their file "settings.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace korvanta::app {

/// The user settings; exactly the content of "settings.json", in file order.
struct Settings {
  /// The chat chosen in the window (the window keeps at most one).
  std::vector<std::int64_t> sources;
  bool running = false;
  bool notifications = false;
  bool welcomed = false;
  bool show_in_dock = true;
  bool close_note_shown = false;
  bool paused = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

/// The file text: pretty JSON with two-space indentation, keys in the order
/// of `Settings`, each chat id on its own line, no line end after the
/// closing brace.
std::string settings_json(const Settings& settings);

/// Reads a settings text. None when the text is not one JSON object, holds a
/// key twice, or a known key has the wrong type (chat ids must fit a signed
/// 64-bit integer); unknown keys are ignored and absent keys take their
/// defaults.
std::optional<Settings> parse_settings(std::string_view text);

/// "settings.json" of `dir`, or the defaults when it is missing or unusable.
/// Never writes.
Settings load_settings(const std::filesystem::path& dir);

/// Replaces "settings.json" in `dir` (owner-only, 0600) through a temporary
/// file that is flushed to disk and renamed over it, so a failed save
/// leaves the previous settings whole. Errors carry the system's reason.
Result<void> write_settings(const std::filesystem::path& dir,
                            const Settings& settings);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_SETTINGS_H_
