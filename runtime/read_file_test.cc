/*
 * One test builds a temporary directory holding files of 3, 64 and 65 bytes and a sparse file. It
 * checks read_capped against a table that also includes /dev/zero, a missing path and the
 * directory itself, then checks read_error_text on its own.
 */
#include "runtime/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace korvanta::runtime {
namespace {

namespace fs = std::filesystem;

TEST(ReadCapped, WholeFilesUpToTheCapOnly) {
  const fs::path dir = fs::temp_directory_path() /
                       ("korvanta-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "small") << "abc";
  // With a cap of 64, these two files sit on either side of the limit: 64 bytes are returned
  // whole, and 65 bytes fail.
  std::ofstream(dir / "at-cap") << std::string(64, 'x');
  std::ofstream(dir / "over-cap") << std::string(65, 'x');
  // Sparse: large on paper, nothing on disk.
  std::ofstream(dir / "sparse").close();
  // This makes a 3 GiB (3 << 30) file that fstat reports as regular. read_capped reserves only
  // min(size, cap) + 1, which is 1048577 bytes, and fails once the cap is passed.
  fs::resize_file(dir / "sparse", std::uintmax_t{3} << 30);
  struct Case {
    fs::path path;
    std::size_t cap;
    Result<std::string> want;
  } cases[] = {
      {dir / "small", 64, "abc"},
      {dir / "at-cap", 64, std::string(64, 'x')},
      {dir / "over-cap", 64, fail("larger than 64 bytes")},
      {dir / "sparse", kSmallFileCap, fail("larger than 1048576 bytes")},
      {"/dev/zero", kSmallFileCap, fail("larger than 1048576 bytes")},
      {dir / "missing", 64,
       fail(Error("No such file or directory").with_os_code(ENOENT))},
      {dir, 64, fail(Error("Is a directory").with_os_code(EISDIR))},
  };
  // Opening a directory read-only succeeds, so the EISDIR in the expected error comes from the
  // read call.
  for (const Case& c : cases) {
    EXPECT_EQ(read_capped(c.path, c.cap), c.want) << c.path;
  }
  EXPECT_EQ(read_error_text(EFBIG, 64), "larger than 64 bytes");
  EXPECT_EQ(read_error_text(ENOENT, 64), "No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvanta::runtime
