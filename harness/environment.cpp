// Reading the process environment: getenv on POSIX, the wide-character call on Windows so that
// values outside the ANSI code page arrive intact.
#include "harness/environment.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace harness {

std::optional<std::string> process_environment(std::string_view name) {
  if (name.empty()) return std::nullopt;
#ifdef _WIN32
  const int wide_size =
      MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide_name(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide_name.data(),
                      wide_size);
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  const int size = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), size, nullptr, nullptr);
  return out;
#else
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace harness
