#ifndef KORVANTA_READER_CLI_CLI_H_
#define KORVANTA_READER_CLI_CLI_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "reader/config/config.h"
#include "reader/tg/td_client.h"
#include "reader/tg/tg.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::cli {

/// "usage: korvanta-reader <login|chats|...> [config.toml] [...]", without
/// the line feed.
std::string usage_line();

/// "korvanta-reader {major.minor.patch}", without the line feed.
std::string version_line();

/// The command line: `args` are the process arguments (program path first,
/// then the command, the configuration file and the command's own
/// arguments). "--version" prints the version line; any other word that is
/// no command prints the usage line. Either succeeds without reading a
/// file. Results go to `out`.
runtime::Task<Result<void>> cli(std::vector<std::string> args,
                                std::ostream& out);

/// A signed 64-bit decimal chat id: an optional "+" or "-", then digits
/// only, in range. std::nullopt otherwise.
std::optional<std::int64_t> parse_chat_id(std::string_view text);

/// The kind column of `chats` for a TDLib ChatType object.
std::string chat_kind(const tg::Object& type);

/// One line of `chats` (no line feed): the id and the kind left-aligned in
/// columns of 22 and 10 characters (longer ones whole), then the title with
/// its control characters escaped (anyone can name a group: a title must
/// not clear the screen or forge a row).
std::string chat_line(std::string_view id, std::string_view kind,
                      std::string_view title);

/// The line `login` ends with (no line feed): "Logged in as {first} {last}.
/// Session saved in {session_dir}", the names trimmed of white space at
/// both ends together, so that a missing one leaves no blank, with their
/// control characters escaped; "Logged in. Session saved in {session_dir}"
/// when both are empty.
std::string logged_in_line(std::string_view first, std::string_view last,
                           std::string_view session_dir);

/// `login` after the session is started: sign-in with `prompter` (its waits
/// on TDLib watched by `connection` when given), then the "Logged in as"
/// line.
runtime::Task<Result<void>> login_steps(
    tg::Td& td, const Config& config, runtime::Receiver<tg::Object>& updates,
    tg::Prompter& prompter, std::ostream& out,
    tg::ConnectionWait* connection = nullptr);

/// `chats` after the session is started: sign-in without a prompter, load
/// every chat, print the table.
runtime::Task<Result<void>> chats_steps(tg::Td& td, const Config& config,
                                        runtime::Receiver<tg::Object>& updates,
                                        std::ostream& out);

}  // namespace korvanta::cli

#endif  // KORVANTA_READER_CLI_CLI_H_
