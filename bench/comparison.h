// A console reporter that also remembers each benchmark's time, so a program can close with a
// summary of our figure against a reference implementation's on the same input.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bench {

class ComparisonReporter : public benchmark::ConsoleReporter {
 public:
  // Called after the console output; print the comparisons from Millis().
  explicit ComparisonReporter(std::function<void(const ComparisonReporter&)> summary)
      : summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of repetitions when there are any, else the single figure.
    for (const auto& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
        ms_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ms_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(*this);
  }

  // The benchmark's time in the unit it reported (milliseconds here), if it ran.
  std::optional<double> Millis(const std::string& name) const {
    auto it = ms_.find(name);
    if (it == ms_.end()) return std::nullopt;
    return it->second;
  }

  // One summary line: both times, both throughputs over `mb` megabytes and the ratio
  // theirs / ours (above 1 means we are faster).
  void PrintPair(const char* label, const char* our_name, const std::string& ours,
                 const char* their_name, const std::string& theirs, double mb) const {
    auto a = Millis(ours);
    auto b = Millis(theirs);
    if (!a || !b) return;
    std::printf("%-28s %s %8.2f ms (%7.1f MB/s)  %s %8.2f ms (%7.1f MB/s)  ratio %.2fx\n", label,
                our_name, *a, mb / *a * 1e3, their_name, *b, mb / *b * 1e3, *b / *a);
  }

 private:
  std::function<void(const ComparisonReporter&)> summary_;
  std::map<std::string, double> ms_;
  std::set<std::string> medians_;
};

// The usual main() of a comparison benchmark.
inline int RunWithSummary(int argc, char** argv,
                          std::function<void(const ComparisonReporter&)> summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ComparisonReporter reporter(std::move(summary));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
