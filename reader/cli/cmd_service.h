#ifndef KORVANTA_READER_CLI_CMD_SERVICE_H_
#define KORVANTA_READER_CLI_CMD_SERVICE_H_

// The commands that drive the service link: `pair`, `unpair` and
// `send-test-signal`. Results go to `out`; failures are returned for the
// process entry to print.

#include <optional>
#include <ostream>
#include <string>

#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::cli {

/// Pairs this computer through `api_url` with `code`, keeps the record in
/// `session_dir` and prints where the key went and where to pick chats.
runtime::Task<Result<void>> pair_command(std::string session_dir,
                                         std::string api_url, std::string code,
                                         std::ostream& out);

/// Removes the pairing kept in `session_dir`; prints "Not paired." when
/// there was none.
Result<void> unpair_command(std::string session_dir, std::ostream& out);

/// Sends one test signal for `mint_arg` (default: a well-known listed mint)
/// in chat `chat_arg` (default -1000000000001) and prints the request and
/// its outcome. An undelivered signal is printed, not returned as an error.
runtime::Task<Result<void>> send_test_signal_command(
    std::string session_dir, std::optional<std::string> chat_arg,
    std::optional<std::string> mint_arg, std::ostream& out);

}  // namespace korvanta::cli

#endif  // KORVANTA_READER_CLI_CMD_SERVICE_H_
