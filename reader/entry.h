#ifndef KORVANTA_READER_ENTRY_H_
#define KORVANTA_READER_ENTRY_H_

#include <string>
#include <vector>

#include "runtime/error.h"

namespace korvanta {

namespace runtime {
class Runtime;
}

/// The desktop face: runs the application on the process's runtime and
/// returns only an error from a start-up step it cannot do without.
using DesktopMain = Result<void> (*)(runtime::Runtime& rt, const std::vector<std::string>& args);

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
/// are several). Ends with a line feed.
std::string error_report(const Error& error);

/// The process entry: builds the runtime, picks the face and runs it.
/// Returns the exit status (0 success, 1 error, written to standard error).
/// Without `desktop`, the desktop face fails with "not built yet".
int main(int argc, const char* const* argv, DesktopMain desktop = nullptr);

}  // namespace korvanta

#endif  // KORVANTA_READER_ENTRY_H_
