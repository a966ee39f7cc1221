#include "reader/tg/tg.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>

#include "reader/tg/tg_testing.h"

namespace korvanta::tg {
namespace {

using testing::auth_update;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ok;
using testing::ScriptedPrompter;
using testing::ScriptedTd;
using testing::SessionFolder;
using testing::td_error;

// Only the listed error codes are reworded. A FLOOD_WAIT code and a "retry after" text both get
// the same waiting advice. A trailing blank or lowercase letters stop the match, and the empty
// string comes back unchanged.
TEST(Friendly, RewordsKnownMessagesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"PHONE_CODE_INVALID",
       "Wrong code. Check the latest message from Telegram."},
      {"PHONE_CODE_EXPIRED",
       "The code expired. Restart the app to get a new one."},
      {"PASSWORD_HASH_INVALID", "Wrong password."},
      {"PHONE_NUMBER_INVALID",
       "That phone number is not valid. Use the country code, e.g. +39."},
      {"FLOOD_WAIT_120", "Too many tries. Wait a few minutes."},
      {"Too Many Requests: retry after 30",
       "Too many tries. Wait a few minutes."},
      {"PHONE_CODE_INVALID ", "PHONE_CODE_INVALID "},
      {"phone_code_invalid", "phone_code_invalid"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(friendly(in), want) << in;
}

// The prompt is printed with one blank after it, and the answer has leading and trailing blanks
// and tabs trimmed: "  +39 123 \t" becomes "+39 123".
TEST(ReadLine, PrintsPromptAndTrims) {
  std::istringstream in("  +39 123 \t\nsecond");
  std::ostringstream out;
  EXPECT_EQ(read_line(in, out, "Phone:"), "+39 123");
  EXPECT_EQ(out.str(), "Phone: ");
  EXPECT_EQ(read_line(in, out, "Next:"),
            "second");  // last line without a line feed
  // With input exhausted there is no line at all, which is different from an empty answer.
  EXPECT_EQ(read_line(in, out, "Again:"), std::nullopt);
}

// Builds a fresh one-thread runtime and blocks until the prompter's coroutine finishes, so each
// question is answered synchronously.
Result<std::string> ask(Stdin& prompter, Step step,
                        std::optional<std::string> previous) {
  runtime::Runtime rt(1);
  return rt.block_on(prompter.ask(std::move(step), std::move(previous)));
}

TEST(StdinPrompter, AsksEachStepOnTheTerminal) {
  std::istringstream in("+391234\n 12345 \nsecret pass\n");
  std::ostringstream out;
  Stdin prompter(in, out, -1);

  // A previous error, when there is one, goes on its own line before the prompt. The Code step's
  // phone and the Password step's hint are never printed, as the expected output below confirms.
  EXPECT_EQ(ask(prompter, Step{Step::Phone{}}, std::nullopt), "+391234");
  EXPECT_EQ(ask(prompter, Step{Step::Code{"+391234"}},
                "Wrong code. Check the latest message from Telegram."),
            "12345");
  EXPECT_EQ(ask(prompter, Step{Step::Password{"my hint"}}, std::nullopt),
            "secret pass");
  // Input is already used up by this point, and the answer is still "": the other-device step
  // prints the link and reads no line.
  EXPECT_EQ(ask(prompter, Step{Step::OtherDevice{"tg://login?token=abc"}},
                std::nullopt),
            "");
  // Neither the phone number nor the hint is shown.
  EXPECT_EQ(out.str(),
            "Phone number with country code (+39...): "
            "Wrong code. Check the latest message from Telegram.\n"
            "Login code Telegram just sent you: "
            "Telegram two-step password (hidden): "
            "Confirm this login on another device: tg://login?token=abc\n");
}

// Only the steps that read an answer are covered here, each with a stream that is empty from the
// start.
TEST(StdinPrompter, FailsOnceInputHasEnded) {
  for (const Step& step :
       {Step{Step::Phone{}}, Step{Step::Code{""}}, Step{Step::Password{""}}}) {
    std::istringstream in("");
    std::ostringstream out;
    Stdin prompter(in, out, -1);
    auto answer = ask(prompter, step, std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), kInputEnded);
  }
  // An empty line is an answer (TDLib refuses it), not the end of input.
  std::istringstream in("\n");
  std::ostringstream out;
  Stdin prompter(in, out, -1);
  EXPECT_EQ(ask(prompter, Step{Step::Code{""}}, std::nullopt), "");
}

// The previous error and the confirmation link are TDLib's texts: the
// terminal gets them escaped, on one line each.
TEST(StdinPrompter, TdlibsTextsAreEscaped) {
  // Control and formatting bytes in TDLib's texts must reach the terminal as visible escapes, so
  // the texts cannot move the cursor or break across lines. Each escaped text ends with its own
  // line feed.
  std::istringstream in("+391234\n");
  std::ostringstream out;
  Stdin prompter(in, out, -1);
  EXPECT_EQ(ask(prompter, Step{Step::Phone{}},
                "PHONE_NUMBER_BANNED\x1b[2J\r\n\xe2\x80\xae"),
            "+391234");
  EXPECT_EQ(ask(prompter, Step{Step::OtherDevice{"tg://login?t=\x07\xc2\x9b"}},
                std::nullopt),
            "");
  EXPECT_EQ(out.str(),
            R"(PHONE_NUMBER_BANNED\x1b[2J\x0d\x0a\u202e)"
            "\nPhone number with country code (+39...): "
            R"(Confirm this login on another device: tg://login?t=\x07\u009b)"
            "\n");
}

TEST(TdlibParameters, SessionDirAndApplication) {
  Config config;
  config.session_dir = "sess/dir";
  config.api_id = 12345678;
  config.api_hash = "0123456789abcdef0123456789abcdef";
  // The files directory is derived from the session folder: "sess/dir" gives "sess/dir/files". The
  // id and hash are passed through as given.
  const Object p = tdlib_parameters(config);
  EXPECT_EQ(p["@type"], "setTdlibParameters");
  EXPECT_EQ(p["database_directory"], "sess/dir");
  EXPECT_EQ(p["files_directory"], "sess/dir/files");
  EXPECT_EQ(p["api_id"], 12345678);
  EXPECT_EQ(p["api_hash"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(p["use_message_database"], true);
  EXPECT_EQ(p["use_file_database"], false);
  EXPECT_EQ(p["device_model"], "Desktop");
  EXPECT_EQ(p["application_version"], "0.1.0");
}

// Runs `authorize` over a queue of updates (the sender then goes away, so
// running past the end is "update stream ended"), on a session folder of
// its own.
struct SignIn {
  // Takes a copy of the configuration; its `session_dir` is replaced on every `run`.
  SignIn(Config c, ScriptedTd t) : config(std::move(c)), td(std::move(t)) {}
  // Every update is buffered before `authorize` starts. `tx.reset()` drops the only sender, so the
  // receiver delivers every buffered update and then reports closed. A sign-in that waits past the
  // last update therefore ends with "update stream ended" instead of hanging.
  Result<void> run(std::vector<Object> updates, Prompter* prompter) {
    auto [tx, rx] = runtime::unbounded<Object>();
    for (auto& u : updates) tx.try_send(std::move(u));
    tx.reset();
    runtime::Runtime rt(1);
    config.session_dir = folder.path();
    return rt.block_on(authorize(td, config, rx, prompter));
  }
  Config config;
  ScriptedTd td;
  SessionFolder folder;
};

// A session that is already authorized reaches Ready without asking anything, so it must succeed
// both with no prompter and with one that has no answers.
TEST(Authorize, SavedSessionNeedsNoPrompter) {
  SignIn s{Config(), ScriptedTd([](const Object&) { return ok(); })};
  ScriptedPrompter prompter({});
  for (Prompter* p :
       {static_cast<Prompter*>(nullptr), static_cast<Prompter*>(&prompter)}) {
    // One `SignIn` runs twice, so the recorded requests are cleared first to make the count below
    // per run.
    s.td.requests.clear();
    auto r = s.run({auth_update("authorizationStateWaitTdlibParameters"),
                    {{"@type", "updateOption"}, {"name", "version"}},
                    auth_update("authorizationStateReady")},
                   p);
    EXPECT_TRUE(r) << r.error().message();
    // Exactly two requests: the log level is set to 1, then the parameters are sent. The
    // `updateOption` update is ignored because it is not an authorization state.
    ASSERT_EQ(s.td.requests.size(), 2u);
    EXPECT_EQ(s.td.requests[0]["@type"], "setLogVerbosityLevel");
    EXPECT_EQ(s.td.requests[0]["new_verbosity_level"], 1);
    EXPECT_EQ(s.td.requests[1]["@type"], "setTdlibParameters");
  }
  EXPECT_TRUE(prompter.steps.empty());
}

// Only the first code check fails. A refused code is asked for again without waiting for another
// WaitCode update, so the single WaitCode update yields two Code steps.
TEST(Authorize, WrongCodeIsAskedAgainWithTheReason) {
  int code_tries = 0;
  SignIn s{Config(), ScriptedTd([&](const Object& r) {
             if (r["@type"] == "checkAuthenticationCode" && ++code_tries == 1) {
               return td_error(400, "PHONE_CODE_INVALID");
             }
             return ok();
           })};
  ScriptedPrompter prompter({"+39000", "11111", "22222"});
  auto r = s.run({auth_update("authorizationStateWaitTdlibParameters"),
                  auth_update("authorizationStateWaitPhoneNumber"),
                  auth_update("authorizationStateWaitCode"),
                  auth_update("authorizationStateReady")},
                 &prompter);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(prompter.steps.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Step::Phone>(prompter.steps[0].value));
  EXPECT_EQ(std::get<Step::Code>(prompter.steps[1].value).phone, "+39000");
  EXPECT_EQ(std::get<Step::Code>(prompter.steps[2].value).phone, "+39000");
  // Only the repeated question carries the reworded reason; the first two steps carry none.
  EXPECT_THAT(
      prompter.previous_errors,
      ElementsAre(std::nullopt, std::nullopt,
                  "Wrong code. Check the latest message from Telegram."));
  // Two checks were sent, and the second one carries the answer given after the error.
  const auto codes = s.td.of_type("checkAuthenticationCode");
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[1]["code"], "22222");
  EXPECT_EQ(s.td.of_type("setAuthenticationPhoneNumber")[0]["phone_number"],
            "+39000");
}

TEST(Authorize, PasswordWithHintAndOtherDevice) {
  SignIn s{Config(), ScriptedTd([](const Object&) { return ok(); })};
  // The first answer goes to the other-device step, which sends nothing to TDLib with it. The
  // second answer becomes the password.
  ScriptedPrompter prompter({"ignored", "pw"});
  auto r = s.run({auth_update("authorizationStateWaitOtherDeviceConfirmation",
                              {{"link", "tg://login?token=xyz"}}),
                  auth_update("authorizationStateWaitPassword",
                              {{"password_hint", "pet name"},
                               {"has_recovery_email_address", false}}),
                  auth_update("authorizationStateReady")},
                 &prompter);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(prompter.steps.size(), 2u);
  EXPECT_EQ(std::get<Step::OtherDevice>(prompter.steps[0].value).link,
            "tg://login?token=xyz");
  EXPECT_EQ(std::get<Step::Password>(prompter.steps[1].value).hint, "pet name");
  EXPECT_EQ(s.td.of_type("checkAuthenticationPassword")[0]["password"], "pw");
}

// Each case expects `authorize` to fail with exactly this message, given these updates, with or
// without a prompter with no answers, and with TDLib answering each request through `answer`.
TEST(Authorize, Failures) {
  const struct {
    std::vector<Object> updates;
    bool with_prompter;
    std::function<TdResult(const Object&)> answer;
    std::string want;
  } cases[] = {
      {{auth_update("authorizationStateWaitPhoneNumber")},
       false,
       [](const Object&) { return ok(); },
       "not logged in: run `korvanta-reader login` first"},
      {{auth_update("authorizationStateClosing")},
       false,
       [](const Object&) { return ok(); },
       "not logged in: run `korvanta-reader login` first"},
      {{auth_update("authorizationStateClosed")},
       true,
       [](const Object&) { return ok(); },
       "telegram client closed"},
      {{auth_update("authorizationStateWaitTdlibParameters")},
       true,
       [](const Object&) { return ok(); },
       "update stream ended"},
      {{}, false, [](const Object&) { return ok(); }, "update stream ended"},
      {{auth_update("authorizationStateWaitTdlibParameters")},
       true,
       [](const Object& r) {
         // A refusal of the parameters is returned with a "tdlib parameters: " prefix added to
         // TDLib's text.
         return r["@type"] == "setTdlibParameters"
                    ? td_error(400, "Valid api_id must be provided")
                    : ok();
       },
       "tdlib parameters: Valid api_id must be provided"},
      {{auth_update("authorizationStateWaitEmailAddress",
                    {{"allow_apple_id", false}, {"allow_google_id", false}})},
       true,
       [](const Object&) { return ok(); },
       "Telegram asks for a login step this app does not handle yet: "
       "{\"@type\":\"authorizationStateWaitEmailAddress\",\"allow_apple_id\":"
       "false,"
       "\"allow_google_id\":false}"},
      // The prompter's own failure ends the sign-in (it has no answers left).
      {{auth_update("authorizationStateWaitPhoneNumber")},
       true,
       [](const Object&) { return ok(); },
       "no more scripted answers"},
  };
  // A fresh `SignIn` and an empty prompter for each case, so no requests or session folder carry
  // over between cases.
  for (const auto& c : cases) {
    SignIn s{Config(), ScriptedTd(c.answer)};
    ScriptedPrompter prompter({});
    auto r = s.run(c.updates, c.with_prompter ? &prompter : nullptr);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A session folder that another program has open stops the sign-in before
// TDLib is given the folder, with a text that says what to do. Another
// korvanta-reader holds the folder's lock file (two opens of one file
// conflict even within one process, so this process can play the other);
// a program that takes no such lock is refused by TDLib's own lock.
TEST(Authorize, ASessionInUseElsewhereSaysWhatToDo) {
  // The same ending is expected whether the conflict is found by our own lock or reported by
  // TDLib.
  const std::string in_use =
      " is in use by another korvanta-reader (`login`, `chats`, `run` or the "
      "desktop application): stop that one first, then start this one again";
  {
    SignIn s{Config(), ScriptedTd([](const Object&) { return ok(); })};
    // This process takes the lock first through a separate open of the lock file. `flock` locks
    // held through two different opens conflict even within one process, so `authorize` sees the
    // lock as held.
    const std::string file = s.folder.path() + "/korvanta-reader.lock";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto r = s.run({auth_update("authorizationStateWaitTdlibParameters"),
                    auth_update("authorizationStateReady")},
                   nullptr);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the Telegram session in " + s.folder.path() + in_use);
    // The lock is checked before the parameters are sent, so TDLib never opens the session folder.
    EXPECT_TRUE(s.td.of_type("setTdlibParameters").empty());
  }
  {
    // TDLib's own "already in use" refusal of the parameters is reworded into the same message,
    // naming our session folder and not the file path in TDLib's text.
    SignIn s{Config(), ScriptedTd([](const Object& r) {
               return r["@type"] == "setTdlibParameters"
                          ? td_error(400,
                                     "Can't lock file \"/s/td.binlog\", "
                                     "because it is already in use; check "
                                     "for another program instance running")
                          : ok();
             })};
    auto r =
        s.run({auth_update("authorizationStateWaitTdlibParameters")}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the Telegram session in " + s.folder.path() + in_use);
  }
}

// A refused phone number is asked for again for as long as the prompter answers. The scripted
// third answer is an error, and that error ends the sign-in unchanged.
TEST(Authorize, RefusedPhoneNumberKeepsAskingUntilThePrompterGivesUp) {
  SignIn s{Config(), ScriptedTd([](const Object& r) {
             return r["@type"] == "setAuthenticationPhoneNumber"
                        ? td_error(400, "PHONE_NUMBER_INVALID")
                        : ok();
           })};
  ScriptedPrompter prompter(
      {"1", "2", Result<std::string>(fail("window closed"))});
  auto r = s.run({auth_update("authorizationStateWaitPhoneNumber")}, &prompter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window closed");
  // The first question has no reason attached, and each repeat carries the reworded refusal.
  EXPECT_THAT(
      prompter.previous_errors,
      ElementsAre(
          std::nullopt,
          "That phone number is not valid. Use the country code, e.g. +39.",
          "That phone number is not valid. Use the country code, e.g. +39."));
}

// What every text about a pair that will not do ends with: where to get a
// pair of one's own, and that the sign-in has to be run again.
const std::string kSetOwnPair =
    "set `api_id` and `api_hash` to the pair of your own Telegram "
    "application, which my.telegram.org shows under \"API development "
    "tools\", then run `korvanta-reader login` again";
// 32 lowercase hexadecimal characters: the shape a valid hash must have, used as the good hash in
// the cases below.
const std::string kHash = "0123456789abcdef0123456789abcdef";

// Every other configuration field keeps its default. Leaving either value `std::nullopt` means
// config.toml does not set it.
Config with_application(std::optional<std::int32_t> id,
                        std::optional<std::string> hash) {
  Config c;
  c.api_id = id;
  c.api_hash = std::move(hash);
  return c;
}

// Telegram's refusal of the application id and hash is no refused phone
// number: asking for the number again would go on for ever. The sign-in
// ends with a text that says which pair was refused and where to get one,
// the window's (same code, another prompter) as the terminal's.
TEST(Authorize, TelegramsRefusalOfTheApplicationEndsTheSignIn) {
  // The message depends on where the pair came from. A pair set in config.toml is named as such. A
  // default `Config` uses the built-in pair, and the message adds advice for the desktop build.
  const struct {
    Config config;
    std::string word;
    std::string want;
  } cases[] = {
      {with_application(12345678, kHash), "API_ID_INVALID",
       "Telegram refused `api_id` and `api_hash` in config.toml "
       "(API_ID_INVALID: Telegram knows no application with this pair): " +
           kSetOwnPair},
      {with_application(12345678, kHash), "API_ID_PUBLISHED_FLOOD",
       "Telegram refused `api_id` and `api_hash` in config.toml "
       "(API_ID_PUBLISHED_FLOOD: the pair has been made public, and Telegram "
       "no longer accepts it): " +
           kSetOwnPair},
      {Config(), "API_ID_PUBLISHED_FLOOD",
       "Telegram refused the application id and hash built into this program "
       "(API_ID_PUBLISHED_FLOOD: the pair has been made public, and Telegram "
       "no longer accepts it): on the command line, " +
           kSetOwnPair +
           "; the desktop application needs a build with a pair of its own "
           "(cmake -DKORVANTA_TG_API_ID=... -DKORVANTA_TG_API_HASH=...)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string word = c.word;
    SignIn s{c.config, ScriptedTd([word](const Object& r) {
               return r["@type"] == "setAuthenticationPhoneNumber"
                          ? td_error(400, word)
                          : ok();
             })};
    // Three answers are queued so that a second phone question would be answered; the counts below
    // prove it is never asked.
    ScriptedPrompter prompter({"+39000", "+39000", "+39000"});
    auto r =
        s.run({auth_update("authorizationStateWaitPhoneNumber")}, &prompter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(prompter.steps.size(), 1u);
    EXPECT_EQ(s.td.of_type("setAuthenticationPhoneNumber").size(), 1u);
  }
  // Every other refusal of the number is still asked again.
  for (const char* word : {"PHONE_NUMBER_INVALID", "API_ID_INVALID ",
                           "api_id_invalid", "FLOOD_WAIT_30"}) {
    // `refuses_application` matches the exact, case-sensitive codes only: a trailing blank or
    // lowercase letters do not count, nor do other refusals.
    EXPECT_FALSE(refuses_application(word)) << word;
  }
}

// A pair that the configuration holds and that cannot be a Telegram
// application's is refused before the phone number is asked for, with the
// same kind of text. The hash is a secret: only its length is said.
TEST(Authorize, AnApplicationThatCannotBeRightIsRefusedBeforeThePhone) {
  // Checks on the configured pair run when the phone step is reached and before any question is
  // asked.
  const struct {
    const char* name;
    Config config;
    std::string want;  // empty: the phone number is asked for
  } cases[] = {
      {"neither: the built-in pair", Config(), ""},
      {"both", with_application(12345678, kHash), ""},
      {"capital hexadecimal digits",
       with_application(1, "0123456789ABCDEF" + kHash.substr(16)), ""},
      {"id without hash", with_application(12345678, std::nullopt),
       "`api_id` is set in config.toml but `api_hash` is not: " + kSetOwnPair},
      {"hash without id", with_application(std::nullopt, kHash),
       "`api_hash` is set in config.toml but `api_id` is not: " + kSetOwnPair},
      {"id 0", with_application(0, kHash),
       "`api_id` in config.toml is 0, not a positive number: " + kSetOwnPair},
      {"negative id", with_application(-12345678, kHash),
       "`api_id` in config.toml is -12345678, not a positive number: " +
           kSetOwnPair},
      {"empty hash", with_application(12345678, ""),
       "`api_hash` in config.toml is not 32 hexadecimal characters (it has "
       "0): " +
           kSetOwnPair},
      {"a blank pasted with it", with_application(12345678, kHash + " "),
       "`api_hash` in config.toml is not 32 hexadecimal characters (it has "
       "33): " +
           kSetOwnPair},
      {"one character short", with_application(12345678, kHash.substr(1)),
       "`api_hash` in config.toml is not 32 hexadecimal characters (it has "
       "31): " +
           kSetOwnPair},
      {"not hexadecimal", with_application(12345678, "g" + kHash.substr(1)),
       "`api_hash` in config.toml is not 32 hexadecimal characters (it has "
       "32, not all of them 0-9 or a-f): " +
           kSetOwnPair},
      {"counted in characters",
       with_application(12345678, "\xc3\xa9" + kHash.substr(1)),
       "`api_hash` in config.toml is not 32 hexadecimal characters (it has "
       "32, not all of them 0-9 or a-f): " +
           kSetOwnPair},
  };
  // Both updates are queued. A pair that passes the checks reaches the phone step once, and the
  // empty prompter then fails with its own message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn s{c.config, ScriptedTd([](const Object&) { return ok(); })};
    ScriptedPrompter prompter({});
    auto r = s.run({auth_update("authorizationStateWaitTdlibParameters"),
                    auth_update("authorizationStateWaitPhoneNumber")},
                   &prompter);
    ASSERT_FALSE(r);
    // Cases with an empty `want` are accepted pairs; uppercase hexadecimal digits are accepted
    // too.
    if (c.want.empty()) {
      EXPECT_EQ(r.error().message(), "no more scripted answers");
      EXPECT_EQ(prompter.steps.size(), 1u);
      continue;
    }
    // The length counts characters, not bytes: in the last case a two-byte character plus 31 hex
    // digits is reported as 32.
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(prompter.steps.empty());
    // The hash must never appear in the message. The check is skipped for an empty hash because an
    // empty string is contained in every text.
    if (c.config.api_hash && !c.config.api_hash->empty()) {
      EXPECT_THAT(r.error().message(),
                  ::testing::Not(HasSubstr(*c.config.api_hash)));
    }
  }
  // A saved session asks nothing, so nothing is checked: `chats` and `run`
  // go on as before.
  SignIn s{with_application(12345678, std::nullopt),
           ScriptedTd([](const Object&) { return ok(); })};
  // An id without a hash fails the checks, but the sign-in succeeds here because Ready is reached
  // without any question being asked.
  auto r = s.run({auth_update("authorizationStateWaitTdlibParameters"),
                  auth_update("authorizationStateReady")},
                 nullptr);
  EXPECT_TRUE(r) << r.error().message();
}

// TDLib refuses some pairs itself, before any step: the same text then,
// rather than TDLib's.
TEST(Authorize, TdlibsRefusalOfAPairIsWordedAsOurs) {
  // An id of -5 gets past nothing: TDLib refuses the parameters with its own wording, and the
  // error is replaced by our check's message naming the configured id.
  SignIn s{with_application(-5, kHash), ScriptedTd([](const Object& r) {
             return r["@type"] == "setTdlibParameters"
                        ? td_error(400, "Valid api_id must be provided")
                        : ok();
           })};
  auto r =
      s.run({auth_update("authorizationStateWaitTdlibParameters")}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "`api_id` in config.toml is -5, not a positive number: " + kSetOwnPair);
}

}  // namespace
}  // namespace korvanta::tg
