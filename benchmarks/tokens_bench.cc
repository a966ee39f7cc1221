// Token-list reading speed on a 1M-token list in both forms, against
// nlohmann's SAX parser over the same text, with the program's allocator.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "benchmarks/bench_process.h"
#include "benchmarks/bench_summary.h"
#include "detect/mint_testing.h"
#include "detect/tokens.h"
#include "detect/tokens_internal.h"

namespace {

using namespace korvanta;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTokens = 1000000;

std::string element(std::mt19937_64& rng, std::size_t i, bool stamp) {
  std::string e = "{\"ca\":\"" + testing::random_mint(rng) +
                  "\",\"symbol\":\"SYM" + std::to_string(i % 10000) +
                  "\",\"name\":\"Token number " + std::to_string(i) + "\"";
  if (stamp) e += ",\"timestamp\":" + std::to_string(1700000000000 + i);
  return e + "}";
}

// The launch log: one object per line.
const std::string& stream_list() {
  static const std::string text = [] {
    std::mt19937_64 rng(1);
    std::string t;
    for (std::size_t i = 0; i < kTokens; ++i) t += element(rng, i, true) + "\n";
    return t;
  }();
  return text;
}

// The token server's list: one array.
const std::string& array_list() {
  static const std::string text = [] {
    std::mt19937_64 rng(2);
    std::string t = "[";
    for (std::size_t i = 0; i < kTokens; ++i) {
      if (i > 0) t += ",\n";
      t += element(rng, i, false);
    }
    return t + "]\n";
  }();
  return text;
}

struct NullSax : nlohmann::json_sax<nlohmann::json> {
  std::size_t strings = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override {
    ++strings;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }
};

// Records "<name> (cold)": the best of three first calls, each in a fresh
// process; and "<name> (warm)": the best later call in this process, where
// the reader's buffers and the allocator's freed blocks are reused. The
// program parses a list once, cold, so cold is the figure that counts.
template <class F>
void throughput(benchmark::State& state, const std::string& text,
                const std::string& name, F&& parse) {
  static std::map<std::string, bool> first_done;
  if (!first_done[name]) {
    first_done[name] = true;
    double cold = 1e30;
    for (int i = 0; i < 3; ++i) {
      const double s = bench::in_child(parse).wall;
      if (s > 0) cold = std::min(cold, s);
    }
    bench::record(name + " (cold)",
                  static_cast<double>(text.size()) / cold / 1e6, "MB/s");
  }
  double best = 1e30;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    parse();
    best = std::min(best,
                    std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(text.size()));
  bench::record(name + " (warm)", static_cast<double>(text.size()) / best / 1e6,
                "MB/s");
}

void BM_ParseStream(benchmark::State& state) {
  const auto& text = stream_list();
  throughput(state, text, "parse_token_list 1M stream", [&] {
    const auto tokens = tokens::parse_token_list(text);
    if (tokens.size() != kTokens) std::abort();
  });
}
void BM_ParseArray(benchmark::State& state) {
  const auto& text = array_list();
  throughput(state, text, "parse_token_list 1M array", [&] {
    const auto tokens = tokens::parse_token_list(text);
    if (tokens.size() != kTokens) std::abort();
  });
}
void BM_ParseStreamCutAtEnd(benchmark::State& state) {
  // A torn last line (the launch log while a line is being appended): only
  // that line goes through the exact reader.
  static const std::string text = stream_list() + "{\"ca\":\"12";
  throughput(state, text, "parse_token_list 1M stream, torn last line", [&] {
    const auto tokens = tokens::parse_token_list(text);
    if (tokens.size() != kTokens) std::abort();
  });
}
void BM_ExactArray(benchmark::State& state) {
  const auto& text = array_list();
  throughput(state, text, "exact reader 1M array", [&] {
    benchmark::DoNotOptimize(tokens::detail::parse_token_list_exact(text));
  });
}
void BM_NlohmannSaxStream(benchmark::State& state) {
  const auto& text = stream_list();
  throughput(state, text, "nlohmann SAX 1M stream (per line)", [&] {
    NullSax sax;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      nlohmann::json::sax_parse(text.data() + at, text.data() + end, &sax);
      at = end + 1;
    }
    benchmark::DoNotOptimize(sax.strings);
  });
}
void BM_NlohmannSaxArray(benchmark::State& state) {
  const auto& text = array_list();
  throughput(state, text, "nlohmann SAX 1M array", [&] {
    NullSax sax;
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &sax);
    benchmark::DoNotOptimize(sax.strings);
  });
  // Cold beside cold, warm beside warm.
  for (const char* form : {"stream", "array"}) {
    const std::string base =
        std::string("nlohmann SAX 1M ") + form +
        (std::string(form) == "stream" ? " (per line)" : "");
    for (const char* when : {" (cold)", " (warm)"}) {
      bench::compare(std::string("parse_token_list 1M ") + form + when,
                     base + when, bench::at_least(700));
    }
  }
}
// What stops the cold parse short of the goal on this machine: the result
// lives in memory the process has never touched (about 100 bytes of token
// records and address texts per token), and the kernel's first touch of
// every page of it, in a fresh process, costs a fixed time whatever the
// parser does. Its rate over the same text is the ceiling of a cold parse.
void BM_FirstTouchBound(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* form : {"stream", "array"}) {
      const std::string& text =
          std::string(form) == "stream" ? stream_list() : array_list();
      std::size_t bytes = 0;
      {
        const auto tokens = tokens::parse_token_list(text);
        bytes = tokens.capacity() * sizeof(tokens::Token);
        for (const auto& t : tokens) {
          for (const std::string* s : {&t.ca, &t.symbol, &t.name}) {
            // Texts past the small-string buffer have a block of their own.
            if (s->capacity() > 15) bytes += s->capacity() + 1;
          }
        }
      }
      double best = 1e30;
      for (int run = 0; run < 3; ++run) {
        const double s = bench::in_child([bytes] {
                           auto* p =
                               static_cast<volatile char*>(std::malloc(bytes));
                           for (std::size_t i = 0; i < bytes; i += 4096)
                             p[i] = 1;
                           std::free(const_cast<char*>(p));
                         }).wall;
        if (s > 0) best = std::min(best, s);
      }
      const std::string name =
          std::string("bound: first touch of a cold parse's result, 1M ") +
          form;
      bench::record(name, static_cast<double>(text.size()) / best / 1e6,
                    "MB/s");
      bench::compare(
          name, "", {},
          std::to_string(bytes >> 20) + " MiB of new pages in a fresh process");
    }
  }
}

BENCHMARK(BM_FirstTouchBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStream)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseArray)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStreamCutAtEnd)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactArray)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannSaxStream)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannSaxArray)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

// Linked with the program's allocator (jemalloc) and its default settings.
KORVANTA_BENCHMARK_MAIN()
