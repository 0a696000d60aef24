// The console on Windows.  A console shows colour escapes only in its virtual-terminal mode
// (Windows 10 and later), which a program may turn on for itself; the console is shared with the
// shell that started the suite, so its old mode is given back at the end.  A stream that is no
// console (a pipe, a file) takes the escapes as bytes, as on POSIX.
#include <windows.h>

#include "harness/detail/terminal.hpp"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace harness {
namespace {

HANDLE handle_of(StdStream stream) {
  return ::GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

struct ConsoleColour::State {
  struct Console {
    HANDLE handle = nullptr;
    DWORD old_mode = 0;
    bool changed = false;
    bool works = true;
  };
  Console out, err;
};

bool is_terminal(StdStream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle_of(stream), &mode) != 0;
}

// One file when the volume and the file index agree; a console or a pipe without an index is none.
bool is_stream_target(const std::filesystem::path& p, StdStream stream) {
  const HANDLE path =
      ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (path == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  const bool both = ::GetFileInformationByHandle(path, &a) != 0 &&
                    ::GetFileInformationByHandle(handle_of(stream), &b) != 0;
  ::CloseHandle(path);
  return both && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

ConsoleColour::ConsoleColour() : state_(std::make_unique<State>()) {
  for (const StdStream stream : {StdStream::out, StdStream::err}) {
    State::Console& c = stream == StdStream::out ? state_->out : state_->err;
    c.handle = handle_of(stream);
    if (!::GetConsoleMode(c.handle, &c.old_mode)) continue;  // no console: bytes as they are
    if ((c.old_mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) continue;
    c.changed = ::SetConsoleMode(c.handle, c.old_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    c.works = c.changed;
  }
}

ConsoleColour::~ConsoleColour() {
  for (const State::Console* c : {&state_->out, &state_->err}) {
    if (c->changed) ::SetConsoleMode(c->handle, c->old_mode);
  }
}

bool ConsoleColour::works(StdStream stream) const {
  return (stream == StdStream::out ? state_->out : state_->err).works;
}

}  // namespace harness
