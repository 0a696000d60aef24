// The registry of what is alive right now: the tests that are running, the child processes they
// run and the sandboxes they own.  It is the harness's one piece of global mutable state, kept in
// this one place for a reason: when the suite is interrupted, the interrupt watcher
// (interrupt.hpp) must find every running tool and every live sandbox, whichever thread owns
// them, and take them down before the suite dies; and the process layer asks it which of the
// suite's children are other runs' tools rather than something a finished tool left behind.
//
// Registration is by RAII handles: a Listener while a run's reports are open, a Run from the moment
// its child exists until the child is reaped (marked as reaping just before, so that an interrupt
// never signals a pid, or a process group, that may have been handed on), a Sandbox while its
// directory is the registry's to remove, a Test while its function runs.  Every entry carries the
// name of the test that made it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace harness::live {

// A child process as the registry knows it.
struct Process {
  std::int64_t pid = 0;          // POSIX: the child's pid, which is also its process group id
  void* job = nullptr;           // Windows: the job object holding the child and all it starts
  std::vector<std::string> env;  // the "NAME=VALUE" entries the run set on the child
  bool reaping = false;          // the child has ended and its reaping is under way
};

// Held (shared) by a thread from just before it starts a child until the child is registered.
// An interrupt takes it exclusively, so that no child can be started unseen while it takes stock;
// once an interrupt is under way, this never returns (the process is about to end).
std::shared_lock<std::shared_mutex> starting();

// Held (shared) by a thread while it reaps children of the suite that are no run's tool (the
// helpers it adopted), for the same reason: an interrupt waits until none is being reaped, then
// signals what it finds by pid, which must not have been handed on meanwhile.  Once an interrupt
// is under way, this never returns.
std::shared_lock<std::shared_mutex> reaping_orphans();

// Held exclusively while deciding whether a child of the suite that looks like another run's
// tool is one: no child is being started meanwhile, so an unregistered one is not a run's.
std::unique_lock<std::shared_mutex> no_start_under_way();

// Whether `pid` is the child of a registered run.
bool is_run(std::int64_t pid);

class Run {
 public:
  Run() = default;
  explicit Run(Process process);  // registers; call while holding starting()
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() { end(); }
  // The child has ended and is about to be reaped.  It is still a run's child to is_run: a search
  // for another run's leftovers that saw it alive a moment ago must not take it for an orphan and
  // reap it.  But an interrupt no longer signals it: once reaped, its pid may be handed on.
  void reaping();
  void end();  // unregisters

 private:
  std::uint64_t id_ = 0;
};

class Sandbox {
 public:
  Sandbox() = default;
  explicit Sandbox(std::filesystem::path path);
  Sandbox(Sandbox&& other) noexcept;
  Sandbox& operator=(Sandbox&& other) noexcept;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() { release(); }
  void release();  // no longer the registry's to remove: removed
  void keep();     // no longer the registry's to remove: kept on purpose, and named if interrupted

 private:
  std::uint64_t id_ = 0;
};

class Test {
 public:
  explicit Test(std::string_view name);
  Test(const Test&) = delete;
  Test& operator=(const Test&) = delete;
  ~Test();

 private:
  std::uint64_t id_ = 0;
};

// Told of an interrupt once its tools are dead, before the suite ends: a run's reports, which
// close their files and streams with what ran.  `what` names the signal or event ("SIGINT").
class Listener {
 public:
  virtual void interrupted(std::string_view what) = 0;

 protected:
  ~Listener() = default;
};

// Registers `listener` while it lives.  Once an interrupt has taken stock, the destructor blocks
// until the process ends, so that the interrupt never finds the listener gone.
class ListenerRegistration {
 public:
  explicit ListenerRegistration(Listener& listener);
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;
  ~ListenerRegistration();

 private:
  std::uint64_t id_ = 0;
};

struct RunEntry {
  Process process;
  std::string test;
};
struct SandboxEntry {
  std::filesystem::path path;
  std::string test;
};
struct Snapshot {
  std::vector<RunEntry> runs;
  std::vector<SandboxEntry> sandboxes;
  std::vector<SandboxEntry> kept;  // the sandboxes of failed tests, kept on purpose
  std::vector<std::string> tests;  // in the order they started
  std::vector<Listener*> listeners;
  std::vector<std::int64_t> reaping;  // freeze(): the pids of the runs whose reaping is under way
};

// Calls `look` while no interrupt can take stock, so that what it finds of the sandboxes is its
// owners' and their tools' doing, never the interrupt's; once one has, this never returns.
void unless_interrupted(const std::function<void()>& look);

// For the interrupt watcher: waits until no child is being started, then stops every
// registration for the rest of the process's life (those calls block) and returns everything
// alive, less the runs whose child is being reaped.  The caller ends the process.
Snapshot freeze();

// What is alive now, for tests of the registry's users.
Snapshot snapshot();

}  // namespace harness::live
