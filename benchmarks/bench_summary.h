#ifndef KORVANTA_BENCHMARKS_BENCH_SUMMARY_H_
#define KORVANTA_BENCHMARKS_BENCH_SUMMARY_H_

// A figure table printed after a suite: the goals of a suite are ratios and
// per-item costs next to a baseline measured in the same run, which Google
// Benchmark's own table does not line up. Each row says in words how the
// figure compares with its baseline and whether its goal is met.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace korvanta::bench {

/// What a figure must reach: a bound on the figure itself, or on how it
/// compares with its baseline.
struct Goal {
  enum class Kind {
    kNone,
    kAtMost,
    kAtLeast,
    kTimesBaselineAtMost,
    kFasterAtLeast
  };
  Kind kind = Kind::kNone;
  double bound = 0;
};
inline Goal at_most(double v) { return {Goal::Kind::kAtMost, v}; }
inline Goal at_least(double v) { return {Goal::Kind::kAtLeast, v}; }
/// The figure is at most `r` times its baseline (a cost next to the cost of
/// the work it cannot avoid).
inline Goal times_baseline_at_most(double r) {
  return {Goal::Kind::kTimesBaselineAtMost, r};
}
/// The figure is at least `r` times faster than its baseline.
inline Goal faster_at_least(double r) {
  return {Goal::Kind::kFasterAtLeast, r};
}

struct Figure {
  double value = 0;
  std::string unit;
  std::string baseline_name;
  Goal goal;
  std::string note;
};

struct Table {
  std::vector<std::string> order;  // as first named
  std::map<std::string, Figure> rows;
  Figure& at(const std::string& name) {
    auto [it, fresh] = rows.try_emplace(name);
    if (fresh) order.push_back(name);
    return it->second;
  }
};

inline Table& figures() {
  static Table table;
  return table;
}

inline void record(const std::string& name, double value, std::string unit) {
  Figure& f = figures().at(name);
  f.value = value;
  f.unit = std::move(unit);
}

/// Sets the baseline (a figure of the same run; empty for none) and the goal
/// of `name`; `note` is printed beside it (what the goal leaves out, say).
inline void compare(const std::string& name, const std::string& baseline,
                    Goal goal = {}, std::string note = {}) {
  Figure& f = figures().at(name);
  f.baseline_name = baseline;
  f.goal = goal;
  f.note = std::move(note);
}

namespace detail {

// Times are costs, sizes are costs, rates are gains.
inline bool higher_is_better(const std::string& unit) {
  return unit.find("/s") != std::string::npos;
}
inline bool is_size(const std::string& unit) {
  return unit == "B" || unit == "KiB" || unit == "MiB" || unit == "GiB";
}

// "3.2 times slower", "6.5 times faster", "1.3 times larger", "the same".
inline std::string in_words(const Figure& f, double baseline) {
  if (baseline <= 0 || f.value <= 0) return "-";
  const double ratio = f.value / baseline;
  const bool up = ratio >= 1;
  const double times = up ? ratio : 1 / ratio;
  char buf[96];
  if (times < 1.005) return "the same";
  const char* word;
  if (is_size(f.unit)) {
    word = up ? "larger" : "smaller";
  } else if (higher_is_better(f.unit)) {
    word = up ? "faster" : "slower";
  } else if (f.unit == "#") {
    word = up ? "more" : "fewer";
  } else {
    word = up ? "slower" : "faster";
  }
  std::snprintf(buf, sizeof buf, "%.2f times %s (ratio %.3f)", times, word,
                ratio);
  return buf;
}

inline std::string goal_text(const Figure& f) {
  char buf[96];
  switch (f.goal.kind) {
    case Goal::Kind::kNone:
      return "";
    case Goal::Kind::kAtMost:
      std::snprintf(buf, sizeof buf, "at most %g %s", f.goal.bound,
                    f.unit.c_str());
      break;
    case Goal::Kind::kAtLeast:
      std::snprintf(buf, sizeof buf, "at least %g %s", f.goal.bound,
                    f.unit.c_str());
      break;
    case Goal::Kind::kTimesBaselineAtMost:
      std::snprintf(buf, sizeof buf, "at most %g times the baseline",
                    f.goal.bound);
      break;
    case Goal::Kind::kFasterAtLeast:
      std::snprintf(buf, sizeof buf,
                    "at least %g times faster than the baseline", f.goal.bound);
      break;
  }
  return buf;
}

// "met", "NOT met", or "-" when the figure or its baseline is missing.
inline const char* verdict(const Figure& f, const Figure* base) {
  const double b = base ? base->value : 0;
  switch (f.goal.kind) {
    case Goal::Kind::kNone:
      return "";
    case Goal::Kind::kAtMost:
      return f.value <= f.goal.bound ? "met" : "NOT met";
    case Goal::Kind::kAtLeast:
      return f.value >= f.goal.bound ? "met" : "NOT met";
    case Goal::Kind::kTimesBaselineAtMost:
      if (b <= 0) return "-";
      return f.value <= f.goal.bound * b ? "met" : "NOT met";
    case Goal::Kind::kFasterAtLeast: {
      if (b <= 0 || f.value <= 0) return "-";
      const double speedup =
          higher_is_better(f.unit) ? f.value / b : b / f.value;
      return speedup >= f.goal.bound ? "met" : "NOT met";
    }
  }
  return "";
}

}  // namespace detail

// A result that must not move when only speed changes (what the engine
// decides, for one): printed under the table, and a failed one fails the run.
struct Check {
  std::string name;
  bool ok = false;
  std::string detail;
};

inline std::vector<Check>& checks() {
  static std::vector<Check> c;
  return c;
}

inline void check(std::string name, bool ok, std::string detail) {
  checks().push_back({std::move(name), ok, std::move(detail)});
}

inline bool checks_pass() {
  for (const Check& c : checks())
    if (!c.ok) return false;
  return true;
}

inline void print_figures() {
  Table& t = figures();
  std::printf("\n%-58s %16s | %-52s %16s | %-34s | %s\n", "figure", "measured",
              "baseline (same run)", "", "compared with the baseline",
              "goal: verdict");
  for (const std::string& name : t.order) {
    const Figure& f = t.rows[name];
    if (f.unit.empty()) continue;
    const Figure* base = nullptr;
    if (!f.baseline_name.empty()) {
      auto it = t.rows.find(f.baseline_name);
      if (it != t.rows.end() && !it->second.unit.empty()) base = &it->second;
    }
    std::printf("%-58s %11.3f %-4s |", name.c_str(), f.value, f.unit.c_str());
    if (base) {
      std::printf(" %-52s %11.3f %-4s | %-34s |", f.baseline_name.c_str(),
                  base->value, base->unit.c_str(),
                  detail::in_words(f, base->value).c_str());
    } else {
      std::printf(" %-52s %16s | %-34s |", "", "", "");
    }
    const std::string goal = detail::goal_text(f);
    if (!goal.empty())
      std::printf(" %s: %s", goal.c_str(), detail::verdict(f, base));
    if (!f.note.empty())
      std::printf("%s(%s)", goal.empty() ? " " : " ", f.note.c_str());
    std::printf("\n");
  }
  for (const Check& c : checks()) {
    std::printf("\ncheck: %s: %s (%s)", c.name.c_str(),
                c.ok ? "unchanged" : "CHANGED", c.detail.c_str());
  }
  if (!checks().empty()) std::printf("\n");
  std::fflush(stdout);
}

}  // namespace korvanta::bench

#define KORVANTA_BENCHMARK_MAIN()                                       \
  int main(int argc, char** argv) {                                     \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    ::korvanta::bench::print_figures();                                 \
    return ::korvanta::bench::checks_pass() ? 0 : 1;                    \
  }

#endif  // KORVANTA_BENCHMARKS_BENCH_SUMMARY_H_
