// Copies of sandboxes for reruns (rerun.hpp): made with copy_tree, removed with remove_sandbox,
// registered as live sandboxes while they exist.
#include "harness/detail/rerun.hpp"

#include <algorithm>

#include "harness/copy_tree.hpp"
#include "harness/fs.hpp"
#include "harness/tempdir.hpp"
#include "harness/transcript.hpp"

namespace harness::detail {
namespace fs = std::filesystem;

namespace {

// Only the values of the settings are searched, not their names, which matches what moved_to
// rewrites.
bool names(const Command& command, const std::string& path) {
  const auto in = [&](const std::string& text) { return text.find(path) != std::string::npos; };
  return std::any_of(command.env.begin(), command.env.end(),
                     [&](const auto& setting) { return in(setting.second); }) ||
         std::any_of(command.args.begin(), command.args.end(), in);
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again: "/t/a/x" with "/t/a" made "/t/a-before" gives "/t/a-before/x" and stops. `from` must not
// be empty, since an empty text is found at every position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The directory goes before its registration, so an interrupt in between still finds it listed. An
// empty `copy` means there is nothing to remove, which makes a second call harmless.
void remove_copy(fs::path& copy, live::Sandbox& live) {
  if (copy.empty()) return;
  remove_sandbox(copy);
  live.release();
  copy.clear();
}

}  // namespace

Command moved_to(Command command, const std::string& from, const std::string& to) {
  for (auto& setting : command.env) replace_all(setting.second, from, to);
  for (auto& arg : command.args) replace_all(arg, from, to);
  return command;
}

Reruns::~Reruns() {
  for (Copy& c : copies_) remove_copy(c.copy, c.live);
}

void Reruns::sandbox_made(const fs::path& sandbox) {
  copies_.push_back(Copy{sandbox, {}, {}, {}, {}});
}

std::string Reruns::before_run(const Command& command, std::string_view input) {
  std::string failed;
  for (Copy& c : copies_) {
    const std::string path = path_to_utf8(c.sandbox);
    if (!names(command, path)) continue;
    // The new copy takes the same path as the old one, so the old one must go first.
    remove_copy(c.copy, c.live);
    fs::path copy = c.sandbox;
    copy += "-before";
    auto creating = live::starting();  // made and registered as one step for an interrupt
    c.live = live::Sandbox(copy);
    const Status copied = copy_tree(c.sandbox, copy);
    if (!copied.ok()) {
      // `c.copy` is still empty here, so remove_copy would pass over a half-made directory.
      remove_sandbox(copy);
      c.live.release();
      failed = "could not copy the sandbox for a rerun: " + copied.error().description;
      continue;
    }
    // Set only once the copy is complete: sandbox_kept takes a non-empty path as a copy fit for a
    // rerun.
    c.copy = std::move(copy);
    c.command = command;
    c.input = std::string(input);
  }
  return failed;
}

std::vector<std::string> Reruns::sandbox_kept(const fs::path& sandbox) {
  for (Copy& c : copies_) {
    if (c.sandbox != sandbox || c.copy.empty()) continue;
    c.live.keep();
    // Emptying `c.copy` puts the kept directory out of remove_copy's reach, so neither the
    // destructor nor sandbox_removed deletes it.
    const fs::path copy = std::exchange(c.copy, {});
    const Command rerun = moved_to(c.command, path_to_utf8(sandbox), path_to_utf8(copy));
    return {"sandbox as it was before its last tool run, kept: " + path_to_utf8(copy),
            "rerun that run in it: " + shell_command(rerun, c.input)};
  }
  return {};
}

void Reruns::sandbox_removed(const fs::path& sandbox) {
  for (Copy& c : copies_) {
    if (c.sandbox == sandbox) remove_copy(c.copy, c.live);
  }
  // Erasing an entry does not delete its directory, so the loop above has to run first.
  copies_.erase(std::remove_if(copies_.begin(), copies_.end(),
                               [&](const Copy& c) { return c.sandbox == sandbox; }),
                copies_.end());
}

}  // namespace harness::detail
