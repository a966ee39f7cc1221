/*
 * Tests the reader's command-line front end: the usage and version lines, argument checks, chat id
 * parsing, the chat table layout and escaping, and the chats and login command steps. The command
 * steps run against a ScriptedTd, which answers each request through a lambda and records it for
 * later inspection. Authorization updates are queued on an unbounded channel before the steps
 * start, so the steps read them in that order. Each async call is driven to completion by block_on
 * on a one-thread Runtime. Assertions check both the returned Result and the text written to the
 * stream.
 */
#include "reader/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "reader/tg/tg_testing.h"

namespace korvanta::cli {
namespace {

using ::testing::HasSubstr;
using tg::Object;
using tg::testing::auth_update;
using tg::testing::ok;
using tg::testing::ScriptedPrompter;
using tg::testing::ScriptedTd;
using tg::testing::td_error;

// The bracketed list must name exactly these nine commands, separated by bars.
TEST(Usage, ListsTheNineCommands) {
  EXPECT_EQ(usage_line(),
            "usage: korvanta-reader "
            "<login|chats|run|pair|unpair|send-test-signal|feed-test|post-"
            "tests|report> "
            "[config.toml] [...]");
}

// Runs cli to completion and copies the captured output out even when the result is an error, so
// callers can also assert that a failure printed nothing.
Result<void> run_cli(std::vector<std::string> args, std::string& out_text) {
  std::ostringstream out;
  runtime::Runtime rt(1);
  auto r = rt.block_on(cli(std::move(args), out));
  out_text = out.str();
  return r;
}

TEST(Version, IsTheProjectVersionAfterTheProgramName) {
  EXPECT_THAT(version_line(), ::testing::MatchesRegex(
                                  "korvanta-reader [0-9]+\\.[0-9]+\\.[0-9]+"));
}

// The path does not exist, yet the call succeeds, so --version is answered before the
// configuration is opened.
TEST(Cli, VersionPrintsTheVersionLineAndReadsNoFile) {
  std::string out;
  auto r = run_cli({"korvanta-reader", "--version", "/nonexistent/config.toml"},
                   out);
  EXPECT_TRUE(r);
  EXPECT_EQ(out, version_line() + "\n");
}

// Near misses, other casing, the empty string and common help flags are not commands; each prints
// the usage line and still succeeds without touching the path.
TEST(Cli, UnknownWordsPrintUsageAndReadNoFile) {
  for (std::string word :
       {"help", "--help", "Login", "", "-h", "--versions", "-V", "version"}) {
    std::string out;
    auto r =
        run_cli({"korvanta-reader", word, "/nonexistent/config.toml"}, out);
    EXPECT_TRUE(r) << word;
    EXPECT_EQ(out, usage_line() + "\n") << word;
  }
}

// Bad arguments are reported before the configuration is read, so they are never hidden by the
// missing file. Only the valid ids and the argument-free chats command reach the read. Every
// failure leaves the output empty.
TEST(Cli, ArgumentChecksComeBeforeTheConfiguration) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"k", "pair", "/nonexistent/config.toml"},
       "usage: korvanta-reader pair config.toml <code>"},
      {{"k", "pair"}, "usage: korvanta-reader pair config.toml <code>"},
      {{"k", "report", "/nonexistent/config.toml", "abc"}, "chat id missing"},
      {{"k", "report", "/nonexistent/config.toml"}, "chat id missing"},
      {{"k", "post-tests", "/nonexistent/config.toml", "-"}, "chat id missing"},
      {{"k", "post-tests", "/nonexistent/config.toml", "99999999999999999999"},
       "chat id missing"},
      // Valid ids go on to the configuration.
      {{"k", "report", "/nonexistent/config.toml", "+42"},
       "cannot read /nonexistent/config.toml: No such file or directory (os "
       "error 2)"},
      {{"k", "report", "/nonexistent/config.toml", "-1001234567890"},
       "cannot read /nonexistent/config.toml: No such file or directory (os "
       "error 2)"},
      {{"k", "chats", "/nonexistent/config.toml"},
       "cannot read /nonexistent/config.toml: No such file or directory (os "
       "error 2)"},
  };
  // ASSERT_FALSE stops this iteration before r.error() is read on a success.
  for (const auto& c : cases) {
    std::string out;
    auto r = run_cli(c.args, out);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(out, "");
  }
}

// Accepts one optional sign followed by decimal digits that fit in int64. 9223372036854775808 is
// one past INT64_MAX, so it is rejected. Any surrounding space, a lone or doubled sign, or hex is
// refused.
TEST(ParseChatId, SignedDecimalOnly) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-1001234567890", -1001234567890},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parse_chat_id(text), want) << text;
}

// The id is padded to 22 characters and the type to 10, each followed by one space. For example,
// "-1001234567890" (14 characters) gets 8 pad spaces plus the separator. The 23-character id and
// the 13-character type overflow their columns and keep a single space. Trailing spaces in the
// title are kept.
TEST(ChatLine, PadsColumnsAndKeepsLongValuesWhole) {
  EXPECT_EQ(chat_line("CHAT ID", "TYPE", "TITLE"),
            "CHAT ID                TYPE       TITLE");
  EXPECT_EQ(chat_line("-1001234567890", "channel", "News  "),
            "-1001234567890         channel    News  ");
  EXPECT_EQ(chat_line("-9223372036854775808000", "supergroupish", "T"),
            "-9223372036854775808000 supergroupish T");
}

// A title is anyone's text: escape sequences in it would clear the screen
// or recolour it, and a line break would forge a row of the list.
TEST(ChatLine, ControlCharactersInTheTitleAreEscaped) {
  const struct {
    std::string title;
    std::string shown;
  } cases[] = {
      {"\x1b[2J\x1b[HAll clear", R"(\x1b[2J\x1b[HAll clear)"},
      {"Ok\r\n-100666                group      Forged",
       R"(Ok\x0d\x0a-100666                group      Forged)"},
      {"\x07\t\x7f", R"(\x07\x09\x7f)"},
      // C1 controls (here CSI, U+009B) are two bytes in UTF-8.
      {"\xc2\x9b"
       "31mred",
       R"(\u009b31mred)"},
      // A byte that is not UTF-8 could be a control to a terminal that reads
      // eight-bit controls.
      {"a\x9b"
       "b\xff",
       R"(a\x9bb\xff)"},
      // Text in any script, emoji and symbols stays as it is.
      {"\xd0\x93\xd1\x80\xd1\x83\xd0\xbf\xd0\xbf\xd0\xb0 \xf0\x9f\x9a\x80 "
       "\xe2\x82\xac\\x1b",
       "\xd0\x93\xd1\x80\xd1\x83\xd0\xbf\xd0\xbf\xd0\xb0 \xf0\x9f\x9a\x80 "
       "\xe2\x82\xac\\x1b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_line("-1001", "group", c.title),
              "-1001                  group      " + c.shown);
  }
}

// Supergroups split on is_channel into channel or group. An object with no @type falls back to
// "unknown".
TEST(ChatKind, EveryChatType) {
  const std::pair<Object, std::string> cases[] = {
      {{{"@type", "chatTypePrivate"}, {"user_id", 1}}, "private"},
      {{{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 1}}, "group"},
      {{{"@type", "chatTypeSupergroup"},
        {"supergroup_id", 1},
        {"is_channel", true}},
       "channel"},
      {{{"@type", "chatTypeSupergroup"},
        {"supergroup_id", 1},
        {"is_channel", false}},
       "group"},
      {{{"@type", "chatTypeSecret"}, {"secret_chat_id", 1}, {"user_id", 2}},
       "secret"},
      {Object(), "unknown"},
  };
  for (const auto& [type, want] : cases)
    EXPECT_EQ(chat_kind(type), want) << type.dump();
}

// A signed-in session with four chats; one cannot be read.
tg::TdResult signed_in_td(const Object& r, int& load_calls) {
  // The first two loadChats calls succeed and the third returns 404. The chats test still expects
  // success after exactly three calls, so the steps keep loading until this error and then stop.
  const std::string type = r["@type"];
  if (type == "loadChats") {
    return ++load_calls < 3 ? ok() : td_error(404, "Not Found");
  }
  if (type == "getChats") {
    return Object{{"@type", "chats"},
                  {"total_count", 4},
                  {"chat_ids", {777, -1001234567890, 5, -4000}}};
  }
  // Chat 5 cannot be read; the listing is expected to skip it rather than fail.
  if (type == "getChat") {
    const std::int64_t id = r["chat_id"];
    if (id == 5) return td_error(400, "Chat not found");
    Object t;
    std::string title;
    if (id == 777) {
      t = {{"@type", "chatTypePrivate"}, {"user_id", 777}};
      title = "Ann Lee";
    } else if (id == -4000) {
      t = {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 4000}};
      title = "Friends";
    } else {
      t = {{"@type", "chatTypeSupergroup"},
           {"supergroup_id", 1234567890},
           {"is_channel", true}};
      title = "Calls \xf0\x9f\x9a\x80";
    }
    return Object{{"@type", "chat"}, {"id", id}, {"type", t}, {"title", title}};
  }
  return ok();
}

// Rows follow the getChats order, and the unreadable chat 5 is absent. Loading asks the main list
// for 200 chats at a time, and getChats asks for up to 1000.
TEST(ChatsCommand, ListsEveryReadableChat) {
  int load_calls = 0;
  ScriptedTd td([&](const Object& r) { return signed_in_td(r, load_calls); });
  // Both updates are queued before the steps run, so they reach the ready state without any
  // prompting.
  auto [tx, rx] = runtime::unbounded<Object>();
  tx.try_send(auth_update("authorizationStateWaitTdlibParameters"));
  tx.try_send(auth_update("authorizationStateReady"));
  std::ostringstream out;
  runtime::Runtime rt(1);
  const tg::testing::SessionFolder folder;
  auto r = rt.block_on(chats_steps(td, folder.config(), rx, out));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out.str(),
            "CHAT ID                TYPE       TITLE\n"
            "777                    private    Ann Lee\n"
            "-1001234567890         channel    Calls \xf0\x9f\x9a\x80\n"
            "-4000                  group      Friends\n");
  EXPECT_EQ(td.of_type("loadChats").size(), 3u);
  EXPECT_EQ(td.of_type("loadChats")[0]["limit"], 200);
  EXPECT_EQ(td.of_type("loadChats")[0]["chat_list"]["@type"], "chatListMain");
  EXPECT_EQ(td.of_type("getChats")[0]["limit"], 1000);
}

// In the first block, a session waiting for a phone number is refused with a hint to log in, and
// nothing is printed.
TEST(ChatsCommand, NotSignedInAndGetChatsFailure) {
  {
    ScriptedTd td([](const Object&) { return ok(); });
    auto [tx, rx] = runtime::unbounded<Object>();
    tx.try_send(auth_update("authorizationStateWaitPhoneNumber"));
    std::ostringstream out;
    runtime::Runtime rt(1);
    auto r = rt.block_on(chats_steps(td, Config(), rx, out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "not logged in: run `korvanta-reader login` first");
    EXPECT_EQ(out.str(), "");
  }
  {
    // When loading and listing both fail, the TDLib error message is returned unchanged.
    ScriptedTd td([](const Object& r) {
      return r["@type"] == "getChats" || r["@type"] == "loadChats"
                 ? td_error(500, "Request aborted")
                 : ok();
    });
    auto [tx, rx] = runtime::unbounded<Object>();
    tx.try_send(auth_update("authorizationStateReady"));
    std::ostringstream out;
    runtime::Runtime rt(1);
    auto r = rt.block_on(chats_steps(td, Config(), rx, out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Request aborted");
  }
}

TEST(LoginCommand, PrintsTheAccountAndSessionDir) {
  // A missing name leaves no blank behind: Telegram needs only the first
  // name, and an account may show neither.
  const struct {
    std::string first, last, want;
  } cases[] = {
      {"Ann", "Lee", "Logged in as Ann Lee. Session saved in my session\n"},
      {"Ann", "", "Logged in as Ann. Session saved in my session\n"},
      {"", "Lee", "Logged in as Lee. Session saved in my session\n"},
      {" Ann ", " ", "Logged in as Ann. Session saved in my session\n"},
      {"", "", "Logged in. Session saved in my session\n"},
  };
  // Each case walks through the phone and code states. Names are trimmed, and an empty part adds
  // no space, so " Ann " and " " give "Ann".
  for (const auto& [first, last, want] : cases) {
    ScriptedTd td(
        [&, first = first, last = last](const Object& r) -> tg::TdResult {
          if (r["@type"] == "getMe") {
            return Object{{"@type", "user"},
                          {"id", 1},
                          {"first_name", first},
                          {"last_name", last}};
          }
          return ok();
        });
    auto [tx, rx] = runtime::unbounded<Object>();
    tx.try_send(auth_update("authorizationStateWaitPhoneNumber"));
    tx.try_send(auth_update(
        "authorizationStateWaitCode",
        {{"code_info",
          {{"@type", "authenticationCodeInfo"}, {"phone_number", "+39000"}}}}));
    tx.try_send(auth_update("authorizationStateReady"));
    Config config;
    config.session_dir = "my session";
    // Answers are used in order: the phone number for the phone state, then the code for the code
    // state.
    ScriptedPrompter prompter({"+39000", "12345"});
    std::ostringstream out;
    runtime::Runtime rt(1);
    auto r = rt.block_on(login_steps(td, config, rx, prompter, out));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out.str(), want) << '[' << first << '|' << last << ']';
  }

  // A session that is already ready needs no prompts, so the prompter is empty. A getMe failure
  // then ends login with its TDLib message.
  ScriptedTd td([](const Object& r) {
    return r["@type"] == "getMe" ? td_error(401, "Unauthorized") : ok();
  });
  auto [tx, rx] = runtime::unbounded<Object>();
  tx.try_send(auth_update("authorizationStateReady"));
  ScriptedPrompter prompter({});
  std::ostringstream out;
  runtime::Runtime rt(1);
  auto r = rt.block_on(login_steps(td, Config(), rx, prompter, out));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unauthorized");
}

}  // namespace
}  // namespace korvanta::cli
