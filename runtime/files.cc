#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace korvanta::files {

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

Result<void> make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Collect the missing folders from the innermost out, then create them
  // outermost first, each with 0700.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(errno_text(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return fail(errno_text(errno));
  }
  return {};
}

Result<void> replace_file(const std::filesystem::path& path,
                          std::string_view bytes, mode_t mode) {
  const std::filesystem::path dir =
      path.has_parent_path() ? path.parent_path() : ".";
  std::string name =
      (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file 0600 with O_EXCL; `mode` is applied below.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(errno_text(errno));
  auto give_up = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(name.c_str());
    return fail(errno_text(err));
  };
  if (mode != 0600) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, mode & ~mask) != 0) return give_up(errno);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) return give_up(EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return fail(errno_text(err));
  }
  if (::rename(name.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return fail(errno_text(err));
  }
  // The rename itself survives a crash only once the folder is on disk.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

// The warning of both functions below, once per path in a process:
// `open_bits` let others in, `fix` is the mode the line tells to set.
bool warn_if_open(const std::filesystem::path& path, std::string_view what,
                  bool folder, mode_t open_bits, std::string_view fix) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & open_bits) == 0 ||
      (folder && !S_ISDIR(st.st_mode)))
    return false;
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    if (!warned.insert(path.string()).second) return false;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o",
                static_cast<unsigned>(st.st_mode & 07777));
  error_line("warning: " + path.string() +
             " can be read by other users (mode " + mode +
             "): " + std::string(what) + "; chmod " + std::string(fix) + " " +
             path.string());
  return true;
}

}  // namespace

bool warn_if_readable_by_others(const std::filesystem::path& path,
                                std::string_view what) {
  return warn_if_open(path, what, false, S_IRGRP | S_IROTH, "600");
}

bool warn_if_folder_open_to_others(const std::filesystem::path& dir,
                                   std::string_view what) {
  // Search alone is enough to open a file whose name is known (TDLib's
  // db.sqlite), and TDLib writes those readable by all.
  return warn_if_open(dir, what, true, S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH,
                      "700");
}

Result<LineFile> LineFile::open(const std::filesystem::path& path, mode_t mode,
                                std::string label) {
  if (path.has_parent_path()) {
    if (auto made = make_private_dirs(path.parent_path()); !made)
      return fail(made.error());
  }
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  LineFile file(fd, path, std::move(label));
  // A file left ending inside a line (a crash in the middle of a write by
  // an older copy) must not have the next line glued to it.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
      file.needs_newline_ = true;
  }
  return file;
}

LineFile::LineFile(int fd, std::filesystem::path path, std::string label)
    : fd_(fd), path_(std::move(path)), label_(std::move(label)) {}

LineFile::LineFile(LineFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      label_(std::move(other.label_)),
      needs_newline_(other.needs_newline_),
      failing_(other.failing_),
      lost_(other.lost_),
      write_(std::move(other.write_)),
      warn_(std::move(other.warn_)) {}

LineFile& LineFile::operator=(LineFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    label_ = std::move(other.label_);
    needs_newline_ = other.needs_newline_;
    failing_ = other.failing_;
    lost_ = other.lost_;
    write_ = std::move(other.write_);
    warn_ = std::move(other.warn_);
  }
  return *this;
}

LineFile::~LineFile() { close(); }

void LineFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LineFile::warn(const std::string& line) const {
  if (warn_) return warn_(line);
  error_line(line);
}

std::size_t LineFile::write_all(std::string_view bytes, int& err) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        write_ ? write_(fd_, bytes.data() + done, bytes.size() - done)
               : ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool LineFile::append(std::string_view lines) {
  if (fd_ < 0) return false;
  std::string_view out = lines;
  if (needs_newline_) {
    scratch_.assign(1, '\n');
    scratch_.append(lines);
    out = scratch_;
  }
  int err = 0;
  const std::size_t done = write_all(out, err);
  if (done == out.size()) {
    needs_newline_ = false;
    if (failing_) {
      warn(label_ + ": writing " + path_.string() + " works again; " +
           std::to_string(lost_) + (lost_ == 1 ? " line was" : " lines were") +
           " lost");
    }
    failing_ = false;
    lost_ = 0;
    return true;
  }
  if (done > 0) {
    // Cut the part that went out back off. With one writer the file ends
    // with those bytes; if the cut fails, the next line starts on a new
    // line instead.
    struct stat st;
    const bool cut =
        ::fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(done) &&
        ::ftruncate(fd_, st.st_size - static_cast<off_t>(done)) == 0;
    if (!cut) needs_newline_ = out[done - 1] != '\n';
  }
  lost_ +=
      static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
  if (!failing_) {
    failing_ = true;
    warn(label_ + ": cannot write " + path_.string() + ": " + errno_text(err) +
         "; lines are lost until writing works again");
  }
  return false;
}

}  // namespace korvanta::files
