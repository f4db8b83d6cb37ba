// Stands in for a ppdev parallel port in tests (loaded with LD_PRELOAD).
// Opening the path in FAKE_PPDEV_PATH gives a descriptor whose ppdev
// ioctls are recorded, with their steady-clock times, line by line into
// the file FAKE_PPDEV_LOG (as they happen: the card may still write while
// the process ends):
//   claim T | release T | data VALUE T | control VALUE T
// FAKE_PPDEV_FAIL: "claim" (PPCLAIM fails with EBUSY) or "gone:N" (every
// ioctl after N data writes fails with ENODEV, as when the port goes away).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::mutex g_mu;
int g_fd = -1;
int g_log = -1;
int g_data_writes = 0;

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool IsFake(const char* path) {
  const char* fake = Env("FAKE_PPDEV_PATH");
  return path && fake && std::strcmp(path, fake) == 0;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Record(const char* what, int value, long long ns) {
  if (g_log < 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s %d %lld\n", what, value, ns);
  [[maybe_unused]] ssize_t k = ::write(g_log, line, static_cast<size_t>(n));
}

int OpenFake() {
  std::lock_guard lock(g_mu);
  using OpenFn = int (*)(const char*, int, ...);
  static OpenFn real_open = Next<OpenFn>("open");
  g_fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
  if (const char* log = Env("FAKE_PPDEV_LOG"); log && g_log < 0) {
    g_log = real_open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  }
  return g_fd;
}

mode_t ModeArg(int flags, va_list ap) { return (flags & O_CREAT) ? va_arg(ap, mode_t) : 0; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  if (IsFake(path)) return OpenFake();
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  using Fn = int (*)(const char*, int, ...);
  static Fn real = Next<Fn>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  if (IsFake(path)) return OpenFake();
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  using Fn = int (*)(const char*, int, ...);
  static Fn real = Next<Fn>("open64");
  return real(path, flags, mode);
}

int __open_2(const char* path, int flags) {
  if (IsFake(path)) return OpenFake();
  using Fn = int (*)(const char*, int);
  static Fn real = Next<Fn>("__open_2");
  return real(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (IsFake(path)) return OpenFake();
  using Fn = int (*)(const char*, int);
  static Fn real = Next<Fn>("__open64_2");
  return real(path, flags);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  {
    std::lock_guard lock(g_mu);
    if (fd == g_fd && g_fd >= 0) {
      const long long now = NowNs();
      const char* fail = Env("FAKE_PPDEV_FAIL");
      if (request == PPCLAIM && fail && std::strcmp(fail, "claim") == 0) {
        errno = EBUSY;
        return -1;
      }
      if (fail && std::strncmp(fail, "gone:", 5) == 0 && g_data_writes >= std::atoi(fail + 5)) {
        errno = ENODEV;
        return -1;
      }
      if (request == PPCLAIM) {
        Record("claim", 0, now);
      } else if (request == PPRELEASE) {
        Record("release", 0, now);
      } else if (request == PPWDATA) {
        ++g_data_writes;
        Record("data", *static_cast<unsigned char*>(arg), now);
      } else if (request == PPWCONTROL) {
        Record("control", *static_cast<unsigned char*>(arg), now);
      } else {
        errno = ENOTTY;
        return -1;
      }
      return 0;
    }
  }
  using Fn = int (*)(int, unsigned long, ...);
  static Fn real = Next<Fn>("ioctl");
  return real(fd, request, arg);
}

int close(int fd) {
  {
    std::lock_guard lock(g_mu);
    if (fd == g_fd && g_fd >= 0) g_fd = -1;
  }
  using Fn = int (*)(int);
  static Fn real = Next<Fn>("close");
  return real(fd);
}

}  // extern "C"
