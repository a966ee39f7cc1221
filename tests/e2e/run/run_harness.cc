/*
 * Runs the reader program as a child process in a temporary folder of its own, with a fake TDLib
 * library driven by files in that folder. The constructor makes the folder and default scenario
 * and configuration; tests then adjust `scenario`, `config`, `env` and `hosts`, and only after
 * that call `start()`, which writes those files and spawns the process. While it runs, `inject`
 * appends updates for the fake to deliver, and the `wait_*` methods poll the event log, standard
 * output, standard error or the fake's request record. `stop` or `wait_exit` ends it, and the
 * destructor calls `stop` before deleting the folder.
 */
#include "tests/e2e/run/run_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace korvanta::e2e {

namespace fs = std::filesystem;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json text_message(std::int64_t chat, std::int64_t id, const std::string& text,
                  std::int64_t date) {
  // A `date` of 0 means now; the sender and its user id are fixed, and `edit_date` is 0 because
  // the message starts out unedited.
  return {{"@type", "message"},
          {"id", id},
          {"chat_id", chat},
          {"sender_id", {{"@type", "messageSenderUser"}, {"user_id", 777001}}},
          {"is_outgoing", false},
          {"date", date ? date : now_s()},
          {"edit_date", 0},
          {"content",
           {{"@type", "messageText"},
            {"text",
             {{"@type", "formattedText"},
              {"text", text},
              {"entities", Json::array()}}}}}};
}

Json new_message(Json message) {
  return {{"@type", "updateNewMessage"}, {"message", std::move(message)}};
}

Json edited_text(std::int64_t chat, std::int64_t id, const std::string& text) {
  return {{"@type", "updateMessageContent"},
          {"chat_id", chat},
          {"message_id", id},
          {"new_content",
           {{"@type", "messageText"},
            {"text",
             {{"@type", "formattedText"},
              {"text", text},
              {"entities", Json::array()}}}}}};
}

namespace {

// The program under test: the one this test was built with, or another
// build's (KORVANTA_E2E_READER_BIN, to measure one against the other).
std::string reader_bin() {
  const char* other = std::getenv("KORVANTA_E2E_READER_BIN");
  // A variable set to the empty string counts as unset and falls back to the built-in path.
  return other && *other ? other : KORVANTA_READER_BIN;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Json> json_lines(const fs::path& p) {
  std::vector<Json> out;
  std::istringstream in(slurp(p));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing with exceptions off yields a discarded value for a partial or malformed line. That
    // line is skipped, so a poll never throws on the file's current contents.
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

bool Reader::private_hosts_work() {
  // The lambda runs once per process, because the static is initialised on first call. It writes a
  // hosts file mapping a probe name, bind-mounts it over /etc/hosts in a fresh mount namespace and
  // resolves the name. The probe succeeds only if the whole chain exits 0, and the file is removed
  // whatever the result.
  static const bool works = [] {
    const fs::path file =
        fs::temp_directory_path() /
        ("korvanta-hosts-probe-" + std::to_string(::getpid()));
    std::ofstream(file) << "127.0.0.1 korvanta-probe.example\n";
    const std::string cmd =
        "/usr/bin/unshare -m -- /bin/sh -c 'mount --bind \"$0\" /etc/hosts && "
        "getent hosts korvanta-probe.example' " +
        file.string() + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    fs::remove(file);
    return rc == 0;
  }();
  return works;
}

Reader::Reader(const std::string& name) {
  // The pid and `name` make the folder unique per test process, so two Readers in one process need
  // different names. `remove_all` clears a leftover folder with the same name.
  dir_ = fs::temp_directory_path() /
         ("korvanta-run-e2e-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  scenario = {{"session", "authorized"}};
  // Values are written verbatim as TOML, so string values carry their own quotes here.
  config["session_dir"] = "\"" + path("session") + "\"";
  config["log_file"] = "\"" + path("data/events.jsonl") + "\"";
}

Reader::~Reader() {
  stop();
  // Setting KORVANTA_E2E_KEEP to any value keeps the folder for inspection.
  if (!std::getenv("KORVANTA_E2E_KEEP")) fs::remove_all(dir_);
}

void Reader::start() {
  std::ofstream(path("scenario.json")) << scenario.dump(2);
  {
    std::ofstream cfg(path("config.toml"));
    for (const auto& [k, v] : config) cfg << k << " = " << v << "\n";
  }
  // Owner-only, as the program asks of a file that holds keys.
  fs::permissions(path("config.toml"),
                  fs::perms::owner_read | fs::perms::owner_write);
  // This creates or empties the inject file before the process starts; `inject` only appends to
  // it.
  std::ofstream(path("inject.jsonl")).flush();

  // These are the harness's fixed variables. Entries in `env` override them on the next loop.
  std::map<std::string, std::string> vars = {
      {"KORVANTA_TDJSON", KORVANTA_TDJSON_FAKE},
      {"KORVANTA_FAKE_TD_SCENARIO", path("scenario.json")},
      {"KORVANTA_FAKE_TD_RECORD", path("record.jsonl")},
      {"KORVANTA_FAKE_TD_INJECT", path("inject.jsonl")},
      {"KORVANTA_KEY_STORE", "file"},
      {"KORVANTA_TOKEN_KEY", ""},
  };
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Inherited variables named in `vars` are dropped, whatever their value. Because the next loop
    // adds only non-empty values, an empty value unsets the variable: KORVANTA_TOKEN_KEY ""
    // removes any inherited token key.
    if (vars.count(kv.substr(0, kv.find('=')))) continue;
    env_text.push_back(std::move(kv));
  }
  for (const auto& [k, v] : vars) {
    if (!v.empty()) env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  // `envp` and `argv` point into the strings of `env_text` and `args`, which must stay alive and
  // unmodified until posix_spawn returns.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = reader_bin(), cmd = "run", cfg = path("config.toml");
  std::vector<std::string> args = {bin, cmd, cfg};
  if (!hosts.empty()) {
    // The program, in a mount namespace of its own, sees this file as
    // /etc/hosts; it is the same process (each step execs the next), so
    // its id is the program's.
    {
      std::ofstream h(path("hosts"));
      h << "127.0.0.1 localhost\n";
      for (const auto& [name, address] : hosts)
        h << address << " " << name << "\n";
    }
    // Inside `sh -c`, `$0` receives the hosts file path and `"$@"` receives bin, cmd and cfg.
    args = {"/usr/bin/unshare",
            "-m",
            "--",
            "/bin/sh",
            "-c",
            "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
            path("hosts"),
            bin,
            cmd,
            cfg};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = path("stdout.txt"), err = path("stderr.txt");
  // Standard input is /dev/null, and standard output and error go to truncated files that `out()`
  // and `err()` read back.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn takes argv[0] as a path and does no PATH search. If it fails, `pid_` stays -1, so
  // `wait_exit` and `stop` return at once.
  if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) !=
      0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

bool Reader::wait_log(const std::function<bool(const std::vector<Json>&)>& pred,
                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The predicate is checked before the deadline, so a condition that already holds returns
    // without sleeping and one last check follows the deadline. Each pass re-reads the whole log.
    if (pred(log())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Reader::wait_ev(const std::string& ev, std::size_t count,
                     std::chrono::milliseconds limit) {
  return wait_log(
      [&](const std::vector<Json>& lines) {
        std::size_t n = 0;
        // The comparison adds 1 per match. A line without "ev" compares as "".
        for (const auto& l : lines) n += l.value("ev", "") == ev;
        return n >= count;
      },
      limit);
}

namespace {

// Polls `stream` (the text collected so far) until it holds `text`.
bool wait_for_text(const std::function<std::string()>& stream,
                   const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stream().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool Reader::wait_out(const std::string& text,
                      std::chrono::milliseconds limit) {
  return wait_for_text([this] { return out(); }, text, limit);
}

bool Reader::wait_err(const std::string& text,
                      std::chrono::milliseconds limit) {
  return wait_for_text([this] { return err(); }, text, limit);
}

void Reader::inject(const Json& update) {
  // Each update becomes one JSON line, which the fake picks up from this file while running.
  std::ofstream f(path("inject.jsonl"), std::ios::app);
  f << update.dump() << "\n";
}

int Reader::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
  }
  return status_;
}

int Reader::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A process ended by a signal records -1.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      break;
    }
    // On timeout the process is killed, and the status is usually -1.
    if (std::chrono::steady_clock::now() > deadline) return stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::vector<Json> Reader::log() const {
  return json_lines(dir_ / "data" / "events.jsonl");
}

std::vector<Json> Reader::of(const std::string& ev) const {
  std::vector<Json> out;
  for (auto& l : log()) {
    if (l.value("ev", "") == ev) out.push_back(l);
  }
  return out;
}

std::string Reader::out() const { return slurp(dir_ / "stdout.txt"); }
std::string Reader::err() const { return slurp(dir_ / "stderr.txt"); }

std::vector<Json> Reader::requests(const std::string& type) const {
  std::vector<Json> out;
  // Keeps only records of kind "request" whose nested "request" has the given "@type", and returns
  // that nested object.
  for (auto& l : json_lines(dir_ / "record.jsonl")) {
    if (l.value("kind", "") == "request" && l.contains("request") &&
        l["request"].value("@type", "") == type) {
      out.push_back(l["request"]);
    }
  }
  return out;
}

}  // namespace korvanta::e2e
