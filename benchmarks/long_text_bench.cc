// Texts as long as a stranger may make them: the link step over a 1 MiB
// message, the scan of a 1 MiB fetched page (the page cap), and the detection
// engine per byte of a long message. Every step must cost time linear in the
// text's length, so each figure is a whole pass over one such text.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/bench_summary.h"
#include "detect/engine.h"
#include "detect/index.h"
#include "detect/mint_testing.h"
#include "reader/links/links.h"
#include "reader/links/page.h"

namespace {

using namespace korvanta;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kTokens = 100'000;

// Repeats `piece` until the text holds `size` bytes (cut at a piece's end).
std::string repeat(const std::string& piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() + piece.size() <= size) out += piece;
  return out;
}

// A message made only of links to hosts that are never fetched: the link
// step reads every one of them and keeps none.
const std::string& link_message() {
  static const std::string text =
      repeat("https://x.com/a/status/1 t.me/abc https://pump.fun/c ", kMiB);
  return text;
}

// A page dense in tags and short Base58 runs, with non-ASCII text between
// them: every pattern of the scan matches tens of thousands of times.
const std::string& page() {
  static const std::string text = repeat(
      "<div class=\"row\"><a href=\"/t/9xQe\">gm frens \u00e9t\u00e9 "
      "\u20ac5 7xKX tg2 CW87</a><br/></div>\n",
      kMiB);
  return text;
}

const index::Index& small_index() {
  static const index::Index idx = [] {
    std::mt19937_64 rng(5);
    std::vector<tokens::Token> list;
    list.reserve(kTokens);
    for (std::size_t i = 0; i < kTokens; ++i) {
      list.push_back({testing::random_mint(rng), "SYM", "Token"});
    }
    auto built = index::Index::build(std::move(list));
    if (!built) std::abort();
    return std::move(*built);
  }();
  return idx;
}

// Chatter with a Base58-looking word every few words and non-ASCII text: the
// runs the finder must look up without any being a listed address.
const std::string& long_message() {
  static const std::string text = repeat(
      "gm frens this one is going to send \u00e9t\u00e9 hard 4kLm9 chart "
      "looks clean 7xKXtg2CW87d97 dev based \u20ac ",
      kMiB);
  return text;
}

// One whole pass per iteration; records the mean in ms.
template <class F>
void per_pass(benchmark::State& state, const std::string& name, F&& pass) {
  double total_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pass();
    total_ms +=
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  const double ms = total_ms / static_cast<double>(state.iterations());
  state.counters["ms"] = ms;
  bench::record(name, ms, "ms");
}

void BM_LinkStep(benchmark::State& state) {
  const std::vector<std::string> texts = {link_message()};
  per_pass(state, "link step, 1 MiB message",
           [&] { benchmark::DoNotOptimize(links::collect(texts)); });
  bench::compare("link step, 1 MiB message", "", bench::at_most(50));
}
BENCHMARK(BM_LinkStep)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_PageScan(benchmark::State& state) {
  const std::string& html = page();
  per_pass(state, "page scan, 1 MiB page",
           [&] { benchmark::DoNotOptimize(links::page_runs(html)); });
  bench::compare("page scan, 1 MiB page", "", bench::at_most(50));
}
BENCHMARK(BM_PageScan)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_EngineLongMessage(benchmark::State& state) {
  const index::Index& idx = small_index();
  const std::vector<std::string> pieces = {long_message()};
  engine::Engine engine;
  std::uint64_t now = 1'700'000'000'000;
  std::int64_t chat = 0;
  double total_ns = 0;
  for (auto _ : state) {
    // A chat of its own each time: the cost is the text's, not a history's.
    ++chat;
    now += 700;
    const auto t0 = Clock::now();
    engine::Outcome out =
        engine.process_opts(idx, chat, chat, now, pieces, false);
    total_ns +=
        std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(out);
  }
  const double per_byte = total_ns / static_cast<double>(state.iterations()) /
                          static_cast<double>(pieces[0].size());
  state.counters["ns_per_byte"] = per_byte;
  bench::record("engine, 1 MiB message, per byte", per_byte, "ns");
  bench::compare("engine, 1 MiB message, per byte", "", bench::at_most(100));
}
BENCHMARK(BM_EngineLongMessage)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

KORVANTA_BENCHMARK_MAIN();
