// Thread names on POSIX: pthread_setname_np, whose form differs between Linux (any thread, 16
// bytes with the NUL) and macOS (the calling thread only, 64).
#include <pthread.h>

#include <string>

#include "harness/detail/thread_name.hpp"

namespace harness {

void name_this_thread(std::string_view name) {
#if defined(__APPLE__)
  pthread_setname_np(std::string(name.substr(0, 63)).c_str());
#else
  pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
#endif
}

std::string this_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace harness
