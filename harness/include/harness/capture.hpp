// What a running test prints.  Each test has a TestContext of its own, installed on the test's
// thread for as long as the test runs; log() appends to it.  The runner shows the captured text of
// failed tests only, or streams every line as it comes with --nocapture.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/facts.hpp"

namespace harness {

struct Command;
namespace detail {
class Reruns;  // detail/rerun.hpp
}  // namespace detail

class TestContext {
 public:
  using LiveSink = std::function<void(std::string_view)>;

  // With a live sink every write goes straight to it; without one writes are kept.
  explicit TestContext(std::chrono::milliseconds tool_timeout, LiveSink live = {},
                       std::string name = {}, bool keep_failed_sandboxes = false);
  ~TestContext();
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  void write(std::string_view text);
  const std::string& captured() const { return captured_; }
  std::chrono::milliseconds tool_timeout() const { return tool_timeout_; }
  const std::string& name() const { return name_; }
  bool keep_failed_sandboxes() const { return keep_failed_sandboxes_; }
  // What the test's next check looked at (facts.hpp).
  std::vector<Fact>& facts() { return facts_; }
  // The copies of its sandboxes for a rerun (detail/rerun.hpp), with --keep-sandboxes.
  detail::Reruns& reruns() { return *reruns_; }

 private:
  std::chrono::milliseconds tool_timeout_;
  LiveSink live_;
  std::string name_;
  bool keep_failed_sandboxes_;
  std::string captured_;
  std::vector<Fact> facts_;
  std::unique_ptr<detail::Reruns> reruns_;  // never null
};

// Makes `context` the current test's context on this thread until destroyed.
class ScopedTestContext {
 public:
  explicit ScopedTestContext(TestContext& context);
  ~ScopedTestContext();
  ScopedTestContext(const ScopedTestContext&) = delete;
  ScopedTestContext& operator=(const ScopedTestContext&) = delete;

 private:
  TestContext* previous_;
};

// Appends `text` and a line feed to the current test's output; outside a test, to stderr.
void log(std::string_view text);

// The bound on child process runs for the current test; outside a test zero, no bound.
std::chrono::milliseconds tool_timeout();

// The name of the test running on this thread; empty outside a test.
std::string_view current_test_name();

// Whether the current test's sandboxes stay behind when it fails (--keep-sandboxes); false
// outside a test.
bool keep_failed_sandboxes();

namespace detail {
// The current test's copies for reruns; nullptr outside a test and in one that does not keep its
// failed sandboxes.
Reruns* current_reruns();
// What a run does first: with --keep-sandboxes, copies the sandboxes the run names (rerun.hpp).
void before_tool_run(const Command& command, std::string_view input);
}  // namespace detail

// The current test's notes for its next check (facts.hpp); nullptr outside a test.
std::vector<Fact>* current_facts();

}  // namespace harness
