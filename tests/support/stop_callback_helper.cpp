// Preloaded (LD_PRELOAD) into a detached login by the tests: a login's callback helper stops
// itself before it does anything, so a test can act on it, or leave it hanging, at the same
// point on every run however fast the machine starts a process. Other processes run on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

// argv[2] of the helper is "callback-helper" (nimbrel-cli auth callback-helper ...).
bool isCallbackHelper() {
  char args[512];
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, args, sizeof args - 1);
  ::close(fd);
  if (n <= 0) return false;
  args[n] = '\0';
  const char* arg = args;
  const char* end = args + n;
  for (int index = 0; index < 2 && arg < end; ++index) arg += std::strlen(arg) + 1;
  return arg < end && std::strcmp(arg, "callback-helper") == 0;
}

__attribute__((constructor)) void stopCallbackHelper() {
  if (isCallbackHelper()) ::raise(SIGSTOP);
}

}  // namespace
