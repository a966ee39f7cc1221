#ifndef KORVANTA_TESTS_E2E_FAULTS_FAULTS_WORLD_H_
#define KORVANTA_TESTS_E2E_FAULTS_FAULTS_WORLD_H_

// The world of the fault tests: one source chat and a destination, a token
// list of random listed mints, a paired device, and readers of a process's
// memory figures.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "detect/mint_testing.h"
#include "tests/e2e/run/run_harness.h"

namespace korvanta::e2e::faults {

inline constexpr std::int64_t kSource = -1005001;
inline constexpr std::int64_t kDest = -1005002;

/// The program's test setting of the service rate limit: "{calls}/{ms}".
inline constexpr const char* kLimitEnv = "KORVANTA_SERVICE_LIMIT_FOR_TESTS";

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

/// `n` distinct random mint addresses, the same for the same seed.
inline std::vector<std::string> mints(std::size_t n, std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(testing::random_mint(rng));
  return out;
}

/// Writes `listed` as a token list (stream form) to `path`.
inline void write_token_list(const std::string& path,
                             const std::vector<std::string>& listed) {
  std::ofstream f(path);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    f << "{\"ca\":\"" << listed[i] << "\",\"symbol\":\"T" << i
      << "\",\"name\":\"Token " << i << "\"}\n";
  }
}

/// The chats, the token list and a reading configuration without bursts.
inline void world(Reader& run, const std::vector<std::string>& listed) {
  run.scenario["chats"] = {
      {{"@type", "chat"},
       {"id", kSource},
       {"title", "Calls"},
       {"type",
        {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", -kSource}}}},
      {{"@type", "chat"},
       {"id", kDest},
       {"title", "Out"},
       {"type",
        {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", -kDest}}}}};
  write_token_list(run.path("tokens.jsonl"), listed);
  run.config["token_list_file"] = quoted(run.path("tokens.jsonl"));
  run.config["sources"] = "[" + std::to_string(kSource) + "]";
  run.config["burst_per_min"] = "0";
  run.config["follow_links"] = "false";
  run.config["rpc_url"] = quoted("http://127.0.0.1:1");
  run.config["api_url"] = quoted("http://127.0.0.1:1");
}

/// A paired device that talks to `api_url`, in signal mode; the session
/// folder owner-only, as `pair` makes it.
inline void paired(Reader& run, const std::string& api_url) {
  std::filesystem::create_directories(run.path("session"));
  std::filesystem::permissions(run.path("session"),
                               std::filesystem::perms::owner_all);
  std::ofstream(run.path("session/device.json")) << Json{
      {"deviceId", "dev-faults"},
      {"apiUrl", api_url},
      {"deviceKey", "dk-faults"}}.dump();
  std::filesystem::permissions(
      run.path("session/device.json"),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  run.config["mode"] = quoted("signal");
}

/// "call {mint}" as message `n` of the source chat.
inline Json call(std::int64_t n, const std::string& mint) {
  return new_message(text_message(kSource, msg_id(n), "call " + mint + " now"));
}

/// One line of /proc/{pid}/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline std::uint64_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

inline std::size_t count_ev(const std::vector<Json>& lines,
                            const std::string& ev) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.value("ev", "") == ev;
  return n;
}

}  // namespace korvanta::e2e::faults

#endif  // KORVANTA_TESTS_E2E_FAULTS_FAULTS_WORLD_H_
