// The figures table.  Google Benchmark hands over each benchmark's repetitions as they finish; the
// table is printed once, after the last, so that a long run ends with everything on one screen.
#include "table.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <ostream>

namespace bench {

namespace {

std::string printed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string format_value(double value, Unit unit) {
  switch (unit) {
    case Unit::Ratio:
      return printed("%.3f", value);
    case Unit::Seconds:
      return printed("%.3f s", value);
    case Unit::Microseconds:
      return printed("%.1f us", value);
    case Unit::Count:
      return printed("%.0f", value);
  }
  return {};
}

std::string format_goal(const Goal& goal, Unit unit) {
  if (goal.kind == Goal::Kind::None) return "-";
  const std::string limit =
      unit == Unit::Ratio ? printed("%.2f", goal.limit) : format_value(goal.limit, unit);
  return (goal.kind == Goal::Kind::AtMost ? "<= " : ">= ") + limit;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One repetition's counter values for `counter`, in repetition order; empty if any is missing.
std::vector<double> values_of(const std::vector<std::map<std::string, double>>& repetitions,
                              const std::string& counter) {
  std::vector<double> values;
  for (const auto& counters : repetitions) {
    const auto it = counters.find(counter);
    if (it == counters.end()) return {};
    values.push_back(it->second);
  }
  return values;
}

struct Line {
  std::string label, value, goal, spread, cpu, times, met;
};

constexpr int kColumns = 6;  // before "met", which is not padded

using Repetitions = std::vector<std::map<std::string, double>>;

// The notes below the table, numbered as the lines refer to them, and the goals met and counted.
struct Tally {
  std::vector<std::string> notes;
  int met = 0;
  int goals = 0;

  // Adds a note; returns the reference a line shows for it.
  std::string note(std::string text) {
    notes.push_back(std::move(text));
    return "(" + std::to_string(notes.size()) + ")";
  }
};

// Whether a measured value meets its figure's goal, as the "met" column says it.
std::string verdict(const Figure& figure, double value, Tally& tally) {
  if (figure.goal.kind == Goal::Kind::None) return "";
  if (!figure.not_applicable.empty()) {
    return "n/a " + tally.note(figure.label + ": goal not applicable: " + figure.not_applicable);
  }
  ++tally.goals;
  const bool ok = figure.goal.met_by(value);
  tally.met += ok ? 1 : 0;
  return ok ? "yes" : "NO";
}

// The columns of a figure whose benchmark ran without a failure: the median (or the sum) of its
// counter over the repetitions, their spread, the CPU ratio and the times beside it.
void fill_measured(Line& line, const Figure& figure, const Repetitions& repetitions, Tally& tally) {
  const auto values = values_of(repetitions, figure.counter);
  if (values.empty()) {
    line.met = "FAILED " + tally.note(figure.label + ": the benchmark set no " + figure.counter);
    return;
  }
  const double value =
      figure.summed ? std::accumulate(values.begin(), values.end(), 0.0) : median(values);
  line.value = format_value(value, figure.unit);
  if (!figure.summed && values.size() > 1) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    line.spread = format_value(*low, figure.unit) + " .. " + format_value(*high, figure.unit);
  }
  if (!figure.cpu_counter.empty()) {
    const auto cpu = values_of(repetitions, figure.cpu_counter);
    if (!cpu.empty()) line.cpu = format_value(median(cpu), Unit::Ratio);
  }
  const auto a = values_of(repetitions, figure.counter + "_a_ms");
  const auto b = values_of(repetitions, figure.counter + "_b_ms");
  if (!a.empty() && !b.empty()) {
    line.times = printed("%.2f", median(a)) + " / " + printed("%.2f", median(b));
  }
  line.met = verdict(figure, value, tally);
  if (!figure.note.empty()) {
    line.met += (line.met.empty() ? "" : " ") + tally.note(figure.label + ": " + figure.note);
  }
}

// One figure's line: skipped, not run (no repetitions at all), failed (`error`), or measured.
Line line_of(const Figure& figure, const Repetitions* repetitions, const std::string& error,
             Tally& tally) {
  Line line{figure.label, "-", format_goal(figure.goal, figure.unit), "-", "-", "-", "-"};
  if (!figure.skipped.empty()) {
    line.met = "skipped " + tally.note(figure.label + ": skipped: " + figure.skipped);
  } else if (repetitions == nullptr) {
    line.met = "not run";
  } else if (!error.empty()) {
    // A goal that could not be measured is not met.
    if (figure.goal.kind != Goal::Kind::None && figure.not_applicable.empty()) ++tally.goals;
    line.met = "FAILED " + tally.note(figure.label + ": not measured, a run failed: " + error);
  } else {
    fill_measured(line, figure, *repetitions, tally);
  }
  return line;
}

// The lines under a header, in columns as wide as their widest cell: the label left-aligned, the
// numbers right-aligned, the "met" column last and unpadded.
void print_lines(std::ostream& out, const std::vector<Line>& lines) {
  const Line header{"figure", "value", "goal", "spread (min .. max)", "cpu", "ms (a / b)", "met"};
  std::vector<const Line*> all{&header};
  for (const Line& line : lines) all.push_back(&line);
  auto cells_of = [](const Line& line) {
    return std::array<const std::string*, kColumns>{&line.label,  &line.value, &line.goal,
                                                    &line.spread, &line.cpu,   &line.times};
  };
  std::array<std::size_t, kColumns> widths{};
  for (const Line* line : all) {
    const auto cells = cells_of(*line);
    for (int i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  }
  for (const Line* line : all) {
    const auto cells = cells_of(*line);
    std::string text;
    for (int i = 0; i < kColumns; ++i) {
      const std::string& cell = *cells[i];
      const std::string pad(widths[i] - cell.size(), ' ');
      text += i == 0 ? cell + pad : "  " + pad + cell;
    }
    text += "  " + line->met;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  }
}

// The closing count of goals met and the numbered notes.
void print_summary(std::ostream& out, const Tally& tally, std::size_t repetitions) {
  out << '\n'
      << tally.met << " of " << tally.goals << " goals met; values are medians (counts: sums) over "
      << repetitions << " repetitions"
      << (repetitions < 5 ? " (fewer than 5: indicative only)" : "") << '\n';
  for (std::size_t i = 0; i < tally.notes.size(); ++i) {
    out << "(" << i + 1 << ") " << tally.notes[i] << '\n';
  }
}

}  // namespace

bool Goal::met_by(double value) const {
  switch (kind) {
    case Kind::None:
      return true;
    case Kind::AtMost:
      return value <= limit;
    case Kind::AtLeast:
      return value >= limit;
  }
  return false;
}

TableReporter::TableReporter(std::vector<Figure> figures, std::ostream& table,
                             std::ostream& progress)
    : figures_(std::move(figures)), table_(table), progress_(progress) {}

bool TableReporter::ReportContext(const Context& context) {
  last_report_ = std::chrono::steady_clock::now();
  progress_ << "hook_bench: " << context.cpu_info.num_cpus << " CPUs; every figure is the median "
            << "of interleaved repetitions\n";
  return true;
}

void TableReporter::ReportRuns(const std::vector<Run>& runs) {
  std::string name;
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration) continue;
    name = run.run_name.function_name;
    Measured& measured = measured_[name];
    if (run.error_occurred) {
      if (measured.error.empty()) measured.error = run.error_message;
      continue;
    }
    std::map<std::string, double> counters;
    for (const auto& [counter_name, counter] : run.counters) counters[counter_name] = counter.value;
    measured.repetitions.push_back(std::move(counters));
  }
  if (name.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - last_report_).count();
  last_report_ = now;
  const Measured& measured = measured_[name];
  progress_ << "  " << name << ": " << measured.repetitions.size() << " repetitions in "
            << printed("%.1f", seconds) << " s"
            << (measured.error.empty() ? "" : "; failed: " + measured.error) << '\n';
}

bool TableReporter::any_failed() const {
  return std::any_of(measured_.begin(), measured_.end(),
                     [](const auto& entry) { return !entry.second.error.empty(); });
}

void TableReporter::Finalize() {
  Tally tally;
  std::vector<Line> lines;
  for (const Figure& figure : figures_) {
    const auto found = measured_.find(figure.benchmark);
    lines.push_back(found == measured_.end()
                        ? line_of(figure, nullptr, "", tally)
                        : line_of(figure, &found->second.repetitions, found->second.error, tally));
  }
  std::size_t repetitions = 0;
  for (const auto& entry : measured_) {
    repetitions = std::max(repetitions, entry.second.repetitions.size());
  }
  table_ << '\n';
  print_lines(table_, lines);
  print_summary(table_, tally, repetitions);
  table_.flush();
}

}  // namespace bench
