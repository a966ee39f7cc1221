#include "reader/tg/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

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
  std::error_code ec;
  fs::create_directories(session_dir, ec);
  if (ec) return {};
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
