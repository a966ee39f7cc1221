#ifndef KORVANTA_APP_FILES_H_
#define KORVANTA_APP_FILES_H_

// Small file and text helpers of the desktop application.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/read_file.h"

namespace korvanta::app {

/// The whole file, or none when it cannot be opened or read, or holds more
/// than `cap` bytes (a settings or record file is small; callers that read
/// something larger say so).
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t cap = runtime::kSmallFileCap);

/// The last `max_bytes` bytes of the file (all of it when shorter), or none
/// when it cannot be read.
std::optional<std::string> read_tail(const std::filesystem::path& path,
                                     std::uint64_t max_bytes);

/// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

/// Opens `path` for writing (created with `mode` before the umask when
/// missing, truncated otherwise) and writes `bytes` in place. A write that
/// makes no progress is "failed to write whole buffer".
Result<void> write_in_place(const std::filesystem::path& path,
                            std::string_view bytes, mode_t mode);

/// The system's text for `errno` value `err`.
std::string os_error(int err);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_FILES_H_
