#ifndef KORVANTA_READER_CLI_PROCESS_TESTING_H_
#define KORVANTA_READER_CLI_PROCESS_TESTING_H_

// Test helper: runs a program with arguments, extra environment and
// standard input, and collects its output and exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace korvanta::testing {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;
  std::string err;
};

/// The current environment with `env` laid over it (an empty value unsets).
inline std::vector<std::string> merged_environment(
    const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (env.count(kv.substr(0, kv.find('=')))) continue;
    env_text.push_back(std::move(kv));
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) env_text.push_back(k + "=" + v);
  }
  return env_text;
}

/// A program left running with its standard input open, for a test that
/// needs it alive while other programs run: wait for a line it prints, do
/// the rest, then `finish`. Killed when dropped unfinished.
class Started {
 public:
  /// Starts `args[0]` with `args` and the current environment plus `env`
  /// (an empty value unsets); `running()` is false when it could not be
  /// started.
  Started(const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> env_text = merged_environment(env);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) ||
        ::pipe2(err, O_CLOEXEC))
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const int rc =
        ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
    if (rc != 0) {
      pid_ = -1;
      close_all();
    }
  }
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_all();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool running() const { return pid_ > 0; }

  /// Writes `input` to standard input; a program that has closed it (or
  /// ended) loses it without a SIGPIPE here. Small inputs fit the pipe
  /// buffer, and the program reads them as it asks.
  void send(const std::string& input) {
    if (in_ < 0 || input.empty()) return;
    const struct sigaction ignore_pipe = [] {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      return sa;
    }();
    struct sigaction old {};
    ::sigaction(SIGPIPE, &ignore_pipe, &old);
    (void)!::write(in_, input.data(), input.size());
    ::sigaction(SIGPIPE, &old, nullptr);
  }

  /// Collects output until standard output holds `text`; false when the
  /// program closed its output first or `limit` passed.
  bool wait_for_output(const std::string& text,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (result_.out.find(text) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }

  /// Closes standard input, collects the rest of the output and waits for
  /// the exit (killed after `limit`).
  ProcessResult finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    while (fds_[0] >= 0 || fds_[1] >= 0) {
      if (!pump(deadline)) {
        if (fds_[0] < 0 && fds_[1] < 0) break;
        ::kill(pid_, SIGKILL);
        killed = true;
        break;
      }
    }
    int wstatus = 0;
    if (pid_ > 0) ::waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    close_all();
    if (!killed && WIFEXITED(wstatus)) result_.status = WEXITSTATUS(wstatus);
    return result_;
  }

 private:
  // One poll over both outputs; false once both are closed or at `deadline`.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0) return false;
    std::string* sinks[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }
  void close_all() {
    for (int* fd : {&in_, &fds_[0], &fds_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int fds_[2] = {-1, -1};
  ProcessResult result_;
};

/// Runs `args[0]` with `args`, the current environment plus `env` (an empty
/// value unsets), and `input` on standard input (then closed). Killed after
/// `limit`.
inline ProcessResult run_process(
    const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env = {},
    const std::string& input = "",
    std::chrono::seconds limit = std::chrono::seconds(30)) {
  Started program(args, env);
  if (!program.running()) return ProcessResult{};
  program.send(input);
  return program.finish(limit);
}

}  // namespace korvanta::testing

#endif  // KORVANTA_READER_CLI_PROCESS_TESTING_H_
