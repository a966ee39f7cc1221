// Load at the program's edges that takes too long for every CI run (label
// "heavy"): a token list of 3,000,000 tokens at start-up, and a launch feed
// sending 10,000 launches a second for ten seconds. Each prints its figures.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "tests/e2e/faults/faults_world.h"
#include "tests/e2e/faults/launch_flood.h"

namespace korvanta::e2e::faults {
namespace {

TEST(Heavy, ThreeMillionTokensAtStartUp) {
  constexpr std::size_t kTokens = 3'000'000;
  const auto listed = mints(kTokens, 21);
  Reader run("three-million");
  world(run, listed);
  const auto size = std::filesystem::file_size(run.path("tokens.jsonl"));
  const auto began = std::chrono::steady_clock::now();
  run.start();
  ASSERT_TRUE(run.wait_out("running:", std::chrono::seconds(120))) << run.err();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
          .count();
  EXPECT_NE(run.out().find("token list: 3000000 tokens from "),
            std::string::npos)
      << run.out();
  const auto peak = status_kib(run.pid(), "VmHWM");
  const auto rss = status_kib(run.pid(), "VmRSS");
  // The last token of the list is called as listed.
  run.inject(call(1, listed.back()));
  ASSERT_TRUE(run.wait_ev("msg", 1, std::chrono::seconds(20))) << run.err();
  EXPECT_EQ(run.of("msg")[0]["actions"],
            Json::array({{{"forward", listed.back()}, {"layer", "Full"}}}));
  std::cout << "3,000,000 tokens (" << size / (1024 * 1024)
            << " MiB list): running after " << took << " s, peak "
            << peak / 1024 << " MiB, RSS " << rss / 1024
            << " MiB when running, engine_us " << run.of("msg")[0]["engine_us"]
            << "\n";
}

TEST(Heavy, TenSecondsOfTenThousandLaunchesPerSecond) {
  const FloodFigures fig = launch_flood("flood-long", 10'000, 10);
  EXPECT_EQ(fig.launches, 100'000u);
}

}  // namespace
}  // namespace korvanta::e2e::faults
