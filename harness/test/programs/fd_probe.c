/* A child for the process tests that tells which descriptors it was started with: it probes every
   descriptor from 0 up to its limit with fcntl(F_GETFD) and prints the open ones on one line,
   separated by spaces ("0 1 2" for a child that got its three standard streams and nothing else).
   Plain C, so that no runtime of its own opens anything before the probe. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

int main(void) {
  struct rlimit limit;
  long top = sysconf(_SC_OPEN_MAX);
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      (long)limit.rlim_cur > top) {
    top = (long)limit.rlim_cur;
  }
  if (top <= 0 || top > (1L << 24)) top = 1L << 24;
  char line[4096];
  int used = 0;
  for (long fd = 0; fd < top; ++fd) {
    if (fcntl((int)fd, F_GETFD) == -1) continue;
    int n = snprintf(line + used, sizeof line - (size_t)used, used ? " %ld" : "%ld", fd);
    if (n < 0 || (size_t)n >= sizeof line - (size_t)used) break;
    used += n;
  }
  /* Written with write(), not stdio: stdout is the probe's only output and it must be exact. */
  line[used++] = '\n';
  return write(1, line, (size_t)used) == used ? 0 : 1;
}
