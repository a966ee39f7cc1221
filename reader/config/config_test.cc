#include "reader/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace korvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvanta-config-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    const auto path = (dir_ / "config.toml").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  Result<Config> load(const std::string& text) {
    return Config::load(write(text));
  }

  std::filesystem::path dir_;
};

// The warning is for a file that holds a secret, and names the settings
// that hold one; a file of chat ids and addresses is no one else's business
// but no secret either.
TEST_F(ConfigFile, AFileOthersCanReadIsWarnedAboutOnlyWhenItHoldsASecret) {
  const struct {
    const char* name;
    const char* text;
    const char* what;  // nullptr: no warning
  } cases[] = {
      {"plain",
       "sources = [-100123]\nmode = \"dry-run\"\nlog_file = \"x.jsonl\"\n",
       nullptr},
      {"empty", "", nullptr},
      {"id-only", "api_id = 12345\n", nullptr},
      {"empty-hash", "api_hash = \"\"\n", nullptr},
      {"plain-urls",
       "rpc_url = \"https://rpc.example/\"\ntoken_server_url = "
       "\"https://tokens.example/v1\"\n",
       nullptr},
      {"hash",
       "api_id = 12345\napi_hash = \"0123456789abcdef0123456789abcdef\"\n",
       "it holds a secret: api_hash"},
      {"rpc-key", "rpc_url = \"https://rpc.example/?api-key=abc\"\n",
       "it holds a secret: rpc_url"},
      // A key in the path counts as one in the query does.
      {"rpc-path-key",
       "rpc_url = \"https://name.quiknode.pro/0123456789abcdef0123/\"\n",
       "it holds a secret: rpc_url"},
      {"feed-path-parameter",
       "launch_feed_url = \"wss://feed.example/api/data;token=t\"\n",
       "it holds a secret: launch_feed_url"},
      {"several",
       "api_hash = \"abc\"\nlaunch_feed_url = "
       "\"wss://feed.example/api/data?api-key=k\"\n"
       "token_server_url = \"https://user:pw@tokens.example/\"\n",
       "it holds secrets: api_hash, token_server_url, launch_feed_url"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir_ / (std::string(c.name) + ".toml")).string();
    std::ofstream(path, std::ios::binary) << c.text;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Config::load(path)) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.what == nullptr) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(err, "warning: " + path +
                         " can be read by other users (mode 0644): " + c.what +
                         "; chmod 600 " + path + "\n")
          << c.name;
    }
  }
  // Owner-only: nothing to say, secret or not.
  const std::string path = (dir_ / "private.toml").string();
  std::ofstream(path, std::ios::binary) << "api_hash = \"abc\"\n";
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Config::load(path));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigFile, EmptyFileGivesEveryDefault) {
  auto c = load("");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->api_id, std::nullopt);
  EXPECT_EQ(c->api_hash, std::nullopt);
  EXPECT_EQ(c->session_dir, "tdlib-session");
  EXPECT_TRUE(c->sources.empty());
  EXPECT_EQ(c->destination, std::nullopt);
  EXPECT_EQ(c->mode, Mode::DryRun);
  EXPECT_TRUE(c->watch.empty());
  EXPECT_EQ(c->token_list_file, std::nullopt);
  EXPECT_EQ(c->token_server_url, std::nullopt);
  EXPECT_EQ(c->refresh_secs, 30u);
  EXPECT_EQ(c->rpc_url, config::default_rpc());
  EXPECT_EQ(c->log_file, "data/events.jsonl");
  EXPECT_EQ(c->log_file, config::default_log());
  EXPECT_EQ(c->edit_window_secs, 30);
  EXPECT_EQ(c->ambiguity, std::nullopt);
  EXPECT_EQ(c->api_url, config::default_api());
  EXPECT_FALSE(c->launch_feed);
  EXPECT_EQ(c->launch_feed_url, config::default_feed_url());
  EXPECT_EQ(c->compact_after, 2000u);
  EXPECT_TRUE(c->follow_links);
  EXPECT_FALSE(c->join_invite_links);
  EXPECT_EQ(c->burst_per_min, 5u);
  EXPECT_EQ(c->max_tasks_per_token, 3u);
}

TEST(ConfigDefaults, AddressShapes) {
  EXPECT_EQ(config::default_api().size(), 43u);
  EXPECT_THAT(config::default_api(), StartsWith("https://"));
  EXPECT_TRUE(config::default_api().ends_with("/terminal/razezud"));
  EXPECT_THAT(config::default_rpc(), StartsWith("https://"));
  EXPECT_EQ(config::default_rpc().find('/', 8), std::string::npos);  // no path
  EXPECT_THAT(config::default_feed_url(), StartsWith("wss://"));
  EXPECT_TRUE(config::default_feed_url().ends_with("/api/data"));
}

TEST_F(ConfigFile, EveryKeyIsRead) {
  auto c = load(R"(
api_id = 12345678
api_hash = "0123456789abcdef0123456789abcdef"
session_dir = "~/s"
sources = [-1001234567890, 42]
destination = -100777
mode = "forward"
watch = [7]
token_list_file = "tokens.json"
token_server_url = "http://127.0.0.1:9/"
refresh_secs = 0
rpc_url = "http://127.0.0.1:8899"
log_file = "x.jsonl"
edit_window_secs = -5
ambiguity = "newest"
api_url = "http://127.0.0.1:1/terminal/razezud"
launch_feed = true
launch_feed_url = "ws://127.0.0.1:2/api/data"
compact_after = 1
follow_links = false
join_invite_links = true
burst_per_min = 0
max_tasks_per_token = 9
future_key = { nested = [1, "two"] }
another = 1979-05-27T07:32:00Z
)");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->api_id, 12345678);
  EXPECT_EQ(c->api_hash, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c->session_dir, "~/s");  // nothing expanded
  EXPECT_THAT(c->sources, ElementsAre(-1001234567890, 42));
  EXPECT_EQ(c->destination, -100777);
  EXPECT_EQ(c->mode, Mode::Forward);
  EXPECT_THAT(c->watch, ElementsAre(7));
  EXPECT_EQ(c->token_list_file, "tokens.json");
  EXPECT_EQ(c->token_server_url, "http://127.0.0.1:9/");
  EXPECT_EQ(c->refresh_secs, 0u);
  EXPECT_EQ(c->rpc_url, "http://127.0.0.1:8899");
  EXPECT_EQ(c->log_file, "x.jsonl");
  EXPECT_EQ(c->edit_window_secs, -5);
  EXPECT_EQ(c->ambiguity, "newest");
  EXPECT_EQ(c->api_url, "http://127.0.0.1:1/terminal/razezud");
  EXPECT_TRUE(c->launch_feed);
  EXPECT_EQ(c->launch_feed_url, "ws://127.0.0.1:2/api/data");
  EXPECT_EQ(c->compact_after, 1u);
  EXPECT_FALSE(c->follow_links);
  EXPECT_TRUE(c->join_invite_links);
  EXPECT_EQ(c->burst_per_min, 0u);
  EXPECT_EQ(c->max_tasks_per_token, 9u);
  EXPECT_THAT(c->ignored_keys, ElementsAre("future_key", "another"));
}

// Unknown keys still change nothing, but each is named with the known key it
// most likely meant, so a typo does not pass for a quiet run.
TEST_F(ConfigFile, IgnoredKeysAreKeptInFileOrderWithTheirClosestKnownKey) {
  auto c = load("sourcs = [-1001234567890]\nzeta = 1\nmdoe = \"signal\"\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->sources.empty());
  EXPECT_EQ(c->mode, Mode::DryRun);
  EXPECT_THAT(c->ignored_keys, ElementsAre("sourcs", "zeta", "mdoe"));

  const struct {
    const char* key;
    const char* closest;
  } cases[] = {
      {"sourcs", "sources"},
      {"source", "sources"},
      {"mdoe", "mode"},
      {"logfile", "log_file"},
      {"launchfeed", "launch_feed"},
      {"api-url", "api_url"},
      {"burst_per_minute", "burst_per_min"},
      {"rpcurl", "rpc_url"},
      // A swapped pair of neighbours is one slip: without that rule this
      // one is as far from `api_id` as from `api_hash`.
      {"api_ahs", "api_hash"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(config::closest_key(k.key), k.closest) << k.key;
  }
  EXPECT_EQ(config::ignored_key_line("config.toml", "sourcs"),
            "config.toml: unknown key `sourcs` is ignored (the closest known "
            "key is `sources`)");
  auto clean = load("sources = [1]\n");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->ignored_keys.empty());
}

// The key is outside text on its way to a terminal: control characters
// there would move the cursor or forge a line, and a key of a megabyte would
// fill the screen (and, compared with every known key, take seconds and
// hundreds of megabytes). A key more than twice as long as every known key
// is the typo of none.
TEST_F(ConfigFile, AnUnknownKeyIsNamedOnOneLineFitForATerminal) {
  const std::string huge(std::size_t{1} << 20, 'x');
  const struct {
    const char* name;
    std::string toml_key;  // as written in the file
    std::string key;       // as read
    std::string line;      // after "config.toml: "
  } cases[] = {
      {"ESC, CR and LF", R"("sou\u001Brces\r\n")", "sou\x1brces\r\n",
       R"(unknown key `sou\x1brces\x0d\x0a` is ignored (the closest known )"
       "key is `sources`)"},
      {"C1 and DEL", R"("mo\u009Bde\u007F")",
       "mo\xc2\x9b"
       "de\x7f",
       R"(unknown key `mo\u009bde\x7f` is ignored (the closest known key )"
       "is `mode`)"},
      {"other scripts stay", R"("s\u00F6urces\U0001F680")",
       "s\xc3\xb6urces\xf0\x9f\x9a\x80",
       "unknown key `s\xc3\xb6urces\xf0\x9f\x9a\x80` is ignored (the "
       "closest known key is `sources`)"},
      {"a megabyte", huge.substr(0, huge.size() - 16),
       huge.substr(0, huge.size() - 16),
       "unknown key `" + std::string(64, 'x') + "\xe2\x80\xa6` is ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load(c.toml_key + " = 1\n");
    ASSERT_TRUE(config) << config.error().message().substr(0, 200);
    ASSERT_EQ(config->ignored_keys.size(), 1u);
    EXPECT_TRUE(config->ignored_keys[0] == c.key);
    const std::string line =
        config::ignored_key_line("config.toml", config->ignored_keys[0]);
    EXPECT_EQ(line.substr(0, 200), ("config.toml: " + c.line).substr(0, 200));
    EXPECT_EQ(line.size(), ("config.toml: " + c.line).size());
  }
}

TEST_F(ConfigFile, ModeForms) {
  const std::pair<std::string, Mode> good[] = {
      {"mode = \"forward\"", Mode::Forward},
      {"mode = \"signal\"", Mode::Signal},
      {"mode = \"dry-run\"", Mode::DryRun},
      {"mode = { signal = {} }", Mode::Signal},
      {"[mode.forward]", Mode::Forward},
  };
  for (const auto& [text, want] : good) {
    auto c = load(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_EQ(c->mode, want) << text;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"mode = \"Signal\"",
       "unknown variant `Signal`, expected one of `forward`, `signal`, "
       "`dry-run`"},
      {"mode = \"\"",
       "unknown variant ``, expected one of `forward`, `signal`, `dry-run`"},
      {"mode = {}", "wanted exactly 1 element, found 0 elements"},
      {"mode = { signal = {}, forward = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"mode = { dryrun = {} }",
       "unknown variant `dryrun`, expected one of `forward`, `signal`, "
       "`dry-run`"},
      {"mode = { signal = { x = 1 } }", "expected an empty table"},
      {"mode = 3", "found the number 3"},
  };
  for (const auto& [text, want] : bad) {
    auto c = load(text);
    ASSERT_FALSE(c) << text;
    EXPECT_THAT(c.error().message(), HasSubstr(want)) << text;
  }
  EXPECT_EQ(mode_value(Mode::DryRun), "dry-run");
  EXPECT_EQ(mode_name(Mode::DryRun), "DryRun");
  EXPECT_EQ(mode_name(Mode::Forward), "Forward");
  EXPECT_EQ(mode_name(Mode::Signal), "Signal");
}

TEST_F(ConfigFile, ErrorNamesLineAndColumnAndShowsTheLine) {
  auto c = load("session_dir = \"s\"\nmode = \"Signal\"\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | mode = \"Signal\"\n"
            "  |        ^^^^^^^^\n"
            "unknown variant `Signal`, expected one of `forward`, `signal`, "
            "`dry-run`");

  auto syntax = load("a = 1\nb = = 2\n");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().message(),
              StartsWith("TOML parse error at line 2, column "));
  EXPECT_THAT(syntax.error().message(), HasSubstr("2 | b = = 2\n"));
}

// A value of the wrong type says what was found and what the key needs, in
// the words of someone editing the file, not of the TOML reader: a channel
// name or a quoted id where a chat id belongs is the usual slip.
TEST_F(ConfigFile, WrongTypesAndRanges) {
  const std::string chat_id =
      "expected a chat id: a plain integer such as -1001234567890, as "
      "`korvanta-reader chats` prints it";
  const std::pair<std::string, std::string> bad[] = {
      {"sources = [\"@mychannel\"]",
       "found the text \"@mychannel\", " + chat_id},
      {"sources = [\"-100123\"]", "found the text \"-100123\", " + chat_id},
      {"destination = \"-1001234567890\"",
       "found the text \"-1001234567890\", " + chat_id},
      {"destination = true", "found true, " + chat_id},
      {"watch = [1, [2]]", "found a list, " + chat_id},
      {"watch = [1.5]", "found the number 1.5, " + chat_id},
      {"sources = -100123",
       "found the number -100123, expected a list of chat ids such as "
       "[-1001234567890, -1009876543210], as `korvanta-reader chats` prints "
       "them"},
      {"refresh_secs = -1",
       "found the number -1, expected a whole number of 0 or more, without "
       "quotes"},
      {"compact_after = 1.5",
       "found the number 1.5, expected a whole number of 0 or more, without "
       "quotes"},
      {"burst_per_min = \"5\"",
       "found the text \"5\", expected a whole number of 0 or more, without "
       "quotes"},
      {"edit_window_secs = \"30\"",
       "found the text \"30\", expected a whole number, without quotes"},
      {"api_id = 2147483648",
       "found the number 2147483648, expected the api_id of your Telegram "
       "application as my.telegram.org shows it: a whole number up to "
       "2147483647, without quotes"},
      {"api_id = \"123\"",
       "found the text \"123\", expected the api_id of your Telegram "
       "application as my.telegram.org shows it: a whole number up to "
       "2147483647, without quotes"},
      {"follow_links = \"yes\"",
       "found the text \"yes\", expected true or false, without quotes"},
      {"launch_feed = 1",
       "found the number 1, expected true or false, without quotes"},
      {"session_dir = 5", "found the number 5, expected text in double quotes"},
      {"rpc_url = { a = 1 }", "found a table, expected text in double quotes"},
      {"log_file = 1979-05-27", "found a date, expected text in double quotes"},
      {"mode = 3",
       "found the number 3, expected one of \"forward\", \"signal\", "
       "\"dry-run\", in double quotes"},
      {"mode = { signal = { x = 1 } }",
       "found a table, expected an empty table, as in mode = { signal = {} "
       "}"},
      {"max_tasks_per_token = \"3\"",
       "found the text \"3\", expected a whole number of 0 or more, without "
       "quotes"},
      {"max_tasks_per_token = -1",
       "found the number -1, expected a whole number of 0 or more, without "
       "quotes"},
      {"join_invite_links = \"no\"",
       "found the text \"no\", expected true or false, without quotes"},
      {"token_list_file = 1",
       "found the number 1, expected text in double quotes"},
      {"token_server_url = 8080",
       "found the number 8080, expected text in double quotes"},
      {"ambiguity = true", "found true, expected text in double quotes"},
      {"api_url = 443", "found the number 443, expected text in double quotes"},
      {"launch_feed_url = false",
       "found false, expected text in double quotes"},
  };
  // Every key has a row, so that a key read with the words of another kind
  // is seen. `api_hash` is left to the tests of a secret's line, whose
  // errors do not show its value.
  for (std::string_view key : config::known_keys()) {
    if (key == "api_hash") continue;
    EXPECT_TRUE(std::any_of(std::begin(bad), std::end(bad),
                            [key](const auto& row) {
                              return row.first.starts_with(std::string(key) +
                                                           " =");
                            }))
        << key << " has no row";
  }
  for (const auto& [text, want] : bad) {
    auto c = load(text);
    ASSERT_FALSE(c) << text;
    const std::string& message = c.error().message();
    EXPECT_EQ(message.substr(message.rfind('\n') + 1), want) << text;
    EXPECT_THAT(message, StartsWith("TOML parse error at line 1, column "))
        << text;
  }
  auto ok = load("sources = [-100123]\napi_id = -2147483648\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_THAT(ok->sources, ElementsAre(-100123));
}

// An error quotes the line it is about, and a line that sets an address may
// hold its key: the query values and the user info never reach the text,
// whether the line is a syntax error or a value of the wrong type. The rest
// of the address stays, so the user can tell which line it is.
TEST_F(ConfigFile, AnErrorQuotesNoSecretOfItsLine) {
  const struct {
    const char* line;
    const char* shown;  // what the quoted line shows of the address
  } cases[] = {
      {"rpc_url = \"https://rpc.example/?api-key=SECRET",
       "https://rpc.example/?api-key=***"},
      {"rpc_url = \"https://rpc.example/?api-key=SECRET\" x",
       "https://rpc.example/?api-key=***"},
      {"rpc_url = [\"https://rpc.example/?api-key=SECRET\"]",
       "https://rpc.example/?api-key=***"},
      {"rpc_url = https://rpc.example/?api-key=SECRET",
       "https://rpc.example/?api-key=***"},
      {"rpc_url = \"rpc.example/?api-key=SECRET", "rpc.example/?api-key=***"},
      {"token_server_url = 'https://me:SECRET@tokens.example/v1",
       "https://***@tokens.example/v1"},
      {"launch_feed_url = \"wss://feed.example/api/data?k=SECRET&v=2\" = 1",
       "wss://feed.example/api/data?k=***&v=***"},
      {"api_url = \"https://x/terminal/razezud#SECRET", "razezud#***"},
      {"destination = \"https://x/?api-key=SECRET\"", "https://x/?api-key=***"},
  };
  for (const auto& c : cases) {
    auto config = load(std::string("session_dir = \"s\"\n") + c.line + "\n");
    ASSERT_FALSE(config) << c.line;
    const std::string& message = config.error().message();
    EXPECT_THAT(message, StartsWith("TOML parse error at line 2, column "))
        << c.line;
    EXPECT_THAT(message, HasSubstr("2 | ")) << c.line;
    EXPECT_THAT(message, HasSubstr(c.shown)) << message;
    EXPECT_THAT(message, Not(HasSubstr("SECRET"))) << message;
  }
  // The marks under the line still point at the value as it is shown.
  auto config = load("rpc_url = [\"https://rpc.example/?api-key=SECRET\"]\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "TOML parse error at line 1, column 11\n"
            "  |\n"
            "1 | rpc_url = [\"https://rpc.example/?api-key=***\"]\n"
            "  |           ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
            "found a list, expected text in double quotes");
}

// A line that sets `api_hash` (or a key a typo away from it) is shown with
// its value as ***, whatever is wrong with it, and so is every line of a
// secret's multi-line value; an address written with an escape or over
// several lines, where the text as written is not the address, is hidden
// whole too. The text names the key, the line and the column, and its reason
// quotes nothing of the value either.
TEST_F(ConfigFile, AnErrorOnASecretsLineNamesTheKeyButNeverItsValue) {
  const std::string hash = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string text;  // after a first line that sets session_dir
    std::size_t line;
    std::string key;  // the key the text names
  } cases[] = {
      {"api_hash = " + hash, 2, "api_hash"},
      {"api_hash = \"" + hash, 2, "api_hash"},
      {"api_hash = '" + hash, 2, "api_hash"},
      {"api_hash: \"" + hash + "\"", 2, "api_hash"},
      {"api_hash \"" + hash + "\"", 2, "api_hash"},
      {"\"api_hash = \"" + hash + "\"", 2, "api_hash"},
      {"api_hash = \"" + hash + "\" x", 2, "api_hash"},
      {R"(api_hash = "0123456789abcdef\q0123456789abcdef")", 2, "api_hash"},
      {R"(api_hash = "0123456789abcdef\u00ZZ0123456789abcdef")", 2, "api_hash"},
      {"api-hash = 0x" + hash, 2, "api-hash"},
      {"API_HASH = 1e" + hash, 2, "API_HASH"},
      {"api_hahs = " + hash, 2, "api_hahs"},
      {"telegram.api_hash = " + hash, 2, "telegram.api_hash"},
      {"api_hash = \"\"\"\n" + hash + "\\q\n\"\"\"", 3, "api_hash"},
      {"api_hash = '''\n0123456789abcdef\n0123456789abcdef\n", 5, "api_hash"},
      {"api_hash = [\n  \"" + hash + "\" x\n]", 3, "api_hash"},
      {"telegram = { api_hash = \"" + hash + "\" x }", 2, "telegram"},
      {R"(rpc_url = "https://h/\u003Fapi-key=0123456789abcdef0123456789abcdef" x)",
       2, "rpc_url"},
      {"rpc_url = \"\"\"\nhttps://h/?api-key=" + hash + "\\q\n\"\"\"", 3,
       "rpc_url"},
      {"rpc_url = '''https://me:" + hash + "@h/''' x", 2, "rpc_url"},
  };
  for (const auto& c : cases) {
    auto config = load("session_dir = \"s\"\n" + c.text + "\n");
    ASSERT_FALSE(config) << c.text;
    const std::string& message = config.error().message();
    SCOPED_TRACE(message);
    EXPECT_THAT(message, StartsWith("TOML parse error at line " +
                                    std::to_string(c.line) + ", column "));
    EXPECT_THAT(message, HasSubstr("`" + c.key + "`"));
    EXPECT_THAT(message, Not(HasSubstr("0123456789abcdef")));
    EXPECT_THAT(message, Not(HasSubstr("ZZ")));
  }
  // A value of the wrong kind is named by its kind alone.
  auto number = load("api_hash = 1234567\n");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(),
            "TOML parse error at line 1, column 12\n"
            "  |\n"
            "1 | api_hash = ***\n"
            "  |            ^^^\n"
            "the value of `api_hash` is not shown\n"
            "found a number, expected text in double quotes");
  // The shape: the line with its key and the value as ***, the mark under
  // it, the key, then the reason without what it quoted of the value.
  auto quoted = load("session_dir = \"s\"\napi_hash = 0x" + hash + "\n");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(),
            "TOML parse error at line 2, column 46\n"
            "  |\n"
            "2 | api_hash = ***\n"
            "  |               ^\n"
            "the value of `api_hash` is not shown\n"
            "Error while parsing hexadecimal integer: '***' is not "
            "representable in 64 bits");
  auto continued = load("api_hash = \"\"\"\n" + hash + "\\q\n\"\"\"\n");
  ASSERT_FALSE(continued);
  EXPECT_EQ(continued.error().message(),
            "TOML parse error at line 2, column 34\n"
            "  |\n"
            "2 | ***\n"
            "  | ^^^\n"
            "the value of `api_hash` (set on line 1) is not shown\n"
            "Error while parsing string: unknown escape sequence '***'");
}

TEST_F(ConfigFile, UnreadableFiles) {
  const std::string missing = (dir_ / "nope.toml").string();
  auto c = Config::load(missing);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().message(),
      "cannot read " + missing + ": No such file or directory (os error 2)");

  auto bad = load("session_dir = \"\xff\xfe\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot read " +
                                       (dir_ / "config.toml").string() +
                                       ": stream did not contain valid UTF-8");

  auto is_dir = Config::load(dir_.string());
  ASSERT_FALSE(is_dir);
  EXPECT_THAT(is_dir.error().message(),
              StartsWith("cannot read " + dir_.string() + ": "));
}

TEST_F(ConfigFile, HugeOrEndlessFilesAreRefusedUnread) {
  // Sparse: a large file that costs no disk; then a device that never ends.
  const std::string huge = (dir_ / "huge.toml").string();
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, std::uintmax_t{8} << 20);
  for (const std::string& path : {huge, std::string("/dev/zero")}) {
    auto c = Config::load(path);
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().message(),
              "cannot read " + path + ": larger than 1048576 bytes");
  }
}

TEST(ConfigText, TextIsReadAsAFileWithTheGivenName) {
  auto ok = Config::parse("mode = \"signal\"\nsources = [-100123]\n", "a.toml");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->mode, Mode::Signal);
  EXPECT_THAT(ok->sources, ElementsAre(-100123));

  auto bad = Config::parse("session_dir = \"\xff\"\n", "a.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "cannot read a.toml: stream did not contain valid UTF-8");
  auto syntax = Config::parse("a = = 1\n", "a.toml");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().message(),
              StartsWith("TOML parse error at line 1, column "));
}

TEST(ConfigTable, InMemoryTableUsesTheSameRules) {
  toml::table t{{"mode", "signal"},
                {"launch_feed", true},
                {"session_dir", "data/telegram"}};
  auto c = Config::from_table(t);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->mode, Mode::Signal);
  EXPECT_TRUE(c->launch_feed);
  EXPECT_EQ(c->session_dir, "data/telegram");
  EXPECT_EQ(c->refresh_secs, 30u);

  auto bad = Config::from_table(toml::table{{"mode", "Signal"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown variant `Signal`, expected one of `forward`, `signal`, "
            "`dry-run`");
}

TEST(TelegramApp, ConfiguredPairOnlyWhenComplete) {
  Config builtin;
  const auto [id, hash] = builtin.telegram_app();
  EXPECT_NE(id, 0);
  EXPECT_EQ(hash.size(), 32u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  const struct {
    std::optional<std::int32_t> id;
    std::optional<std::string> hash;
    bool configured;
  } cases[] = {
      {12345678, "ffffffffffffffffffffffffffffffff", true},
      {0, "ffffffffffffffffffffffffffffffff", false},
      {12345678, std::nullopt, false},
      {12345678, "", false},
      {std::nullopt, "ffffffffffffffffffffffffffffffff", false},
  };
  for (const auto& c : cases) {
    Config config;
    config.api_id = c.id;
    config.api_hash = c.hash;
    const auto app = config.telegram_app();
    if (c.configured) {
      EXPECT_EQ(app, std::make_pair(*c.id, *c.hash));
    } else {
      EXPECT_EQ(app, builtin.telegram_app());
    }
  }
}

}  // namespace
}  // namespace korvanta
