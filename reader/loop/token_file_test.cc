#include "reader/loop/token_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "detect/mint_testing.h"
#include "detect/tokens.h"
#include "reader/loop/token_file_internal.h"

namespace korvanta::loop {
namespace {

namespace fs = std::filesystem;

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvanta-token-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The text read, and whether the reader's zero padding follows it.
  static void expect_text(const TokenText& t, const std::string& want) {
    ASSERT_EQ(t.view().size(), want.size());
    EXPECT_TRUE(t.view() == want);
    for (std::size_t i = 0; i < tokens::kReadAhead; ++i) {
      ASSERT_EQ(t.view().data()[want.size() + i], '\0') << "padding byte " << i;
    }
  }
  fs::path dir_;
};

// The ways another program changes a list in place: `curl ... > list` and
// editors truncate first, then write; `cp` of a shorter file; a writer that
// appends. `other` is a different list as long as the file.
struct Change {
  const char* name;
  std::function<void(const std::string& path)> apply;
};

void rewrite(const std::string& path, const std::string& text, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Reads `path` in 4 KiB steps and makes `change` once the first step is
// read, so the change lands in the middle of the reading.
Result<TokenText> read_changed_midway(const std::string& path,
                                      const Change& change) {
  detail::ReadSteps steps;
  steps.chunk = 4096;
  int changed = 0;
  steps.after_read = [&](std::size_t done) {
    if (done == 4096 && changed++ == 0) change.apply(path);
  };
  Result<TokenText> read =
      detail::read_token_file(path, runtime::kTokenListCap, steps);
  EXPECT_EQ(changed, 1);
  return read;
}

std::vector<Change> changes(std::size_t size, const std::string& other) {
  return {
      {"cut to nothing",
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
      {"cut to half",
       [size](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size / 2)), 0);
       }},
      {"rewritten with as many bytes",
       [other](const std::string& p) { rewrite(p, other, O_TRUNC); }},
      {"rewritten longer",
       [other](const std::string& p) { rewrite(p, other + other, O_TRUNC); }},
      {"appended to", [](const std::string& p) { rewrite(p, "\n", O_APPEND); }},
      // As `cp -p` or `rsync --inplace -t` leave it: same size, same
      // modification time, other bytes. Only the change time tells.
      {"rewritten, times put back",
       [size, other](const std::string& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         std::string same = other;
         same.resize(size, ' ');
         rewrite(p, same, 0);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
}

TEST_F(TokenFileTest, ReadsTheWholeFileFollowedByZeroPadding) {
  std::mt19937_64 rng(3);
  std::string big;
  while (big.size() < 3 * 4096 + 17)
    big += "{\"ca\":\"" + testing::random_mint(rng) + "\"}\n";
  const std::string page(4096 - tokens::kReadAhead,
                         'x');  // ends where padding would cross a page
  for (const std::string& text :
       {std::string(), std::string("["), big, page, page + "y",
        std::string(4096, 'z'), std::string(8192 - 1, 'z')}) {
    SCOPED_TRACE(text.size());
    Result<TokenText> got = read_token_file(write("list.json", text));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expect_text(*got, text);
  }
}

TEST_F(TokenFileTest, AMissingFileIsTheSystemsError) {
  Result<TokenText> got = read_token_file((dir_ / "none.json").string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "No such file or directory");
}

// A file over the cap is refused by its size, before any of it is read.
TEST_F(TokenFileTest, AFileOverTheCapIsRefused) {
  const std::string big = write("big.json", std::string(5000, ' '));
  Result<TokenText> got = read_token_file(big, 4096);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "larger than 4096 bytes");
  Result<TokenText> at_cap = read_token_file(big, 5000);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->view().size(), 5000u);
}

// The index from a file equals the index from the same text parsed as a
// copy, in both list forms.
TEST_F(TokenFileTest, IndexesTheListAsTheCopyingReaderDoes) {
  std::mt19937_64 rng(9);
  std::string stream, array = "[";
  for (int i = 0; i < 3000; ++i) {
    const std::string el = "{\"ca\":\"" + testing::random_mint(rng) +
                           "\",\"symbol\":\"S" + std::to_string(i) +
                           "\",\"name\":\"N\"}";
    stream += el + "\n";
    array += (i ? "," : "") + el;
  }
  array += "]";
  for (const std::string& text : {stream, array, stream + "{\"ca\":\"1"}) {
    Result<TokenText> read = read_token_file(write("list.json", text));
    ASSERT_TRUE(read.has_value());
    Result<FileList> list = build_index_from_file(std::move(*read));
    ASSERT_TRUE(list.has_value());
    const index::Index* built = &list->index;
    const std::vector<tokens::Token> want = tokens::parse_token_list(text);
    ASSERT_EQ(built->size(), want.size());
    for (std::uint32_t id = 0; id < want.size(); ++id) {
      const index::TokenView v = built->token(id);
      ASSERT_EQ(v.ca, want[id].ca);
      ASSERT_EQ(v.symbol, want[id].symbol);
      ASSERT_EQ(built->id_of(want[id].ca), id);
    }
  }
}

// Another program may cut or rewrite the list (`curl ... > list`, an editor
// saving in place) once it has been read: the text stays the list as it was
// read, whatever happens to the file while it is parsed.
TEST_F(TokenFileTest, AFileChangedAfterReadingLeavesTheTextAsItWas) {
  std::mt19937_64 rng(11);
  std::string text, other;
  while (text.size() < 64 * 4096) {
    text += "{\"ca\":\"" + testing::random_mint(rng) +
            "\",\"symbol\":\"S\",\"name\":\"N\"}\n";
    other += "{\"ca\":\"" + testing::random_mint(rng) +
             "\",\"symbol\":\"S\",\"name\":\"N\"}\n";
  }
  const std::size_t want = tokens::parse_token_list(text).size();
  for (const Change& change : changes(text.size(), other)) {
    SCOPED_TRACE(change.name);
    const std::string path = write("list.json", text);
    Result<TokenText> read = read_token_file(path);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    change.apply(path);
    Result<FileList> list = build_index_from_file(std::move(*read));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->index.size(), want);
    EXPECT_FALSE(list->stopped.has_value());
  }
}

// A change in the middle of the reading: either the list as it was opened
// (never the case here, as each change reaches bytes not yet read) or the
// error that says so; never a mix of the two lists, and never a fault.
TEST_F(TokenFileTest, AFileChangedWhileItIsReadIsRefused) {
  std::mt19937_64 rng(12);
  std::string text, other;
  while (text.size() < 16 * 4096) {
    text += "{\"ca\":\"" + testing::random_mint(rng) + "\"}\n";
    other += "{\"ca\":\"" + testing::random_mint(rng) + "\"}\n";
  }
  for (const Change& change : changes(text.size(), other)) {
    SCOPED_TRACE(change.name);
    const std::string path = write("list.json", text);
    Result<TokenText> read = read_changed_midway(path, change);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(
        read.error().message(),
        "it changed while it was read; start again once nothing writes to it");
  }
}

// `mv new.jsonl list.jsonl`, or the list removed, while it is read: the
// bytes read are the old list, whole, and the old file is left unchanged
// (only its change time moves, as it loses its name). A list replaced is not
// a list changed: it is taken as it was read.
TEST_F(TokenFileTest, AFileReplacedOrRemovedWhileItIsReadIsTakenAsRead) {
  std::mt19937_64 rng(13);
  std::string text, other;
  while (text.size() < 16 * 4096) {
    text += "{\"ca\":\"" + testing::random_mint(rng) + "\"}\n";
    other += "{\"ca\":\"" + testing::random_mint(rng) + "\"}\n";
  }
  const std::vector<Change> replacements = {
      {"replaced by rename",
       [&](const std::string& p) {
         const std::string next = write("next.json", other);
         ASSERT_EQ(::rename(next.c_str(), p.c_str()), 0);
       }},
      {"removed",
       [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      // The list also has a second name, before and while it is read.
      {"replaced, with a second name",
       [&](const std::string& p) {
         const std::string next = write("next.json", other);
         ASSERT_EQ(::rename(next.c_str(), p.c_str()), 0);
       }},
      {"replaced, given a second name meanwhile",
       [&](const std::string& p) {
         ASSERT_EQ(::link(p.c_str(), (dir_ / "second.json").c_str()), 0);
         const std::string next = write("next.json", other);
         ASSERT_EQ(::rename(next.c_str(), p.c_str()), 0);
       }},
  };
  for (const Change& change : replacements) {
    SCOPED_TRACE(change.name);
    fs::remove(dir_ / "second.json");
    const std::string path = write("list.json", text);
    if (std::string_view(change.name) == "replaced, with a second name") {
      ASSERT_EQ(::link(path.c_str(), (dir_ / "second.json").c_str()), 0);
    }
    Result<TokenText> read = read_changed_midway(path, change);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    expect_text(*read, text);
  }
}

// A list that stops at a character names it in the warning line, which goes
// to a terminal: DEL or a C1 control (here CSI, U+009B) escaped, not raw.
TEST_F(TokenFileTest, TheShortListWarningEscapesWhatItQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x7f", R"(\x7f)"},
      {"\xc2\x9b"
       "2J",
       R"(\u009b)"},
  };
  for (const auto& [text, shown] : cases) {
    Result<TokenText> read = read_token_file(write("list.json", text));
    ASSERT_TRUE(read.has_value());
    Result<FileList> list = build_index_from_file(std::move(*read));
    ASSERT_TRUE(list.has_value());
    ASSERT_TRUE(list->stopped.has_value());
    EXPECT_EQ(short_list_warning("list.json", *list->stopped, 0),
              "warning: token list list.json: reading stopped at line 1, byte "
              "0: unexpected character \"" +
                  shown + "\"; 0 tokens read before it");
  }
}

// Anything but a regular file is refused at once: a FIFO that nobody writes
// to would hold start-up for ever, and a device such as /dev/zero would be
// read up to the cap. A folder keeps the system's text.
TEST_F(TokenFileTest, OnlyARegularFileIsRead) {
  const std::string fifo = (dir_ / "list.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {dir_.string(), "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reading = std::async(std::launch::async,
                              [&] { return read_token_file(c.path, 4096); });
    // Only a guard against a hang: the answer comes without waiting at all.
    if (reading.wait_for(std::chrono::seconds(60)) !=
        std::future_status::ready) {
      // Lets a reader stuck in open() go, so that the test can end.
      const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "still reading after 60 s";
    }
    Result<TokenText> got = reading.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace korvanta::loop
