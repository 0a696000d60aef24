// Scheduling.  The main thread starts tests while fewer than N run, then sleeps until one reports
// back; each test's thread owns its outcome slot until it hands the index back under the lock.
// Nothing else is shared between tests.
#include "harness/runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "harness/capture.hpp"
#include "harness/checks.hpp"
#include "harness/interrupt.hpp"
#include "harness/live.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace harness {
namespace {

// Names the calling thread after its test, as far as the system allows, so that debuggers and
// sanitizer reports say which test a thread belongs to.
void name_this_thread(std::string_view name) {
#if defined(_WIN32)
  // Looked up at run time: older Windows versions and some SDKs do not have it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  if (proc == nullptr) return;
  const std::wstring wide(name.begin(), name.end());
  reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc))(GetCurrentThread(),
                                                                       wide.c_str());
#elif defined(__APPLE__)
  pthread_setname_np(std::string(name.substr(0, 63)).c_str());
#else
  pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());  // 16 with NUL
#endif
}

TestOutcome run_one(const TestCase& test, const Options& options, Reporter& reporter) {
  name_this_thread(test.name);
  TestContext::LiveSink live;
  if (options.nocapture) live = [&reporter](std::string_view text) { reporter.live(text); };
  TestContext context(options.tool_timeout, std::move(live), std::string(test.name));
  TestOutcome outcome{std::string(test.name), false, {}, {}};
  {
    ScopedTestContext scope(context);
    const live::Test running(test.name);  // named by an interrupt while it runs
    try {
      test.function();
      outcome.passed = true;
    } catch (const TestFailure& failure) {
      outcome.report = failure.report;
    } catch (const std::exception& e) {
      outcome.report = std::string("test threw an exception: ") + e.what();
    } catch (...) {
      outcome.report = "test threw an exception of unknown type";
    }
  }
  outcome.captured = context.captured();
  return outcome;
}

}  // namespace

unsigned default_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::vector<TestOutcome> run_tests(const std::vector<const TestCase*>& tests,
                                   const Options& options, Reporter& reporter) {
  const std::size_t count = tests.size();
  std::vector<TestOutcome> outcomes(count);
  std::vector<std::thread> threads(count);
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::deque<std::size_t> finished;  // indices handed back by test threads

  std::size_t next = 0, running = 0, reported = 0;
  std::unique_lock lock(mutex);
  while (reported < count) {
    for (; next < count && running < options.threads; ++next, ++running) {
      threads[next] = std::thread([&, index = next] {
        TestOutcome outcome = run_one(*tests[index], options, reporter);
        std::lock_guard guard(mutex);
        outcomes[index] = std::move(outcome);
        finished.push_back(index);
        finished_cv.notify_one();
      });
    }
    finished_cv.wait(lock, [&] { return !finished.empty(); });
    while (!finished.empty()) {
      const std::size_t index = finished.front();
      finished.pop_front();
      --running;
      ++reported;
      lock.unlock();
      threads[index].join();
      reporter.finished(outcomes[index]);
      lock.lock();
    }
  }
  return outcomes;
}

int run_main(std::span<const TestCase> registry, const std::vector<std::string_view>& args,
             std::optional<std::string_view> threads_env, std::ostream& out, std::ostream& err) {
  auto parsed = parse_options(args, threads_env, default_thread_count());
  if (auto* error = std::get_if<OptionsError>(&parsed)) {
    err << "error: " << error->message << '\n';
    return kExitFailure;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    out << usage("hook_chain");
    return kExitSuccess;
  }

  std::vector<const TestCase*> selected;
  for (const auto& test : registry) {
    if (is_selected(options, test.name)) selected.push_back(&test);
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const TestCase* a, const TestCase* b) { return a->name < b->name; });

  if (options.list) {
    for (const auto* test : selected) out << test->name << '\n';
    return kExitSuccess;
  }

  Reporter reporter(out, options.quiet);
  const auto start = std::chrono::steady_clock::now();
  reporter.started(selected.size());
  const auto outcomes = run_tests(selected, options, reporter);
  reporter.summary(outcomes, registry.size() - selected.size(),
                   std::chrono::steady_clock::now() - start);
  const bool all_passed =
      std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.passed; });
  return all_passed ? kExitSuccess : kExitFailure;
}

int test_main(const SuiteSettings& settings, std::span<const TestCase> registry, int argc,
              char** argv) {
  const InterruptWatcher interrupts;  // an interrupted suite leaves no tool and no sandbox
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<std::string_view> threads_env;
  if (const char* value = std::getenv(std::string(settings.threads_variable).c_str())) {
    threads_env = value;
  }
  return run_main(registry, args, threads_env, std::cout, std::cerr);
}

}  // namespace harness
