// Character-level costs: the public-key test against a byte-wise Base58
// decoder, and the per-message normalise and cut.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/bench_summary.h"
#include "detect/mint_testing.h"
#include "detect/text.h"

namespace {

using namespace korvanta;

std::vector<std::string> keys44() {
  std::mt19937_64 rng(1);
  std::vector<std::string> out;
  while (out.size() < 1024) {
    std::string m = testing::random_mint(rng);
    if (m.size() == 44) out.push_back(std::move(m));
  }
  return out;
}

// The textbook decoder: one character per step over a byte array.
bool is_pubkey_bytewise(std::string_view s) {
  if (s.size() < 32 || s.size() > 44) return false;
  std::array<std::uint8_t, 40> buf{};
  std::size_t len = 0;  // bytes in use, least significant first
  std::size_t zeros = 0;
  while (zeros < s.size() && s[zeros] == '1') ++zeros;
  for (char c : s.substr(zeros)) {
    // kBase58Values gives each byte its digit value, with a negative entry for any character
    // outside the alphabet, which rejects the string at once.
    int carry = text::kBase58Values[static_cast<unsigned char>(c)];
    if (carry < 0) return false;
    // Multiplies the value so far by 58 and adds the digit, carrying eight bits at a time from the
    // least significant byte upward; a carry past 40 bytes rejects.
    for (std::size_t i = 0; i < len; ++i) {
      carry += buf[i] * 58;
      buf[i] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      if (len == buf.size()) return false;
      buf[len++] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
  }
  // Leading '1's stand for zero bytes, so a string with no leading '1' passes only if it decodes
  // to exactly 32 bytes.
  return zeros + len == 32;
}

template <bool (*F)(std::string_view)>
void run_pubkey(benchmark::State& state, const char* name) {
  static const auto keys = keys44();
  std::size_t i = 0;
  std::size_t hits = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The mask cycles through the 1024 keys; every key should pass, so hits should equal the
  // iteration count.
  for (auto _ : state) hits += F(keys[i++ & 1023]);
  const auto t1 = std::chrono::steady_clock::now();
  // Any rejected key leaves hits short of iterations and marks the run failed.
  if (hits != static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("wrong answer");
  }
  // Records the mean wall-clock nanoseconds per call, loop overhead included.
  bench::record(name,
                std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(state.iterations()),
                "ns");
}

void BM_IsPubkey44(benchmark::State& state) {
  run_pubkey<text::is_pubkey>(state, "text::is_pubkey, 44 chars");
  bench::compare("text::is_pubkey, 44 chars", "byte-wise decoder, 44 chars",
                 bench::at_most(100));
}
void BM_IsPubkey44Bytewise(benchmark::State& state) {
  run_pubkey<is_pubkey_bytewise>(state, "byte-wise decoder, 44 chars");
}
BENCHMARK(BM_IsPubkey44);
BENCHMARK(BM_IsPubkey44Bytewise);

std::string message() {
  // Holds emoji, look-alike letters, a zero-width space, fullwidth letters and a 44-character
  // address split across two adjacent literals.
  return "🚀 New gem just launched!! CA: 7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRu"
         "JosgAsU — don't miss it. Chart soon, LP burned, dev doxxed. "
         "Sеnd it tо the mооn \u200Bwith the ｆｕｌｌ team 2x 5x 10x 🔥 "
         "join t.me/example for more";
}

void BM_Normalize(benchmark::State& state) {
  const std::string m = message();
  for (auto _ : state) benchmark::DoNotOptimize(text::normalize(m));
  state.SetBytesProcessed(state.iterations() * m.size());
}
void BM_Runs(benchmark::State& state) {
  // Normalises once outside the loop so only runs is timed, and the byte count uses the normalised
  // length.
  const std::string m = text::normalize(message());
  for (auto _ : state) benchmark::DoNotOptimize(text::runs(m));
  state.SetBytesProcessed(state.iterations() * m.size());
}
BENCHMARK(BM_Normalize);
BENCHMARK(BM_Runs);

}  // namespace

KORVANTA_BENCHMARK_MAIN()
