#ifndef KORVANTA_RUNTIME_ERROR_H_
#define KORVANTA_RUNTIME_ERROR_H_

#include <string_view>

// `Error`, `Result` and `fail`: defined below the runtime, in the detection
// library, which returns them too and must not include anything above it.
#include "detect/error.h"  // IWYU pragma: export

namespace korvanta {

/// Writes `line` and a line feed to standard error in one write, so that the
/// lines of different threads never run into each other. The one way error,
/// warning and notice lines leave the process; standard output is for
/// results. Never fails: what cannot be written is dropped.
///
/// The line is written escaped (text::escape_controls): lines quote outside
/// text (TDLib's error texts, a service's reason, a path), whose control
/// characters, direction marks and line breaks would otherwise act on the
/// terminal or forge a line. Text escaped before stays as it is.
void error_line(std::string_view line);

}  // namespace korvanta

#endif  // KORVANTA_RUNTIME_ERROR_H_
