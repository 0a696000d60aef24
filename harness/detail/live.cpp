// The registry itself: four maps and a list under one mutex, and the lock that child starts share.
// It is allocated once and never destroyed, so that a thread still running while the process exits
// never finds it gone.
#include "harness/detail/live.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "harness/capture.hpp"

namespace harness::live {
namespace {

struct Registry {
  std::shared_mutex starting;  // shared by child starts, exclusive for an interrupt
  std::atomic<bool> frozen{false};
  std::mutex mutex;  // guards everything below
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, RunEntry> runs;
  std::map<std::uint64_t, SandboxEntry> sandboxes;
  std::vector<SandboxEntry> kept;  // only ever grows: one entry per failed test at most
  std::map<std::uint64_t, std::string> tests;
  std::map<std::uint64_t, Listener*> listeners;
};

Registry& registry() {
  static Registry* const r = new Registry;  // never destroyed: see the head comment
  return *r;
}

// Once an interrupt has taken stock, nothing may start or register: the thread waits for the
// process to end.
void wait_if_frozen(const Registry& r) {
  while (r.frozen.load()) std::this_thread::sleep_for(std::chrono::hours{1});
}

template <class Entry>
std::uint64_t add(std::map<std::uint64_t, Entry>& map, Entry entry) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uint64_t id = r.next_id++;
  map.emplace(id, std::move(entry));
  return id;
}

template <class Entry>
void remove(std::map<std::uint64_t, Entry>& map, std::uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  map.erase(id);
}

Snapshot copy(const Registry& r) {
  Snapshot s;
  for (const auto& [id, run] : r.runs) s.runs.push_back(run);
  for (const auto& [id, sandbox] : r.sandboxes) s.sandboxes.push_back(sandbox);
  s.kept = r.kept;
  for (const auto& [id, test] : r.tests) s.tests.push_back(test);
  for (const auto& [id, listener] : r.listeners) s.listeners.push_back(listener);
  return s;
}

}  // namespace

std::shared_lock<std::shared_mutex> starting() {
  Registry& r = registry();
  // An interrupt sets `frozen` before it waits for the lock: a thread that took the lock after
  // that must let go before it waits for the end, or the interrupt would wait for it for ever.
  for (;;) {
    wait_if_frozen(r);
    std::shared_lock lock(r.starting);
    if (!r.frozen.load()) return lock;
  }
}

std::shared_lock<std::shared_mutex> reaping_orphans() {
  return starting();
}

std::unique_lock<std::shared_mutex> no_start_under_way() {
  return std::unique_lock(registry().starting);
}

bool is_run(std::int64_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [id, run] : r.runs) {
    if (run.process.pid == pid) return true;
  }
  return false;
}

Run::Run(Process process)
    : id_(add(registry().runs, RunEntry{std::move(process), std::string(current_test_name())})) {}

void Run::reaping() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.runs.at(id_).process.reaping = true;
}

void Run::end() {
  if (id_ == 0) return;
  remove(registry().runs, id_);
  id_ = 0;
}

Sandbox::Sandbox(std::filesystem::path path)
    : id_(add(registry().sandboxes,
              SandboxEntry{std::move(path), std::string(current_test_name())})) {}

Sandbox::Sandbox(Sandbox&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Sandbox& Sandbox::operator=(Sandbox&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Sandbox::release() {
  if (id_ == 0) return;
  remove(registry().sandboxes, id_);
  id_ = 0;
}

void Sandbox::keep() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto entry = r.sandboxes.find(id_);
  r.kept.push_back(std::move(entry->second));
  r.sandboxes.erase(entry);
  id_ = 0;
}

Test::Test(std::string_view name) : id_(add(registry().tests, std::string(name))) {}

Test::~Test() {
  remove(registry().tests, id_);
}

ListenerRegistration::ListenerRegistration(Listener& listener)
    : id_(add(registry().listeners, &listener)) {}

ListenerRegistration::~ListenerRegistration() {
  remove(registry().listeners, id_);
}

void unless_interrupted(const std::function<void()>& look) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);  // an interrupt takes it for good before it removes anything
  look();
}

Snapshot freeze() {
  Registry& r = registry();
  r.frozen = true;    // new starts wait from now on, so the ones under way can drain
  r.starting.lock();  // never unlocked: the process ends
  r.mutex.lock();     // likewise; every registration blocks from here on
  Snapshot alive = copy(r);
  for (const RunEntry& run : alive.runs) {
    if (run.process.reaping) alive.reaping.push_back(run.process.pid);
  }
  std::erase_if(alive.runs, [](const RunEntry& run) { return run.process.reaping; });
  return alive;
}

Snapshot snapshot() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return copy(r);
}

}  // namespace harness::live
