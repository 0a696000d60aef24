// kiv_recorder: a stand-in tool that does nothing but record how it was run, so that the fixture
// test can compare, byte for byte, what the suite hands a tool.  Each run copies the whole sandbox
// home and writes the program path it was started by (argv[0]), its arguments, standard input and
// environment into a directory of its own under $RECORD_DIR, named after the session (or
// "deliver") and the subcommand.  It prints nothing and exits 0.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <tlhelp32.h>  // after windows.h, which it needs
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// The process that started this one: the suite, whose pid every agent descriptor records.
unsigned long parent_pid() {
#ifdef _WIN32
  unsigned long parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
#else
  return static_cast<unsigned long>(getppid());
#endif
}

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  const char* record_dir = std::getenv("RECORD_DIR");
  if (record_dir == nullptr || argc < 2) return 0;

  const std::string subcommand = argv[1];
  const fs::path dir =
      fs::path(record_dir) / (env_or("KIV_SESSION_ID", "deliver") + "-" + subcommand);
  fs::create_directories(dir);

  write(dir / "program", argv[0]);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  write(dir / "args", args);
  write(dir / "stdin", input);
  std::string env;
  for (const char* name : {"HOME", "USERPROFILE", "ZEL_HOME", "KIV_SESSION_ID", "RECORDER_PROBE"}) {
    env += std::string(name) + "=" + env_or(name, "<unset>") + "\n";
  }
  env += "PARENT_PID=" + std::to_string(parent_pid()) + "\n";
  write(dir / "env", env);
  fs::copy(env_or("HOME", "."), dir / "home", fs::copy_options::recursive);
  return 0;
}
