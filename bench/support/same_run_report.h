#pragma once

// Figures compared with what they are compared with, both from the same run: Google
// Benchmark's console output as usual, then one line per comparison with both times, their
// ratio and the ratio's limit. The exit status says whether every limit held.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace lv::bench {

struct Comparison {
  std::string figure;    // benchmark run name, e.g. "FullChangeFrame/0"
  std::string baseline;  // the run it is compared with
  double limit = 0;      // largest ratio figure / baseline that passes; 0: none, shown only
  std::string note;      // what the pair shows
};

class SameRunReporter : public ::benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // In milliseconds, whatever unit each run reports in.
      mTimes[run.benchmark_name()] =
          run.GetAdjustedRealTime() / ::benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
    }
  }

  // Prints the comparisons whose runs ran; true when all limits held.
  bool printComparisons(const std::vector<Comparison>& comparisons) const {
    bool ok = true;
    std::printf("\n%-34s %10s   %-30s %10s %8s %7s\n", "figure", "ms", "compared with", "ms",
                "ratio", "limit");
    for (const Comparison& c : comparisons) {
      const auto figure = mTimes.find(c.figure);
      const auto baseline = mTimes.find(c.baseline);
      if (figure == mTimes.end() || baseline == mTimes.end()) continue;
      const double ratio = figure->second / baseline->second;
      const bool within = c.limit <= 0 || ratio <= c.limit;
      ok = ok && within;
      char limit[16] = "-";
      if (c.limit > 0) std::snprintf(limit, sizeof limit, "%.2f", c.limit);
      std::printf("%-34s %10.3f   %-30s %10.3f %7.2fx %7s %4s  %s\n", c.figure.c_str(),
                  figure->second, c.baseline.c_str(), baseline->second, ratio, limit,
                  c.limit > 0 ? (within ? "ok" : "OVER") : "", c.note.c_str());
    }
    return ok;
  }

 private:
  std::map<std::string, double> mTimes;
};

// Runs the registered benchmarks (command line as Google Benchmark's) and prints the
// comparisons; the exit status is 1 when a limit was missed.
inline int runComparing(int argc, char** argv, const std::vector<Comparison>& comparisons) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  SameRunReporter reporter;
  ::benchmark::RunSpecifiedBenchmarks(&reporter);
  ::benchmark::Shutdown();
  return reporter.printComparisons(comparisons) ? 0 : 1;
}

}  // namespace lv::bench
