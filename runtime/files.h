#ifndef KORVANTA_RUNTIME_FILES_H_
#define KORVANTA_RUNTIME_FILES_H_

// The two ways the program keeps files: whole files replaced at once
// (settings, the device record) and append-only logs of lines (the event
// log, the launch log). Both hold the user's data, so folders the program
// makes for them are private to the owner.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvanta::files {

/// Creates `dir` and its missing parents, each new folder with permission
/// bits 0700 (owner only). Folders that exist are left as they are. The
/// error is the system's text, unprefixed ("Not a directory").
Result<void> make_private_dirs(const std::filesystem::path& dir);

/// Replaces the content of `path` with `bytes` so that a crash or a full
/// disk leaves either the old or the new content, never a mix or an empty
/// file: the bytes go to a temporary file in the same folder (created with
/// `mode` before the umask), which is flushed to disk (fsync) and renamed
/// over `path`. On failure the temporary file is removed and `path` is
/// untouched; the error is the system's text.
Result<void> replace_file(const std::filesystem::path& path,
                          std::string_view bytes, mode_t mode = 0600);

/// Writes one warning line to standard error when `path` exists and its
/// group or other users may read it, at most once per path in a process:
/// "warning: {path} can be read by other users (mode {mode}): {what}; chmod
/// 600 {path}", where `what` says which secret it holds. Returns whether it
/// warned.
bool warn_if_readable_by_others(const std::filesystem::path& path,
                                std::string_view what = "it holds keys");

/// The same for a folder: one line when `dir` is a folder that its group or
/// other users may list or pass through to the files inside (any read or
/// search bit), at most once per folder in a process: "warning: {dir} can
/// be read by other users (mode {mode}): {what}; chmod 700 {dir}". Returns
/// whether it warned.
bool warn_if_folder_open_to_others(const std::filesystem::path& dir,
                                   std::string_view what);

/// An append-only file of lines, opened with O_APPEND. Each `append` is one
/// write() of whole lines, so a reader never sees lines of two writers
/// mixed. A write that fails part-way (a full disk, a file-size limit) is
/// cut back with ftruncate to where it started, so the file always ends
/// with a complete line and the next line never continues a partial one.
///
/// Lines that cannot be written are lost, not kept: the file holds no
/// buffer. The first failure after a success is reported with one line on
/// standard error (naming the file and the reason), and the first success
/// after failures with one line giving how many lines were lost.
///
/// Move-only; used by one thread at a time.
class LineFile {
 public:
  /// The write() of the file; tests put a failing one in its place.
  using WriteFn =
      std::function<ssize_t(int fd, const void* data, std::size_t size)>;
  /// Where the lost-lines reports go (standard error unless changed).
  using WarnFn = std::function<void(const std::string& line)>;

  LineFile() = default;
  /// Opens `path` for appending, creating it with `mode` (before the umask)
  /// and its missing folders with `make_private_dirs`. `label` names the
  /// file in reports ("event log"). The error is the system's text.
  static Result<LineFile> open(const std::filesystem::path& path, mode_t mode,
                               std::string label);

  LineFile(LineFile&& other) noexcept;
  LineFile& operator=(LineFile&& other) noexcept;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile();

  /// Appends `lines`: one or more lines, each ending with '\n'. Returns
  /// whether they were written; false also when the file is not open.
  bool append(std::string_view lines);

  bool is_open() const { return fd_ >= 0; }
  /// Lines lost since the last successful append.
  std::uint64_t lost() const { return lost_; }

  void set_write(WriteFn write) { write_ = std::move(write); }
  void set_warn(WarnFn warn) { warn_ = std::move(warn); }

 private:
  LineFile(int fd, std::filesystem::path path, std::string label);
  void close();
  // Writes all of `bytes` (retrying short writes); returns the bytes written
  // and sets `err` when it stops early.
  std::size_t write_all(std::string_view bytes, int& err);
  void warn(const std::string& line) const;

  int fd_ = -1;
  std::filesystem::path path_;
  std::string label_;
  // A partial line that could not be cut back: the next append starts on a
  // new line so that it does not continue it.
  bool needs_newline_ = false;
  bool failing_ = false;
  std::uint64_t lost_ = 0;
  std::string scratch_;
  WriteFn write_;
  WarnFn warn_;
};

}  // namespace korvanta::files

#endif  // KORVANTA_RUNTIME_FILES_H_
