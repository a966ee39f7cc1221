// The built program's desktop face, headless, driven through its local HTTP
// port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_testing.h"
#include "app/e2e_testing.h"
#include "app/files.h"
#include "reader/cli/process_testing.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::app {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using e2e::free_port;
using e2e::HttpAnswer;
using e2e::send_raw;

// Runs the built executable as a child process and talks to it only through its loopback HTTP
// port. The destructor kills the child, so none outlives a test.
class App : public ::testing::Test {
 protected:
  ~App() override { stop(); }

  // emplace never overwrites, so a value the caller passes for one of these keys wins over the
  // default added here.
  void start(std::map<std::string, std::string> env = {}) {
    port_ = free_port();
    env.emplace("KORVANTA_APP_DIR", dir_.path().string());
    env.emplace("KORVANTA_APP_HTTP", std::to_string(port_));
    env.emplace("KORVANTA_APP_HEADLESS", "1");
    env.emplace("KORVANTA_KEY_STORE", "file");
    env.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    // stderr goes to a file, so failing assertions can quote it.
    pid_ = spawn(env, err_file_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(e2e::wait_for_port(port_, pid_))
        << "the local port did not open: " << stderr_text();
  }

  // Copies this process's environment, dropping every variable the map overrides so each name
  // appears once, then appends the map's entries. stderr is redirected to err and stdout is
  // discarded.
  pid_t spawn(const std::map<std::string, std::string>& env,
              const std::filesystem::path& err) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // The variable's name is the text before its first '='.
      if (!env.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A macro naming the program under test.
    std::string exe = KORVANTA_READER_EXE;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; any non-zero result is
    // reported as pid -1.
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // waitpid after SIGKILL reaps the child. Setting pid_ to -1 makes a later call do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string stderr_text() { return read_file(err_file_).value_or(""); }

  std::string host() { return "127.0.0.1:" + std::to_string(port_); }

  std::optional<HttpAnswer> request(const std::string& method,
                                    const std::string& path,
                                    const std::string& body = "",
                                    const std::string& extra = "") {
    // Writes a raw HTTP/1.1 request with Host set to the test's own loopback address and an exact
    // Content-Length. extra must consist of whole header lines, each ending in CRLF.
    return send_raw(port_,
                    method + " " + path + " HTTP/1.1\r\nHost: " + host() +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n" + extra + "\r\n" + body);
  }
  std::optional<json> get(const std::string& path) {
    auto a = request("GET", path);
    if (!a) return std::nullopt;
    // Parses without exceptions, so a body that is not JSON gives a discarded value instead of
    // throwing.
    return json::parse(a->body, nullptr, false);
  }
  // Mismatches are recorded with EXPECT so the test goes on; a missing answer yields JSON null.
  json post(const std::string& path, const json& body, int want_status = 200) {
    auto a = request("POST", path, body.dump());
    EXPECT_TRUE(a) << path;
    if (!a) return nullptr;
    EXPECT_EQ(a->status, want_status) << path << " " << a->body;
    return json::parse(a->body, nullptr, false);
  }
  // Polls the state until `pred` holds (at most `limit`).
  json wait_state(const std::function<bool(const json&)>& pred,
                  std::chrono::seconds limit = e2e::kPatience) {
    // Polls every 100 ms until limit. A failed GET counts as null and is retried rather than
    // failing at once.
    json s;
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      s = get("/api/state").value_or(nullptr);
      if (!s.is_null() && pred(s)) return s;
    }
    // Returns the last state anyway, so the caller's later expectations still run.
    ADD_FAILURE() << "state never matched; last: " << s.dump();
    return s;
  }

  testing::TempDir dir_;
  // Initialised from dir_, which is declared above it and so is built first.
  std::filesystem::path err_file_ = dir_.path() / "stderr.txt";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Walks a first run in demo mode against a fake service: welcome, linking, sign-in, chats,
// reading, clearing history and stopping.
TEST_F(App, DemoFirstRunThroughThePort) {
  fakes::FakeService service;
  // The service has no chat routes yet, so the chats are chosen here.
  service.script("PUT /device/chats",
                 std::vector<fakes::Reply>(5, fakes::Reply{404, "", {}, {}}));
  start({{"KORVANTA_APP_DEMO", "1"}, {"KORVANTA_API_URL", service.url()}});

  json s = *get("/api/state");
  EXPECT_EQ(s["screen"], "welcome");
  EXPECT_EQ(s["demo"], true);
  s = post("/api/welcome", json::object());
  EXPECT_EQ(s["screen"], "link");

  // Linking goes to the service stand-in.
  EXPECT_EQ(post("/api/pair", {{"code", "short"}}, 400),
            json({{"error", "The code has 12 letters and digits."}}));
  // A code typed with dashes is accepted.
  s = post("/api/pair", {{"code", "K7M2-P9Q4-R8T3"}});
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["screen"], "telegram");
  EXPECT_EQ(service.count("POST /pairings/redeem"), 1u);
  // A further code after linking gets the already-linked text with status 400.
  EXPECT_EQ(post("/api/pair", {{"code", "K7M2P9Q4R8T3"}}, 400),
            json({{"error", "This computer is already linked."}}));

  // Demo sign-in: phone refused then accepted, code, password.
  wait_state([](const json& j) { return j["tg"] == "phone"; });
  // Without a country code the demo rejects the phone and stays on the phone step with an error.
  post("/api/answer", {{"value", "333 1234567"}});
  s = wait_state([](const json& j) {
    return j["tg"] == "phone" && !j["error"].is_null();
  });
  EXPECT_EQ(s["error"],
            "That phone number is not valid. Use the country code, e.g. +39.");
  post("/api/answer", {{"value", "+39 333 1234567"}});
  s = wait_state([](const json& j) { return j["tg"] == "code"; });
  EXPECT_EQ(s["hint"], "+39 333 1234567");
  post("/api/answer", {{"value", "11111"}});
  s = wait_state(
      [](const json& j) { return j["tg"] == "code" && !j["error"].is_null(); });
  EXPECT_EQ(s["error"], "Wrong code. Check the latest message from Telegram.");
  // Spaces around the code are accepted.
  post("/api/answer", {{"value", " 24680 "}});
  s = wait_state([](const json& j) { return j["tg"] == "password"; });
  EXPECT_EQ(s["hint"], "usual one");
  post("/api/answer", {{"value", "korvanta"}});
  s = wait_state([](const json& j) { return j["tg"] == "ready"; });
  EXPECT_EQ(s["me"], "Demo User");
  EXPECT_EQ(s["screen"], "home");

  // The demo chats and their photos.
  const json chats = *get("/api/chats");
  ASSERT_EQ(chats["chats"].size(), 5u);
  // Waits until the state reports three photos, then fetches one and checks it is served as SVG.
  wait_state([](const json& j) { return j["photos"] == 3; });
  auto svg = request("GET", "/photo/-1001000000001");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->status, 200);
  EXPECT_THAT(svg->head, HasSubstr("Content-Type: image/svg+xml"));

  // Choose a chat and start reading; demo calls arrive every 5 s.
  s = post("/api/chat", {{"id", "-1001000000000"}});
  EXPECT_EQ(s["chat"]["title"], "Solana Alpha Calls");
  EXPECT_EQ(s["running"], false);
  s = post("/api/run", {{"on", true}});
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["watching"][0]["id"], -1001000000000);
  // Newest first: index 1 is the older call, already forwarded, while index 0 is still queued.
  s = wait_state([](const json& j) { return j["forwards"].size() >= 2; });
  EXPECT_EQ(s["forwards"][1]["state"], "forwarded");
  EXPECT_EQ(s["forwards"][1]["chat"], "Solana Alpha Calls");
  EXPECT_EQ(s["forwards"][0]["state"], "queued");
  // The demo logs each request with its byte count; {"on":true} is 11 bytes.
  EXPECT_THAT(stderr_text(),
              HasSubstr("demo request: POST /api/run (11 bytes)\n"));
  EXPECT_THAT(stderr_text(), HasSubstr("debug http on http://127.0.0.1:" +
                                       std::to_string(port_)));

  // Clearing history empties both the list and the event log file.
  s = post("/api/clear_history", json::object());
  EXPECT_EQ(s["forwards"], json::array());
  EXPECT_EQ(read_file(dir_.path() / "events.jsonl"), "");

  // Switching reading off is saved with the chosen chat.
  s = post("/api/run", {{"on", false}});
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["wantRunning"], false);
  // The match relies on the file's two-space indentation and on sources being written just before
  // running.
  const auto saved = read_file(dir_.path() / "settings.json");
  ASSERT_TRUE(saved);
  EXPECT_THAT(
      *saved,
      HasSubstr(
          "\"sources\": [\n    -1001000000000\n  ],\n  \"running\": false,"));
}

TEST_F(App, LocalPortDetails) {
  start();
  // A 404 still says OK; HEAD and unknown paths are not found.
  auto a = request("HEAD", "/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  // The reason phrase stays OK whatever the status code is.
  EXPECT_TRUE(a->head.starts_with("HTTP/1.1 404 OK\r\n")) << a->head;
  EXPECT_THAT(a->head, HasSubstr("Cache-Control: no-store"));
  EXPECT_EQ(a->body, R"({"error":"not found"})");
  a = request("GET", "/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_THAT(a->head, HasSubstr("Content-Type: text/html; charset=utf-8"));

  // A body that is not JSON, and a body shorter than its Content-Length.
  a = request("POST", "/api/answer", "value=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, R"({"error":"Fill in the field first."})");
  // Content-Length claims 500 bytes but only 7 follow, and the short body is still read as JSON.
  a = send_raw(port_, "POST /api/welcome HTTP/1.1\r\nHost: " + host() +
                          "\r\nContent-Length: 500\r\n\r\n{\"x\":1}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(json::parse(a->body)["welcomed"], true);

  // A client that closes before the head ends gets nothing.
  EXPECT_FALSE(send_raw(port_, "GET /api/state HTTP/1.1\r\nHost: " + host()));

  // Only this machine's own address names and pages.
  struct Case {
    // Another site's Origin, an opaque null Origin, or a cross-site fetch marker gets 403.
    // Same-origin headers from the test's own host pass.
    std::string extra;
    int status;
  } cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: http://" + host() + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
  };
  for (const auto& c : cases) {
    a = request("POST", "/api/link_intent", "{}", c.extra);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << c.extra;
  }
  // The Host header is checked as well: a foreign host is refused, localhost with the right port
  // is accepted, and a request with no Host at all is refused.
  a = send_raw(port_, "GET /api/state HTTP/1.1\r\nHost: evil.example:" +
                          std::to_string(port_) + "\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 403);
  a = send_raw(port_, "GET /api/state HTTP/1.1\r\nHost: localhost:" +
                          std::to_string(port_) + "\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  a = send_raw(port_, "GET /api/state HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 403);

  // A refused page is answered without waiting for the body it claims, and
  // a head beyond any browser's size gets no answer at all.
  a = send_raw(port_,
               "POST /api/welcome HTTP/1.1\r\nHost: " + host() +
                   "\r\nOrigin: http://evil.example\r\n"
                   "Content-Length: 100000000000\r\n\r\n",
               /*half_close=*/false);
  // The 403 arrives although the claimed body was never sent and the socket stays open for
  // writing.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 403);
  // A 70000-byte header line gets the connection dropped without any answer, while 8000 bytes is
  // still served.
  EXPECT_FALSE(send_raw(port_, "GET /api/state HTTP/1.1\r\nHost: " + host() +
                                   "\r\nX-Pad: " + std::string(70000, 'a') +
                                   "\r\n\r\n"));
  a = send_raw(port_, "GET /api/state HTTP/1.1\r\nHost: " + host() +
                          "\r\nX-Pad: " + std::string(8000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST_F(App, StartUpFiles) {
  // A bad settings file is used as defaults and left alone; a stale launch
  // log is pruned.
  std::filesystem::create_directories(dir_.path());
  { std::ofstream(dir_.path() / "settings.json") << "{"; }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The current time in seconds, so this launch entry is recent, while the 1.5 entry lies at the
  // very start of the epoch.
  const std::string fresh = "{\"timestamp\":" + std::to_string(now) + "}\n";
  {
    std::ofstream(dir_.path() / "launches.jsonl")
        << fresh << "{\"timestamp\":1.5}\n";
  }
  start();
  json s = *get("/api/state");
  EXPECT_EQ(s["welcomed"], false);
  EXPECT_EQ(s["paired"], false);
  // The broken file is left byte for byte.
  EXPECT_EQ(read_file(dir_.path() / "settings.json"), "{");
  EXPECT_EQ(read_file(dir_.path() / "launches.jsonl"), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  // The data directory is private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "reader.lock"));
}

// A second process on the same data directory exits with status 0 and no output, and the first one
// keeps serving.
TEST_F(App, SecondInstanceLeavesQuietly) {
  start();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = korvanta::testing::run_process(
      {KORVANTA_READER_EXE},
      {{"KORVANTA_APP_DIR", dir_.path().string()},
       {"KORVANTA_APP_HEADLESS", "1"}},
      "", e2e::kPatience);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // It tries the lock for about 3 s. The upper bound leaves room for a slow
  // start under load and still tells "about 3 s" from waiting for the lock
  // to come free.
  EXPECT_GE(took, 2800ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(get("/api/state"));  // the first one is untouched
}

// Another program holds the port: it would receive whatever is typed into
// the browser, so the start fails, names the port and never says to open it.
TEST_F(App, APortThatIsTakenEndsTheStart) {
  // Listens on an ephemeral loopback port, so the program's bind on that port fails.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Runs once headless and once in window mode with no display; both must fail the same way.
  for (const char* headless : {"1", "0"}) {
    pid_ = spawn({{"KORVANTA_APP_DIR", dir_.path().string()},
                  {"KORVANTA_APP_HTTP", std::to_string(port_)},
                  {"KORVANTA_APP_HEADLESS", headless},
                  {"KORVANTA_KEY_STORE", "file"},
                  {"DISPLAY", ""},
                  {"WAYLAND_DISPLAY", ""}},
                 err_file_);
    ASSERT_GT(pid_, 0);
    int status = -1;
    // Polls for up to 60 s for the child's exit; a child still running fails the assertion below.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    ASSERT_EQ(pid_, -1) << "still running with the port taken";
    // Exit status 1, and stderr names the port without any text telling the user to open the page.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string err = stderr_text();
    EXPECT_THAT(
        err, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port_)));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("open http")));
  }
  ::close(holder);
}

// With headless off and the display variables cleared, the program still opens its port and
// reports that it runs headless.
TEST_F(App, WithoutHeadlessSaysItRunsHeadless) {
  port_ = free_port();
  pid_ = spawn({{"KORVANTA_APP_DIR", dir_.path().string()},
                {"KORVANTA_APP_HTTP", std::to_string(port_)},
                {"KORVANTA_APP_HEADLESS", "0"},
                // No display, whatever the test run has: the window path
                // must fall back to the local port.
                {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""}},
               err_file_);
  ASSERT_GT(pid_, 0);
  EXPECT_TRUE(e2e::wait_for_port(port_, pid_)) << stderr_text();
  EXPECT_THAT(stderr_text(), HasSubstr("running headless"));
}

// The data directory path goes through a regular file, so creating it fails with exit status 1 and
// an "Error: cannot create" message.
TEST_F(App, UncreatableDataDirectoryIsAnError) {
  { std::ofstream(dir_.path() / "file") << "x"; }
  auto r = korvanta::testing::run_process(
      {KORVANTA_READER_EXE, "app"},
      {{"KORVANTA_APP_DIR", (dir_.path() / "file" / "sub").string()},
       {"KORVANTA_APP_HEADLESS", "1"}},
      "", e2e::kPatience);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot create ")) << r.err;
}

}  // namespace
}  // namespace korvanta::app
