// Loaded into a terminal emulator by the dictation tests (the dynamic
// loader's --preload): every write to a pseudo-terminal's master side, the
// bytes the terminal hands to the program in it, is noted with the moment
// just before it, by the system clock, in the file that QUORL_PTY_WRITES
// names, one "SECONDS.NANOSECONDS BYTES" line each. A reader inside the
// terminal sees the bytes only once the kernel's tty work and the scheduler
// let it, which on a busy machine is milliseconds later; this is the moment
// the terminal itself let them go.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

WriteFn real_write() {
  static const auto fn = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  return fn;
}

int log_fd() {
  static const int fd = [] {
    const char* path = std::getenv("QUORL_PTY_WRITES");
    return path != nullptr ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }();
  return fd;
}

bool pty_master(int fd) {
  const int saved = errno;
  unsigned int number = 0;
  const bool master = ::ioctl(fd, TIOCGPTN, &number) == 0;
  errno = saved;
  return master;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  if (fd < 0 || fd == log_fd() || !pty_master(fd)) return real_write()(fd, buf, count);
  timespec at{};
  ::clock_gettime(CLOCK_REALTIME, &at);
  const ssize_t written = real_write()(fd, buf, count);
  if (written > 0 && log_fd() >= 0) {
    const int saved = errno;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%lld.%09ld %zd\n",
                                     static_cast<long long>(at.tv_sec), at.tv_nsec, written);
    (void)!real_write()(log_fd(), line, static_cast<size_t>(length));
    errno = saved;
  }
  return written;
}
