#ifndef KORVANTA_RUNTIME_READ_FILE_H_
#define KORVANTA_RUNTIME_READ_FILE_H_

// Reading a whole file into memory, never more than a cap: a path may name a
// file far larger than its kind ever is, or a device that never ends
// (/dev/zero), and either must fail instead of taking the process's memory.

#include <cstddef>
#include <filesystem>
#include <string>

#include "runtime/error.h"

namespace korvanta::runtime {

/// Caps by kind of file.
/// Configuration, settings, device record and other small files.
inline constexpr std::size_t kSmallFileCap = 1 << 20;
/// The token list (and the launch log that feeds it): millions of tokens.
inline constexpr std::size_t kTokenListCap = std::size_t{1} << 30;

/// The bytes of the file at `path`, or an error: the system's text with its
/// errno as the OS code, or "larger than {cap} bytes" without one when the
/// file holds more than `cap` bytes (found after reading at most `cap` + 1
/// of them, so an endless file costs no more).
Result<std::string> read_capped(const std::filesystem::path& path,
                                std::size_t cap);

/// The text of a read error: "larger than {cap} bytes" for EFBIG, else the
/// system's text.
std::string read_error_text(int err, std::size_t cap);

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_READ_FILE_H_
