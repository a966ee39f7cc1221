#ifndef KORVANTA_READER_CLI_CMD_RUN_H_
#define KORVANTA_READER_CLI_CMD_RUN_H_

#include <ostream>

#include "reader/config/config.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::cli {

/// The `run` command: starts the Telegram session, requires a signed-in
/// one, reads the configured `sources` with the device paired in
/// `session_dir` (if any) until the reading loop ends. Its status lines go
/// to `out`. On an error TDLib is closed before returning.
runtime::Task<Result<void>> run_command(const Config& config,
                                        std::ostream& out);

}  // namespace korvanta::cli

#endif  // KORVANTA_READER_CLI_CMD_RUN_H_
