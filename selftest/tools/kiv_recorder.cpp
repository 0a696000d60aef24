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
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::string to_utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}
#endif

// Variables, arguments and paths in UTF-8 on every system: on Windows the narrow ones would be
// the ANSI code page's rendering, which loses what it cannot show.
std::string env_or(const char* name, const char* fallback) {
#ifdef _WIN32
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII
  const wchar_t* value = _wgetenv(wide_name.c_str());
  return value != nullptr ? to_utf8(value) : fallback;
#else
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
#endif
}

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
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
  const std::string record_dir = env_or("RECORD_DIR", "");
  const std::vector<std::string> argv_utf8 = arguments(argc, argv);
  if (record_dir.empty() || argv_utf8.size() < 2) return 0;

  const std::string& subcommand = argv_utf8[1];
  const fs::path dir =
      utf8_path(record_dir) / utf8_path(env_or("KIV_SESSION_ID", "deliver") + "-" + subcommand);
  fs::create_directories(dir);

  write(dir / "program", argv_utf8[0]);
  std::string args;
  for (std::size_t i = 1; i < argv_utf8.size(); ++i) args += argv_utf8[i] + "\n";
  write(dir / "args", args);
  write(dir / "stdin", input);
  std::string env;
  for (const char* name : {"HOME", "USERPROFILE", "ZEL_HOME", "KIV_SESSION_ID", "RECORDER_PROBE"}) {
    env += std::string(name) + "=" + env_or(name, "<unset>") + "\n";
  }
  env += "PARENT_PID=" + std::to_string(parent_pid()) + "\n";
  write(dir / "env", env);
  fs::copy(utf8_path(env_or("HOME", ".")), dir / "home", fs::copy_options::recursive);
  return 0;
}
