// The example configuration at the root of the repository, against the
// configuration reader: it is what users copy, so it must load as it stands,
// name every key the reader knows in the reader's order, and give example
// values of the types the reader wants.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "reader/config/config.h"

namespace korvanta {
namespace {

const std::string kExample = KORVANTA_SOURCE_DIR "/config.example.toml";

std::string read_example() {
  std::ifstream in(kExample);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One key of the example: the comment lines above it, and each line that
// shows a value for it ("key = value"), whether the key is set, left out
// ("# key = value") or only shown ("# Example: key = value").
struct ExampleKey {
  std::string key;
  bool set = false;
  std::vector<std::string> comments;
  std::vector<std::string> examples;
};

std::vector<ExampleKey> example_keys(const std::string& text) {
  static const std::regex kSet(R"(^([a-z_]+) = .*)");
  static const std::regex kLeftOut(R"(^# (([a-z_]+) = .*))");
  static const std::regex kShown(R"(^# Example: (([a-z_]+) = .*))");
  std::vector<ExampleKey> out;
  std::vector<std::string> block;
  std::vector<std::string> shown;
  std::istringstream in(text);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      block.clear();
      shown.clear();
    } else if (std::regex_match(line, m, kShown)) {
      block.push_back(line);
      shown.push_back(m[1]);
    } else if (std::regex_match(line, m, kLeftOut)) {
      out.push_back({m[2], false, block, shown});
      out.back().examples.push_back(m[1]);
      block.clear();
      shown.clear();
    } else if (std::regex_match(line, m, kSet)) {
      out.push_back({m[1], true, block, shown});
      block.clear();
      shown.clear();
    } else if (line.starts_with("#")) {
      block.push_back(line);
    }
  }
  return out;
}

auto all_settings(const Config& c) {
  return std::tie(c.api_id, c.api_hash, c.session_dir, c.sources, c.destination,
                  c.mode, c.watch, c.token_list_file, c.token_server_url,
                  c.refresh_secs, c.rpc_url, c.log_file, c.edit_window_secs,
                  c.ambiguity, c.api_url, c.launch_feed, c.launch_feed_url,
                  c.compact_after, c.follow_links, c.join_invite_links,
                  c.burst_per_min, c.max_tasks_per_token);
}

// As it stands the example is an empty file's configuration written out:
// nothing ignored, no secret (which would warn about the file's
// permissions), and the defaults the program has today, so a copy does not
// keep an old default.
TEST(ConfigExample, LoadsAsItStandsWithTheDefaults) {
  Result<Config> loaded = Config::load(kExample);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->ignored_keys.empty())
      << "unknown key: " << loaded->ignored_keys.front();
  EXPECT_TRUE(loaded->secret_settings().empty());
  const Config defaults;
  EXPECT_TRUE(all_settings(*loaded) == all_settings(defaults));
}

// Each key the reader knows is in the example once, in the reader's order,
// with a comment that names it and gives its type and default.
TEST(ConfigExample, NamesEveryKeyInTheReadersOrder) {
  const std::vector<ExampleKey> found = example_keys(read_example());
  std::vector<std::string> keys;
  for (const ExampleKey& e : found) keys.push_back(e.key);
  const std::vector<std::string> want(config::known_keys().begin(),
                                      config::known_keys().end());
  EXPECT_EQ(keys, want);

  for (const ExampleKey& e : found) {
    SCOPED_TRACE(e.key);
    ASSERT_FALSE(e.comments.empty());
    EXPECT_TRUE(e.comments.front().starts_with("# " + e.key + ": "))
        << e.comments.front();
    bool type = false, default_value = false;
    for (const std::string& c : e.comments) {
      type = type || c.find("Type: ") != std::string::npos;
      default_value = default_value || c.find("Default: ") != std::string::npos;
    }
    EXPECT_TRUE(type);
    EXPECT_TRUE(default_value);
  }
}

// Every value the example shows, also of the keys it leaves out, is read by
// the reader as that key (chat ids as integers, not "@name" or text).
TEST(ConfigExample, EveryExampleValueIsReadAsItsKey) {
  const std::vector<ExampleKey> found = example_keys(read_example());
  ASSERT_FALSE(found.empty());
  for (const ExampleKey& e : found) {
    SCOPED_TRACE(e.key);
    EXPECT_FALSE(e.examples.empty()) << "no example value";
    for (const std::string& example : e.examples) {
      EXPECT_TRUE(example.starts_with(e.key + " = ")) << example;
      Result<Config> read = Config::parse(example, "example");
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_TRUE(read->ignored_keys.empty()) << example;
    }
  }
}

}  // namespace
}  // namespace korvanta
