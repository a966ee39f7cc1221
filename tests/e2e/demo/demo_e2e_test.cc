// `make demo` as a new user meets it: the demo launcher starts the program in
// demo mode beside the service stand-in, and the whole first run (link, demo
// sign-in, chats, reading, recent calls) works through the window's local
// port. Also: the termination signals end the program with status 0.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/e2e_testing.h"
#include "reader/cli/process_testing.h"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using app::e2e::copies_using;
using app::e2e::free_port;
using app::e2e::send_raw;
using app::e2e::slurp;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Bounds for waits the product states no time for: far above what an idle
// machine needs, so that only a real fault reaches them.
constexpr auto kStartBound = 120s;
constexpr auto kExitBound = 60s;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "korvanta-demo-XXXXXX");
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Polls `done` every 50 ms until it holds or `bound` has passed.
bool poll_until(const std::function<bool()>& done,
                std::chrono::steady_clock::duration bound) {
  for (auto end = std::chrono::steady_clock::now() + bound;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The demo launcher, as `make demo` runs it, in a process group of its own
// (a terminal's Ctrl+C reaches the whole group). Standard output and error
// go to files in `dir`.
class Launcher {
 public:
  Launcher(fs::path dir, std::uint16_t port) : dir_(std::move(dir)) {
    env_ = {{"DEMO_PORT", std::to_string(port)},
            {"DEMO_DIR", data_dir().string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            // No display whatever the test run has: the window is served on
            // the port, as on a machine without one.
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"KORVANTA_APP_HEADLESS", ""}};
  }
  ~Launcher() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (pid_t p : copies_using(data_dir(), -1)) ::kill(p, SIGKILL);
  }

  bool start() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (!env_.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env_) {
      if (!v.empty()) env_text.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bash = "/bin/bash", script = KORVANTA_DEMO_SCRIPT,
                reader = KORVANTA_READER_EXE, service = KORVANTA_SERVICE_EXE;
    char* argv[] = {bash.data(), script.data(), reader.data(), service.data(),
                    nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_file().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv, envp.data()) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid_ > 0;
  }

  /// Waits for the line that names the pairing code (the launcher prints it
  /// once the window's port answers) and returns the code.
  std::optional<std::string> wait_for_pairing_code() {
    static const std::regex kLine(
        "(^|\n)demo pairing code: ([2-9A-HJ-NP-Z]{12})\n");
    std::smatch m;
    std::string out;
    const bool seen = poll_until(
        [&] {
          out = slurp(out_file());
          return std::regex_search(out, m, kLine) || exited();
        },
        kStartBound);
    if (!seen || !std::regex_search(out, m, kLine)) return std::nullopt;
    return m[2].str();
  }

  /// The exit status once the launcher has ended (within `kExitBound`).
  std::optional<int> wait_exit() {
    poll_until([&] { return exited(); }, kExitBound);
    return status_;
  }

  void signal_group(int sig) const { ::kill(-pid_, sig); }

  /// The application's process (the one copy that uses the data folder).
  std::optional<pid_t> app_pid() const {
    auto pids = copies_using(data_dir(), -1);
    if (pids.size() != 1) return std::nullopt;
    return pids[0];
  }

  fs::path data_dir() const { return dir_ / "data"; }
  fs::path out_file() const { return dir_ / "demo.out"; }
  fs::path err_file() const { return dir_ / "demo.err"; }
  std::string out() const { return slurp(out_file()); }
  std::string err() const { return slurp(err_file()); }

 private:
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_.has_value();
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The window's request API on the local port.
class Window {
 public:
  explicit Window(std::uint16_t port) : port_(port) {}

  std::optional<app::e2e::HttpAnswer> request(const std::string& method,
                                              const std::string& path,
                                              const std::string& body = "") {
    return send_raw(
        port_, method + " " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  }
  json get(const std::string& path) {
    auto a = request("GET", path);
    return a ? json::parse(a->body, nullptr, false) : json();
  }
  json post(const std::string& path, const json& body, int want_status = 200) {
    auto a = request("POST", path, body.dump());
    EXPECT_TRUE(a) << path;
    if (!a) return nullptr;
    EXPECT_EQ(a->status, want_status) << path << " " << a->body;
    return json::parse(a->body, nullptr, false);
  }
  /// Polls the state until `pred` holds; the last state either way.
  json wait_state(const std::function<bool(const json&)>& pred,
                  std::chrono::steady_clock::duration bound = kStartBound) {
    json s;
    const bool held = poll_until(
        [&] {
          s = get("/api/state");
          return s.is_object() && pred(s);
        },
        bound);
    EXPECT_TRUE(held) << "state never matched; last: " << s.dump();
    return s;
  }

 private:
  std::uint16_t port_;
};

bool port_answers(std::uint16_t port) {
  return send_raw(port, "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n")
      .has_value();
}

// The stand-in's port, from the address the launcher gave the application.
std::optional<std::uint16_t> service_port(pid_t app) {
  const std::string env =
      slurp(fs::path("/proc") / std::to_string(app) / "environ");
  static const std::regex kUrl(
      "KORVANTA_API_URL=http://127\\.0\\.0\\.1:(\\d+)");
  std::smatch m;
  if (!std::regex_search(env, m, kUrl)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

TEST(Demo, FirstRunFromPairingToRecentCallsThenSigtermEndsIt) {
  // The umask most users have: a file created 0644 would show as such.
  const mode_t old_mask = ::umask(022);
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{old_mask};
  TempDir dir;
  const std::uint16_t port = free_port();
  Launcher demo(dir.path(), port);
  ASSERT_TRUE(demo.start());
  const auto code = demo.wait_for_pairing_code();
  ASSERT_TRUE(code) << demo.out() << demo.err();
  EXPECT_THAT(demo.out(), HasSubstr("http://127.0.0.1:" + std::to_string(port) +
                                    "/ in a browser"));
  Window w(port);

  // Linking: only the printed code is taken.
  std::string wrong = *code;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(w.post("/api/pair", {{"code", wrong}}, 400),
            json({{"error",
                   "That code is wrong or expired. Generate a new "
                   "one in the terminal."}}));
  json s = w.post("/api/pair", {{"code", *code}});
  EXPECT_EQ(s["paired"], true) << s.dump();

  // The demo sign-in.
  w.wait_state([](const json& j) { return j["tg"] == "phone"; });
  w.post("/api/answer", {{"value", "+39 333 1234567"}});
  w.wait_state([](const json& j) { return j["tg"] == "code"; });
  w.post("/api/answer", {{"value", "24680"}});
  w.wait_state([](const json& j) { return j["tg"] == "password"; });
  w.post("/api/answer", {{"value", "korvanta"}});
  s = w.wait_state([](const json& j) { return j["tg"] == "ready"; });
  EXPECT_EQ(s["me"], "Demo User");

  // The stand-in has no live chat routes: the chats are chosen here rather
  // than the home card waiting for the terminal.
  w.wait_state([](const json& j) { return j["managed"] == "local"; });
  const json chats = w.get("/api/chats");
  ASSERT_TRUE(chats.contains("chats")) << chats.dump();
  ASSERT_EQ(chats["chats"].size(), 5u);
  const auto first = chats["chats"][0]["id"].get<std::int64_t>();
  s = w.post("/api/chat", {{"id", std::to_string(first)}});
  EXPECT_EQ(s["chat"]["title"], "Solana Alpha Calls");
  s = w.post("/api/run", {{"on", true}});
  EXPECT_EQ(s["running"], true);

  // Demo calls come under recent calls within 30 s; twice that before the
  // test gives up, for a loaded machine.
  s = w.wait_state([](const json& j) { return !j["forwards"].empty(); }, 60s);
  ASSERT_FALSE(s["forwards"].empty());
  EXPECT_EQ(s["forwards"][0]["chat"], "Solana Alpha Calls");
  // The event log quotes the chats read: only its owner may read it, even
  // under the common umask that leaves new files readable by all.
  struct stat log {};
  ASSERT_EQ(::stat((demo.data_dir() / "events.jsonl").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u);

  // SIGTERM to the application: it quits with status 0, and the launcher
  // ends with it after stopping the stand-in.
  const auto app = demo.app_pid();
  ASSERT_TRUE(app);
  const auto service = service_port(*app);
  ASSERT_TRUE(service);
  EXPECT_TRUE(port_answers(*service));
  ::kill(*app, SIGTERM);
  EXPECT_EQ(demo.wait_exit(), 0) << demo.err();
  EXPECT_FALSE(port_answers(port));
  EXPECT_FALSE(port_answers(*service));
}

// The main button of the first screen as a new user meets it, with no
// network: the window asks for a link and opens the service's link page,
// which in the demo is the stand-in's page on 127.0.0.1; one click there
// links this computer and the window goes on by itself. Unlinking restarts
// the application on its link screen, where "Open Korvanta again" takes the
// same road. Then the demo sign-in, a chat and recent calls.
TEST(Demo,
     MainButtonLinksThroughTheServicePageAgainAfterUnlinkingToRecentCalls) {
  TempDir dir;
  const std::uint16_t port = free_port();
  Launcher demo(dir.path(), port);
  ASSERT_TRUE(demo.start());
  ASSERT_TRUE(demo.wait_for_pairing_code()) << demo.out() << demo.err();
  Window w(port);
  EXPECT_EQ(w.get("/api/state")["screen"], "welcome");

  // What "Link to Korvanta" (and "Open Korvanta again") posts, from a window
  // in a browser tab; then the click on the page it was given.
  const auto link_by_main_button = [&](bool pass_welcome) {
    w.post("/api/link_intent", json::object());
    const json opened =
        w.post("/api/open",
               {{"url", "https://terminal.korvanta.io/razezud?link=desktop"},
                {"tab", true}});
    static const std::regex kPage(R"(http://127\.0\.0\.1:(\d+)/link)");
    std::smatch m;
    const std::string url = opened.value("url", "");
    ASSERT_TRUE(std::regex_match(url, m, kPage)) << opened.dump();
    const auto service = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    const auto page = send_raw(
        service,
        "GET /link HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr(">Link this computer</button>"));
    if (pass_welcome) w.post("/api/welcome", json::object());
    EXPECT_EQ(w.get("/api/state")["paired"], false);
    const auto clicked = send_raw(
        service,
        "POST /link HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        "0\r\n\r\n");
    ASSERT_TRUE(clicked);
    EXPECT_EQ(clicked->status, 200) << clicked->body;
    EXPECT_THAT(clicked->body, HasSubstr("This computer is linked"));
    // The window's next poll: linked, past the cover.
    const json s =
        w.wait_state([](const json& j) { return j["paired"] == true; });
    EXPECT_EQ(s["screen"], "telegram") << s.dump();
    // The link page clicked once more (a second tab, the page reloaded):
    // the computer is linked, which is what the user came for.
    const auto again = send_raw(
        service,
        "POST /link HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        "0\r\n\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
    EXPECT_THAT(again->body, HasSubstr("<h1>Already linked</h1>"));
    EXPECT_THAT(again->body, Not(HasSubstr("Not linked")));
  };
  link_by_main_button(true);
  if (HasFatalFailure()) return;

  // Unlinking restarts the application: the new copy shows the link screen.
  const auto first = demo.app_pid();
  ASSERT_TRUE(first);
  w.post("/api/unpair", json::object());
  ASSERT_TRUE(poll_until(
      [&] {
        const auto now = demo.app_pid();
        return now && *now != *first && port_answers(port);
      },
      kStartBound))
      << demo.err();
  w.wait_state([](const json& j) { return j["screen"] == "link"; });
  link_by_main_button(false);
  if (HasFatalFailure()) return;

  // The demo sign-in, a chat, reading, and the first recent call.
  w.wait_state([](const json& j) { return j["tg"] == "phone"; });
  w.post("/api/answer", {{"value", "+39 333 1234567"}});
  w.wait_state([](const json& j) { return j["tg"] == "code"; });
  w.post("/api/answer", {{"value", "24680"}});
  w.wait_state([](const json& j) { return j["tg"] == "password"; });
  w.post("/api/answer", {{"value", "korvanta"}});
  w.wait_state([](const json& j) {
    return j["tg"] == "ready" && j["managed"] == "local";
  });
  const json s1 = w.post("/api/chat", {{"id", "-1001000000000"}});
  EXPECT_EQ(s1["chat"]["title"], "Solana Alpha Calls");
  EXPECT_EQ(w.post("/api/run", {{"on", true}})["running"], true);
  const json s2 =
      w.wait_state([](const json& j) { return !j["forwards"].empty(); }, 60s);
  ASSERT_FALSE(s2["forwards"].empty());
  EXPECT_EQ(s2["forwards"][0]["chat"], "Solana Alpha Calls");
}

TEST(Demo, CtrlCEndsItAndASecondOneSaysThePortIsInUse) {
  TempDir dir;
  const std::uint16_t port = free_port();
  Launcher demo(dir.path(), port);
  ASSERT_TRUE(demo.start());
  ASSERT_TRUE(demo.wait_for_pairing_code()) << demo.out() << demo.err();
  const auto app = demo.app_pid();
  ASSERT_TRUE(app);
  const auto service = service_port(*app);
  ASSERT_TRUE(service);

  TempDir other;
  auto second = testing::run_process(
      {"/bin/bash", KORVANTA_DEMO_SCRIPT, KORVANTA_READER_EXE,
       KORVANTA_SERVICE_EXE},
      {{"DEMO_PORT", std::to_string(port)},
       {"DEMO_DIR", other.path().string()}},
      "", std::chrono::duration_cast<std::chrono::seconds>(kExitBound));
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err,
              HasSubstr("port " + std::to_string(port) + " is in use"));
  EXPECT_TRUE(port_answers(port));  // the first one is untouched

  demo.signal_group(SIGINT);
  EXPECT_EQ(demo.wait_exit(), 0) << demo.err();
  EXPECT_FALSE(port_answers(port));
  EXPECT_FALSE(port_answers(*service));
}

// Each termination signal ends the program through the Quit steps, with
// status 0, headless or without a display to open a window on.
TEST(Quit, TerminationSignalsEndTheProgramWithStatusZero) {
  const std::map<std::string, std::map<std::string, std::string>> faces = {
      {"headless", {{"KORVANTA_APP_HEADLESS", "1"}}},
      {"no display",
       {{"KORVANTA_APP_HEADLESS", "0"},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""}}},
  };
  for (const auto& [face, env] : faces) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(face + ", signal " + std::to_string(sig));
      TempDir dir;
      app::e2e::Desktop d(dir.path(), KORVANTA_READER_EXE);
      auto full = env;
      full.emplace("KORVANTA_APP_DEMO", "1");
      ASSERT_TRUE(d.start(full) || d.wait_for_port(kStartBound))
          << d.err_text();
      ::kill(d.pid(), sig);
      const auto status = d.wait_exit(kExitBound);
      ASSERT_TRUE(status) << "still running";
      EXPECT_TRUE(WIFEXITED(*status))
          << "ended by signal " << WTERMSIG(*status);
      EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
  }
}

}  // namespace
}  // namespace korvanta
