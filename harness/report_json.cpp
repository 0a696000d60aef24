// The JSON event stream: one compact object per line on stdout, written whole and flushed, for
// editors and scripts.  Nothing else goes to stdout: warnings and what tests stream with
// --nocapture go to stderr.
//
//   {"type":"suite","event":"started","test_count":7}
//   {"type":"test","event":"started","name":"hook_idle_sets_idle_ready"}
//   {"type":"test","event":"ok","name":"hook_idle_sets_idle_ready","exec_time":0.004}
//   {"type":"test","event":"failed","name":"...","exec_time":0.01,"stdout":"<its section>"}
//   {"type":"suite","event":"failed","passed":6,"failed":1,"ignored":0,"measured":0,
//    "filtered_out":0,"exec_time":0.04}
//
// test_count counts runs, repetitions included; with --repeat above 1 runs are named NAME#k.  The
// closing event adds "flaky" (tests whose verdicts differ) and "interrupted" where they apply.
#include <nlohmann/json.hpp>

#include "harness/report.hpp"

namespace harness {
namespace {

using Json = nlohmann::ordered_json;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class JsonReporter final : public Reporter {
 public:
  JsonReporter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void listed(const std::vector<std::string_view>& names) override {
    for (const auto name : names) emit({{"type", "test"}, {"event", "discovered"}, {"name", name}});
  }

  void started(const RunPlan& plan) override {
    repeat_ = plan.repeat;
    filtered_out_ = plan.filtered_out;
    start_ = std::chrono::steady_clock::now();
    Json event = {
        {"type", "suite"}, {"event", "started"}, {"test_count", plan.tests * plan.repeat}};
    // A string: a reader's double would round a 64-bit seed.
    if (plan.shuffle_seed) event["shuffle_seed"] = std::to_string(*plan.shuffle_seed);
    emit(event);
  }

  void test_started(std::string_view name, unsigned run) override {
    emit({{"type", "test"}, {"event", "started"}, {"name", run_name(name, run, repeat_)}});
  }

  void finished(const TestOutcome& outcome) override {
    Json event = {{"type", "test"},
                  {"event", outcome.passed ? "ok" : "failed"},
                  {"name", run_name(outcome.name, outcome.run, repeat_)},
                  {"exec_time", seconds(outcome.elapsed)}};
    if (!outcome.passed) event["stdout"] = failure_section(outcome);
    emit(event);
    ++(outcome.passed ? passed_ : failed_);
  }

  void live(std::string_view text) override { err_ << text << std::flush; }

  void warning(std::string_view message) override {
    err_ << "warning: " << message << '\n' << std::flush;
  }

  void summary(const RunSummary& summary) override {
    Json event = closing(summary.elapsed);
    Json flaky = Json::array();
    for (const auto& t : summary.tallies) {
      if (is_flaky(t)) flaky.push_back({{"name", t.name}, {"failed", t.failures}, {"of", t.runs}});
    }
    if (!flaky.empty()) event["flaky"] = std::move(flaky);
    emit(event);
  }

  std::optional<std::string> failure() const override { return check_.failure(); }

  void interrupted(std::string_view what) override {
    // The counts are of the runs that ended; the interrupted ones are neither.
    Json event = closing(std::chrono::steady_clock::now() - start_);
    event["event"] = "failed";
    event["interrupted"] = what;
    emit(event);
  }

 private:
  Json closing(std::chrono::steady_clock::duration elapsed) const {
    return {{"type", "suite"},
            {"event", failed_ == 0 ? "ok" : "failed"},
            {"passed", passed_},
            {"failed", failed_},
            {"ignored", 0},
            {"measured", 0},
            {"filtered_out", filtered_out_},
            {"exec_time", seconds(elapsed)}};
  }

  void emit(const Json& event) {
    // Invalid UTF-8 in what a test printed becomes U+FFFD: every line must parse.
    out_ << event.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    check_.check(out_);
  }

  std::ostream& out_;
  std::ostream& err_;
  unsigned repeat_ = 1;
  std::size_t filtered_out_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::size_t passed_ = 0, failed_ = 0;
  StreamCheck check_{"stdout"};
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(std::ostream& out, std::ostream& err) {
  return std::make_unique<JsonReporter>(out, err);
}

}  // namespace harness
