#ifndef KORVANTA_APP_E2E_TESTING_H_
#define KORVANTA_APP_E2E_TESTING_H_

// Test helpers for process-level tests: the built program's desktop face,
// headless, driven through its local HTTP port.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvanta::app::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

/// Sends `raw` as is, half-closes (unless told not to: the answer must then
/// come without the peer seeing the end of the request), and reads the whole
/// answer.
inline std::optional<HttpAnswer> send_raw(std::uint16_t port,
                                          const std::string& raw,
                                          bool half_close = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  (void)!::write(fd, raw.data(), raw.size());
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = out.find("\r\n\r\n");
  if (out.size() < 12 || end == std::string::npos) return std::nullopt;
  return HttpAnswer{std::stoi(out.substr(9, 3)), out.substr(0, end),
                    out.substr(end + 4)};
}

/// Whether `pid` has ended (it is left to be reaped by its owner).
inline bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

/// How long a process test waits for a signal that should come (a port that
/// answers, a state that is reached). Only bounds a hang: a start under the
/// sanitizers on a loaded machine can take many seconds.
inline constexpr std::chrono::seconds kPatience{90};

/// Waits until the program `pid` answers GET /api/state on `port`; false
/// when it ended first or `limit` passed.
inline bool wait_for_port(std::uint16_t port, pid_t pid,
                          std::chrono::milliseconds limit = kPatience) {
  const std::string get =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Length: 0\r\n\r\n";
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (send_raw(port, get)) return true;
    if (has_ended(pid)) return false;
  }
  return false;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The lines of a JSON-lines file that parse.
inline std::vector<json> json_lines(const std::filesystem::path& path) {
  std::vector<json> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

/// Processes other than `except` whose environment holds `KORVANTA_APP_DIR`
/// = `dir` (copies the program started of itself).
inline std::vector<pid_t> copies_using(const std::filesystem::path& dir,
                                       pid_t except) {
  std::vector<pid_t> out;
  const std::string want = "KORVANTA_APP_DIR=" + dir.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == except || pid == ::getpid()) continue;
    std::string env = slurp(entry.path() / "environ");
    std::istringstream parts(env);
    for (std::string kv; std::getline(parts, kv, '\0');) {
      if (kv == want) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

/// The program with its desktop face, headless, on a free local port.
class Desktop {
 public:
  explicit Desktop(std::filesystem::path dir, std::string exe)
      : dir_(std::move(dir)), exe_(std::move(exe)) {}
  ~Desktop() { stop(); }

  /// Starts it and waits until the port answers.
  bool start(std::map<std::string, std::string> env = {}) {
    port_ = free_port();
    env.emplace("KORVANTA_APP_DIR", dir_.string());
    env.emplace("KORVANTA_APP_HTTP", std::to_string(port_));
    env.emplace("KORVANTA_APP_HEADLESS", "1");
    env.emplace("KORVANTA_KEY_STORE", "file");
    env.emplace("XDG_CONFIG_HOME", (dir_ / "config").string());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (!env.count(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe_.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file().c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_file().c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ <= 0) return false;
    return wait_for_port();
  }

  bool wait_for_port(std::chrono::milliseconds limit = kPatience) {
    return e2e::wait_for_port(port_, pid_, limit);
  }

  /// Ends the process (and any copy it started of itself).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (pid_t p : copies_using(dir_, -1)) ::kill(p, SIGKILL);
  }

  /// Waits (at most `limit`) for the process to end by itself.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path out_file() const { return dir_ / "stdout.txt"; }
  std::filesystem::path err_file() const { return dir_ / "stderr.txt"; }
  std::string err_text() const { return slurp(err_file()); }
  std::string out_text() const { return slurp(out_file()); }

  std::optional<HttpAnswer> request(const std::string& method,
                                    const std::string& path,
                                    const std::string& body = "") {
    return send_raw(
        port_, method + " " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  }
  std::optional<json> get(const std::string& path) {
    auto a = request("GET", path);
    if (!a) return std::nullopt;
    return json::parse(a->body, nullptr, false);
  }
  json post(const std::string& path, const json& body, int want_status = 200) {
    auto a = request("POST", path, body.dump());
    EXPECT_TRUE(a) << path;
    if (!a) return nullptr;
    EXPECT_EQ(a->status, want_status) << path << " " << a->body;
    return json::parse(a->body, nullptr, false);
  }
  /// Polls the state until `pred` holds (at most `limit`).
  json wait_state(const std::function<bool(const json&)>& pred,
                  std::chrono::milliseconds limit = kPatience) {
    json s;
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      s = get("/api/state").value_or(nullptr);
      if (!s.is_null() && pred(s)) return s;
    }
    ADD_FAILURE() << "state never matched; last: " << s.dump() << "\n"
                  << err_text();
    return s;
  }

 private:
  std::filesystem::path dir_;
  std::string exe_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvanta::app::e2e

#endif  // KORVANTA_APP_E2E_TESTING_H_
