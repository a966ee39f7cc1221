#ifndef KORVANTA_BENCHMARKS_BENCH_PROCESS_H_
#define KORVANTA_BENCHMARKS_BENCH_PROCESS_H_

// Process-level measuring for the suites: a first (cold) call in a fresh
// process, CPU time next to wall time, and the resident memory the kernel
// counts for a process.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>

namespace korvanta::bench {

/// CPU time of the whole process so far (every thread), in seconds.
inline double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline double status_kib(const std::string& field,
                         const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
  }
  return 0;
}

struct ChildRun {
  double wall = 0;   // seconds; 0 when the child failed
  double cpu = 0;    // seconds of the child's CPU over the call
  double extra = 0;  // whatever the call returned (a memory figure, say)
};

/// Runs `f` once in a freshly forked copy of this process and returns its
/// times: the first call, with none of the buffers or freed blocks that
/// earlier calls in this process leave behind. Data made before the fork is
/// shared, so the caller prepares its inputs first. `f` returns a double
/// (passed back as `extra`) or nothing.
template <class F>
ChildRun in_child(F&& f) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ChildRun r;
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
    } else {
      r.extra = static_cast<double>(f());
    }
    r.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    r.cpu = cpu_seconds() - c0;
    const ssize_t n = ::write(fds[1], &r, sizeof r);
    ::_exit(n == sizeof r ? 0 : 1);
  }
  ::close(fds[1]);
  ChildRun r;
  if (pid < 0 || ::read(fds[0], &r, sizeof r) != sizeof r) r = {};
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace korvanta::bench

#endif  // KORVANTA_BENCHMARKS_BENCH_PROCESS_H_
