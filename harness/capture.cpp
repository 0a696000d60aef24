// Per-test output capture.  The current context is thread-local, and a thread runs one test at a
// time with a context of that test's own, so no two tests ever see the same pointer.
#include "harness/capture.hpp"

#include <iostream>

#include "harness/detail/rerun.hpp"

namespace harness {
namespace {

// Null while the thread is in no ScopedTestContext; every function below that reads it then falls
// back to a neutral answer or to stderr.
thread_local TestContext* current_context = nullptr;

}  // namespace

TestContext::TestContext(std::chrono::milliseconds tool_timeout, LiveSink live, std::string name,
                         bool keep_failed_sandboxes)
    : tool_timeout_(tool_timeout),
      live_(std::move(live)),
      name_(std::move(name)),
      keep_failed_sandboxes_(keep_failed_sandboxes),
      reruns_(std::make_unique<detail::Reruns>()) {}

// Defaulted here, where rerun.hpp is included, because unique_ptr can delete a Reruns only where
// its type is complete.
TestContext::~TestContext() = default;

void TestContext::write(std::string_view text) {
  // With a live sink nothing is added to captured_, so a text goes to one place or the other.
  if (live_) {
    live_(text);
  } else {
    captured_ += text;
  }
}

// Keeps a bare pointer, so the context must outlive the scope; nested scopes must end in reverse
// order on the same thread, as each puts back what it found.
ScopedTestContext::ScopedTestContext(TestContext& context) : previous_(current_context) {
  current_context = &context;
}

ScopedTestContext::~ScopedTestContext() {
  current_context = previous_;
}

void log(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (current_context != nullptr) {
    current_context->write(line);
  } else {
    std::cerr << line << std::flush;
  }
}

std::chrono::milliseconds tool_timeout() {
  // Zero means no bound to deadline_for.
  return current_context != nullptr ? current_context->tool_timeout()
                                    : std::chrono::milliseconds{0};
}

std::string_view current_test_name() {
  return current_context != nullptr ? std::string_view(current_context->name())
                                    : std::string_view{};
}

bool keep_failed_sandboxes() {
  return current_context != nullptr && current_context->keep_failed_sandboxes();
}

namespace detail {

Reruns* current_reruns() {
  // Without kept sandboxes there is no recorder, which makes before_tool_run a no-op.
  if (current_context == nullptr || !current_context->keep_failed_sandboxes()) return nullptr;
  return &current_context->reruns();
}

void before_tool_run(const Command& command, std::string_view input) {
  Reruns* reruns = current_reruns();
  if (reruns == nullptr) return;
  // A failure to record is only logged; it does not stop the tool run.
  if (const std::string failed = reruns->before_run(command, input); !failed.empty()) log(failed);
}

}  // namespace detail

std::vector<Fact>* current_facts() {
  return current_context != nullptr ? &current_context->facts() : nullptr;
}

}  // namespace harness
