// Thread names on Windows: a thread's description, set through SetThreadDescription where the
// system has it.
#include <windows.h>

#include <string>

#include "harness/detail/thread_name.hpp"

namespace harness {

void name_this_thread(std::string_view name) {
  // Looked up at run time: older Windows versions and some SDKs do not have it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
  if (proc == nullptr) return;
  const std::wstring wide(name.begin(), name.end());
  reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc))(GetCurrentThread(),
                                                                       wide.c_str());
}

// A thread has no description by default; the runner's main thread gets none back.
std::string this_thread_name() {
  return {};
}

}  // namespace harness
