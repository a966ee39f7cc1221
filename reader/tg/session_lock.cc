#include "reader/tg/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "runtime/files.h"

namespace korvanta::tg {

namespace {

namespace fs = std::filesystem;

// The folders this process holds. Their descriptors stay open (and locked)
// until the process ends: the session outlives the sign-in that took it, and
// a second open of the same file here would conflict with our own lock.
struct Held {
  std::mutex mu;
  std::set<fs::path> folders;
};

Held& held() {
  static Held* h = new Held;  // never destroyed: threads may still use it
  return *h;
}

}  // namespace

Result<void> hold_session(const std::string& session_dir) {
  // TDLib writes its message database into the folder readable by all
  // (only td.binlog is owner-only): the folder's own bits keep it private.
  if (!files::make_private_dirs(session_dir)) return {};
  std::error_code ec;
  const fs::path folder = fs::canonical(session_dir, ec);
  if (ec) return {};

  Held& h = held();
  std::lock_guard lk(h.mu);
  if (h.folders.contains(folder)) return {};
  // Close-on-exec: a program this one starts must not keep the session.
  const int fd = ::open((folder / kSessionLockFile).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(session_in_use(session_dir));
    return {};
  }
  h.folders.insert(folder);
  return {};
}

bool session_open_to_others(const std::string& session_dir) {
  return files::warn_if_folder_open_to_others(
      session_dir, "it holds the Telegram session with its cached messages");
}

std::string session_in_use(std::string_view session_dir) {
  return "the Telegram session in " + std::string(session_dir) +
         " is in use by another korvanta-reader (`login`, `chats`, `run` or "
         "the desktop application): stop that one first, then start this one "
         "again";
}

bool is_tdlib_lock_error(std::string_view message) {
  return message.starts_with("Can't lock file");
}

}  // namespace korvanta::tg
