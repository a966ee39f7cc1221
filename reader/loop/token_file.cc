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

#include "detect/tokens.h"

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
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > cap) {
    ::close(fd);
    return fail(runtime::read_error_text(EFBIG, cap));
  }
  TokenText text;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // A regular file is mapped: its pages in the page cache become the text,
    // with no copy and no fresh memory to fault in (which costs far more
    // than `cat` on a virtual machine). Zero anonymous memory is reserved
    // first and the file mapped over its start, so the padding after the
    // text is there whatever the size: the file's last page is zero past
    // its end, and the pages after it are the reservation's. (A file cut
    // short by another process while it is parsed would fault; lists are
    // replaced or appended to, not cut.)
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t mapped = mapping_size(size);
    void* region = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region != MAP_FAILED) {
      void* file = ::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0);
      if (file != MAP_FAILED) {
        ::close(fd);
        text.data_ = static_cast<char*>(region);
        text.size_ = size;
        text.mapped_ = mapped;
        return text;
      }
      ::munmap(region, mapped);
    }
    // Not mappable: read it like any other file.
  }
  // Anything else (a pipe, a file the kernel gives no size for) is read to
  // its end. One spare page beyond the size, so that reading to the end of
  // an unchanged file needs no second buffer.
  text.mapped_ = mapping_size(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + kPage);
  text.data_ = map_zeroed(text.mapped_);
  if (!text.data_) {
    ::close(fd);
    return fail(std::strerror(ENOMEM));
  }
  for (;;) {
    std::size_t room = text.mapped_ - tokens::kReadAhead - text.size_;
    if (room == 0) {
      // The file has grown since its size was read: a larger mapping.
      const std::size_t bigger = mapping_size(text.size_ * 2);
      void* p = ::mremap(text.data_, text.mapped_, bigger, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) {
        ::close(fd);
        return fail(std::strerror(ENOMEM));
      }
      text.data_ = static_cast<char*>(p);
      text.mapped_ = bigger;
      room = text.mapped_ - tokens::kReadAhead - text.size_;
    }
    const ssize_t n = ::read(fd, text.data_ + text.size_, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    text.size_ += static_cast<std::size_t>(n);
    if (text.size_ > cap) {
      ::close(fd);
      return fail(runtime::read_error_text(EFBIG, cap));
    }
  }
  ::close(fd);
  return text;
}

Result<FileList> build_index_from_file(TokenText text) {
  tokens::TokenList list = tokens::read_token_list_in_place(text.view());
  FileList out;
  out.stopped = std::move(list.stopped);
  const std::string_view v = text.view();
  if (list.tokens.empty() && !out.stopped &&
      v.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
    out.stopped = tokens::Stop{
        1 + static_cast<std::size_t>(std::count(v.begin(), v.end(), '\n')), v.size(),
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

std::string short_list_warning(std::string_view path, const tokens::Stop& stopped,
                               std::size_t tokens) {
  return "warning: token list " + std::string(path) + ": reading stopped at line " +
         std::to_string(stopped.line) + ", byte " + std::to_string(stopped.byte) + ": " +
         stopped.why + "; " + std::to_string(tokens) + " tokens read before it";
}

}  // namespace korvanta::loop
