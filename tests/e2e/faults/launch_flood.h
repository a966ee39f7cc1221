#ifndef KORVANTA_TESTS_E2E_FAULTS_LAUNCH_FLOOD_H_
#define KORVANTA_TESTS_E2E_FAULTS_LAUNCH_FLOOD_H_

// A launch feed that sends launches at a steady rate into a dry `run`, and
// what the program did with them: every launch in its launch log, the last
// one callable as a listed token, and its memory on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/e2e/faults/faults_world.h"
#include "tests/fakes/feed/feed_server.h"

namespace korvanta::e2e::faults {

struct FloodFigures {
  std::size_t launches = 0;
  double seconds = 0;           // from "connected" to the last launch logged
  std::uint64_t peak_kib = 0;   // VmHWM of the process
  std::uint64_t start_kib = 0;  // VmRSS once connected
  std::uint64_t end_kib = 0;    // VmRSS after the flood
  std::size_t rebuilds = 0;     // "index" lines
};

inline std::size_t count_lines(const std::string& path) {
  std::ifstream f(path);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(f),
                                             std::istreambuf_iterator<char>(),
                                             '\n'));
}

/// Floods a dry run with `per_second` launches a second for `seconds`.
inline FloodFigures launch_flood(const std::string& name,
                                 std::size_t per_second, std::size_t seconds) {
  FloodFigures fig;
  const std::size_t total = per_second * seconds;
  const auto launched = mints(total, 99);
  std::vector<fakes::FeedStep> steps;
  steps.reserve(total + total / 100 + 1);
  constexpr std::size_t kBatch = 100;
  for (std::size_t i = 0; i < total; ++i) {
    if (i % kBatch == 0) {
      steps.push_back(fakes::FeedStep::at(
          std::chrono::milliseconds(i * 1000 / per_second)));
    }
    steps.push_back(fakes::FeedStep::text(Json{
        {"mint", launched[i]},
        {"symbol", "L" + std::to_string(i)},
        {"name", "Launch"},
        {"pool", "pump"}}.dump()));
  }
  fakes::FeedServer feed({fakes::FeedScript{false, std::move(steps)}});

  const auto listed = mints(3, 98);
  Reader run(name);
  world(run, listed);
  run.config["launch_feed"] = "true";
  run.config["launch_feed_url"] =
      quoted("ws://127.0.0.1:" + std::to_string(feed.port()));
  // Every launch the loop takes while no rebuild runs starts one, so the
  // last "index" line counts every launch the loop has taken: the only sign,
  // outside the process, that the loop has caught up with the feed. (The log
  // line is written before the token is handed over, and the loop serves its
  // inputs in a random rotation, so a call injected as soon as the log is
  // complete may be served before a backlog of launches.)
  run.config["compact_after"] = "1";
  run.start();
  EXPECT_TRUE(run.wait_out("running:")) << run.err();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 30);
  while (run.err().find("launch feed: connected") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto connected = std::chrono::steady_clock::now();
  fig.start_kib = status_kib(run.pid(), "VmRSS");

  // The launch log is the token list file: the listed tokens, then one line
  // per launch.
  const std::string launch_log = run.path("tokens.jsonl");
  std::size_t logged = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t lines = count_lines(launch_log);
    logged = lines > listed.size() ? lines - listed.size() : 0;
    if (logged >= total) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                              connected)
                    .count();
  fig.launches = logged;
  EXPECT_EQ(logged, total) << "launches lost";
  const std::size_t every = listed.size() + total;
  EXPECT_TRUE(run.wait_log(
      [every](const std::vector<Json>& lines) {
        for (const Json& l : lines) {
          if (l.value("ev", "") == "index" && l.value("tokens", 0u) == every)
            return true;
        }
        return false;
      },
      std::chrono::seconds(seconds + 30)))
      << "the loop never indexed every launch";

  // Every launch is a listed token now.
  run.inject(call(1, launched.back()));
  EXPECT_TRUE(run.wait_ev("sent", 1, std::chrono::seconds(20))) << run.err();
  const auto msg = run.of("msg");
  if (!msg.empty()) {
    EXPECT_EQ(msg[0]["actions"],
              Json::array({{{"forward", launched.back()}, {"layer", "Full"}}}));
  }
  fig.end_kib = status_kib(run.pid(), "VmRSS");
  fig.peak_kib = status_kib(run.pid(), "VmHWM");
  fig.rebuilds = run.of("index").size();
  std::cout << name << ": " << fig.launches << " launches in " << fig.seconds
            << " s (" << static_cast<double>(fig.launches) / fig.seconds
            << " per s), RSS " << fig.start_kib / 1024 << " MiB at connect, "
            << fig.end_kib / 1024 << " MiB after, peak " << fig.peak_kib / 1024
            << " MiB, " << fig.rebuilds << " index swaps\n";
  return fig;
}

}  // namespace korvanta::e2e::faults

#endif  // KORVANTA_TESTS_E2E_FAULTS_LAUNCH_FLOOD_H_
