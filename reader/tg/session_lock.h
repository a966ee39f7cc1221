#ifndef KORVANTA_READER_TG_SESSION_LOCK_H_
#define KORVANTA_READER_TG_SESSION_LOCK_H_

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvanta::tg {

/// The file in a session folder whose advisory lock says that a
/// korvanta-reader has the session open.
inline constexpr std::string_view kSessionLockFile = "korvanta-reader.lock";

/// Marks the session folder `session_dir` as this process's until it ends,
/// with an exclusive advisory lock (flock) on `kSessionLockFile` inside it.
/// Called before TDLib is given the folder: TDLib's own lock on its database
/// only fails after about ten seconds of retries, with a text that does not
/// say which program holds it. Creates the folder when missing. Succeeds at
/// once when this process already holds the folder (a new sign-in in the
/// same process), and also when no lock can be taken at all (a folder that
/// cannot be created or written, a file system without locks): TDLib then
/// reports what is wrong. Error: `session_in_use(session_dir)` when another
/// process holds the lock. Any thread.
///
/// A missing folder is made owner-only (0700), and so is each missing parent
/// it needs (files::make_private_dirs): TDLib writes the cached messages and
/// chats readable by all, so the folder is what keeps them private. A folder
/// that exists keeps its bits (see `session_open_to_others`).
Result<void> hold_session(const std::string& session_dir);

/// Writes one warning line to standard error when the existing folder
/// `session_dir` lets other users read or open what it holds, at most once
/// per folder in a process: "warning: {session_dir} can be read by other
/// users (mode {mode}): it holds the Telegram session with its cached
/// messages; chmod 700 {session_dir}", as for a readable configuration file.
/// Returns whether it warned. `login`, `chats` and `run` call it before the
/// session starts.
bool session_open_to_others(const std::string& session_dir);

/// What the user is told when another korvanta-reader has the session in
/// `session_dir` open, and what to do about it.
std::string session_in_use(std::string_view session_dir);

/// Whether `message`, TDLib's answer to its parameters, says that the
/// session's database is locked by another program (one that does not take
/// our lock, such as an older korvanta-reader).
bool is_tdlib_lock_error(std::string_view message);

}  // namespace korvanta::tg

#endif  // KORVANTA_READER_TG_SESSION_LOCK_H_
