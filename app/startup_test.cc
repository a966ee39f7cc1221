/*
 * Tests launch-log pruning on plain text and on a file, the desktop configuration built from a
 * data directory, and the fingerprint digest.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/app_testing.h"
#include "app/files.h"

namespace korvanta::app {
namespace {

TEST(Startup, PruningKeepsFreshLinesAndDropsTheRest) {
  // Every line meets cutoff 1000, including one ending in "\r\n" and a last line without a line
  // end, so nothing is dropped and the result is none.
  const std::string fresh =
      "{\"timestamp\":1000,\"ca\":\"x\"}\n{\"timestamp\":2000}\r\n{"
      "\"timestamp\":999999}";
  EXPECT_EQ(prune_launch_lines(fresh, 1000),
            std::nullopt);  // nothing dropped: left alone

  // With cutoff 1000, floats, non-JSON, empty lines, 999, negatives, arrays, objects without a
  // timestamp and string timestamps are all dropped. Kept lines lose any '\r' and each ends in
  // '\n'.
  struct Case {
    std::string text;
    std::string kept;
  } cases[] = {
      {"{\"timestamp\":1.5}\n{\"timestamp\":2000}\n", "{\"timestamp\":2000}\n"},
      {"not json\n{\"timestamp\":2000}", "{\"timestamp\":2000}\n"},
      {"{\"timestamp\":2000}\n\n{\"timestamp\":3000}\r\n",
       "{\"timestamp\":2000}\n{\"timestamp\":3000}\n"},
      {"{\"timestamp\":999}\n", ""},
      {"{\"timestamp\":-1}\n[1]\n{}\n{\"timestamp\":\"2000\"}\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prune_launch_lines(c.text, 1000), c.kept) << c.text;
  // A clock before 1970 gives cutoff 0: only unreadable lines go.
  EXPECT_EQ(prune_launch_lines("{\"timestamp\":0}\n", 0), std::nullopt);
}

TEST(Startup, PruneLaunchLogThroughTemporaryFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "launches.jsonl";
  const auto now = std::chrono::system_clock::now();
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count();
  // The lines are 60 seconds and six days old, inside the seven-day window, so the file is left
  // byte for byte despite its "\r\n" and unterminated last line.
  const std::string fresh =
      "{\"timestamp\":" + std::to_string(secs - 60) + ",\"ca\":\"a\"}\r\n" +
      "{\"timestamp\":" + std::to_string(secs - 6 * 86400) + "}";
  { std::ofstream(file, std::ios::binary) << fresh; }
  prune_launch_log(dir.path(), now);
  EXPECT_EQ(read_file(file), fresh);  // byte for byte

  {
    // Adds a float timestamp and an eight-day-old line. Both are dropped, and the rewrite ends
    // every kept line in '\n'.
    std::ofstream(file, std::ios::binary)
        << fresh << "\n{\"timestamp\":1.5}\n{\"timestamp\":" << secs - 8 * 86400
        << "}\n";
  }
  prune_launch_log(dir.path(), now);
  EXPECT_EQ(read_file(file), "{\"timestamp\":" + std::to_string(secs - 60) +
                                 ",\"ca\":\"a\"}\n{\"timestamp\":" +
                                 std::to_string(secs - 6 * 86400) + "}\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "launches.jsonl.tmp"));

  std::filesystem::remove(file);
  prune_launch_log(dir.path(), now);  // missing: nothing happens
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Startup, DesktopConfiguration) {
  // Without an API URL, the configuration keeps the default `Config` value.
  auto c = desktop_config("/data/dir", std::nullopt);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->session_dir, "/data/dir/telegram");
  EXPECT_EQ(c->log_file, "/data/dir/events.jsonl");
  EXPECT_EQ(c->token_list_file, "/data/dir/launches.jsonl");
  EXPECT_EQ(c->mode, Mode::Signal);
  EXPECT_TRUE(c->launch_feed);
  EXPECT_EQ(c->api_url, Config().api_url);

  // Quotes in the path survive the TOML round trip because the table writer escapes them.
  c = desktop_config("/data/with \"quotes\"",
                     std::string("http://127.0.0.1:9"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->session_dir, "/data/with \"quotes\"/telegram");
  EXPECT_EQ(c->api_url, "http://127.0.0.1:9");
}

TEST(Startup, BuildFingerprint) {
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(build_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

}  // namespace
}  // namespace korvanta::app
