// The built korvanta-reader as a process: arguments, exit status, output,
// and the Telegram commands against the scripted TDLib stand-in.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "reader/cli/process_testing.h"
#include "reader/cli/version.h"

namespace korvanta {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::run_process;
using ::testing::StartsWith;

// Path of the built program, given at compile time; run() puts it in front of every argument list
// as argv[0].
const std::string kExe = KORVANTA_READER_EXE;
// Must equal usage_line() in cli.cc: the commands of kCommands in their order joined by '|', plus
// a line feed, so adding or reordering a command there changes this string.
const std::string kUsage =
    "usage: korvanta-reader "
    "<login|chats|run|pair|unpair|send-test-signal|feed-test|post-tests|report>"
    " "
    "[config.toml] [...]\n";

// Each test gets a fresh directory holding a config.toml whose session folder lies inside that
// directory, so tests never share a session, a scenario or a record.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent test processes and the tests of one run
    // apart; remove_all clears what a crashed earlier run with the same name left.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvanta-reader-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    config_ = (dir_ / "config.toml").string();
    // Only session_dir is set; tests that need more keys append to this file or rewrite it.
    std::ofstream(config_) << "session_dir = \"" << (dir_ / "session").string()
                           << "\"\n";
    // Owner-only, because a config.toml others can read is named on standard error, which would
    // break the exact comparisons of err below.
    std::filesystem::permissions(config_,
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProcessResult run(std::vector<std::string> args,
                    const std::string& input = "",
                    std::map<std::string, std::string> env = {}) {
    // The caller's list starts with the command, so the program path goes first to make a full
    // argv.
    args.insert(args.begin(), kExe);
    return run_process(args, env, input);
  }

  // Runs a command against the stand-in playing `scenario`.
  ProcessResult run_fake(const std::string& command, const json& scenario,
                         const std::string& input = "",
                         std::map<std::string, std::string> env = {}) {
    // Each run_fake overwrites the scenario; the record file, in contrast, keeps growing across
    // runs until a test removes it.
    const std::string path = (dir_ / "scenario.json").string();
    std::ofstream(path) << scenario.dump(2);
    // std::map::insert leaves existing keys alone, so a caller's env can replace any of these
    // three settings.
    env.insert({{"KORVANTA_TDJSON", KORVANTA_TDJSON_FAKE},
                {"KORVANTA_FAKE_TD_SCENARIO", path},
                {"KORVANTA_FAKE_TD_RECORD", record_path()}});
    // The configuration file is always argument 2, after the command.
    return run({command, config_}, input, std::move(env));
  }

  // One JSON object per line, written by the scripted TDLib for each event it sees.
  std::string record_path() const { return (dir_ / "record.jsonl").string(); }

  // The requests the stand-in got, in order.
  std::vector<json> requests(const std::string& type = "") const {
    // Lines without kind "request" or a "request" member are skipped; an empty type keeps every
    // request, in file order.
    std::vector<json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.value("kind", "") != "request" || !j.contains("request")) continue;
      if (type.empty() || j["request"].value("@type", "") == type)
        out.push_back(j["request"]);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string config_;
};

// Words outside kCommands, case variants included, print the usage line and exit 0; the
// nonexistent configuration path shows that no file is read for them.
TEST_F(Reader, UsageLineForAnyOtherWord) {
  for (std::string word : {"help", "--help", "Chats", "-psx"}) {
    auto r = run({word, "/nonexistent/config.toml"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, kUsage) << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

// "--version" is checked before the command list, so it also needs no readable configuration.
TEST_F(Reader, VersionPrintsTheProjectVersion) {
  auto r = run({"--version", "/nonexistent/config.toml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "korvanta-reader " + std::string(kVersion) + "\n");
  EXPECT_EQ(r.err, "");
}

// The KORVANTA_*_FOR_TESTS variables are announced on standard error even for a command that reads
// no configuration.
TEST_F(Reader, TestSettingsAreNamedOnStandardErrorAtStart) {
  auto r = run({"help"}, "",
               {{"KORVANTA_SERVICE_LIMIT_FOR_TESTS", "1000/1"},
                {"KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS", "8080"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err,
            "test settings in use, not for normal use: "
            "KORVANTA_SERVICE_LIMIT_FOR_TESTS, "
            "KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS\n");
}

// Every failure prints "Error: " and its message on standard error, nothing on standard output,
// and exits with 1.
TEST_F(Reader, ErrorsEndWithStatusOne) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"pair", "/nonexistent/config.toml"},
       "Error: usage: korvanta-reader pair config.toml <code>\n"},
      {{"report", "/nonexistent/config.toml", "abc"},
       "Error: chat id missing\n"},
      {{"chats", "/nonexistent/config.toml"},
       "Error: cannot read /nonexistent/config.toml: No such file or directory "
       "(os error 2)\n"},
      {{"login", "/nonexistent/\xff.toml"},
       "Error: argument 2 is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// KORVANTA_TDJSON names a library file that does not exist; the error text ends with a "Caused
// by:" section naming that path.
TEST_F(Reader, MissingTdlibSaysWhatToInstallWithCauses) {
  auto r = run({"chats", config_}, "",
               {{"KORVANTA_TDJSON", (dir_ / "none.so").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: cannot load the TDLib JSON client"));
  EXPECT_THAT(r.err,
              HasSubstr("\n\nCaused by:\n    " + (dir_ / "none.so").string()));
}

// A TDLib chat object as getChat answers it; chat_kind reads its type and chat_line prints its id
// and title.
json chat(std::int64_t id, json type, std::string title) {
  return {{"@type", "chat"},
          {"id", id},
          {"type", std::move(type)},
          {"title", std::move(title)}};
}

// The "authorized" start skips sign-in, so chats goes straight to loadChats and getChats.
TEST_F(Reader, ChatsListsTheAccountsChats) {
  const json scenario = {
      {"session", {{"start", "authorized"}}},
      {"chats",
       {chat(1001, {{"@type", "chatTypePrivate"}, {"user_id", 1001}}, "Ann"),
        chat(-1001234567890,
             {{"@type", "chatTypeSupergroup"},
              {"supergroup_id", 1234567890},
              {"is_channel", true}},
             "Calls"),
        chat(-1009876543210,
             {{"@type", "chatTypeSupergroup"},
              {"supergroup_id", 9876543210},
              {"is_channel", false}},
             "Talk  "),
        chat(-42, {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 42}},
             "Friends"),
        chat(-9223372036854775807,
             {{"@type", "chatTypeSecret"},
              {"secret_chat_id", 1},
              {"user_id", 2}},
             "Secret")}},
  };
  auto r = run_fake("chats", scenario);
  EXPECT_EQ(r.status, 0) << r.err;
  // Ids are padded to 22 columns and kinds to 10, each followed by a space: "1001" gets 18 blanks,
  // so every title starts at column 34; the widest id, 20 characters, still leaves 2 blanks. A
  // supergroup is "channel" only when is_channel is true, the trailing blanks of "Talk  " are
  // kept, and -9223372036854775807 checks the 64-bit range.
  EXPECT_EQ(r.out,
            "CHAT ID                TYPE       TITLE\n"
            "1001                   private    Ann\n"
            "-1001234567890         channel    Calls\n"
            "-1009876543210         group      Talk  \n"
            "-42                    group      Friends\n"
            "-9223372036854775807   secret     Secret\n");
  EXPECT_EQ(r.err, "");
  // with_session closes TDLib once the table is printed, so exactly one close request is recorded.
  EXPECT_EQ(requests("close").size(), 1u);
}

// Titles, names and keys are outside text: a hostile group title must not
// clear the screen or forge a row of the list, and a key from the file must
// not reach standard error raw either. One row per chat, controls escaped,
// other scripts and emoji as they are.
TEST_F(Reader, OutsideTextReachesTheTerminalEscaped) {
  // A TOML key containing ESC and CR LF; the file format ignores unknown keys, and cli() names
  // each ignored key on standard error.
  std::ofstream(config_, std::ios::app) << "\"so\\u001B[2Jurces\\r\\n\" = 1\n";
  const json group = {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 7}};
  const json scenario = {
      {"session", {{"start", "authorized"}}},
      {"chats",
       {chat(-7, group, "\x1b[2J\x1b[HAll clear"),
        chat(-8, group, "Ok\r\n-100666                group      Forged"),
        chat(-9, group,
             "\xc2\x9b"
             "31mred\x7f"),
        chat(-10, group,
             "\xd0\x93\xd1\x80\xd1\x83\xd0\xbf\xd0\xbf\xd0\xb0 "
             "\xf0\x9f\x9a\x80")}},
      {"me",
       {{"@type", "user"},
        {"id", 5},
        {"first_name", "Ann\x1b[8m"},
        {"last_name", "L\ree"}}},
  };
  // The ignored-key line is printed for every command right after the configuration loads, so
  // chats and login both expect it; it also suggests the closest known key.
  const std::string key_line =
      config_ +
      R"(: unknown key `so\x1b[2Jurces\x0d\x0a` is ignored (the closest known )"
      "key is `sources`)\n";
  auto chats = run_fake("chats", scenario);
  EXPECT_EQ(chats.status, 0) << chats.err;
  EXPECT_EQ(
      chats.out,
      "CHAT ID                TYPE       TITLE\n"
      R"(-7                     group      \x1b[2J\x1b[HAll clear)"
      "\n"
      R"(-8                     group      Ok\x0d\x0a-100666                group      Forged)"
      "\n"
      R"(-9                     group      \u009b31mred\x7f)"
      "\n"
      "-10                    group      "
      "\xd0\x93\xd1\x80\xd1\x83\xd0\xbf\xd0\xbf\xd0\xb0 \xf0\x9f\x9a\x80"
      "\n");
  EXPECT_EQ(chats.err, key_line);

  // The same scenario answers getMe with names holding ESC and CR; logged_in_line escapes them
  // after trimming the joined name.
  auto login = run_fake("login", scenario);
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, R"(Logged in as Ann\x1b[8m L\x0dee. Session saved in )" +
                           (dir_ / "session").string() + "\n");
  EXPECT_EQ(login.err, key_line);
}

// chats signs in without a prompter, so a session that waits for a phone number ends with an
// error, although a number is waiting on standard input.
TEST_F(Reader, ChatsWithoutSessionAsksNothing) {
  auto r =
      run_fake("chats", {{"session", {{"start", "wait_phone"}}}}, "+39000\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: not logged in: run `korvanta-reader login` first\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(requests("setAuthenticationPhoneNumber").empty());
}

const json kMe = {
    {"@type", "user"}, {"id", 5}, {"first_name", "Ann"}, {"last_name", "Lee"}};

TEST_F(Reader, LoginAsksAgainAfterAWrongCode) {
  const json scenario = {
      {"session", {{"start", "wait_phone"}, {"code", "12345"}}}, {"me", kMe}};
  // Three lines: the phone number with inner blanks, a wrong code, then the right code with blanks
  // around it.
  auto r = run_fake("login", scenario, "+39 000 111\n11111\n 12345 \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Phone number with country code (+39...): "
            "Login code Telegram just sent you: "
            "Wrong code. Check the latest message from Telegram.\n"
            "Login code Telegram just sent you: "
            "Logged in as Ann Lee. Session saved in " +
                (dir_ / "session").string() + "\n");
  ASSERT_EQ(requests("setAuthenticationPhoneNumber").size(), 1u);
  // The phone number is sent with its inner blanks kept.
  EXPECT_EQ(requests("setAuthenticationPhoneNumber")[0]["phone_number"],
            "+39 000 111");
  ASSERT_EQ(requests("checkAuthenticationCode").size(), 2u);
  // The second code arrives as "12345", trimmed of the blanks typed around it.
  EXPECT_EQ(requests("checkAuthenticationCode")[1]["code"], "12345");
  const auto params = requests("setTdlibParameters");
  ASSERT_EQ(params.size(), 1u);
  // TDLib's database directory is session_dir from the configuration.
  EXPECT_EQ(params[0]["database_directory"], (dir_ / "session").string());
}

TEST_F(Reader, LoginWithTwoStepPassword) {
  const json scenario = {{"session",
                          {{"start", "wait_phone"},
                           {"password", "pw 1"},
                           {"password_hint", "pet"}}},
                         {"me",
                          {{"@type", "user"},
                           {"id", 5},
                           {"first_name", "Ann"},
                           {"last_name", ""}}}};
  // The code line "1" leads to the password prompt in this scenario; "wrong" is refused once, then
  // "pw 1" is sent with its inner blank kept.
  auto r = run_fake("login", scenario, "+39000\n1\nwrong\npw 1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "Telegram two-step password (hidden): Wrong password.\n"
          "Telegram two-step password (hidden): Logged in as Ann. Session"));
  // The password hint from the scenario must never reach the output.
  EXPECT_THAT(r.out, Not(HasSubstr("pet")));
  ASSERT_EQ(requests("checkAuthenticationPassword").size(), 2u);
  EXPECT_EQ(requests("checkAuthenticationPassword")[1]["password"], "pw 1");
}

// A saved session asks nothing: the output is the logged-in line alone.
TEST_F(Reader, LoginWithSavedSessionAsksNothing) {
  auto r =
      run_fake("login", {{"session", {{"start", "authorized"}}}, {"me", kMe}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in as Ann Lee. Session saved in " +
                       (dir_ / "session").string() + "\n");
}

// Telegram refuses the application id and hash at the phone number. That
// is no wrong number: the sign-in ends at once with what to do, instead of
// printing Telegram's word and asking for the number again without end.
TEST_F(Reader, LoginEndsWhenTelegramRefusesTheApplication) {
  // The common end of both error texts below.
  const std::string set_own_pair =
      "set `api_id` and `api_hash` to the pair of your own Telegram "
      "application, which my.telegram.org shows under \"API development "
      "tools\", then run `korvanta-reader login` again";
  const struct {
    const char* word;
    std::string config;  // lines added to the configuration
    std::string err;
  } cases[] = {
      {"API_ID_INVALID",
       "api_id = 12345678\napi_hash = \"0123456789abcdef0123456789abcdef\"\n",
       "Error: Telegram refused `api_id` and `api_hash` in config.toml "
       "(API_ID_INVALID: Telegram knows no application with this pair): " +
           set_own_pair + "\n"},
      {"API_ID_PUBLISHED_FLOOD", "",
       "Error: Telegram refused the application id and hash built into this "
       "program (API_ID_PUBLISHED_FLOOD: the pair has been made public, and "
       "Telegram no longer accepts it): on the command line, " +
           set_own_pair +
           "; the desktop application needs a build with a pair of its own "
           "(cmake -DKORVANTA_TG_API_ID=... -DKORVANTA_TG_API_HASH=...)\n"},
  };
  // The configuration is rewritten for each case: the first has its own api_id and api_hash, the
  // second none, so the error names the pair built into the program instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::ofstream(config_) << "session_dir = \"" << (dir_ / "session").string()
                           << "\"\n"
                           << c.config;
    const json scenario = {
        {"session", {{"start", "wait_phone"}}},
        {"me", kMe},
        {"rules",
         {{{"match", "setAuthenticationPhoneNumber"}, {"error", c.word}}}}};
    // Three numbers are offered, yet only one request is expected: the refusal ends the sign-in
    // instead of asking again.
    auto r = run_fake("login", scenario, "+39000\n+39000\n+39000\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Phone number with country code (+39...): ");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(requests("setAuthenticationPhoneNumber").size(), 1u);
    // Removed so the next case counts its own requests from zero.
    std::filesystem::remove(record_path());
  }
}

// A pair in the configuration that cannot be a Telegram application's is
// refused before the phone number is asked for (the configuration itself
// loads: its values are checked only by their type there). The hash is a
// secret: the text gives its length, not its characters.
TEST_F(Reader, LoginRefusesAnApplicationThatCannotBeRightBeforeThePhone) {
  // 32 characters with a last one that is not hexadecimal: the error gives the count and the rule,
  // never the characters of the hash.
  std::ofstream(config_, std::ios::app)
      << "api_id = 12345678\napi_hash = \"0123456789abcdef0123456789abcdeX\"\n";
  auto r =
      run_fake("login", {{"session", {{"start", "wait_phone"}}}, {"me", kMe}},
               "+39000\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: `api_hash` in config.toml is not 32 hexadecimal characters "
            "(it has 32, not all of them 0-9 or a-f): set `api_id` and "
            "`api_hash` to the pair of your own Telegram application, which "
            "my.telegram.org shows under \"API development tools\", then run "
            "`korvanta-reader login` again\n");
  // The check comes before the phone prompt, so nothing at all reaches standard output.
  EXPECT_TRUE(requests("setAuthenticationPhoneNumber").empty());
}

TEST_F(Reader, LoginFailsWhenInputHasEnded) {
  // Input holds the phone number only; the code prompt meets the end of input, and no code is ever
  // sent.
  auto r =
      run_fake("login", {{"session", {{"start", "wait_phone"}}}, {"me", kMe}},
               "+39000\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      StartsWith(
          "Error: standard input ended before the sign-in was complete"));
  EXPECT_EQ(requests("checkAuthenticationCode").size(), 0u);
}

// Reads from `fd` until the text read so far contains `want` (at most 10 s).
bool read_until(int fd, std::string& seen, const std::string& want) {
  // Text read in earlier calls stays in `seen`, so a string already read satisfies a later wait at
  // once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{fd, POLLIN, 0};
    // A 100 ms poll that returns nothing just loops back to the deadline check.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0, or an error (as on a pty whose other end has closed), ends the wait as a
    // failure.
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool echo_on(int tty) {
  termios t{};
  // Reads the terminal side of the pty; a failing tcgetattr counts as echo off.
  return ::tcgetattr(tty, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// The terminal's settings belong to the terminal, not to the process: Ctrl+C
// at the hidden password prompt must not leave echo off behind it.
TEST_F(Reader, CtrlCAtThePasswordPromptLeavesEchoOn) {
  const std::string scenario = (dir_ / "scenario.json").string();
  std::ofstream(scenario) << json{
      {"session", {{"start", "wait_phone"}, {"password", "pw"}}},
      {"me", kMe}}.dump();
  // execve gets only these variables: no record path, and a fixed PATH.
  std::vector<std::string> env_text = {
      "KORVANTA_TDJSON=" + std::string(KORVANTA_TDJSON_FAKE),
      "KORVANTA_FAKE_TD_SCENARIO=" + scenario, "PATH=/usr/bin:/bin"};
  std::vector<std::string> args = {kExe, "login", config_};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1;
  // forkpty gives the child a new session with the pty as its controlling terminal, so a Ctrl+C
  // byte written to the master side becomes SIGINT for the program.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent opens the terminal side itself to read its termios; O_NOCTTY keeps it from becoming
  // the parent's controlling terminal.
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  std::string seen;
  ASSERT_TRUE(read_until(master, seen, "(+39...): ")) << seen;
  ASSERT_EQ(::write(master, "+39000\n", 7), 7);
  ASSERT_TRUE(read_until(master, seen, "just sent you: ")) << seen;
  ASSERT_EQ(::write(master, "1\n", 2), 2);
  ASSERT_TRUE(read_until(master, seen, "password (hidden): ")) << seen;
  // The prompt can be printed before echo is turned off, so this waits up to 9000 × 10 ms = 90 s
  // for echo to go off.
  for (int i = 0; i < 9000 && echo_on(tty); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(echo_on(tty)) << "echo is not off at the password prompt";

  // Byte 0x03 is the terminal's default interrupt character.
  ASSERT_EQ(::write(master, "\x03", 1), 1);  // Ctrl+C
  int status = 0;
  pid_t ended = 0;
  // The same 90 s bound for the program to end; after that it is killed so the test cannot hang.
  for (int i = 0; i < 9000 && ended == 0; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "Ctrl+C did not end the program";
  }
  // The program must end through SIGINT itself, not with an exit status, and with echo back on.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(echo_on(tty));
  ::close(tty);
  ::close(master);
}

// Wraps an authorization state object in the update TDLib sends when that state changes.
json auth_state(json state) {
  return {{"@type", "updateAuthorizationState"},
          {"authorization_state", std::move(state)}};
}

TEST_F(Reader, LoginConfirmedOnAnotherDevice) {
  // After the phone number the scripted TDLib asks for confirmation on another device, then 50 ms
  // later reports the ready state; login prints the link and goes on without further input.
  const json scenario = {
      {"session", {{"start", "wait_phone"}}},
      {"me", kMe},
      {"rules",
       {{{"match", "setAuthenticationPhoneNumber"},
         {"reply", "ok"},
         {"then",
          {auth_state(
               {{"@type", "authorizationStateWaitOtherDeviceConfirmation"},
                {"link", "tg://login?token=abc"}}),
           {{"after_ms", 50},
            {"update",
             auth_state({{"@type", "authorizationStateReady"}})}}}}}}}};
  auto r = run_fake("login", scenario, "+39000\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr("Confirm this login on another device: tg://login?token=abc\n"
                "Logged in as Ann Lee."));
}

// TDLib's own texts (a refused phone number's reason, the link to confirm on
// another device) reach the terminal as the chat titles do: controls,
// direction marks and line breaks escaped, one line each.
TEST_F(Reader, TdlibTextsReachTheTerminalEscaped) {
  // The first phone number is refused with a reason full of controls and direction marks; the
  // second is accepted and followed by a link holding ESC and an isolate mark.
  const json scenario = {
      {"session", {{"start", "wait_phone"}}},
      {"me", kMe},
      {"rules",
       {{{"match", "setAuthenticationPhoneNumber"},
         {"sequence",
          {{{"error",
             "PHONE_NUMBER_BANNED\x1b]0;owned\x07\r\nforged\xc2\x9b"
             "1m\xe2\x80\xae"}},
           {{"reply", "ok"},
            {"then",
             {auth_state(
                  {{"@type", "authorizationStateWaitOtherDeviceConfirmation"},
                   {"link", "tg://login?token=a\x1b[2Jb\xe2\x81\xa6"}}),
              {{"after_ms", 50},
               {"update",
                auth_state({{"@type", "authorizationStateReady"}})}}}}}}}}}}};
  auto r = run_fake("login", scenario, "+39000\n+39001\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The reason prints on one line with its controls escaped, then the phone prompt comes again;
  // the link is escaped the same way.
  EXPECT_EQ(
      r.out,
      "Phone number with country code (+39...): "
      R"(PHONE_NUMBER_BANNED\x1b]0;owned\x07\x0d\x0aforged\u009b1m\u202e)"
      "\n"
      "Phone number with country code (+39...): "
      R"(Confirm this login on another device: tg://login?token=a\x1b[2Jb\u2066)"
      "\n"
      "Logged in as Ann Lee. Session saved in " +
          (dir_ / "session").string() + "\n");
  EXPECT_EQ(r.err, "");
}

// A title may hold marks that reorder its row (U+202E shows the rest right
// to left) or separators that break it: they are escaped as controls are.
TEST_F(Reader, DirectionMarksInATitleCannotReorderItsRow) {
  const json group = {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 7}};
  const json scenario = {
      {"session", {{"start", "authorized"}}},
      {"chats",
       {chat(-7, group,
             "Calls \xe2\x80\xae"
             "exe.txt"),
        chat(-8, group,
             "\xe2\x80\x8f\xe2\x80\x8e\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac"
             "\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"),
        chat(-9, group, "Ok\xe2\x80\xa8-100666   group   Forged\xe2\x80\xa9")}},
  };
  auto r = run_fake("chats", scenario);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "CHAT ID                TYPE       TITLE\n"
      R"(-7                     group      Calls \u202eexe.txt)"
      "\n"
      R"(-8                     group      \u200f\u200e\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069)"
      "\n"
      R"(-9                     group      Ok\u2028-100666   group   Forged\u2029)"
      "\n");
}

mode_t mode_of(const std::filesystem::path& p) {
  // Permission bits including setuid, setgid and sticky; 0 when stat fails, so a missing path
  // never matches an expected mode.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// TDLib writes the cached messages and chats into the session folder
// readable by all (db.sqlite 0644): the folder, and every folder made for
// it, is owner-only, also under the usual umask 022. A session folder that
// others can open (made by hand, or by an older build) is named once by
// each command that opens it, before TDLib starts, as a readable
// config.toml is, with the command that fixes it.
TEST_F(Reader, TheSessionFolderIsOwnerOnlyAndAnOpenOneIsNamed) {
  // Forces the usual umask, so the 0700 checks show that the program sets modes itself;
  // RestoreMask puts the old mask back even when an ASSERT returns early.
  const mode_t old_mask = ::umask(022);
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{old_mask};
  // Three levels that do not exist yet, to check every folder the program creates.
  const std::filesystem::path session = dir_ / "a" / "b" / "session";
  std::ofstream(config_) << "session_dir = \"" << session.string() << "\"\n";

  auto login =
      run_fake("login", {{"session", {{"start", "authorized"}}}, {"me", kMe}});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.err, "");
  EXPECT_EQ(mode_of(session), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  // dir_ was made by SetUp before the program ran, so its mode is not the program's to change.
  EXPECT_EQ(mode_of(dir_), 0755u);  // there before: left as it was

  const std::string warning =
      "warning: " + session.string() +
      " can be read by other users (mode 0755): it holds the Telegram session "
      "with its cached messages; chmod 700 " +
      session.string() + "\n";
  // A session that is not signed in: login then fails on ended input, chats and run on the missing
  // login, each after the warning.
  const json fresh = {{"session", {{"start", "wait_phone"}}}};
  const struct {
    const char* command;
    std::string error;
  } commands[] = {
      {"login",
       "Error: standard input ended before the sign-in was complete: run "
       "`korvanta-reader login` on a terminal and answer its questions\n"},
      {"chats", "Error: not logged in: run `korvanta-reader login` first\n"},
      {"run", "Error: not logged in: run `korvanta-reader login` first\n"},
  };
  // Opened up by hand; each command names it before starting TDLib and leaves the mode as it is.
  std::filesystem::permissions(session, std::filesystem::perms(0755));
  for (const auto& c : commands) {
    auto r = run_fake(c.command, fresh);
    EXPECT_EQ(r.status, 1) << c.command;
    EXPECT_EQ(r.err, warning + c.error) << c.command;
    EXPECT_EQ(mode_of(session), 0755u);  // named, not changed
  }
  // Owner-only again: the warning disappears and only the error remains.
  std::filesystem::permissions(session, std::filesystem::perms(0700));
  for (const auto& c : commands) {
    auto r = run_fake(c.command, fresh);
    EXPECT_EQ(r.err, c.error) << c.command;
  }
}

TEST_F(Reader, LoginStopsAtStepsItCannotHandle) {
  const struct {
    std::string after;  // request whose answer brings the state
    json state;
    // The state reaches the program in the update sent after the answer to the `after` request.
    std::string err;
  } cases[] = {
      {"setAuthenticationPhoneNumber",
       {{"@type", "authorizationStateWaitEmailAddress"},
        {"allow_apple_id", false},
        {"allow_google_id", false}},
       "Error: Telegram asks for a login step this app does not handle yet: "
       "{\"@type\":\"authorizationStateWaitEmailAddress\",\"allow_apple_id\":"
       "false,"
       "\"allow_google_id\":false}\n"},
      {"setTdlibParameters",
       {{"@type", "authorizationStateClosed"}},
       "Error: telegram client closed\n"},
  };
  for (const auto& c : cases) {
    const json scenario = {{"session", {{"start", "wait_phone"}}},
                           {"rules",
                            {{{"match", c.after},
                              {"reply", "ok"},
                              {"then", {auth_state(c.state)}}}}}};
    auto r = run_fake("login", scenario, "+39000\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// TDLib's connection state shows on standard error while the sign-in waits
// on it, a line per change and the current one again after an answer. Out of
// reach (the state stays at connecting and the phone number is never answered:
// the stand-in's clock is held, so its delayed answer never comes), the sign-in
// ends with an error after its bound instead of silence for ever.
TEST_F(Reader, LoginShowsTheConnectionStateAndGivesUpWithoutOne) {
  auto state = [](const char* type) {
    return json{{"@type", "updateConnectionState"},
                {"state", {{"@type", type}}}};
  };
  // Answered only after an hour, and with the scripted TDLib's clock held that answer never comes.
  const json never_answered = {{{"match", "setAuthenticationPhoneNumber"},
                                {"reply", "ok"},
                                {"delay_ms", 3600000}}};
  // Announced because KORVANTA_CONNECT_WAIT_MS_FOR_TESTS is set below.
  const std::string notice =
      "test settings in use, not for normal use: "
      "KORVANTA_CONNECT_WAIT_MS_FOR_TESTS\n";
  const struct {
    const char* name;
    json updates;
    json rules;
    int status;
    std::string err;
  } cases[] = {
      {"out of reach",
       {state("connectionStateConnecting"), state("connectionStateConnecting"),
        state("connectionStateWaitingForNetwork"),
        state("connectionStateConnectingToProxy"),
        state("connectionStateConnecting")},
       never_answered,
       1,
       // The last line again once the phone number is typed: the wait
       // that follows it is not silent.
       notice +
           "connecting to Telegram…\nwaiting for network…\n"
           "connecting to Telegram…\nconnecting to Telegram…\n"
           "Error: cannot reach Telegram: no connection for 3 s; check the "
           "network and try again\n"},
      {"connected after a while",
       {state("connectionStateWaitingForNetwork"),
        state("connectionStateConnecting"), state("connectionStateUpdating"),
        state("connectionStateReady")},
       json::array(),
       0,
       notice + "waiting for network…\nconnecting to Telegram…\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_path());
    const json scenario = {{"session", {{"start", "wait_phone"}}},
                           {"me", kMe},
                           {"updates", c.updates},
                           {"rules", c.rules}};
    auto r = run_fake("login", scenario, "+39000\n12345\n",
                      {{"KORVANTA_FAKE_TD_CLOCK", "held"},
                       {"KORVANTA_CONNECT_WAIT_MS_FOR_TESTS", "3000"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.out, StartsWith("Phone number with country code (+39...): "));
    // Close is requested whether sign-in succeeded or gave up.
    EXPECT_EQ(requests("close").size(), 1u);
  }
}

// One session, one program: a second korvanta-reader on a session that a
// `login` holds open (waiting at the phone prompt) stops with what to do,
// before TDLib is given the folder; once the first has ended the session is
// free again.
TEST_F(Reader, ASecondProgramOnASessionInUseSaysToStopTheFirst) {
  const std::string scenario = (dir_ / "scenario.json").string();
  std::ofstream(scenario) << json{
      {"session", {{"start", "wait_phone"}}},
      {"me", kMe}}.dump();
  const std::map<std::string, std::string> env = {
      {"KORVANTA_TDJSON", KORVANTA_TDJSON_FAKE},
      {"KORVANTA_FAKE_TD_SCENARIO", scenario},
      {"KORVANTA_FAKE_TD_RECORD", record_path()}};
  // The first program stays at the phone prompt and keeps the session in use while the others
  // start.
  testing::Started first({kExe, "login", config_}, env);
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(
      first.wait_for_output("Phone number with country code (+39...): "));

  const std::string in_use =
      "Error: the Telegram session in " + (dir_ / "session").string() +
      " is in use by another korvanta-reader (`login`, `chats`, `run` or the "
      "desktop application): stop that one first, then start this one again\n";
  // Each command that opens the session is turned away with the same text and no output.
  for (std::string command : {"login", "chats", "run"}) {
    auto r = run({command, config_}, "+39000\n", env);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, in_use) << command;
    EXPECT_EQ(r.out, "") << command;
  }
  // Only the first program passed parameters to TDLib: the others stopped before TDLib got the
  // folder.
  EXPECT_EQ(requests("setTdlibParameters").size(), 1u);

  const ProcessResult ended = first.finish();
  EXPECT_EQ(ended.status, 1) << ended.err;  // its input ended at the prompt
  // With the first program ended, chats reaches TDLib again and fails only for the missing login.
  auto after = run({"chats", config_}, "", env);
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err,
            "Error: not logged in: run `korvanta-reader login` first\n");
}

TEST_F(Reader, ClosesTdlibAfterSuccessAndFailure) {
  // The record is not removed between these two runs, so both runs' requests are in it.
  auto ok =
      run_fake("login", {{"session", {{"start", "authorized"}}}, {"me", kMe}});
  EXPECT_EQ(ok.status, 0) << ok.err;
  auto failed = run_fake("chats", {{"session", {{"start", "wait_phone"}}}});
  EXPECT_EQ(failed.status, 1);
  // The record holds both runs; each ends with its close.
  const auto closes = requests("close");
  EXPECT_EQ(closes.size(), 2u);
  // The last recorded request, from the failed run, is its close.
  EXPECT_EQ(requests().back().value("@type", ""), "close");
}

}  // namespace
}  // namespace korvanta
