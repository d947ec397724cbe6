// Platform services: timers, the kit clock, sleeping, directory search,
// file tests, path building, bounded strings and overflow-checked sizes.
#ifndef BXPLAT_H
#define BXPLAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

struct BXTimer {
  uint32_t start_ms;
  uint32_t duration_ms;
};

// Milliseconds of the monotonic clock, in 32 bits, allowed to wrap.
uint32_t BXPlatMonotonicMs();
// Test seam: an offset added to every monotonic reading, so the wrap of the
// 32-bit count can be exercised without waiting 49 days.
void BXPlatSetMonotonicOffsetForTest(uint32_t offset_ms);

void BXTimerStart(BXTimer *timer, uint32_t duration_ms);
bool BXTimerElapsed(const BXTimer *timer);
uint32_t BXTimerLeft(const BXTimer *timer);
void BXTimerWaitForElapse(const BXTimer *timer);

void BXSessionTimeInitialize();
void BXSessionTimeGet(uint32_t *seconds, uint16_t *milliseconds);
// Test seam: replaces the real-time clock reading (null restores it).
void BXPlatSetRealtimeSourceForTest(void (*source)(struct timespec *now));

void BXPlatInit();
[[noreturn]] void BXProcessExit(int code);
void BXPlatRingBell();
// The sleep itself, with no API frame: continues after signals.
void BXPlatSleep(uint32_t milliseconds);

// DOS-style attributes of directory entries.
enum : uint16_t {
  BX_ATTR_READONLY = 0x01,
  BX_ATTR_HIDDEN = 0x02,
  BX_ATTR_SYSTEM = 0x04,
  BX_ATTR_VOLUME = 0x08,
  BX_ATTR_DIRECTORY = 0x10,
};

struct BXDir {
  std::vector<std::string> paths;
  size_t next = 0;
  bool exhausted = false;
  uint16_t wanted = 0;
};

struct BXDirEntry {
  char name[1024];
  uint16_t attributes;
  int64_t modified;
  uint32_t size;
};

int BXDirOpen(const char *pattern, uint16_t wanted, BXDir **out);
int BXDirRead(BXDir *dir, BXDirEntry *entry);
void BXDirClose(BXDir *dir);
bool BXDirAttributesMatch(uint16_t entry_attributes, uint16_t wanted);
void BXDirChangeCurrent(const char *path);
void BXDirGetCurrent(char *buffer, size_t size);
bool BXFileDelete(const char *path);
bool BXFileAccessMode(const char *path, int mode);
uint32_t BXFileSize(FILE *stream);
int BXMakeFilename(char *out, const char *directory, const char *name, size_t size);

void BXStringCopy(char *dst, const char *src, size_t size);
size_t BXStringNormalizeLine(char *str, bool *had_newline);
unsigned char *BXStringCToPascal(unsigned char *out, size_t limit, const char *src);
char *BXStringPascalToC(char *dst, const unsigned char *pascal, size_t limit);
bool BXStringHasTail(const char *str, const char *tail);
int BXVsnprintf(char *buf, size_t size, const char *format, va_list args);
bool BXSizeAdd(size_t a, size_t b, size_t *out);
bool BXSizeMultiply(size_t a, size_t b, size_t *out);
uint32_t BXDWordShiftLeft(uint32_t value, unsigned n);
uint32_t BXDWordShiftRight(uint32_t value, unsigned n);
bool BXDWordDivide(uint32_t *quotient, uint32_t *remainder, uint32_t a, uint32_t b);
uint32_t BXDWordMultiply(uint32_t a, uint32_t b);

#endif
