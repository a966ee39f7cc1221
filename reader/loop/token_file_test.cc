#include "reader/loop/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "detect/mint_testing.h"
#include "detect/tokens.h"

namespace korvanta::loop {
namespace {

namespace fs = std::filesystem;

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvanta-token-file-" + std::to_string(::getpid()));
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

TEST_F(TokenFileTest, ReadsTheWholeFileFollowedByZeroPadding) {
  std::mt19937_64 rng(3);
  std::string big;
  while (big.size() < 3 * 4096 + 17) big += "{\"ca\":\"" + testing::random_mint(rng) + "\"}\n";
  const std::string page(4096 - tokens::kReadAhead, 'x');  // ends where padding would cross a page
  for (const std::string& text : {std::string(), std::string("["), big, page, page + "y",
                                  std::string(4096, 'z'), std::string(8192 - 1, 'z')}) {
    SCOPED_TRACE(text.size());
    Result<TokenText> got = read_token_file(write("list.json", text));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expect_text(*got, text);
  }
}

// A source the kernel gives no size for (a pipe): read to its end, past
// the buffer first made.
TEST_F(TokenFileTest, ReadsPastTheSizeKnownAtOpening) {
  const std::string fifo = (dir_ / "list.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  Result<TokenText> got = read_token_file(fifo);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  expect_text(*got, text);
}

TEST_F(TokenFileTest, AMissingFileIsTheSystemsError) {
  Result<TokenText> got = read_token_file((dir_ / "none.json").string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "No such file or directory");
}

// A file over the cap is refused by its size, and an endless stream after
// at most the cap, so /dev/zero as the list cannot take all memory.
TEST_F(TokenFileTest, AFileOrStreamOverTheCapIsRefused) {
  const std::string big = write("big.json", std::string(5000, ' '));
  for (const std::string& path : {big, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    Result<TokenText> got = read_token_file(path, 4096);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "larger than 4096 bytes");
  }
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
    const std::string el = "{\"ca\":\"" + testing::random_mint(rng) + "\",\"symbol\":\"S" +
                           std::to_string(i) + "\",\"name\":\"N\"}";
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

}  // namespace
}  // namespace korvanta::loop
