/*
 * Tests make_private_dirs, replace_file, the once-per-path permission warnings and LineFile's
 * append, with each test working in a folder of its own. A scripted write function stands in for
 * write() to make appends fail part-way, so that the cut-back, the lost-line counts and the two
 * reports can be checked. Warnings are captured either through set_warn or from standard error.
 */
#include "runtime/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvanta::files {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; remove_all first clears anything an
    // earlier run with the same id left.
    dir_ = fs::temp_directory_path() /
           ("korvanta-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A fixed umask of 022 makes the mode checks predictable: 0600 and 0644 come out as given, and
    // 0700 folders are not narrowed.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    // 0 stands for a missing path; no test expects it as a real mode.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  fs::path dir_;
  mode_t old_mask_ = 0;
};

// A write() that follows a script: each step writes at most so many bytes,
// or fails with an errno; past the script every write goes through.
struct Step {
  ssize_t bytes;  // -1: fail with `err`
  int err = 0;
};

// The deque is captured by reference, so it must outlive the LineFile holding this function, and
// tests refill it between appends. Each write call consumes one step, so the retries inside one
// append each take the next step.
LineFile::WriteFn scripted(std::deque<Step>& steps, int* calls = nullptr) {
  return [&steps, calls](int fd, const void* data,
                         std::size_t size) -> ssize_t {
    if (calls) ++*calls;
    if (steps.empty()) return ::write(fd, data, size);
    const Step s = steps.front();
    steps.pop_front();
    if (s.bytes < 0) {
      errno = s.err;
      return -1;
    }
    return ::write(fd, data, std::min(size, static_cast<std::size_t>(s.bytes)));
  };
}

TEST_F(Files, AFailedAppendNeverLeavesAPartialLine) {
  struct Case {
    const char* what;
    std::vector<Step> script;  // for the append of "bbbbbbbb\n"
    const char* file_after;    // after that append and one of "c\n"
    std::vector<std::string> warnings;
  };
  // In the second case, 3 bytes go out and the next write fails with ENOSPC, so append cuts those
  // 3 bytes back and "c\n" follows "a\n" directly. An EINTR step is retried by write_all and is
  // not a failure.
  const Case cases[] = {
      {"short write finished by a second write", {{3}}, "a\nbbbbbbbb\nc\n", {}},
      {"short write, then a full disk",
       {{3}, {-1, ENOSPC}},
       "a\nc\n",
       {"log: cannot write PATH: No space left on device; lines are lost until "
        "writing works again",
        "log: writing PATH works again; 1 line was lost"}},
      {"nothing written",
       {{-1, EFBIG}},
       "a\nc\n",
       {"log: cannot write PATH: File too large; lines are lost until writing "
        "works again",
        "log: writing PATH works again; 1 line was lost"}},
      {"interrupted, then written", {{-1, EINTR}}, "a\nbbbbbbbb\nc\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / "lines.jsonl";
    fs::remove(path);
    auto file = LineFile::open(path, 0600, "log");
    ASSERT_TRUE(file) << file.error().message();
    std::vector<std::string> warnings;
    file->set_warn([&](const std::string& w) { warnings.push_back(w); });
    std::deque<Step> steps;
    file->set_write(scripted(steps));
    // The first append runs before any steps are assigned, so it writes straight through.
    ASSERT_TRUE(file->append("a\n"));
    steps.assign(c.script.begin(), c.script.end());
    const bool ok = file->append("bbbbbbbb\n");
    EXPECT_EQ(ok, c.warnings.empty());
    EXPECT_TRUE(read(path).ends_with("\n"));
    EXPECT_TRUE(file->append("c\n"));
    EXPECT_EQ(read(path), c.file_after);
    for (std::string& w : warnings) {
      const auto at = w.find(path.string());
      // The temporary folder's name varies with the process id, so the path is replaced before
      // comparing.
      if (at != std::string::npos) w.replace(at, path.string().size(), "PATH");
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(Files, LinesLostInARowAreReportedOnceEachWayWithTheirCount) {
  const fs::path path = dir_ / "lines.jsonl";
  auto file = LineFile::open(path, 0600, "event log");
  ASSERT_TRUE(file);
  std::vector<std::string> warnings;
  file->set_warn([&](const std::string& w) { warnings.push_back(w); });
  // Trace: "one line\n" fails (1 call, lost 1). "two\nlines\n" writes 5 bytes and then fails (2
  // calls, lost 3). "four\n" fails (1 call, lost 4), giving 4 calls. The empty file shows the 5
  // bytes were cut back.
  std::deque<Step> steps = {{-1, ENOSPC}, {5}, {-1, ENOSPC}, {-1, ENOSPC}};
  int calls = 0;
  file->set_write(scripted(steps, &calls));
  EXPECT_FALSE(file->append("one line\n"));
  EXPECT_FALSE(file->append("two\nlines\n"));  // one write for both
  EXPECT_FALSE(file->append("four\n"));
  EXPECT_EQ(file->lost(), 4u);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "event log: cannot write " + path.string() + ": No space left on device"))
      << warnings[0];
  EXPECT_EQ(read(path), "");
  EXPECT_TRUE(file->append("five\n"));
  EXPECT_TRUE(file->append("six\n"));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "event log: writing " + path.string() +
                             " works again; 4 lines were lost");
  EXPECT_EQ(read(path), "five\nsix\n");
  // Two more calls with the script used up make 6.
  EXPECT_EQ(calls, 6);  // one write per append once it works
}

TEST_F(Files, AFileLeftInsideALineGetsTheNextLineOnALineOfItsOwn) {
  const fs::path path = dir_ / "lines.jsonl";
  // The file is left ending inside a line, so open sees a last byte other than a line feed.
  std::ofstream(path) << "{\"ok\":1}\n{\"torn";
  {
    auto file = LineFile::open(path, 0600, "log");
    ASSERT_TRUE(file);
    // Only this first append gets the leading line feed; success clears the flag, so the next
    // append adds none.
    EXPECT_TRUE(file->append("{\"ok\":2}\n"));
    EXPECT_TRUE(file->append("{\"ok\":3}\n"));
  }
  EXPECT_EQ(read(path), "{\"ok\":1}\n{\"torn\n{\"ok\":2}\n{\"ok\":3}\n");
}

TEST_F(Files, NewFilesAndFoldersArePrivateAndOldFoldersKeepTheirBits) {
  fs::create_directories(dir_ / "old");
  fs::permissions(dir_ / "old", fs::perms(0755));
  const fs::path path = dir_ / "old" / "a" / "b" / "events.jsonl";
  auto file = LineFile::open(path, 0600, "log");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir_ / "old" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "old" / "a" / "b"), 0700u);
  // Only the folders make_private_dirs creates get 0700; the existing one keeps 0755.
  EXPECT_EQ(mode_of(dir_ / "old"), 0755u);

  std::ofstream(dir_ / "plain") << "x";
  auto under_file = LineFile::open(dir_ / "plain" / "x.jsonl", 0600, "log");
  ASSERT_FALSE(under_file);
  // Walking up from the file's folder, stat finds "plain" as a regular file and fails with
  // ENOTDIR's text.
  EXPECT_EQ(under_file.error().message(), "Not a directory");
  // Both missing levels are collected first; the same non-folder then stops the walk.
  EXPECT_FALSE(make_private_dirs(dir_ / "plain" / "deeper" / "still"));
}

TEST_F(Files, ReplaceFileSwapsTheWholeContentOrLeavesTheOldOne) {
  const fs::path path = dir_ / "settings.json";
  std::ofstream(path) << "old content";
  ASSERT_TRUE(replace_file(path, "new"));
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // 0644 with umask 022 stays 0644 after the fchmod.
  ASSERT_TRUE(replace_file(path, "shared", 0644));
  EXPECT_EQ(mode_of(path), 0644u);

  // A failure part-way leaves the old file whole and no temporary behind.
  auto failed = replace_file(dir_ / "missing" / "settings.json", "x");
  ASSERT_FALSE(failed);
  // mkstemp cannot create the temporary file in a missing folder, so this is ENOENT's text.
  EXPECT_EQ(failed.error().message(), "No such file or directory");
  fs::create_directories(dir_ / "over-a-folder");
  // The rename of a file over a folder fails, and the temporary file is unlinked.
  EXPECT_FALSE(replace_file(dir_ / "over-a-folder", "x"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // No leftover temporary file shows up among the names.
  EXPECT_EQ(names,
            (std::vector<std::string>{"over-a-folder", "settings.json"}));
  EXPECT_EQ(read(path), "shared");
}

TEST_F(Files, AKeyFileOthersCanReadIsWarnedAboutOnce) {
  const struct {
    const char* name;
    unsigned mode;
    bool warned;
  } cases[] = {
      {"owner-only", 0600, false},
      {"group-readable", 0640, true},
      {"world-readable", 0644, true},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / c.name;
    std::ofstream(path) << "key";
    fs::permissions(path, fs::perms(c.mode));
    ::testing::internal::CaptureStderr();
    // 0640 has the group read bit and 0644 the other read bit, so both warn; 0600 has neither.
    EXPECT_EQ(warn_if_readable_by_others(path), c.warned) << c.name;
    // The path is already in the process-wide warned set, so the second call is silent and returns
    // false.
    EXPECT_FALSE(warn_if_readable_by_others(path)) << c.name;  // once a process
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.warned) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", c.mode);
      EXPECT_EQ(err, "warning: " + path.string() +
                         " can be read by other users (mode " + mode +
                         "): it holds keys; chmod 600 " + path.string() + "\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // stat fails on a missing path, so there is no warning.
  EXPECT_FALSE(warn_if_readable_by_others(dir_ / "missing"));
}

// A folder is open to others when they may list it or pass through it to a
// file whose name they know; the fix it names is the folder's.
TEST_F(Files, AFolderOthersCanOpenIsWarnedAboutOnce) {
  const struct {
    const char* name;
    unsigned mode;
    bool warned;
  } cases[] = {
      {"owner-only", 0700, false},    {"group-listable", 0750, true},
      {"world-readable", 0755, true}, {"search-only", 0711, true},
      {"writable-only", 0722, false},
  };
  // 0711 warns because of its search bits alone, while 0722 sets only write bits, which are
  // outside the checked mask.
  for (const auto& c : cases) {
    // Paths of their own: a path is warned about once in a process, and the
    // file test above runs in this process too.
    const fs::path dir = dir_ / (std::string("folder-") + c.name);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(c.mode));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(warn_if_folder_open_to_others(dir, "it holds a session"),
              c.warned)
        << c.name;
    EXPECT_FALSE(warn_if_folder_open_to_others(dir, "it holds a session"))
        << c.name;  // once a process
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.warned) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", c.mode);
      EXPECT_EQ(err, "warning: " + dir.string() +
                         " can be read by other users (mode " + mode +
                         "): it holds a session; chmod 700 " + dir.string() +
                         "\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // A file is not a folder; a missing folder says nothing.
  std::ofstream(dir_ / "folder-plain") << "x";
  fs::permissions(dir_ / "folder-plain", fs::perms(0644));
  // 0644 has read bits, but the path is not a folder, so the S_ISDIR check returns false.
  EXPECT_FALSE(warn_if_folder_open_to_others(dir_ / "folder-plain", "x"));
  EXPECT_FALSE(warn_if_folder_open_to_others(dir_ / "folder-missing", "x"));
}

}  // namespace
}  // namespace korvanta::files
