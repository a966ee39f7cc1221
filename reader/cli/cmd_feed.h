#ifndef KORVANTA_READER_CLI_CMD_FEED_H_
#define KORVANTA_READER_CLI_CMD_FEED_H_

// The `feed-test` command: runs the launch feed for a while and prints every
// new token it announces.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "detect/tokens.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::cli {

/// The command's own argument: an unsigned 64-bit decimal number of seconds
/// (an optional "+", then digits only). Missing or anything else gives 30.
std::uint64_t feed_test_seconds(const std::optional<std::string>& arg);

/// One printed line, without its line feed: the mint, two blanks, the symbol
/// padded with blanks to 12 characters (code points; a longer symbol is
/// printed whole), a blank and the name; the control characters of symbol
/// and name escaped (text::escape_controls), the symbol padded by what it
/// then shows.
std::string feed_test_line(const tokens::Token& token);

/// Starts the launch feed at `url` without a launch log (its status lines go
/// to standard error), prints a line to `out` for each token until the
/// seconds have passed, then "{n} launches in {s} s". 0 seconds ends at once.
/// The feed task is stopped and has ended before this returns. Never fails.
runtime::Task<Result<void>> feed_test_command(
    std::string url, std::optional<std::string> seconds_arg, std::ostream& out);

}  // namespace korvanta::cli

#endif  // KORVANTA_READER_CLI_CMD_FEED_H_
