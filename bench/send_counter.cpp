// Counts the system calls a program makes to write to one descriptor, for
// the wire benchmark: loaded into the door with LD_PRELOAD, it wraps
// write, send, sendto, writev and sendmsg.  QB_COUNT_FD names the
// descriptor to watch (the caller's socket) and QB_COUNT_FILE a file of at
// least 16 bytes that both processes map: two 64-bit counters, calls and
// bytes, which the benchmark reads while the program runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

struct Counters {
  std::atomic<uint64_t> calls;
  std::atomic<uint64_t> bytes;
};

int gWatched = -1;
Counters *gCounters = nullptr;

__attribute__((constructor)) void setUp() {
  const char *fd = getenv("QB_COUNT_FD");
  const char *path = getenv("QB_COUNT_FILE");
  if (!fd || !path) return;
  int file = open(path, O_RDWR | O_CLOEXEC);
  if (file < 0) return;
  void *map = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  close(file);
  if (map == MAP_FAILED) return;
  gCounters = static_cast<Counters *>(map);
  gWatched = atoi(fd);
}

void count(int fd, ssize_t result) {
  if (fd != gWatched || !gCounters) return;
  gCounters->calls.fetch_add(1, std::memory_order_relaxed);
  if (result > 0) gCounters->bytes.fetch_add(static_cast<uint64_t>(result), std::memory_order_relaxed);
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void *data, size_t length) {
  static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
  ssize_t result = next(fd, data, length);
  count(fd, result);
  return result;
}

ssize_t send(int fd, const void *data, size_t length, int flags) {
  static auto next = real<ssize_t (*)(int, const void *, size_t, int)>("send");
  ssize_t result = next(fd, data, length, flags);
  count(fd, result);
  return result;
}

ssize_t sendto(int fd, const void *data, size_t length, int flags, const struct sockaddr *to, socklen_t size) {
  static auto next = real<ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t)>("sendto");
  ssize_t result = next(fd, data, length, flags, to, size);
  count(fd, result);
  return result;
}

ssize_t writev(int fd, const struct iovec *parts, int count_of_parts) {
  static auto next = real<ssize_t (*)(int, const struct iovec *, int)>("writev");
  ssize_t result = next(fd, parts, count_of_parts);
  count(fd, result);
  return result;
}

ssize_t sendmsg(int fd, const struct msghdr *message, int flags) {
  static auto next = real<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg");
  ssize_t result = next(fd, message, flags);
  count(fd, result);
  return result;
}

}  // extern "C"
