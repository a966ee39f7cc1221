#ifndef KORVANTA_APP_STARTUP_H_
#define KORVANTA_APP_STARTUP_H_

// The desktop face of the program: data directory, single-instance lock,
// settings, configuration, launch-log pruning, device, the shared App and
// its background tasks.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/config/config.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// The launch log's kept lines when pruning drops any, each followed by a
/// line feed; none when every line stays (the file is then left alone). A
/// line stays when it is a JSON object whose `timestamp` is a non-negative
/// integer not below `cutoff_secs`; empty lines, other JSON and unreadable
/// lines are dropped.
std::optional<std::string> prune_launch_lines(std::string_view text,
                                              std::uint64_t cutoff_secs);

/// Prunes "launches.jsonl" of `dir` to the last 7 days before `now` through
/// "launches.jsonl.tmp". A missing or unreadable file is skipped silently.
void prune_launch_log(const std::filesystem::path& dir,
                      std::chrono::system_clock::time_point now);

/// The reader configuration of the desktop application, read from an
/// in-memory TOML table by the configuration reader: session, event log and
/// launch log inside `dir`, mode signal, launch feed on, and `api_url` only
/// when given.
Result<Config> desktop_config(const std::filesystem::path& dir,
                              const std::optional<std::string>& api_url);

/// Lower-case hex of the first 16 bytes of the SHA-256 of `bytes`.
std::string build_fingerprint(std::string_view bytes);

struct App;

/// The platform's window layer, kept out of this library so that the core
/// builds and is tested without a display. Every member is set.
struct Shell {
  /// Hands this start to a running copy; true when handed (this process then
  /// has nothing left to do).
  bool (*hand_to_running_copy)(const std::vector<std::string>& args);
  /// Whether a window can be shown; the toolkit is initialised when true.
  bool (*open_display)();
  /// The window, its menus, the tray item and the main loop. Returns only an
  /// error; otherwise the process ends from the loop.
  Result<void> (*run)(runtime::Runtime& rt, std::shared_ptr<App> app,
                      const std::vector<std::string>& args);
};

/// The desktop application. Returns only an error from a start-up step it
/// cannot do without; otherwise it never returns (the process ends from
/// elsewhere). `args` are the process arguments, program path first. Without
/// a `shell` (or without a display) it serves the same application through
/// its local port only.
Result<void> main(runtime::Runtime& rt, const std::vector<std::string>& args,
                  const Shell* shell = nullptr);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_STARTUP_H_
