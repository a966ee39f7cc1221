/*
 * Small file and environment helpers: a capped whole-file read handed to runtime::read_capped, a
 * read of a file's last bytes, a write loop that retries interrupted writes and reports errors in
 * the os_error form, and an environment lookup that rejects text that is not UTF-8.
 */
#include "app/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "detect/text.h"

namespace korvanta::app {

std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t cap) {
  auto bytes = runtime::read_capped(path, cap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_tail(const std::filesystem::path& path,
                                     std::uint64_t max_bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const auto usize = static_cast<std::uint64_t>(size);
  // A 1000-byte file with max_bytes 300 starts at offset 700 and yields 300 bytes.
  const std::uint64_t start = usize > max_bytes ? usize - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string out(static_cast<std::size_t>(usize - start), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Trim to what was actually read, since the file may shrink after tellg.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

Result<void> write_in_place(const std::filesystem::path& path,
                            std::string_view bytes, mode_t mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Keep errno before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    // A write that makes no progress would loop for ever, so it fails instead.
    if (n == 0) {
      ::close(fd);
      return fail("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  // close can itself report a write error, so its result is checked.
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) +
         ")";
}

}  // namespace korvanta::app
