// The figures table: what each figure is, where its value comes from (a counter that a benchmark
// sets once per repetition), its goal, and a Google Benchmark reporter that collects the
// repetitions and prints one table at the end: value (the median over repetitions, or the sum for
// counts), goal, spread, CPU ratio and whether the goal is met.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct Goal {
  enum class Kind { None, AtMost, AtLeast };
  Kind kind = Kind::None;
  double limit = 0;

  static Goal none() { return {}; }
  static Goal at_most(double limit) { return {Kind::AtMost, limit}; }
  static Goal at_least(double limit) { return {Kind::AtLeast, limit}; }
  bool met_by(double value) const;
};

enum class Unit { Ratio, Seconds, Microseconds, Count };

// One line of the table.  A benchmark may also set `counter`_a_ms and `counter`_b_ms, the mean
// wall time of one run of each side, which the table shows beside the figure.
struct Figure {
  std::string label;      // what a reader sees: "hook-check, listening agent / empty program"
  std::string benchmark;  // the registered benchmark that measures it
  std::string counter;    // the counter that holds one repetition's value
  Goal goal{};
  Unit unit = Unit::Ratio;
  std::string cpu_counter{};     // the CPU-time ratio printed beside it, if any
  bool summed = false;           // counts add up over repetitions; other values take the median
  std::string not_applicable{};  // why the goal does not apply on this machine (value still shown)
  std::string skipped{};         // why the figure is not measured at all
  std::string note{};            // how to read the value, printed below the table when measured
};

// Collects every repetition's counters and errors, and prints the table when the run ends.
class TableReporter : public benchmark::BenchmarkReporter {
 public:
  TableReporter(std::vector<Figure> figures, std::ostream& table, std::ostream& progress);

  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // Whether some benchmark stopped on a failed run (its figures are then not measured).
  bool any_failed() const;

 private:
  struct Measured {
    std::vector<std::map<std::string, double>> repetitions;
    std::string error;  // the first failure; set, the repetitions do not count
  };

  std::vector<Figure> figures_;
  std::ostream& table_;
  std::ostream& progress_;
  std::map<std::string, Measured> measured_;  // by benchmark name
  std::chrono::steady_clock::time_point last_report_;
};

}  // namespace bench
