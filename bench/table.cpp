// The figures table.  Google Benchmark hands over each benchmark's repetitions as they finish; the
// table is printed once, after the last, so that a long run ends with everything on one screen.
#include "bench/table.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>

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
  std::vector<Line> lines;
  std::vector<std::string> notes;
  int met = 0, goals = 0;
  auto note = [&](std::string text) {
    notes.push_back(std::move(text));
    return "(" + std::to_string(notes.size()) + ")";
  };

  for (const Figure& figure : figures_) {
    Line line{figure.label, "-", format_goal(figure.goal, figure.unit), "-", "-", "-", "-"};
    const auto found = measured_.find(figure.benchmark);
    if (!figure.skipped.empty()) {
      line.met = "skipped " + note(figure.label + ": skipped: " + figure.skipped);
    } else if (found == measured_.end()) {
      line.met = "not run";
    } else if (!found->second.error.empty()) {
      // A goal that could not be measured is not met.
      if (figure.goal.kind != Goal::Kind::None && figure.not_applicable.empty()) ++goals;
      line.met =
          "FAILED " + note(figure.label + ": not measured, a run failed: " + found->second.error);
    } else {
      const auto values = values_of(found->second.repetitions, figure.counter);
      if (values.empty()) {
        line.met = "FAILED " + note(figure.label + ": the benchmark set no " + figure.counter);
      } else {
        const double value =
            figure.summed ? std::accumulate(values.begin(), values.end(), 0.0) : median(values);
        line.value = format_value(value, figure.unit);
        if (!figure.summed && values.size() > 1) {
          const auto [low, high] = std::minmax_element(values.begin(), values.end());
          line.spread = format_value(*low, figure.unit) + " .. " + format_value(*high, figure.unit);
        }
        if (!figure.cpu_counter.empty()) {
          const auto cpu = values_of(found->second.repetitions, figure.cpu_counter);
          if (!cpu.empty()) line.cpu = format_value(median(cpu), Unit::Ratio);
        }
        const auto a = values_of(found->second.repetitions, figure.counter + "_a_ms");
        const auto b = values_of(found->second.repetitions, figure.counter + "_b_ms");
        if (!a.empty() && !b.empty()) {
          line.times = printed("%.2f", median(a)) + " / " + printed("%.2f", median(b));
        }
        if (figure.goal.kind == Goal::Kind::None) {
          line.met = "";
        } else if (!figure.not_applicable.empty()) {
          line.met =
              "n/a " + note(figure.label + ": goal not applicable: " + figure.not_applicable);
        } else {
          ++goals;
          const bool ok = figure.goal.met_by(value);
          met += ok ? 1 : 0;
          line.met = ok ? "yes" : "NO";
        }
        if (!figure.note.empty()) {
          line.met += (line.met.empty() ? "" : " ") + note(figure.label + ": " + figure.note);
        }
      }
    }
    lines.push_back(std::move(line));
  }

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
  auto print = [&](const Line& line) {
    const auto cells = cells_of(line);
    std::string text;
    for (int i = 0; i < kColumns; ++i) {
      const std::string& cell = *cells[i];
      // The label is left-aligned, the numbers right-aligned.
      if (i == 0) {
        text += cell + std::string(widths[i] - cell.size(), ' ');
      } else {
        text += "  " + std::string(widths[i] - cell.size(), ' ') + cell;
      }
    }
    text += "  " + line.met;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    table_ << text << '\n';
  };
  table_ << '\n';
  for (const Line* line : all) print(*line);
  std::size_t repetitions = 0;
  for (const auto& entry : measured_) {
    repetitions = std::max(repetitions, entry.second.repetitions.size());
  }
  table_ << '\n'
         << met << " of " << goals << " goals met; values are medians (counts: sums) over "
         << repetitions << " repetitions"
         << (repetitions < 5 ? " (fewer than 5: indicative only)" : "") << '\n';
  for (std::size_t i = 0; i < notes.size(); ++i) {
    table_ << "(" << i + 1 << ") " << notes[i] << '\n';
  }
  table_.flush();
}

}  // namespace bench
