#include "reader/loop/token_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "detect/text.h"
#include "detect/tokens.h"
#include "reader/loop/token_file_internal.h"

namespace korvanta::loop {

namespace {

constexpr std::size_t kPage = 4096;

std::size_t mapping_size(std::size_t text_bytes) {
  return (text_bytes + tokens::kReadAhead + kPage - 1) / kPage * kPage;
}

// Fresh anonymous memory: zero, so the bytes after the text are the zero
// padding the list reader needs. Large texts ask for huge pages: a 4 KiB
// page costs more to fault in than the parser spends on the text it holds.
char* map_zeroed(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  if (bytes >= (std::size_t{4} << 20)) (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
}

}  // namespace

TokenText::~TokenText() {
  if (data_) ::munmap(data_, mapped_);
}

TokenText::TokenText(TokenText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

TokenText& TokenText::operator=(TokenText&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

Result<TokenText> read_token_file(const std::string& path, std::size_t cap) {
  return detail::read_token_file(path, cap, detail::ReadSteps{});
}

namespace detail {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file opened as `opened` (and now as `now`) has lost a link
// since, or no longer is what `path` names.
bool lost_its_name(const std::string& path, const struct stat& opened,
                   const struct stat& now) {
  if (now.st_nlink != opened.st_nlink) return true;
  struct stat named {};
  return ::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
         named.st_ino != opened.st_ino;
}

constexpr const char* kChanged =
    "it changed while it was read; start again once nothing writes to it";

}  // namespace

Result<TokenText> read_token_file(const std::string& path, std::size_t cap,
                                  const ReadSteps& steps) {
  // Not blocking: a FIFO without a writer would hold open() for ever, before
  // it could be told from a file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(opened.st_mode)) return fail(std::strerror(EISDIR));
  // The list is also the launch log the program appends to: a pipe or a
  // device (a FIFO nobody writes to, /dev/zero) can be neither.
  if (!S_ISREG(opened.st_mode)) return fail("not a regular file");
  const auto size = static_cast<std::size_t>(opened.st_size);
  if (size > cap) return fail(runtime::read_error_text(EFBIG, cap));

  // The text is copied into memory of its own: a mapping of the file would
  // fault (SIGBUS) at the first page that another program cuts off while
  // the list is parsed, as `curl ... > list` and editors do when they write
  // it. The fresh memory is zero, so the padding after the text is there.
  TokenText text;
  text.mapped_ = mapping_size(size);
  text.data_ = map_zeroed(text.mapped_);
  if (!text.data_) return fail(std::strerror(ENOMEM));
  while (text.size_ < size) {
    const ssize_t n = ::read(fd, text.data_ + text.size_,
                             std::min(steps.chunk, size - text.size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail(kChanged);  // cut short while it was read
    text.size_ += static_cast<std::size_t>(n);
    if (steps.after_read) steps.after_read(text.size_);
  }
  // A file rewritten or appended to meanwhile may hold a mix of the old and
  // the new list, which is neither. Its times change with any write (to the
  // nanosecond on file systems that give fine times to a file just looked
  // at, as ext4, XFS, Btrfs and tmpfs do).
  //
  // A file replaced by another one (`mv new list`) or removed keeps its
  // bytes: it only loses its name, which moves its change time (and its
  // link count) but not its size or modification time. While the file
  // still has its name and its links, the change time counts too: it is
  // what shows a rewrite whose modification time was put back (as `cp -p`
  // and `rsync -t` leave it).
  struct stat now {};
  if (::fstat(fd, &now) != 0) return fail(std::strerror(errno));
  if (now.st_size != opened.st_size ||
      !same_time(now.st_mtim, opened.st_mtim) ||
      (!same_time(now.st_ctim, opened.st_ctim) &&
       !lost_its_name(path, opened, now))) {
    return fail(kChanged);
  }
  return text;
}

}  // namespace detail

Result<FileList> build_index_from_file(TokenText text) {
  tokens::TokenList list = tokens::read_token_list_in_place(text.view());
  FileList out;
  out.stopped = std::move(list.stopped);
  const std::string_view v = text.view();
  if (list.tokens.empty() && !out.stopped &&
      v.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
    out.stopped = tokens::Stop{
        1 + static_cast<std::size_t>(std::count(v.begin(), v.end(), '\n')),
        v.size(),
        "the end of the file, and no element is an object with a valid \"ca\" "
        "address"};
  }
  text = TokenText();
  tokens::release_thread_buffers();
  Result<index::Index> built = index::Index::build(std::move(list.tokens));
  if (!built) return fail(built.error());
  out.index = std::move(*built);
  return out;
}

std::string short_list_warning(std::string_view path,
                               const tokens::Stop& stopped,
                               std::size_t tokens) {
  // The reason may quote the character that stopped reading.
  return "warning: token list " + std::string(path) +
         ": reading stopped at line " + std::to_string(stopped.line) +
         ", byte " + std::to_string(stopped.byte) + ": " +
         text::escape_controls(stopped.why) + "; " + std::to_string(tokens) +
         " tokens read before it";
}

std::string missing_list_line(std::string_view path, bool launch_feed) {
  const std::string follows =
      "every address that is not listed is checked on chain (`rpc_url`) "
      "before it is called, and none is called while that check fails";
  if (launch_feed) {
    return "token list: " + std::string(path) +
           " does not exist yet: the launch feed will create it and list each "
           "token it announces from now on; " +
           follows;
  }
  return "token list: " + std::string(path) +
         " does not exist, so no token is listed: " + follows;
}

}  // namespace korvanta::loop
