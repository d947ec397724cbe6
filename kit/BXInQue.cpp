// The input event queue.  The kernel is the producer: it reserves a slot
// before it reads a byte from the caller, so a byte is only taken off the
// connection when there is room to keep it.  The key-input calls consume.
#include "BXInQue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "BXCom.h"
#include "BXCore.h"
#include "BXKrnl.h"
#include "BXPlat.h"
#include "BXSync.h"

BXInQueue *hBXInputQueue = nullptr;

namespace {

// The longest sleep of a wait for input without a kernel pass.  A hang-up
// wakes the wait itself; this bounds how late a carrier loss that only
// shows as a signal (the stdio link) is noticed.
constexpr uint32_t kIdleSliceMs = 2000;
constexpr uint32_t kEmptyPassPauseMs = 50;

char chLastControlKey = 0;
int32_t nArrowUseCount = 0;
std::atomic<time_t (*)()> gClockSource{nullptr};
// Set by bx_wake_input from any thread; ends the current (or next) wait for
// the caller's input early.  A wake asked for while nobody waits is kept,
// so it cannot be lost between a program's check and its wait.
std::atomic<bool> gWakeRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the wake must be async-signal-safe");
// Whether the wait in progress gives way to a wake.  The wait for the rest
// of an escape sequence does not: a chat line must not cut an arrow key in
// two.
bool bWaitEndsOnWake = false;

int32_t used(const BXInQueue *q) { return (q->size + q->head - q->tail) % q->size; }
int32_t freeSlots(const BXInQueue *q) { return q->size - used(q) - 1; }

// Stop and pause keys are remembered so file display can honour them even
// when the program reads no keys while it sends.
void noteControlKey(const BXInputEvent *event) {
  if (event->event_type != BX_EVENT_CHARACTER) return;
  switch (event->key_press) {
    case 3:
    case 11:
    case 24:
    case 'S':
    case 's':
      chLastControlKey = 's';
      break;
    case 'P':
    case 'p':
      chLastControlKey = 'p';
      break;
    default:
      break;
  }
}

void store(BXInQueue *q, const BXInputEvent *event) {
  q->events[q->head] = *event;
  noteControlKey(event);
  q->head = (q->head + 1) % q->size;
}

}  // namespace

time_t BXKrnlNow() {
  time_t (*source)() = gClockSource.load(std::memory_order_relaxed);
  return source ? source() : time(nullptr);
}

void BXKrnlSetClockForTest(time_t (*source)()) { gClockSource = source; }

bool BXKrnlClockIsForTest() { return gClockSource.load(std::memory_order_relaxed) != nullptr; }

time_t bx_now() { return BXKrnlNow(); }

int BXInQueueAlloc(BXInQueue **out, int32_t size) {
  if (!out) return 8;
  *out = nullptr;
  if (size <= 1) return 8;
  size_t bytes = 0;
  if (!BXSizeMultiply(static_cast<size_t>(size), sizeof(BXInputEvent), &bytes)) return 2;
  BXInQueue *q = new (std::nothrow) BXInQueue{};
  if (!q) return 2;
  q->events = static_cast<BXInputEvent *>(calloc(static_cast<size_t>(size), sizeof(BXInputEvent)));
  if (!q->events) {
    delete q;
    return 2;
  }
  q->size = size;
  q->last_activity = BXKrnlNow();
  *out = q;
  return 0;
}

void BXInQueueFree(BXInQueue *queue) {
  if (!queue) return;
  free(queue->events);
  delete queue;
}

bool BXInQueueWaiting(const BXInQueue *queue) { return queue->head != queue->tail; }

void BXInQueueEmpty(BXInQueue *queue) { queue->tail = queue->head; }

int BXInQueueAddEvent(BXInQueue *queue, const BXInputEvent *event) {
  if (!queue || !event) return 8;
  queue->last_activity = BXKrnlNow();
  if (freeSlots(queue) - queue->reserved < 1) {
    BXPlatRingBell();
    return 2;
  }
  store(queue, event);
  return 0;
}

int BXInQueueAddEvents(BXInQueue *queue, const BXInputEvent *events, int count) {
  if (!queue || !events || count <= 0) return 8;
  queue->last_activity = BXKrnlNow();
  if (freeSlots(queue) - queue->reserved < count) {
    BXPlatRingBell();
    return 2;
  }
  for (int i = 0; i < count; ++i) store(queue, &events[i]);
  return 0;
}

int BXInQueueReserveEvent(BXInQueue *queue) {
  if (!queue) return 8;
  if (freeSlots(queue) - queue->reserved < 1) return 2;
  ++queue->reserved;
  return 0;
}

void BXInQueueCancelReservedEvent(BXInQueue *queue) {
  if (queue && queue->reserved > 0) --queue->reserved;
}

int BXInQueueCommitReservedEvent(BXInQueue *queue, const BXInputEvent *event) {
  if (!queue || !event || queue->reserved <= 0) return 8;
  --queue->reserved;
  queue->last_activity = BXKrnlNow();
  store(queue, event);
  return 0;
}

int BXInQueueGetNextEvent(BXInQueue *queue, BXInputEvent *out, uint32_t timeout_ms) {
  if (!queue || !out) return 1;
  auto take = [&] {
    *out = queue->events[queue->tail];
    queue->tail = (queue->tail + 1) % queue->size;
    return 0;
  };
  if (BXInQueueWaiting(queue)) return take();

  const bool unlimited = timeout_ms == BX_NO_TIMEOUT;
  BXTimer timer{};
  if (!unlimited && timeout_ms != 0) BXTimerStart(&timer, timeout_ms);
  bx_kernel();
  int idlePasses = 0;
  while (!BXInQueueWaiting(queue)) {
    if (eBXLifecycleState > BX_LIFECYCLE_RUNNING) return 1;
    if (bWaitEndsOnWake && BXInQueueWakeRequested()) return 11;
    if (timeout_ms == 0) return 11;
    if (!unlimited && BXTimerElapsed(&timer)) return 11;
    // Sleeps in the operating system until the caller's bytes come, a wake
    // arrives, the time is up or the kernel has a duty of its own: an idle
    // caller costs no wake-ups in between.  The pass that follows takes in
    // what came.
    uint32_t wait = kIdleSliceMs;
    if (!unlimited) {
      wait = BXTimerLeft(&timer);
      if (wait < 1) wait = 1;
    }
    wait = std::min({wait, BXKrnlMsUntilNextDuty(), kIdleSliceMs});
    // A connection that keeps reporting input the pass cannot turn into
    // keys (an end of file while carrier checks are off) must not make this
    // a busy loop: then only time and wakes end the wait.
    tBXComHandle link = bx_control.baud != 0 && idlePasses < 2 ? hSerialPort : nullptr;
    const bool input = BXComWaitInput(link, static_cast<int>(link ? wait : std::min(wait, kEmptyPassPauseMs))) == 0;
    bx_kernel();
    idlePasses = input && !BXInQueueWaiting(queue) ? idlePasses + 1 : 0;
  }
  return take();
}

time_t BXInQueueGetLastActivity(const BXInQueue *queue) { return queue->last_activity; }

void BXInQueueResetLastActivity(BXInQueue *queue) { queue->last_activity = BXKrnlNow(); }

char BXInQueueExchangeLastControlKey(BXInQueue *queue, char key) {
  if (!queue) return 0;
  char old = chLastControlKey;
  chLastControlKey = key;
  return old;
}

bool BXInQueueWakeRequested() { return gWakeRequested.load(std::memory_order_acquire); }

void BXInQueueSetWaitEndsOnWake(bool ends) { bWaitEndsOnWake = ends; }

bool BXInQueueTakeWake() { return gWakeRequested.exchange(false, std::memory_order_acq_rel); }

void bx_wake_input() {
  gWakeRequested.store(true, std::memory_order_release);
  BXComWakeWaiter();
}

void BXStatStartArrowUse() { ++nArrowUseCount; }
void BXStatEndArrowUse() { --nArrowUseCount; }
