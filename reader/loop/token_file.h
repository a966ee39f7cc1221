#ifndef KORVANTA_READER_LOOP_TOKEN_FILE_H_
#define KORVANTA_READER_LOOP_TOKEN_FILE_H_

// The configured token-list file at start-up: copied whole, in one step, in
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

class TokenText;
namespace detail {
struct ReadSteps;
Result<TokenText> read_token_file(const std::string& path, std::size_t cap,
                                  const ReadSteps& steps);
}  // namespace detail

/// A file's whole text, followed in memory by tokens::kReadAhead zero bytes.
/// Owns its memory (fresh memory, handed back to the kernel when the text is
/// dropped), so nothing that happens to the file afterwards reaches it.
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
  friend Result<TokenText> detail::read_token_file(
      const std::string& path, std::size_t cap, const detail::ReadSteps& steps);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

/// Reads the whole regular file at `path` as it is when opened. The error
/// is the system's text; "Is a directory"; "not a regular file" for anything
/// else (a FIFO, with or without a writer, or a device such as /dev/zero),
/// found without reading from it or waiting on it; "larger than {cap} bytes"
/// for a file that holds more than `cap` bytes (found from its size, before
/// any memory is taken); or "it changed while it was read; ..." when another
/// program cut, rewrote or appended to the file between its opening and the
/// end of the reading, so that the text would be neither the old list nor
/// the new one (told by its size and times, so a rewrite to the same size
/// within one tick of a file system with coarse times goes unseen). A file
/// that was replaced by another (renamed over) or removed meanwhile is not
/// changed: its text is the list as it was. Never a fault, whatever happens
/// to the file.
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
/// before it", with the control characters of {why} (which may quote the
/// character that stopped reading) escaped. A list cut short or one that is
/// no list at all would otherwise look like a list of fewer tokens.
std::string short_list_warning(std::string_view path,
                               const tokens::Stop& stopped, std::size_t tokens);

/// The line (without line feed) that says the list at `path` does not
/// exist and what follows: no token is listed at start, so every address
/// waits for its mint check; with `launch_feed`, the feed creates the file.
/// Otherwise a missing list would go unnoticed until every call fails its
/// check (offline, all of them).
std::string missing_list_line(std::string_view path, bool launch_feed);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_TOKEN_FILE_H_
