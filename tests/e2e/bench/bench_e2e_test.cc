// `post-tests` and `report` as the built program: against the Bot API
// stand-in, from crafted files, and in the full loop through the TDLib
// stand-in with `run` in forward mode.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "detect/mint_testing.h"
#include "reader/cli/process_testing.h"
#include "tests/fakes/botapi/fake_botapi.h"
#include "tests/fakes/rpc/fake_rpc.h"

namespace korvanta {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::run_process;

const std::string kExe = KORVANTA_READER_EXE;
const std::string kBotToken = "4242:SECRET_bot-token";
constexpr std::int64_t kGroup = -1001500;
constexpr std::int64_t kDestination = -1001600;
constexpr std::int64_t kRowe = -1001700;

std::vector<std::string> mints(std::size_t n) {
  std::mt19937_64 rng(11);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(testing::random_mint(rng));
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvanta-bench-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    write_tokens(16);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const {
    return (dir_ / name).string();
  }

  // A token list in stream form; the last 14 are the test tokens.
  void write_tokens(std::size_t n) {
    tokens_ = mints(n);
    std::ofstream out(path("tokens.jsonl"));
    for (const std::string& ca : tokens_)
      out << Json{{"ca", ca}, {"symbol", "T"}}.dump() << "\n";
  }
  // T0 is the newest token.
  const std::string& t(std::size_t i) const {
    return tokens_[tokens_.size() - 1 - i];
  }

  std::string write_config(const std::string& extra = "",
                           bool with_tokens = true,
                           const std::string& log_file = "data/events.jsonl") {
    std::ofstream out(path("config.toml"));
    out << "session_dir = \"" << path("session") << "\"\n"
        << "log_file = \"" << path(log_file) << "\"\n";
    if (with_tokens)
      out << "token_list_file = \"" << path("tokens.jsonl") << "\"\n";
    out << extra;
    out.close();
    std::filesystem::permissions(path("config.toml"),
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write);
    return path("config.toml");
  }

  std::map<std::string, std::string> bot_env(
      const fakes::FakeBotApi& api) const {
    return {{"BOT_TOKEN", kBotToken},
            {"KORVANTA_BOT_API_BASE_FOR_TESTS", api.url()},
            {"KORVANTA_BENCH_WAIT_MS_FOR_TESTS", "1"}};
  }

  ProcessResult reader(std::vector<std::string> args,
                       std::map<std::string, std::string> env) {
    args.insert(args.begin(), kExe);
    ProcessResult r = run_process(args, env);
    // The stand-in's settings are test settings, which the program names in
    // its first line on standard error; the rest is what the tests check.
    const std::string notice = "test settings in use, not for normal use: ";
    if (r.err.rfind(notice, 0) == 0) r.err.erase(0, r.err.find('\n') + 1);
    return r;
  }

  std::filesystem::path dir_;
  std::vector<std::string> tokens_;
};

TEST_F(Bench, PostTestsSendsEveryPostInOrderThenWritesTheCases) {
  fakes::FakeBotApi api(kBotToken);
  const ProcessResult r = reader(
      {"post-tests", write_config(), std::to_string(kGroup)}, bot_env(api));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::vector<std::string> ids = {
      "c01", "c02", "c03", "c04", "c05", "c06", "c07", "c08",
      "c09", "c10", "c11", "c12", "c13", "c14", "c15", "c12b"};
  std::string expected_out;
  const Json cases = Json::parse(slurp(dir_ / "data/cases.json"));
  ASSERT_EQ(cases.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(cases[i]["id"], ids[i]);
    expected_out +=
        "posted " + ids[i] + " " + cases[i]["what"].get<std::string>() + "\n";
  }
  expected_out += "cases written to " + path("data/cases.json") + "\n";
  EXPECT_EQ(r.out, expected_out);
  EXPECT_EQ(cases[0].dump(),
            Json::parse(R"({"id":"c01","what":"full address","ca":")" + t(0) +
                        R"(","expect_forward":true})")
                .dump());
  EXPECT_EQ(cases[15]["ca"], t(11));

  // Sixteen posts (c08 has two, c12b none), each to the bot's sendMessage.
  const std::vector<fakes::BotRequest> got = api.received();
  ASSERT_EQ(got.size(), 16u);
  std::vector<std::string> texts;
  for (const fakes::BotRequest& req : got) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/bot" + kBotToken + "/sendMessage");
    const Json body = Json::parse(req.body);
    EXPECT_EQ(body["chat_id"], kGroup);
    EXPECT_EQ(body["parse_mode"], "HTML");
    EXPECT_EQ(body["link_preview_options"], Json({{"is_disabled", true}}));
    EXPECT_EQ(body.contains("reply_markup"), texts.size() == 10) << body;
    texts.push_back(body["text"]);
  }
  EXPECT_EQ(texts[0], "new call " + t(0) + " lfg");
  EXPECT_EQ(texts[7], "first half " + t(7).substr(0, 22));
  EXPECT_EQ(texts[8], "second half " + t(7).substr(22));
  EXPECT_EQ(texts[9],
            "<a href=\"https://pump.fun/coin/" + t(8) + "\">chart here</a>");
  EXPECT_EQ(
      Json::parse(got[10].body)["reply_markup"],
      Json::parse(
          R"({"inline_keyboard":[[{"text":"Buy","url":"https://pump.fun/coin/)" +
          t(9) + R"("}]]})"));
  EXPECT_EQ(texts[12], t(11) + "\n" + t(12) + "\nbuy the 2nd");
  EXPECT_EQ(texts[15], "gm gm, chart looks clean, CTO incoming, stay safe");
}

TEST_F(Bench, RefusedSendStopsWithoutCasesFile) {
  fakes::FakeBotApi api(kBotToken);
  api.refuse(3);
  const ProcessResult r = reader(
      {"post-tests", write_config(), std::to_string(kGroup)}, bot_env(api));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "posted c01 full address\nposted c02 first 10 characters\n");
  EXPECT_EQ(r.err,
            "Error: bot send failed on c03: "
            "{\"description\":\"Bad Request: chat not "
            "found\",\"error_code\":400,\"ok\":false}\n");
  EXPECT_EQ(api.received().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/cases.json"));
}

// The folder of cases.json is made before the first post, and one that
// cannot be made ends the command before anything is posted, naming it:
// found out only after the posts, it would cost the whole run.
TEST_F(Bench, PostTestsMakesTheCasesFolderBeforeItPosts) {
  std::ofstream(path("plain")) << "x";
  const struct {
    const char* log_file;
    std::size_t posts;   // 0: refused before posting
    std::string cannot;  // the path the error names
  } rows[] = {
      {"fresh/deeper/events.jsonl", 16, ""},
      {"plain/events.jsonl", 0, path("plain")},
      {"plain/below/events.jsonl", 0, path("plain/below")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.log_file);
    fakes::FakeBotApi api(kBotToken);
    const ProcessResult r =
        reader({"post-tests", write_config("", true, row.log_file),
                std::to_string(kGroup)},
               bot_env(api));
    EXPECT_EQ(api.received().size(), row.posts);
    const std::filesystem::path cases =
        std::filesystem::path(path(row.log_file))
            .replace_filename("cases.json");
    if (row.posts) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(std::filesystem::exists(cases));
      EXPECT_EQ(std::filesystem::status(cases.parent_path()).permissions(),
                std::filesystem::perms::owner_all);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err,
                  ::testing::StartsWith("Error: cannot create the folder " +
                                        row.cannot + " "));
    }
  }
}

TEST_F(Bench, PostTestsRefusesToStartWithoutWhatItNeeds) {
  fakes::FakeBotApi api(kBotToken);
  struct Row {
    const char* name;
    std::size_t tokens;
    bool token_list;
    bool bot_token;
    std::string chat;
    std::string error;
  };
  const Row rows[] = {
      {"13 tokens", 13, true, true, "-1001500",
       "Error: token list too short (13), need 14 tokens\n"},
      {"no BOT_TOKEN", 16, true, false, "-1001500",
       "Error: set BOT_TOKEN (a bot that is a member of the test group)\n"},
      {"no token_list_file", 16, false, true, "-1001500",
       "Error: token_list_file needed to pick test tokens\n"},
      {"unreadable token list", 0, true, true, "-1001500", ""},
      {"chat id not a number", 16, true, true, "group",
       "Error: chat id missing\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.tokens) {
      write_tokens(row.tokens);
    } else {
      std::filesystem::remove(path("tokens.jsonl"));
    }
    auto env = bot_env(api);
    if (!row.bot_token) env["BOT_TOKEN"] = "";
    const ProcessResult r =
        reader({"post-tests", write_config("", row.token_list), row.chat}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (row.error.empty()) {
      EXPECT_THAT(r.err, HasSubstr(path("tokens.jsonl")));
    } else {
      EXPECT_EQ(r.err, row.error);
    }
  }
  EXPECT_EQ(api.received().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/cases.json"));
}

TEST_F(Bench, TheBotTokenNeverShowsWhenTheBotApiCannotBeReached) {
  std::string closed;
  {
    fakes::FakeBotApi gone(kBotToken);
    closed = gone.url();
  }
  fakes::FakeBotApi unused(kBotToken);
  auto env = bot_env(unused);
  env["KORVANTA_BOT_API_BASE_FOR_TESTS"] = closed;
  const ProcessResult r = reader({"post-tests", write_config(), "5"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: error sending request to the Bot API"));
  EXPECT_THAT(r.err + r.out, Not(HasSubstr("SECRET")));
}

TEST_F(Bench, ReportPrintsTheTableFromTheFilesBesideTheLog) {
  std::ofstream(dir_ / "data/cases.json")
      << Json::array({{{"id", "c01"},
                       {"what", "full address"},
                       {"ca", t(0)},
                       {"expect_forward", true}},
                      {{"id", "c15"},
                       {"what", "plain chat, no address"},
                       {"ca", ""},
                       {"expect_forward", false}}})
             .dump(2);
  std::ofstream(dir_ / "data/events.jsonl")
      << Json{{"ev", "msg"}, {"t", 1000}, {"text", "new call " + t(0)}}.dump()
      << "\n"
      << "garbage\n"
      << Json{{"ca", t(0)}, {"ev", "sent"}, {"result", {{"local_msg_id", 3}}}}
             .dump()
      << "\n"
      << Json{{"ev", "send_ok"}, {"old_msg_id", 3}, {"t", 4200}}.dump() << "\n"
      << Json{{"chat", kRowe}, {"ev", "watch"}, {"t", 1800}, {"text", t(0)}}
             .dump()
      << "\n";
  const ProcessResult r =
      reader({"report", write_config(), std::to_string(kRowe)}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  auto row = [](std::string a, std::string b, std::string c, std::string d,
                std::string e) {
    a.resize(5, ' ');
    b.resize(38, ' ');
    c.resize(8, ' ');
    d.resize(16, ' ');
    e.resize(16, ' ');
    return a + " " + b + " " + c + " " + d + " " + e + "\n";
  };
  EXPECT_EQ(
      r.out,
      row("CASE", "WHAT", "EXPECT", "KORVANTA NEW", "ROWE") +
          row("c01", "full address", "forward", "yes 3200 ms", "yes 800 ms") +
          row("c15", "plain chat, no address", "nothing", "no", "no") +
          "\ncorrect: Korvanta new 2/2, Rowe 2/2\n"
          "times = from the test message reaching this computer to the address "
          "landing in "
          "each destination chat\n");

  std::filesystem::remove(dir_ / "data/cases.json");
  const ProcessResult missing =
      reader({"report", write_config(), std::to_string(kRowe)}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr(path("data/cases.json")));
}

// A process that runs until the test stops it; output goes to files.
class Child {
 public:
  Child(const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env,
        const std::string& out_path, const std::string& err_path) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (!env.count(kv.substr(0, kv.find('='))))
        env_text.push_back(std::move(kv));
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { stop(); }
  bool running() const {
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // It closes TDLib first (a few seconds at most); slower on a loaded
    // machine.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ::waitpid(pid_, nullptr, WNOHANG) == 0 &&
         std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::kill(pid_, 0) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::size_t count_lines(const std::string& text, const std::string& ev) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("ev", "") == ev) ++n;
  }
  return n;
}

// The product's own proof that every detection trick works end to end: the
// bot's posts reach the reader through the TDLib stand-in, the reader
// forwards what it should, and the report counts every case correct for the
// reader's destination.
TEST_F(Bench, FullLoopEveryCaseCorrectForTheReadersDestination) {
  // The Solana RPC: the one unlisted mint of the cases is a mint; the
  // wallet has no account data of a mint.
  const std::string jup = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
  const std::string wallet = "9WzDXwBbmkg8ZTbNMqUxvQRAyrZzDsGYdLVL9zYtAWWM";
  fakes::FakeRpc rpc;
  rpc.set(jup, fakes::Account::kMint);

  // TDLib: signed in, the three chats, and every send of the reader
  // confirmed 40 ms later under a new id.
  Json chats = Json::array();
  for (std::int64_t id : {kGroup, kDestination, kRowe}) {
    chats.push_back({{"@type", "chat"},
                     {"id", id},
                     {"type",
                      {{"@type", "chatTypeSupergroup"},
                       {"supergroup_id", -id},
                       {"is_channel", false}}},
                     {"title", "chat " + std::to_string(id)}});
  }
  Json sends = Json::array();
  for (int i = 1; i <= 30; ++i) {
    sends.push_back({{"reply",
                      {{"@type", "message"},
                       {"id", i},
                       {"chat_id", kDestination},
                       {"date", 1700000000}}},
                     {"then",
                      {{{"after_ms", 40},
                        {"update",
                         {{"@type", "updateMessageSendSucceeded"},
                          {"old_message_id", i},
                          {"message",
                           {{"@type", "message"},
                            {"id", i << 20},
                            {"chat_id", kDestination},
                            {"date", 1700000000}}}}}}}}});
  }
  const Json scenario = {
      {"session", "authorized"},
      {"me",
       {{"@type", "user"},
        {"id", 5550001},
        {"first_name", "Ada"},
        {"last_name", ""}}},
      {"chats", chats},
      {"after_ready",
       {{{"@type", "updateConnectionState"},
         {"state", {{"@type", "connectionStateReady"}}}}}},
      {"rules", {{{"match", "sendMessage"}, {"sequence", sends}}}}};
  std::ofstream(path("scenario.json")) << scenario.dump();
  std::ofstream(path("inject.jsonl")).flush();

  const std::string config = write_config(
      "mode = \"forward\"\n"
      "sources = [" +
      std::to_string(kGroup) + "]\n" +
      "destination = " + std::to_string(kDestination) + "\n" + "watch = [" +
      std::to_string(kRowe) + "]\n" + "rpc_url = \"" + rpc.url() + "\"\n" +
      "follow_links = false\n"
      // The shortened waits post faster than a group's burst limit allows.
      "burst_per_min = 0\n");
  Child run({kExe, "run", config},
            {{"KORVANTA_TDJSON", KORVANTA_TDJSON_FAKE},
             {"KORVANTA_FAKE_TD_SCENARIO", path("scenario.json")},
             {"KORVANTA_FAKE_TD_INJECT", path("inject.jsonl")},
             {"KORVANTA_FAKE_TD_RECORD", path("record.jsonl")}},
            path("run.out"), path("run.err"));
  // The loop reads once it has opened its chats and said so ("running:").
  // The wait is bounded only against a hang.
  const auto ready_by =
      std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (slurp(dir_ / "run.out").find("running: ") == std::string::npos &&
         run.running() && std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(run.running()) << slurp(dir_ / "run.err");
  ASSERT_NE(slurp(dir_ / "run.out").find("running: "), std::string::npos)
      << slurp(dir_ / "run.err");

  fakes::FakeBotApi api(kBotToken);
  api.inject_into(path("inject.jsonl"));
  auto env = bot_env(api);
  env["KORVANTA_BENCH_WAIT_MS_FOR_TESTS"] = "60";
  const ProcessResult posted =
      reader({"post-tests", config, std::to_string(kGroup)}, env);
  ASSERT_EQ(posted.status, 0) << posted.err;

  // Every post is read and twelve cases expect a forward; wait for the
  // sixteen messages and the twelve confirmations.
  const auto done_by =
      std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (std::string log;
       (count_lines(log, "msg") < 16 || count_lines(log, "send_ok") < 12) &&
       std::chrono::steady_clock::now() < done_by;
       log = slurp(dir_ / "data/events.jsonl")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(300));  // a late, wrong forward
  run.stop();
  const std::string log = slurp(dir_ / "data/events.jsonl");
  EXPECT_EQ(count_lines(log, "msg"), 16u) << log;
  EXPECT_EQ(count_lines(log, "send_ok"), 12u) << log;
  EXPECT_EQ(rpc.asked(), (std::vector<std::string>{jup, wallet}));

  const ProcessResult report =
      reader({"report", config, std::to_string(kRowe)}, {});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_THAT(report.out,
              HasSubstr("\ncorrect: Korvanta new 16/16, Rowe 4/16\n"))
      << report.out << log;
  // Every expected forward has a latency, and nothing that should stay quiet
  // was sent.
  std::istringstream rows(report.out);
  std::string line;
  std::getline(rows, line);
  for (int i = 0; i < 16 && std::getline(rows, line); ++i) {
    const bool forward = line.substr(45, 8).starts_with("forward");
    const std::string ours = line.substr(54, 16);
    if (forward) {
      EXPECT_THAT(ours, ::testing::MatchesRegex("yes [0-9]+ ms *")) << line;
    } else {
      EXPECT_EQ(ours, "no              ") << line;
    }
  }
}

}  // namespace
}  // namespace korvanta
