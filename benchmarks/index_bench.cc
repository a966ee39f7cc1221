// The address index at 1M and 3M random mint addresses: build time and
// memory against the plain design (std::sort + std::unordered_map), and
// the lookup latencies of id_of and containing against their plain forms.

#include <benchmark/benchmark.h>
#include <jemalloc/jemalloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchmarks/bench_process.h"
#include "benchmarks/bench_summary.h"
#include "detect/index.h"
#include "detect/index_internal.h"
#include "detect/mint_testing.h"

namespace {

using namespace korvanta;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::vector<tokens::Token>& token_set(std::size_t n) {
  static std::map<std::size_t, std::vector<tokens::Token>> sets;
  auto& set = sets[n];
  if (set.empty()) {
    std::mt19937_64 rng(n);
    set.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      set.push_back({testing::random_mint(rng),
                     "SYM" + std::to_string(i % 1000),
                     "Token " + std::to_string(i)});
    }
  }
  return set;
}

std::string millions(std::size_t n) {
  return std::to_string(n / 1000000) + "M";
}

// ---- Build ------------------------------------------------------------------
//
// Cold is a first build in a freshly forked process (as at the program's
// start-up); warm is the best later build in this process, with the
// allocator's freed blocks at hand. Each is compared with the baseline
// measured the same way, in wall time and in CPU time (the build uses a
// second thread, so CPU time is the fair figure on a loaded machine).

void record_build(const std::string& name, double wall, double cpu) {
  bench::record(name, wall, "s");
  bench::record(name + ", cpu", cpu, "s");
}

void compare_build(const std::string& m, const char* when) {
  const std::string ours = "build " + m + " radix, " + when;
  const std::string base = "build " + m + " std::sort+unordered_map, " + when;
  bench::compare(ours, base, bench::faster_at_least(5));
  bench::compare(ours + ", cpu", base + ", cpu", bench::faster_at_least(5));
}

void BM_Build(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& set = token_set(n);
  const std::string m = millions(n);
  bench::ChildRun cold{1e30, 1e30, 0};
  for (int i = 0; i < 2; ++i) {
    const bench::ChildRun r = bench::in_child([&] {
      const double before = bench::status_kib("VmRSS");
      auto built = index::Index::build(set);
      benchmark::DoNotOptimize(built);
      // The pages the build touched for the first time, at its peak.
      return (bench::status_kib("VmHWM") - before) * 1024;
    });
    if (r.wall > 0 && r.wall < cold.wall) cold = r;
  }
  // What a cold build cannot go below on this machine: the kernel's first
  // touch of every page it writes (zeroing them), whatever the build does.
  const auto touched = static_cast<std::size_t>(std::max(0.0, cold.extra));
  double first_touch = 1e30;
  for (int run = 0; run < 3; ++run) {
    const double t = bench::in_child([touched] {
                       auto* p =
                           static_cast<volatile char*>(std::malloc(touched));
                       for (std::size_t i = 0; i < touched; i += 4096) p[i] = 1;
                       std::free(const_cast<char*>(p));
                     }).wall;
    if (t > 0) first_touch = std::min(first_touch, t);
  }
  double wall = 1e30, cpu = 1e30;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = set;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const double c0 = bench::cpu_seconds();
    auto built = index::Index::build(std::move(copy));
    wall = std::min(wall, seconds_since(t0));
    cpu = std::min(cpu, bench::cpu_seconds() - c0);
    state.PauseTiming();
    benchmark::DoNotOptimize(built);
    built = Result<index::Index>(index::Index());  // free before the next copy
    state.ResumeTiming();
  }
  record_build("build " + m + " radix, cold", cold.wall, cold.cpu);
  record_build("build " + m + " radix, warm", wall, cpu);
  compare_build(m, "cold");
  compare_build(m, "warm");
  const std::string bound = "bound: first touch of a cold build's pages, " + m;
  bench::record(bound, first_touch, "s");
  bench::compare(bound, "build " + m + " radix, cold", {},
                 std::to_string(touched >> 20) +
                     " MiB of new pages in a fresh process; the rest of the "
                     "cold build is its own work");
}
BENCHMARK(BM_Build)
    ->Arg(1000000)
    ->Arg(3000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The plain design: 39 postings reserved per token, std::sort, unique, and
// an unordered_map from address string to id.
void build_plain(const std::vector<tokens::Token>& set) {
  const std::size_t n = set.size();
  std::vector<std::uint64_t> postings;
  postings.reserve(39 * n);
  std::unordered_map<std::string, std::uint32_t> ids;
  ids.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string& ca = set[i].ca;
    ids.emplace(ca, i);
    for (std::size_t p = 0; p + 6 <= ca.size(); ++p) {
      if (auto g = index::detail::gram_of(ca.data() + p)) {
        postings.push_back((*g << 28) | i);
      }
    }
  }
  std::sort(postings.begin(), postings.end());
  postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
  benchmark::DoNotOptimize(postings.data());
  benchmark::DoNotOptimize(ids);
}

// One cold run in a child and one warm run here: at 3M tokens a run takes
// over ten seconds.
void BM_BuildStdSort(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& set = token_set(n);
  const std::string m = millions(n);
  const bench::ChildRun cold = bench::in_child([&] { build_plain(set); });
  build_plain(set);  // leaves its freed blocks to the allocator
  double wall = 1e30, cpu = 1e30;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = bench::cpu_seconds();
    build_plain(set);
    wall = std::min(wall, seconds_since(t0));
    cpu = std::min(cpu, bench::cpu_seconds() - c0);
  }
  record_build("build " + m + " std::sort+unordered_map, cold", cold.wall,
               cold.cpu);
  record_build("build " + m + " std::sort+unordered_map, warm", wall, cpu);
}
BENCHMARK(BM_BuildStdSort)
    ->Arg(1000000)
    ->Arg(3000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Returns the bytes jemalloc's threads hold in live allocations.
std::size_t allocated_bytes() {
  std::uint64_t epoch = 1;
  std::size_t sz = sizeof epoch;
  mallctl("epoch", &epoch, &sz, &epoch, sz);
  std::size_t allocated = 0;
  sz = sizeof allocated;
  if (mallctl("stats.allocated", &allocated, &sz, nullptr, 0) != 0) return 0;
  return allocated;
}

// Hands the pages of freed blocks back to the kernel, so that the resident
// size counts live memory only.
void purge_freed_pages() {
  // MALLCTL_ARENAS_ALL is 4096.
  static_assert(MALLCTL_ARENAS_ALL == 4096);
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

// Memory of the index, at 1M and 3M: its own count of its arrays, and what
// the process's resident size grows by while it is built (in a fresh
// process: the parsed list it is built from, then the index once the list
// is released, and the peak in between).
void BM_Memory(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto& set = token_set(n);
  const std::string m = millions(n);
  const double nd = static_cast<double>(n);
  for (auto _ : state) {
    {
      auto built = index::Index::build(set);
      const auto& idx = *built;
      const std::size_t postings = idx.postings().size();
      const auto use = idx.memory_use();
      bench::record(
          "memory " + m + ": bytes per posting",
          static_cast<double>(use.postings) / static_cast<double>(postings),
          "B");
      bench::record("memory " + m + ": bytes per token (w/o symbol, name)",
                    static_cast<double>(use.tokens - use.symbol_name_text) / nd,
                    "B");
      bench::record("memory " + m + ": bytes per token (with symbol, name)",
                    static_cast<double>(use.tokens) / nd, "B");
      bench::record("memory " + m + ": postings per token",
                    static_cast<double>(postings) / nd, "#");
      bench::record("memory " + m + ": index total",
                    static_cast<double>(use.tokens + use.postings) / 1048576.0,
                    "MiB");
      bench::compare("memory " + m + ": bytes per posting", "",
                     bench::at_most(9));
      bench::compare("memory " + m + ": bytes per token (w/o symbol, name)",
                     "memory " + m + ": unordered_map<string> per token",
                     bench::at_most(60));
    }
    // The plain address map, measured through the allocator.
    {
      const std::size_t before = allocated_bytes();
      std::unordered_map<std::string, std::uint32_t> ids;
      ids.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) ids.emplace(set[i].ca, i);
      bench::record("memory " + m + ": unordered_map<string> per token",
                    static_cast<double>(allocated_bytes() - before) / nd, "B");
    }
    // The whole process, as the kernel counts it.
    const bench::ChildRun r = bench::in_child([&] {
      purge_freed_pages();
      const double before = bench::status_kib("VmRSS");
      auto built = index::Index::build(set);
      purge_freed_pages();
      const double after = bench::status_kib("VmRSS");
      benchmark::DoNotOptimize(built);
      return after - before;
    });
    bench::record("memory " + m + ": process RSS growth for the index",
                  r.extra / 1024.0, "MiB");
    bench::compare("memory " + m + ": process RSS growth for the index",
                   "memory " + m + ": index total");
  }
}
BENCHMARK(BM_Memory)->Arg(1000000)->Arg(3000000)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// ---- Lookups at 3M tokens ---------------------------------------------------

const index::Index& index_3m() {
  static index::Index idx = [] {
    auto built = index::Index::build(token_set(3000000));
    return std::move(*built);
  }();
  return idx;
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
  double mean = 0;
};

template <class F>
Latency measure(std::size_t count, F&& f) {
  std::vector<double> ns(count);
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    f(i);
    ns[i] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    sum += ns[i];
  }
  std::sort(ns.begin(), ns.end());
  return {ns[count / 2], ns[count * 99 / 100],
          sum / static_cast<double>(count)};
}

// The probing as first designed: binary search over the whole array, every
// probe taken, no early stop.
std::vector<std::uint32_t> containing_plain(const index::Index& idx,
                                            std::string_view fragment) {
  std::vector<std::uint32_t> out;
  const std::size_t n = fragment.size();
  if (n < 6) return out;
  const std::size_t step = std::max<std::size_t>(1, (n - 6) / 3);
  const auto post = idx.postings();
  const std::uint64_t* lo = nullptr;
  const std::uint64_t* hi = nullptr;
  bool ok = !post.empty();
  for (std::size_t pos = 0; ok && pos + 6 <= n; pos += step) {
    const auto g = index::detail::gram_of(fragment.data() + pos);
    if (!g) {
      ok = false;
      break;
    }
    const std::uint64_t key = *g << 28;
    const auto* a =
        std::lower_bound(post.data(), post.data() + post.size(), key);
    const auto* e =
        std::lower_bound(a, post.data() + post.size(), key + (1ull << 28));
    if (a == e) {
      ok = false;
      break;
    }
    if (lo == nullptr || e - a < hi - lo) {
      lo = a;
      hi = e;
    }
  }
  if (ok) {
    for (const auto* p = lo; p < hi; ++p) {
      const auto id = static_cast<std::uint32_t>(*p & index::detail::kIdMask);
      if (idx.token(id).ca.find(fragment) != std::string_view::npos) {
        out.push_back(id);
      }
    }
  }
  for (std::size_t id = idx.indexed(); id < idx.size(); ++id) {
    if (idx.token(static_cast<std::uint32_t>(id)).ca.find(fragment) !=
        std::string_view::npos) {
      out.push_back(static_cast<std::uint32_t>(id));
    }
  }
  return out;
}

std::vector<std::string> present_fragments(std::size_t len, std::size_t count) {
  const auto& set = token_set(3000000);
  std::mt19937_64 rng(len);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& ca = set[rng() % set.size()].ca;
    out.push_back(ca.substr(rng() % (ca.size() - len + 1), len));
  }
  return out;
}

std::vector<std::string> absent_fragments(std::size_t len, std::size_t count) {
  const auto& idx = index_3m();
  std::mt19937_64 rng(len + 100);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string f;
    for (std::size_t j = 0; j < len; ++j) {
      f.push_back(text::kBase58Alphabet[rng() % 58]);
    }
    if (idx.containing(f).empty()) out.push_back(std::move(f));
  }
  return out;
}

void lookup_figures(const std::string& label,
                    const std::vector<std::string>& fragments) {
  const auto& idx = index_3m();
  std::vector<std::uint32_t> buf;
  std::size_t found = 0;
  std::size_t mismatches = 0;
  for (const auto& f : fragments) {
    if (idx.containing(f) != containing_plain(idx, f)) ++mismatches;
  }
  const Latency fast = measure(fragments.size(), [&](std::size_t i) {
    idx.containing(fragments[i], buf);
    found += buf.size();
  });
  const Latency plain = measure(fragments.size(), [&](std::size_t i) {
    found += containing_plain(idx, fragments[i]).size();
  });
  benchmark::DoNotOptimize(found);
  bench::record("containing 3M " + label + " p50", fast.p50 / 1000, "us");
  bench::record("containing 3M " + label + " p99", fast.p99 / 1000, "us");
  bench::record("containing 3M " + label + " plain probing p50",
                plain.p50 / 1000, "us");
  bench::record("containing 3M " + label + " plain probing p99",
                plain.p99 / 1000, "us");
  bench::record("containing 3M " + label + " result mismatches",
                static_cast<double>(mismatches), "#");
  bench::compare("containing 3M " + label + " p50",
                 "containing 3M " + label + " plain probing p50");
  bench::compare("containing 3M " + label + " p99",
                 "containing 3M " + label + " plain probing p99");
}

void BM_Containing(benchmark::State& state) {
  index_3m();
  for (auto _ : state) {
    lookup_figures("8-char present", present_fragments(8, 200000));
    lookup_figures("12-char present", present_fragments(12, 100000));
    lookup_figures("8-char absent", absent_fragments(8, 200000));
  }
  bench::compare("containing 3M 8-char present p50",
                 "containing 3M 8-char present plain probing p50",
                 bench::at_most(2));
  bench::compare("containing 3M 8-char present p99",
                 "containing 3M 8-char present plain probing p99",
                 bench::at_most(5));
  bench::compare("containing 3M 8-char absent p50",
                 "containing 3M 8-char absent plain probing p50",
                 bench::at_most(1));
  bench::compare("containing 3M 8-char absent p99",
                 "containing 3M 8-char absent plain probing p99");
}
BENCHMARK(BM_Containing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdOf(benchmark::State& state) {
  const auto& idx = index_3m();
  const auto& set = token_set(3000000);
  std::unordered_map<std::string, std::uint32_t> plain;
  plain.reserve(set.size());
  for (std::uint32_t i = 0; i < set.size(); ++i) plain.emplace(set[i].ca, i);
  std::mt19937_64 rng(3);
  std::vector<std::string> queries;
  for (int i = 0; i < 400000; ++i) {
    if (i % 4 == 3) {
      queries.push_back(testing::random_mint(rng));  // not listed
    } else {
      queries.push_back(set[rng() % set.size()].ca);
    }
  }
  for (auto _ : state) {
    std::size_t hits = 0;
    const Latency fast = measure(queries.size(), [&](std::size_t i) {
      hits += idx.id_of(queries[i]).has_value();
    });
    const Latency base = measure(queries.size(), [&](std::size_t i) {
      hits += plain.count(queries[i]);
    });
    benchmark::DoNotOptimize(hits);
    bench::record("id_of 3M p50", fast.p50, "ns");
    bench::record("id_of 3M mean", fast.mean, "ns");
    bench::record("id_of 3M unordered_map<string> p50", base.p50, "ns");
    bench::record("id_of 3M unordered_map<string> mean", base.mean, "ns");
    bench::compare("id_of 3M p50", "id_of 3M unordered_map<string> p50",
                   bench::at_most(500));
    bench::compare("id_of 3M mean", "id_of 3M unordered_map<string> mean");
  }
}
BENCHMARK(BM_IdOf)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

KORVANTA_BENCHMARK_MAIN()
