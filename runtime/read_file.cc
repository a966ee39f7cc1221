/*
 * Reads a whole file into a string with plain POSIX calls, stopping as soon as more than `cap`
 * bytes have arrived. Each system failure becomes an error carrying strerror's text and the errno;
 * the over-cap case takes its text from read_error_text, with no OS code.
 */
#include "runtime/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvanta::runtime {

namespace {

tl::unexpected<Error> os_error(int err) {
  return fail(Error(std::strerror(err)).with_os_code(err));
}

}  // namespace

Result<std::string> read_capped(const std::filesystem::path& path,
                                std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  // A regular file says its size, so the buffer is sized once; anything else
  // grows as it is read.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The extra byte leaves room for the one byte past the cap that proves the file is too large.
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), cap) + 1);
  }
  char buf[1 << 16];
  for (;;) {
    // `out.size()` never exceeds `cap` here, so `room` is at least 1. With cap 64, the first read
    // asks for 65 bytes, and a 65-byte file fails on that read.
    const std::size_t room = cap + 1 - out.size();
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) {
      ::close(fd);
      return fail(read_error_text(EFBIG, cap));
    }
  }
  ::close(fd);
  return out;
}

std::string read_error_text(int err, std::size_t cap) {
  if (err == EFBIG) return "larger than " + std::to_string(cap) + " bytes";
  return std::strerror(err);
}

}  // namespace korvanta::runtime
