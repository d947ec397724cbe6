// Platform services: the small operating-system layer under the kit.
#include "BXPlat.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "BXSync.h"

// ---- timers ---------------------------------------------------------------

namespace {
std::atomic<uint32_t> gMonotonicOffset{0};
}

void BXPlatSetMonotonicOffsetForTest(uint32_t offset_ms) { gMonotonicOffset = offset_ms; }

uint32_t BXPlatMonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Deliberately computed in 32 bits: timers compare unsigned differences,
  // so the wrap every 49.7 days does not disturb them.
  uint32_t ms = static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
  return ms + gMonotonicOffset.load(std::memory_order_relaxed);
}

void BXTimerStart(BXTimer *timer, uint32_t duration_ms) {
  timer->start_ms = BXPlatMonotonicMs();
  timer->duration_ms = duration_ms;
}

bool BXTimerElapsed(const BXTimer *timer) {
  return BXPlatMonotonicMs() - timer->start_ms >= timer->duration_ms;
}

uint32_t BXTimerLeft(const BXTimer *timer) {
  uint32_t passed = BXPlatMonotonicMs() - timer->start_ms;
  return passed >= timer->duration_ms ? 0 : timer->duration_ms - passed;
}

void BXTimerWaitForElapse(const BXTimer *timer) { bx_sleep(BXTimerLeft(timer)); }

// ---- the kit clock ----------------------------------------------------------

namespace {
struct timespec gSessionStart;
uint32_t gLastSeconds;
uint16_t gLastMilliseconds;
bool gSessionTimeInitialized;
void (*gRealtimeSource)(struct timespec *) = nullptr;

void readRealtime(struct timespec *now) {
  if (gRealtimeSource)
    gRealtimeSource(now);
  else
    clock_gettime(CLOCK_REALTIME, now);
}
}  // namespace

void BXPlatSetRealtimeSourceForTest(void (*source)(struct timespec *now)) { gRealtimeSource = source; }

void BXSessionTimeInitialize() {
  readRealtime(&gSessionStart);
  gLastSeconds = 0;
  gLastMilliseconds = 0;
  gSessionTimeInitialized = true;
}

void BXSessionTimeGet(uint32_t *seconds, uint16_t *milliseconds) {
  if (!gSessionTimeInitialized) BXSessionTimeInitialize();
  struct timespec now;
  readRealtime(&now);
  uint32_t s = 0;
  uint16_t ms = 0;
  bool earlier = now.tv_sec < gSessionStart.tv_sec ||
                 (now.tv_sec == gSessionStart.tv_sec && now.tv_nsec < gSessionStart.tv_nsec);
  if (!earlier) {
    long long ds = static_cast<long long>(now.tv_sec) - gSessionStart.tv_sec;
    long nanos = now.tv_nsec - gSessionStart.tv_nsec;
    if (nanos < 0) {
      --ds;
      nanos += 1000000000L;
    }
    s = static_cast<uint32_t>(ds);
    ms = static_cast<uint16_t>(nanos / 1000000L);
  }
  // The system clock may be set back; the kit clock never runs backwards.
  if (s > gLastSeconds || (s == gLastSeconds && ms >= gLastMilliseconds)) {
    gLastSeconds = s;
    gLastMilliseconds = ms;
  }
  if (seconds) *seconds = gLastSeconds;
  if (milliseconds) *milliseconds = gLastMilliseconds;
}

void bx_get_time(uint32_t *seconds, uint16_t *milliseconds) {
  BXPublicCall call;
  if (!call.ok()) return;
  if (!seconds && !milliseconds) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return;
  }
  BXSessionTimeGet(seconds, milliseconds);
}

// ---- sleeping -------------------------------------------------------------

void BXPlatSleep(uint32_t milliseconds) {
  struct timespec want;
  if (milliseconds == 0) {
    want = {0, 100000};  // a tenth of a millisecond: a yield
  } else {
    want.tv_sec = milliseconds / 1000;
    want.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  }
  struct timespec left;
  while (nanosleep(&want, &left) == -1 && errno == EINTR) want = left;
}

void bx_sleep(uint32_t milliseconds) {
  BXMutexLock();
  // Allowed while running, and while exiting when nested in another call;
  // in the second case the usual gate then refuses it all the same.
  bool allowed = eBXLifecycleState < BX_LIFECYCLE_EXIT_PENDING ||
                 (eBXLifecycleState == BX_LIFECYCLE_EXITING && BXSyncAPIIsNested());
  if (!allowed) {
    bx_control.bx_error = BX_ERR_FAILED;
  } else {
    BXPublicCall call;
    if (call.ok()) {
      BXUnlockedWait wait;
      BXPlatSleep(milliseconds);
    }
  }
  BXMutexUnlock();
}

// ---- process --------------------------------------------------------------

void BXPlatInit() {}

void BXProcessExit(int code) { exit(code); }

void BXPlatRingBell() {}

// ---- directories and files ------------------------------------------------

namespace {
uint16_t attributesOf(const struct stat &st) {
  uint16_t attributes = 0;
  if (!(st.st_mode & S_IWUSR)) attributes |= BX_ATTR_READONLY;
  if (!(st.st_mode & S_IRUSR)) attributes |= BX_ATTR_SYSTEM;
  if (S_ISDIR(st.st_mode)) attributes |= BX_ATTR_DIRECTORY;
  return attributes;
}
}  // namespace

int BXDirOpen(const char *pattern, uint16_t wanted, BXDir **out) {
  *out = nullptr;
  glob_t matches;
  int rc = glob(pattern, GLOB_NOSORT, nullptr, &matches);
  if (rc == GLOB_NOSPACE) {
    globfree(&matches);
    return 2;
  }
  if (rc != 0 || matches.gl_pathc == 0) {
    globfree(&matches);
    return 4;
  }
  BXDir *dir = new (std::nothrow) BXDir;
  if (!dir) {
    globfree(&matches);
    return 2;
  }
  dir->paths.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  dir->wanted = wanted;
  globfree(&matches);
  *out = dir;
  return 0;
}

int BXDirRead(BXDir *dir, BXDirEntry *entry) {
  while (!dir->exhausted && dir->next < dir->paths.size()) {
    const std::string &path = dir->paths[dir->next++];
    if (dir->next == dir->paths.size()) dir->exhausted = true;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    size_t slash = path.rfind('/');
    const char *name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    BXStringCopy(entry->name, name, sizeof entry->name);
    entry->attributes = attributesOf(st);
    entry->modified = static_cast<int64_t>(st.st_mtime);
    entry->size = static_cast<uint32_t>(st.st_size);
    if (BXDirAttributesMatch(entry->attributes, dir->wanted)) return 0;
  }
  dir->exhausted = true;
  return 5;
}

void BXDirClose(BXDir *dir) { delete dir; }

bool BXDirAttributesMatch(uint16_t entry_attributes, uint16_t wanted) {
  const uint16_t special = BX_ATTR_HIDDEN | BX_ATTR_SYSTEM | BX_ATTR_VOLUME | BX_ATTR_DIRECTORY;
  return (entry_attributes & special & ~wanted) == 0;
}

void BXDirChangeCurrent(const char *path) {
  if (chdir(path) != 0) {
    // A directory that cannot be entered leaves the current one in place.
  }
}

void BXDirGetCurrent(char *buffer, size_t size) {
  if (size == 0) return;
  if (!getcwd(buffer, size)) buffer[0] = '\0';
}

bool BXFileDelete(const char *path) { return unlink(path) != 0; }

bool BXFileAccessMode(const char *path, int mode) {
  glob_t matches;
  int rc = glob(path, GLOB_NOSORT, nullptr, &matches);
  bool found = rc == 0 && matches.gl_pathc > 0;
  std::string first = found ? matches.gl_pathv[0] : "";
  globfree(&matches);
  if (!found) return true;
  if (mode == 0) return false;
  const char *how = mode == 2 ? "a" : mode == 4 ? "r" : "r+";
  FILE *file = fopen(first.c_str(), how);
  if (!file) return true;
  fclose(file);
  return false;
}

uint32_t BXFileSize(FILE *stream) {
  long here = ftell(stream);
  if (fseek(stream, 0, SEEK_END) != 0) return 0;
  long size = ftell(stream);
  if (here >= 0) fseek(stream, here, SEEK_SET);
  return size < 0 ? 0 : static_cast<uint32_t>(size);
}

int BXMakeFilename(char *out, const char *directory, const char *name, size_t size) {
  size_t dirLength = strlen(directory);
  size_t needed = 0;
  bool addSlash = dirLength > 0 && directory[dirLength - 1] != '/';
  if (!BXSizeAdd(dirLength, strlen(name), &needed) || !BXSizeAdd(needed, 1, &needed) ||
      (addSlash && !BXSizeAdd(needed, 1, &needed)) || needed > size)
    return 10;
  if (out != directory) memmove(out, directory, dirLength + 1);
  size_t length = strlen(out);
  if (length > 0 && out[length - 1] != '/') {
    out[length++] = '/';
    out[length] = '\0';
  }
  memmove(out + length, name, strlen(name) + 1);
  return 0;
}

// ---- strings and arithmetic -----------------------------------------------

void BXStringCopy(char *dst, const char *src, size_t size) {
  if (size == 0) return;
  size_t length = strnlen(src, size - 1);
  memmove(dst, src, length);
  dst[length] = '\0';
  dst[size - 1] = '\0';
}

size_t BXStringNormalizeLine(char *str, bool *had_newline) {
  size_t length = strlen(str);
  if (had_newline) *had_newline = false;
  if (length > 0 && str[length - 1] == '\n') {
    str[--length] = '\0';
    if (had_newline) *had_newline = true;
  }
  if (length > 0 && str[length - 1] == '\r') str[--length] = '\0';
  return length;
}

unsigned char *BXStringCToPascal(unsigned char *out, size_t limit, const char *src) {
  size_t length = strlen(src);
  if (length > limit) length = limit;
  if (length > 255) length = 255;
  out[0] = static_cast<unsigned char>(length);
  memcpy(out + 1, src, length);
  return out;
}

char *BXStringPascalToC(char *dst, const unsigned char *pascal, size_t limit) {
  size_t length = pascal[0];
  if (length > limit) {
    dst[0] = '\0';
    return dst;
  }
  memcpy(dst, pascal + 1, length);
  dst[length] = '\0';
  return dst;
}

bool BXStringHasTail(const char *str, const char *tail) {
  size_t length = strlen(str), tailLength = strlen(tail);
  if (tailLength > length) return false;
  return strcasecmp(str + length - tailLength, tail) == 0;
}

namespace {
char *mapCase(char *str, int (*map)(int)) {
  // The locale's case tables cover every single byte; bytes they do not
  // know map to themselves.
  for (unsigned char *p = reinterpret_cast<unsigned char *>(str); *p; ++p)
    *p = static_cast<unsigned char>(map(*p));
  return str;
}
}  // namespace

char *bx_strlwr(char *str) { return mapCase(str, tolower); }
char *bx_strupr(char *str) { return mapCase(str, toupper); }

int BXVsnprintf(char *buf, size_t size, const char *format, va_list args) {
  return vsnprintf(buf, size, format, args);
}

bool BXSizeAdd(size_t a, size_t b, size_t *out) {
  if (!out) return false;
  return !__builtin_add_overflow(a, b, out);
}

bool BXSizeMultiply(size_t a, size_t b, size_t *out) {
  if (!out) return false;
  return !__builtin_mul_overflow(a, b, out);
}

uint32_t BXDWordShiftLeft(uint32_t value, unsigned n) { return n >= 32 ? 0 : value << n; }
uint32_t BXDWordShiftRight(uint32_t value, unsigned n) { return n >= 32 ? 0 : value >> n; }

bool BXDWordDivide(uint32_t *quotient, uint32_t *remainder, uint32_t a, uint32_t b) {
  if (b == 0) return false;
  if (quotient) *quotient = a / b;
  if (remainder) *remainder = a % b;
  return true;
}

uint32_t BXDWordMultiply(uint32_t a, uint32_t b) { return a * b; }
