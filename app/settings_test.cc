/*
 * Tests the settings file end to end. It checks the exact text of `settings_json`, what
 * `parse_settings` accepts and refuses, and that `load_settings` falls back to defaults without
 * touching the file. It also checks that `write_settings` leaves an owner-only file and keeps the
 * old one when a write fails. The last test lowers the process-wide file-size limit and restores
 * it before any assertion can stop the test.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "app/app_testing.h"
#include "app/files.h"

namespace korvanta::app {
namespace {

TEST(Settings, FileTextIsExact) {
  // In the defaults, `show_in_dock` is the only flag that starts true.
  EXPECT_EQ(settings_json(Settings{}),
            "{\n  \"sources\": [],\n  \"running\": false,\n  "
            "\"notifications\": false,\n"
            "  \"welcomed\": false,\n  \"show_in_dock\": true,\n  "
            "\"close_note_shown\": false,\n"
            "  \"paused\": false\n}");
  Settings s;
  s.sources = {-1001234567890, 7};
  s.running = true;
  s.paused = true;
  EXPECT_EQ(settings_json(s),
            "{\n  \"sources\": [\n    -1001234567890,\n    7\n  ],\n  "
            "\"running\": true,\n"
            "  \"notifications\": false,\n  \"welcomed\": false,\n  "
            "\"show_in_dock\": true,\n"
            "  \"close_note_shown\": false,\n  \"paused\": true\n}");
  // The written text parses back to the same settings.
  EXPECT_EQ(parse_settings(settings_json(s)), s);
}

TEST(Settings, ReadsKnownKeysAndRefusesFaultyFiles) {
  // The unknown key "mine" is skipped even though it holds an object; its inner "x" is tracked in
  // a separate key set.
  auto one = parse_settings(
      R"({"sources": [-1001], "mine": {"x": 1}, "welcomed": true})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->sources, std::vector<std::int64_t>{-1001});
  EXPECT_TRUE(one->welcomed);
  EXPECT_TRUE(one->show_in_dock);
  // An empty object gives exactly the defaults.
  EXPECT_EQ(parse_settings("{}"), Settings{});

  // Covers an incomplete object, empty text, non-objects, a repeated key, wrong flag types, a
  // float id, a string id, one past the int64 maximum, non-array sources, two values in a row, and
  // trailing text.
  for (const char* bad : {
           "{",
           "",
           "[]",
           "null",
           R"({"running": true, "running": false})",
           R"({"running": 1})",
           R"({"paused": null})",
           R"({"sources": [1.5]})",
           R"({"sources": ["-1001"]})",
           R"({"sources": [9223372036854775808]})",
           R"({"sources": -1001})",
           R"({} {})",
           R"({"welcomed": true} x)",
       }) {
    EXPECT_FALSE(parse_settings(bad)) << bad;
  }
  // Both int64 bounds are accepted; the maximum arrives as unsigned and passes the bound check.
  EXPECT_TRUE(parse_settings(
      R"({"sources": [-9223372036854775808, 9223372036854775807]})"));
}

TEST(Settings, BadFileGivesDefaultsAndIsNotRewritten) {
  testing::TempDir dir;
  const auto file = dir.path() / "settings.json";
  { std::ofstream(file) << "{"; }
  EXPECT_EQ(load_settings(dir.path()), Settings{});
  // A bad file is left as it was, not replaced by defaults.
  EXPECT_EQ(read_file(file), "{");
  std::filesystem::remove(file);
  EXPECT_EQ(load_settings(dir.path()), Settings{});
  // A missing file is not created by loading.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Settings, WrittenOwnerOnlyAndReplacedWhole) {
  testing::TempDir dir;
  Settings s;
  s.sources = {5};
  ASSERT_TRUE(write_settings(dir.path(), s));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "settings.json").c_str(), &st), 0);
  // Only the permission bits are compared, not the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  s.sources.clear();
  ASSERT_TRUE(write_settings(dir.path(), s));
  // A shorter second save replaces the file whole, with no leftover bytes from the first.
  EXPECT_EQ(read_file(dir.path() / "settings.json"), settings_json(s));
  EXPECT_EQ(load_settings(dir.path()), s);
}

// A save that runs out of room (here: the file-size limit, which fails a
// write as a full disk does) must leave the last saved settings readable.
TEST(Settings, AFailedSaveKeepsThePreviousSettings) {
  testing::TempDir dir;
  Settings before;
  before.sources = {-1001234567890};
  before.running = true;
  ASSERT_TRUE(write_settings(dir.path(), before));
  Settings after = before;
  after.sources = {-1009876543210, -1001111111111};

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes an over-limit write fail with EFBIG instead of ending the process.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // 16 bytes is far below any settings text, so writing the new file must fail.
  tight.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const Result<void> saved = write_settings(dir.path(), after);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "File too large");
  // The earlier save is still what loads.
  EXPECT_EQ(load_settings(dir.path()), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(dir.path()))
    ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace korvanta::app
