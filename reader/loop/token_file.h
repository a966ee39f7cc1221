#ifndef KORVANTA_READER_LOOP_TOKEN_FILE_H_
#define KORVANTA_READER_LOOP_TOKEN_FILE_H_

// The configured token-list file at start-up: taken whole, in one step, in
// a form the list reader reads in place, then parsed and indexed with the
// text and the reader's buffers released before the index is built.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "detect/index.h"
#include "detect/tokens.h"
#include "runtime/error.h"
#include "runtime/read_file.h"

namespace korvanta::loop {

/// A file's whole text, followed in memory by tokens::kReadAhead zero bytes.
/// Owns its memory (a private mapping of the file or of fresh memory,
/// handed back to the kernel when the text is dropped). Read-only.
class TokenText {
 public:
  TokenText() = default;
  ~TokenText();
  TokenText(TokenText&& other) noexcept;
  TokenText& operator=(TokenText&& other) noexcept;
  TokenText(const TokenText&) = delete;
  TokenText& operator=(const TokenText&) = delete;

  /// Valid until the text is dropped or moved from.
  std::string_view view() const { return {data_, size_}; }

 private:
  friend Result<TokenText> read_token_file(const std::string& path, std::size_t cap);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

/// Reads the whole file as it is when opened: a regular file is mapped
/// (read-only, its pages loaded at once); anything else (a pipe) is read to
/// its end. The text is the file's contents at that moment, so a line being
/// appended may be cut (the list reader keeps what comes before it). The
/// error is the system's text, or "larger than {cap} bytes" for a file (or an
/// endless stream such as /dev/zero) that holds more than `cap` bytes; such a
/// stream costs at most `cap` bytes of memory before it is refused.
Result<TokenText> read_token_file(const std::string& path,
                                  std::size_t cap = runtime::kTokenListCap);

/// A token-list file as indexed.
struct FileList {
  index::Index index;
  /// Where reading stopped short of the end of the file, or, for a file
  /// with more than white space that gave no token, its end (the reason
  /// then says so). Unset for a list read whole with a token in it, and for
  /// an empty or blank file.
  std::optional<tokens::Stop> stopped;
};

/// Parses the list and indexes it. The text and the reader's buffers are
/// released once the list is parsed, before the index is built, so that
/// neither stays in memory beside the index. Runs on a blocking thread.
Result<FileList> build_index_from_file(TokenText text);

/// The warning line (without line feed) for the list at `path` that gave
/// `tokens` tokens and stopped at `stopped`: "warning: token list {path}:
/// reading stopped at line {l}, byte {b}: {why}; {tokens} tokens read
/// before it". A list cut short or one that is no list at all would
/// otherwise look like a list of fewer tokens.
std::string short_list_warning(std::string_view path, const tokens::Stop& stopped,
                               std::size_t tokens);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_TOKEN_FILE_H_
