#ifndef KORVANTA_BENCHMARKS_BENCH_SUMMARY_H_
#define KORVANTA_BENCHMARKS_BENCH_SUMMARY_H_

// A figure table printed after a suite: the goals of a suite are ratios and
// per-item costs next to a baseline measured in the same run, which Google
// Benchmark's own table does not line up.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace korvanta::bench {

struct Figure {
  double value = 0;
  std::string unit;
  std::string baseline_name;
  double baseline = 0;
  std::string goal;
};

inline std::map<std::string, Figure>& figures() {
  static std::map<std::string, Figure> table;
  return table;
}

inline void record(const std::string& name, double value, std::string unit) {
  Figure& f = figures()[name];
  f.value = value;
  f.unit = std::move(unit);
}

inline void compare(const std::string& name, const std::string& baseline,
                    std::string goal) {
  figures()[name].baseline_name = baseline;
  figures()[name].goal = std::move(goal);
}

inline void print_figures() {
  std::printf("\n%-56s %14s   %-40s %14s   %s\n", "figure", "value",
              "baseline (same run)", "value", "goal");
  for (const auto& [name, f] : figures()) {
    if (f.unit.empty()) continue;
    std::printf("%-56s %11.3f %-4s", name.c_str(), f.value, f.unit.c_str());
    if (!f.baseline_name.empty()) {
      const auto it = figures().find(f.baseline_name);
      if (it != figures().end()) {
        // Rates are better when higher, costs when lower.
        const bool rate = f.unit.find("/s") != std::string::npos;
        const double ratio =
            rate ? f.value / it->second.value : it->second.value / f.value;
        std::printf(" %-40s %11.3f %-4s (x%.1f %s)", f.baseline_name.c_str(),
                    it->second.value, it->second.unit.c_str(), ratio,
                    rate ? "faster" : "less");
      }
    }
    if (!f.goal.empty()) std::printf("   %s", f.goal.c_str());
    std::printf("\n");
  }
}

}  // namespace korvanta::bench

#define KORVANTA_BENCHMARK_MAIN()                                       \
  int main(int argc, char** argv) {                                     \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    ::korvanta::bench::print_figures();                                 \
    return 0;                                                           \
  }

#endif  // KORVANTA_BENCHMARKS_BENCH_SUMMARY_H_
