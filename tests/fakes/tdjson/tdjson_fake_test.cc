// Loads libtdjson_fake.so the way the program does (dlopen + the four C
// functions) and checks that scenarios play as README.md describes.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvanta::fake_td {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock, the clock the record's mono_ns values are compared against, so
// a test can bracket those values between readings taken before and after its calls.
std::int64_t mono_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// One private copy of the library per test, so no state leaks between tests.
class FakeTd : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so concurrent test processes and
  // separate tests never share files; remove_all clears whatever an earlier run with the same name
  // left behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tdjson_fake_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    record_ = dir_ / "record.jsonl";
    ::unsetenv("KORVANTA_FAKE_TD_INJECT");
    ::setenv("KORVANTA_FAKE_TD_RECORD", record_.c_str(), 1);
  }

  // The library is unloaded before its directory is removed, and every variable the engine reads
  // is cleared, so the next test's fresh copy sees only what that test sets.
  void TearDown() override {
    if (lib_) ::dlclose(lib_);
    ::unsetenv("KORVANTA_FAKE_TD_SCENARIO");
    ::unsetenv("KORVANTA_FAKE_TD_RECORD");
    ::unsetenv("KORVANTA_FAKE_TD_INJECT");
    ::unsetenv("KORVANTA_FAKE_TD_CLOCK");
    ::unsetenv("KORVANTA_FAKE_TD_ASYNC_SEND");
    fs::remove_all(dir_);
  }

  // The engine takes its scenario from a file named in KORVANTA_FAKE_TD_SCENARIO, so the JSON is
  // written to disk first.
  void load(const Json& scenario) {
    const fs::path file = dir_ / "scenario.json";
    std::ofstream(file) << scenario.dump(2);
    load_file(file);
  }

  // The variable must be set before dlopen, because the engine reads its environment when its
  // static instance is built on the first exported call.
  void load_file(const fs::path& scenario) {
    ::setenv("KORVANTA_FAKE_TD_SCENARIO", scenario.c_str(), 1);
    // Each test loads its own copy from its own directory. dlopen of a path that is already loaded
    // hands back the same image, so a private path gives a fresh static Engine with no clients or
    // queued objects from another test.
    const fs::path copy = dir_ / "libtdjson_fake.so";
    fs::copy_file(KORVANTA_TDJSON_FAKE_PATH, copy,
                  fs::copy_options::overwrite_existing);
    // RTLD_NOW resolves every symbol here, so a broken build fails at this assert and not at a
    // later call; RTLD_LOCAL keeps the copy's symbols out of the global lookup.
    lib_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << ::dlerror();
    create_ = reinterpret_cast<int (*)()>(::dlsym(lib_, "td_create_client_id"));
    send_ =
        reinterpret_cast<void (*)(int, const char*)>(::dlsym(lib_, "td_send"));
    receive_ =
        reinterpret_cast<const char* (*)(double)>(::dlsym(lib_, "td_receive"));
    execute_ = reinterpret_cast<const char* (*)(const char*)>(
        ::dlsym(lib_, "td_execute"));
    ASSERT_TRUE(create_ && send_ && receive_ && execute_);
    // The engine counts client ids up from its last one, so the first client of a fresh copy is
    // expected to be 1.
    client_ = create_();
  }

  // The temporary dump lives until the end of the full expression, so the pointer handed to
  // td_send stays valid for the whole call.
  void send(Json request) { send_(client_, request.dump().c_str()); }

  // Sends `request` with a fresh "@extra" and returns that extra.
  int ask(Json request) {
    // The counter is bumped first, so the first request carries 1; the engine copies "@extra" into
    // its answer, which is how tests pair an answer with its request.
    request["@extra"] = ++extra_;
    send(std::move(request));
    return extra_;
  }

  std::optional<Json> next(double timeout_s = 1.0) {
    // A null return means the timeout passed with nothing due. The text is valid only until the
    // next td_receive call, so it is parsed at once.
    const char* text = receive_(timeout_s);
    if (!text) return std::nullopt;
    return Json::parse(text);
  }

  // The next object, which must exist (the wait only bounds a hang).
  Json must_next() {
    auto j = next(30.0);
    EXPECT_TRUE(j.has_value()) << "nothing received";
    // An empty object stands for a miss, so a caller reads null fields and fails its comparisons
    // instead of throwing; the async test also checks for it to stop waiting.
    return j.value_or(Json::object());
  }

  // Takes everything due within `timeout_s`.
  std::vector<Json> drain(double timeout_s = 0.05) {
    // Keeps reading until one wait of timeout_s passes with nothing due, so a burst of immediate
    // updates is collected whole.
    std::vector<Json> out;
    while (auto j = next(timeout_s)) out.push_back(*j);
    return out;
  }

  static std::string auth_state(const Json& update) {
    // Any other update gives an empty name, which simply fails the comparison in the caller.
    if (update.value("@type", "") != "updateAuthorizationState") return "";
    return update["authorization_state"].value("@type", "");
  }

  // The record is one JSON object per line, in the order the engine wrote them.
  std::vector<Json> records() {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
      out.push_back(Json::parse(line));
    return out;
  }

  // Reaches the ready state through the "authorized" preset.
  void sign_in_authorized() {
    // The first request starts the client; with the authorized preset the answers are the
    // parameters state, the ok, then the ready state, hence at least three.
    ask({{"@type", "setTdlibParameters"}});
    auto got = drain();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(auth_state(got[0]), "authorizationStateWaitTdlibParameters");
  }

  // record_ is the file named in KORVANTA_FAKE_TD_RECORD for this test.
  fs::path dir_, record_;
  void* lib_ = nullptr;
  // Entry points resolved with dlsym from this test's copy of the library.
  int (*create_)() = nullptr;
  void (*send_)(int, const char*) = nullptr;
  const char* (*receive_)(double) = nullptr;
  const char* (*execute_)(const char*) = nullptr;
  int client_ = 0;
  // The last "@extra" handed out by ask.
  int extra_ = 0;
};

TEST_F(FakeTd, AuthorizedSessionAnswersTheCommandLineRequestsAndCloses) {
  load_file(fs::path(KORVANTA_TDJSON_SCENARIOS) / "signed_in.json");
  EXPECT_EQ(client_, 1);
  // The client starts only on its first request, so nothing may be queued before one is sent.
  EXPECT_FALSE(next(0.02)) << "nothing may come before the first request";

  // A request of any type starts the client: the first state update comes before this request's
  // ok.
  int e = ask({{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", 1}});
  Json first = must_next();
  EXPECT_EQ(auth_state(first), "authorizationStateWaitTdlibParameters");
  EXPECT_EQ(first["@client_id"], client_);
  EXPECT_EQ(must_next(),
            (Json{{"@type", "ok"}, {"@extra", e}, {"@client_id", client_}}));

  e = ask({{"@type", "setTdlibParameters"}, {"database_directory", "/tmp/x"}});
  EXPECT_EQ(must_next()["@extra"], e);
  EXPECT_EQ(auth_state(must_next()), "authorizationStateReady");
  // after_ready: the connection state at once, the message 20 ms later.
  EXPECT_EQ(must_next()["state"]["@type"], "connectionStateReady");
  Json msg = must_next();
  ASSERT_EQ(msg["@type"], "updateNewMessage");
  EXPECT_EQ(msg["message"]["content"]["text"]["text"],
            "new call https://example.org/x");

  ask({{"@type", "getMe"}});
  EXPECT_EQ(must_next()["usernames"]["active_usernames"][0], "ada_reader");

  // loadChats until it fails, then the list.
  ask({{"@type", "loadChats"},
       {"chat_list", {{"@type", "chatListMain"}}},
       {"limit", 200}});
  // The first loadChats succeeds and the second fails with 404, as TDLib signals that the whole
  // list is loaded.
  EXPECT_EQ(must_next()["@type"], "ok");
  ask({{"@type", "loadChats"},
       {"chat_list", {{"@type", "chatListMain"}}},
       {"limit", 200}});
  EXPECT_EQ(must_next()["code"], 404);
  ask({{"@type", "getChats"},
       {"chat_list", {{"@type", "chatListMain"}}},
       {"limit", 3}});
  Json chats = must_next();
  EXPECT_EQ(chats["@type"], "chats");
  // total_count reports every chat of the scenario while chat_ids is cut to the limit of 3.
  EXPECT_EQ(chats["total_count"], 5);
  EXPECT_EQ(chats["chat_ids"], (Json{777000, -4001234, -1001234567890}));
  ask({{"@type", "getChat"}, {"chat_id", -1009876543210}});
  EXPECT_EQ(must_next()["type"], (Json{{"@type", "chatTypeSupergroup"},
                                       {"supergroup_id", 9876543210},
                                       {"is_channel", true}}));
  ask({{"@type", "getChat"}, {"chat_id", 42}});
  EXPECT_EQ(must_next()["message"], "Chat not found");
  ask({{"@type", "getUser"}, {"user_id", 777000}});
  EXPECT_EQ(must_next()["first_name"], "Telegram");

  // With no rule and no default for a type, the answer is a 400 error naming it, with the
  // request's extra and the client id.
  e = ask({{"@type", "sendMessage"}, {"chat_id", 1}});
  EXPECT_EQ(must_next(), (Json{{"@type", "error"},
                               {"code", 400},
                               {"message", "fake: no rule for sendMessage"},
                               {"@extra", e},
                               {"@client_id", client_}}));

  // close answers ok, then passes through Closing to Closed; after that every request gets a 500
  // error.
  e = ask({{"@type", "close"}});
  EXPECT_EQ(must_next()["@extra"], e);
  EXPECT_EQ(auth_state(must_next()), "authorizationStateClosing");
  EXPECT_EQ(auth_state(must_next()), "authorizationStateClosed");
  ask({{"@type", "getMe"}});
  EXPECT_EQ(must_next()["code"], 500);
}

TEST_F(FakeTd, RulesMatchFieldsAndCountTimesAndSequences) {
  // Rules are tried in list order. The first is limited to one use and copies chat_id into its
  // reply through "{{chat_id}}"; a bare string match compares only "@type"; a sequence gives its
  // answers one per request; an error given as a string becomes code 400 with that message.
  load({{"session", "none"},
        {"rules",
         {{{"match", {{"@type", "getChat"}, {"chat_id", 5}}},
           {"times", 1},
           {"reply",
            {{"@type", "chat"}, {"id", "{{chat_id}}"}, {"title", "first"}}}},
          {{"match", "getChat"},
           {"reply", {{"@type", "chat"}, {"id", 0}, {"title", "fallback"}}}},
          {{"match",
            {{"@type", "sendMessage"},
             {"input_message_content", {{"@type", "inputMessageText"}}}}},
           {"sequence",
            {{{"error",
               {{"code", 429},
                {"message", "Too Many Requests: retry after 3"}}}},
             {{"reply",
               {{"@type", "message"}, {"id", 1}, {"chat_id", "{{chat_id}}"}}},
              {"then",
               {{{"@type", "updateMessageSendSucceeded"},
                 {"message", {{"@type", "message"}, {"id", 2097152}}},
                 {"old_message_id", 1}}}}}}}},
          {{"match", "checkAuthenticationCode"},
           {"error", "PHONE_CODE_INVALID"}}}}});

  struct Case {
    Json request;
    Json expect;  // fields the answer must have
  };
  const Json text = {{"@type", "inputMessageText"},
                     {"text",
                      {{"@type", "formattedText"},
                       {"text", "hi"},
                       {"entities", Json::array()}}}};
  // Each case is sent in turn, so later cases see the uses and sequence steps spent by earlier
  // ones.
  const std::vector<Case> cases = {
      {{{"@type", "getChat"}, {"chat_id", 5}}, {{"title", "first"}, {"id", 5}}},
      {{{"@type", "getChat"}, {"chat_id", 5}},
       {{"title", "fallback"}}},  // times used up
      {{{"@type", "getChat"}, {"chat_id", 6}}, {{"title", "fallback"}}},
      {{{"@type", "sendMessage"},
        {"chat_id", -100},
        {"input_message_content", text}},
       {{"@type", "error"}, {"code", 429}}},
      {{{"@type", "sendMessage"},
        {"chat_id", -100},
        {"input_message_content", text}},
       {{"@type", "message"}, {"chat_id", -100}}},
      // The sequence is spent: nothing else matches.
      {{{"@type", "sendMessage"},
        {"chat_id", -100},
        {"input_message_content", text}},
       {{"@type", "error"},
        {"code", 400},
        {"message", "fake: no rule for sendMessage"}}},
      {{{"@type", "checkAuthenticationCode"}, {"code", "1"}},
       {{"@type", "error"}, {"code", 400}, {"message", "PHONE_CODE_INVALID"}}},
  };
  for (const auto& c : cases) {
    const int e = ask(c.request);
    Json got = must_next();
    EXPECT_EQ(got["@extra"], e) << c.request;
    EXPECT_EQ(got["@client_id"], client_);
    for (const auto& [k, v] : c.expect.items())
      EXPECT_EQ(got[k], v) << c.request << " -> " << got;
    // Only the sequence's reply step has a "then" update, scheduled right after the answer.
    if (got.value("@type", "") == "message") {
      Json then = must_next();
      EXPECT_EQ(then["@type"], "updateMessageSendSucceeded");
      EXPECT_EQ(then["old_message_id"], 1);
    }
  }
  // With session "none" no state updates are emitted, so nothing may remain beyond the answers
  // read above.
  EXPECT_FALSE(next(0.02)) << "session \"none\" emits nothing by itself";
}

TEST_F(FakeTd, WaitPhonePresetChecksCodeAndPasswordAndPassesTheHint) {
  load_file(fs::path(KORVANTA_TDJSON_SCENARIOS) / "password_with_hint.json");
  ask({{"@type", "setTdlibParameters"}});
  EXPECT_EQ(auth_state(must_next()), "authorizationStateWaitTdlibParameters");
  must_next();  // ok
  EXPECT_EQ(auth_state(must_next()), "authorizationStateWaitPhoneNumber");

  // The WaitCode state echoes the phone number given here.
  ask({{"@type", "setAuthenticationPhoneNumber"},
       {"phone_number", "+15550001"}});
  EXPECT_EQ(must_next()["@type"], "ok");
  Json code = must_next();
  EXPECT_EQ(auth_state(code), "authorizationStateWaitCode");
  EXPECT_EQ(code["authorization_state"]["code_info"]["phone_number"],
            "+15550001");

  // The scenario accepts one code and one password; a wrong one leaves the state unchanged and may
  // be retried.
  ask({{"@type", "checkAuthenticationCode"}, {"code", "11111"}});
  EXPECT_EQ(must_next()["message"], "PHONE_CODE_INVALID");
  ask({{"@type", "checkAuthenticationCode"}, {"code", "22222"}});
  EXPECT_EQ(must_next()["@type"], "ok");
  Json pw = must_next();
  EXPECT_EQ(auth_state(pw), "authorizationStateWaitPassword");
  EXPECT_EQ(pw["authorization_state"]["password_hint"], "the usual");

  ask({{"@type", "checkAuthenticationPassword"}, {"password", "nope"}});
  EXPECT_EQ(must_next()["message"], "PASSWORD_HASH_INVALID");
  ask({{"@type", "checkAuthenticationPassword"}, {"password", "hunter2"}});
  EXPECT_EQ(must_next()["@type"], "ok");
  EXPECT_EQ(auth_state(must_next()), "authorizationStateReady");
}

// Under the held clock, delays count only clock time advanced through fakeAdvanceClock; the real
// waits below bound only how long to look.
TEST_F(FakeTd, DelayedUpdatesAndAnswersComeInOrderAndNotEarly) {
  // The stand-in's clock moves only when told, so "not early" does not
  // depend on how fast this machine is.
  ::setenv("KORVANTA_FAKE_TD_CLOCK", "held", 1);
  load({{"session", "none"},
        {"updates",
         {{{"@type", "updateConnectionState"},
           {"state", {{"@type", "connectionStateConnecting"}}}},
          {{"after_ms", 40},
           {"update",
            {{"@type", "updateConnectionState"},
             {"state", {{"@type", "connectionStateReady"}}}}}}}},
        {"rules",
         {{{"match", "getMe"},
           {"delay_ms", 40},
           {"reply", {{"@type", "user"}, {"id", 1}}}}}}});
  // An ASSERT inside the lambda returns from the lambda only, not from the test.
  auto advance = [&](int ms) {
    const Json a = Json::parse(execute_(
        Json{{"@type", "fakeAdvanceClock"}, {"ms", ms}}.dump().c_str()));
    ASSERT_EQ(a["@type"], "ok") << a;
  };
  ask({{"@type", "setLogVerbosityLevel"}});  // starts the client, answered by
                                             // default at once
  Json a = must_next(), b = must_next();
  EXPECT_EQ(a["state"]["@type"], "connectionStateConnecting");
  EXPECT_EQ(b["@type"], "ok");
  // The update was scheduled 40 ms after the first one; 39 ms of advance leaves it 1 ms short, and
  // the next millisecond makes it due.
  EXPECT_FALSE(next(0.005)) << "the delayed update came early";
  advance(39);
  EXPECT_FALSE(next(0.005)) << "the delayed update came early";
  advance(1);
  EXPECT_EQ(must_next()["state"]["@type"], "connectionStateReady");

  // The answer's 40 ms delay is counted from the clock's value when the request is handled, not
  // from real time.
  ask({{"@type", "getMe"}});
  EXPECT_FALSE(next(0.005)) << "the delayed answer came early";
  advance(40);
  EXPECT_EQ(must_next()["@type"], "user");
}

TEST_F(FakeTd, InjectedUpdatesArriveWhileRunningAndTheirHandOverIsRecorded) {
  // The same steps run against a regular file and a FIFO; each round reloads the library so the
  // engine watches that round's path.
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "file");
    if (lib_) ::dlclose(lib_);
    lib_ = nullptr;
    const fs::path inject = dir_ / (fifo ? "inject.fifo" : "inject.jsonl");
    // The record is removed so the count of delivered lines below covers only this round.
    fs::remove(record_);
    int fd;
    if (fifo) {
      ASSERT_EQ(::mkfifo(inject.c_str(), 0600), 0);
      fd = ::open(inject.c_str(), O_RDWR);  // never blocks, keeps the FIFO open
    } else {
      fd = ::open(inject.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    ASSERT_GE(fd, 0);
    ::setenv("KORVANTA_FAKE_TD_INJECT", inject.c_str(), 1);
    load({{"session", "authorized"}});
    sign_in_authorized();

    auto write_line = [&](const std::string& s) {
      ASSERT_EQ(::write(fd, s.data(), s.size()),
                static_cast<ssize_t>(s.size()));
    };
    // Taken before the first write, so every hand-over time of this round must come after it.
    const std::int64_t before = mono_now();
    write_line(
        "{\"@type\":\"updateNewMessage\",\"message\":{\"@type\":\"message\","
        "\"id\":1}}\n");
    // An unparsable line is skipped, so only two updates are delivered and recorded.
    write_line("not json\n");  // skipped with a line on standard error
    // A line may arrive in pieces; it counts once complete.
    write_line("{\"@type\":\"updateNewMessage\",");
    EXPECT_EQ(must_next()["message"]["id"], 1);
    // The second line has no newline yet, so nothing may be handed out until its rest is written.
    EXPECT_EQ(next(0.01), std::nullopt);
    write_line("\"message\":{\"@type\":\"message\",\"id\":2}}\n");
    Json second = must_next();
    EXPECT_EQ(second["message"]["id"], 2);
    EXPECT_EQ(second["@client_id"], client_);
    ::close(fd);

    // Each update handed out by td_receive leaves a "delivered" line with the time it was handed
    // out.
    std::vector<std::int64_t> handed;
    for (const auto& r : records()) {
      if (r["kind"] == "delivered") {
        handed.push_back(r["mono_ns"].get<std::int64_t>());
        EXPECT_EQ(r["update"]["@type"], "updateNewMessage");
      }
    }
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_GE(handed[0], before);
    EXPECT_LE(handed[0], handed[1]);
    EXPECT_LE(handed[1], mono_now());
  }
}

TEST_F(FakeTd, RecordsEveryRequestInOrderWithMonotonicTimes) {
  load({{"session", "none"}});
  const std::int64_t before = mono_now();
  ask({{"@type", "getMe"}});
  // Text that is not a JSON object is still recorded, under "raw", and answered with an error that
  // has no "@extra".
  send_(client_, "{broken");
  // td_execute answers at once and writes an "execute" record line; an unmatched execute request
  // is answered like a sent one, carrying its "@extra" back.
  EXPECT_EQ(Json::parse(execute_(
                R"({"@type":"setLogVerbosityLevel","new_verbosity_level":1})")),
            (Json{{"@type", "ok"}}));
  EXPECT_EQ(Json::parse(execute_(
                R"({"@type":"getTextEntities","text":"x","@extra":"e"})")),
            (Json{{"@type", "error"},
                  {"code", 400},
                  {"message", "fake: no rule for getTextEntities"},
                  {"@extra", "e"}}));
  // td_send may come from any thread; join makes this request the last one recorded.
  std::thread other([this] {
    ask({{"@type", "getOption"}, {"name", "version"}});
  });
  other.join();
  const std::int64_t after = mono_now();

  // Three answers arrive: the getMe error, the error for the broken text, and the getOption
  // answer; execute answers are returned directly, never queued.
  auto got = drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["message"], "fake: request is not a JSON object");
  EXPECT_FALSE(got[1].contains("@extra"));

  auto rec = records();
  // Five lines: three sends and two executes, in call order.
  ASSERT_EQ(rec.size(), 5u);
  EXPECT_EQ(rec[0]["request"]["@type"], "getMe");
  EXPECT_EQ(rec[0]["kind"], "request");
  EXPECT_EQ(rec[0]["client_id"], client_);
  EXPECT_EQ(rec[1]["raw"], "{broken");
  EXPECT_EQ(rec[2]["kind"], "execute");
  EXPECT_EQ(rec[3]["request"]["@extra"], "e");
  EXPECT_EQ(rec[4]["request"]["name"], "version");
  std::int64_t last = before;
  // The stand-in's own CPU time on its callers' threads, so far: it only
  // grows, and the calls above took some.
  std::int64_t cpu = 0;
  // Record lines carry monotonic times that never go backwards and a caller CPU total that only
  // grows.
  for (const auto& r : rec) {
    EXPECT_GE(r["mono_ns"].get<std::int64_t>(), last);
    last = r["mono_ns"].get<std::int64_t>();
    EXPECT_GE(r["caller_cpu_ns"].get<std::int64_t>(), cpu);
    cpu = r["caller_cpu_ns"].get<std::int64_t>();
  }
  EXPECT_LE(last, after);
  // Recording is on, so the time spent inside the exported calls was counted and must be above
  // zero.
  EXPECT_GT(cpu, 0);
}

// As TDLib does, td_send only queues the request; the stand-in's own thread
// answers it and writes the record. Order and the recorded send time must
// not change.
TEST_F(FakeTd, AsyncSendAnswersInOrderFromItsOwnThreadWithTheCallTime) {
  ::setenv("KORVANTA_FAKE_TD_ASYNC_SEND", "1", 1);
  // With KORVANTA_FAKE_TD_ASYNC_SEND, td_send only queues; answers come from the engine's own
  // thread.
  load({{"session", "none"},
        {"rules", {{{"match", "getChat"}, {"reply", {{"@type", "chat"}}}}}}});
  const std::int64_t before = mono_now();
  std::vector<int> asked;
  // Twenty requests queued quickly test that queueing keeps their order.
  for (int i = 0; i < 20; ++i) asked.push_back(ask({{"@type", "getChat"}}));
  const std::int64_t sent = mono_now();

  std::vector<int> answered;
  while (answered.size() < asked.size()) {
    const Json j = must_next();
    if (j.contains("@extra")) answered.push_back(j["@extra"].get<int>());
    // An empty object means must_next waited 30 s in vain; the loop stops instead of hanging.
    if (j.empty()) break;  // must_next reported the miss
  }
  EXPECT_EQ(answered, asked);

  bool own_thread = false;
  // Each directory under /proc/self/task is one thread of this process; its comm file holds the
  // thread's name.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    own_thread |= name == "fake-td-worker";
  }
  EXPECT_TRUE(own_thread);

  // The stand-in's thread writes a request's record line after it answers
  // it, and before it takes a later request: once one more request is
  // answered, the lines of the first twenty are in the file.
  const int fence = ask({{"@type", "getChat"}});
  for (Json j = must_next(); !j.empty() && j.value("@extra", 0) != fence;)
    j = must_next();
  std::vector<std::int64_t> times;
  // Queueing on the callers' threads is the stand-in's work too, and is
  // reported for a bench to take out of the program's time.
  std::int64_t caller_cpu = 0;
  for (const auto& r : records()) {
    if (r["kind"] == "request")
      times.push_back(r["mono_ns"].get<std::int64_t>());
    caller_cpu = std::max(caller_cpu, r["caller_cpu_ns"].get<std::int64_t>());
  }
  EXPECT_GT(caller_cpu, 0);
  // The fence's own line may be there too, so at least twenty lines are needed and only the first
  // twenty are checked.
  ASSERT_GE(times.size(), asked.size());
  times.resize(asked.size());
  // The recorded time is when td_send was called, so it falls between the readings taken around
  // the calls.
  EXPECT_GE(times.front(), before);
  EXPECT_LE(times.back(), sent);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST_F(FakeTd, BadScenarioTurnsEveryAnswerIntoAnErrorNamingIt) {
  // Each case pairs a bad scenario with the text its error must contain.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"rulez", Json::array()}}, "unknown key \"rulez\""},
      {{{"rules", {{{"match", "getMe"}}}}},
       "rules[0]: needs exactly one of \"reply\" and \"error\""},
      {{{"rules", {{{"match", "getMe"}, {"reply", "ok"}, {"tims", 1}}}}},
       "rules[0]: unknown key \"tims\""},
      {{{"session", "signed_in"}}, "session: one of"},
      {{{"after_ready", {{{"update", {{"id", 1}}}}}}},
       "after_ready[0]: an update needs \"@type\""},
  };
  for (const auto& [scenario, text] : cases) {
    // Each case needs a fresh engine, since the scenario is loaded only when the engine is built.
    if (lib_) ::dlclose(lib_);
    lib_ = nullptr;
    load(scenario);
    const int e = ask({{"@type", "setTdlibParameters"}});
    Json got = must_next();
    EXPECT_EQ(got["@extra"], e);
    EXPECT_EQ(got["code"], 400);
    // Every answer carries the common prefix and the text naming the offending key.
    EXPECT_NE(got["message"].get<std::string>().find("fake: bad scenario: "),
              std::string::npos);
    EXPECT_NE(got["message"].get<std::string>().find(text), std::string::npos)
        << got["message"];
  }
}

TEST_F(FakeTd, ExampleScenariosLoadAndReachTheirFirstState) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"signed_in.json", "authorizationStateReady"},
      {"fresh_wait_phone.json", "authorizationStateWaitPhoneNumber"},
      {"wrong_code_then_right.json", "authorizationStateWaitPhoneNumber"},
      {"password_with_hint.json", "authorizationStateWaitPhoneNumber"},
  };
  for (const auto& [file, state] : cases) {
    if (lib_) ::dlclose(lib_);
    lib_ = nullptr;
    load_file(fs::path(KORVANTA_TDJSON_SCENARIOS) / file);
    ask({{"@type", "setTdlibParameters"}});
    // A short 10 ms gap suffices because these first answers are all due at once.
    auto got = drain(0.01);
    ASSERT_GE(got.size(), 3u) << file;
    // For each example the order is the parameters state, the ok, then the scenario's first state.
    EXPECT_EQ(got[1]["@type"], "ok") << file << ": " << got[1];
    EXPECT_EQ(auth_state(got[2]), state) << file;
  }
}

TEST_F(FakeTd, WrongCodeThenRightCodeByRules) {
  load_file(fs::path(KORVANTA_TDJSON_SCENARIOS) / "wrong_code_then_right.json");
  ask({{"@type", "setTdlibParameters"}});
  drain(0.01);
  ask({{"@type", "setAuthenticationPhoneNumber"},
       {"phone_number", "+15550001"}});
  EXPECT_EQ(must_next()["@type"], "ok");
  EXPECT_EQ(auth_state(must_next()), "authorizationStateWaitCode");
  // The first code fails by a rule; the next is accepted, and with no password set the client goes
  // straight to Ready.
  ask({{"@type", "checkAuthenticationCode"}, {"code", "12345"}});
  EXPECT_EQ(must_next()["message"], "PHONE_CODE_INVALID");
  ask({{"@type", "checkAuthenticationCode"}, {"code", "22222"}});
  EXPECT_EQ(must_next()["@type"], "ok");
  EXPECT_EQ(auth_state(must_next()), "authorizationStateReady");
  ask({{"@type", "getMe"}});
  // getMe then answers with the scenario's own user.
  EXPECT_EQ(must_next()["id"], 5550001);
}

}  // namespace
}  // namespace korvanta::fake_td
