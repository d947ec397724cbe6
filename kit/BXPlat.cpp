// Platform services: timers, the kit clock, sleeping and the process.
#include "BXPlat.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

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

