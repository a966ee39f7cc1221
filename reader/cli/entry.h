#ifndef KORVANTA_READER_CLI_ENTRY_H_
#define KORVANTA_READER_CLI_ENTRY_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace korvanta {

namespace runtime {
class Runtime;
}

/// The desktop face: runs the application on the process's runtime and
/// returns only an error from a start-up step it cannot do without.
using DesktopMain = Result<void> (*)(runtime::Runtime& rt,
                                     const std::vector<std::string>& args);

/// The process arguments as UTF-8 texts, the program's path first. Error
/// "argument {n} is not valid UTF-8" (n counts from 1 after the program).
Result<std::vector<std::string>> utf8_args(int argc, const char* const* argv);

/// True when the arguments ask for the desktop application: none after the
/// program path, the first exactly "app", or one that begins with "-psn"
/// (what a file manager passes to an application bundle).
bool is_desktop_face(const std::vector<std::string>& args);

/// What the process writes to standard error for a failed command:
/// "Error: {message}", then, when there are causes, a blank line,
/// "Caused by:" and one indented line per cause (numbered from 0 when there
/// are several). Ends with a line feed. Control characters are escaped
/// (text::escape_controls) but for the message's own line feeds, so that a
/// cause stays on its one line.
std::string error_report(const Error& error);

/// The environment variables that only tests set: each changes what the
/// program does (a shorter service limit, a stand-in's address, shorter
/// waits) in a way a normal run must never get unawares.
inline constexpr const char* kTestOnlyEnv[] = {
    "KORVANTA_SERVICE_LIMIT_FOR_TESTS",
    "KORVANTA_BOT_API_BASE_FOR_TESTS",
    "KORVANTA_BENCH_WAIT_MS_FOR_TESTS",
    "KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS",
    "KORVANTA_APP_SELFTEST",
    "KORVANTA_KEY_STORE_WAIT_MS_FOR_TESTS",
    "KORVANTA_CONNECT_WAIT_MS_FOR_TESTS",
};

/// The one line written to standard error at start when any of `names` is
/// set according to `lookup` (getenv's contract), naming each that is; none
/// when no name is set. Ends without a line feed.
std::optional<std::string> test_settings_notice(
    std::span<const char* const> names, char* (*lookup)(const char*));

/// The process entry: builds the runtime, picks the face and runs it.
/// Returns the exit status (0 success, 1 error, written to standard error).
/// Without `desktop`, the desktop face fails with "not built yet".
int main(int argc, const char* const* argv, DesktopMain desktop = nullptr);

}  // namespace korvanta

#endif  // KORVANTA_READER_CLI_ENTRY_H_
