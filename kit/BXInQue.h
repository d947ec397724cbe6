// The input event queue: a ring of key events that the kernel fills from
// the caller's connection and the key-input calls empty.
#ifndef BXINQUE_H
#define BXINQUE_H

#include <cstdint>
#include <ctime>

#include "brannix.h"

static_assert(sizeof(BXInputEvent) == 8, "input events are 8 bytes, copied whole");

struct BXInQueue {
  BXInputEvent *events;
  int32_t size;
  int32_t head;      // next slot to write
  int32_t tail;      // next slot to read
  int32_t reserved;  // slots promised to producers, not yet written
  time_t last_activity;
};

extern BXInQueue *hBXInputQueue;

int BXInQueueAlloc(BXInQueue **out, int32_t size);
void BXInQueueFree(BXInQueue *queue);
bool BXInQueueWaiting(const BXInQueue *queue);
void BXInQueueEmpty(BXInQueue *queue);
int BXInQueueAddEvent(BXInQueue *queue, const BXInputEvent *event);
int BXInQueueAddEvents(BXInQueue *queue, const BXInputEvent *events, int count);
int BXInQueueReserveEvent(BXInQueue *queue);
void BXInQueueCancelReservedEvent(BXInQueue *queue);
int BXInQueueCommitReservedEvent(BXInQueue *queue, const BXInputEvent *event);
int BXInQueueGetNextEvent(BXInQueue *queue, BXInputEvent *out, uint32_t timeout_ms);
time_t BXInQueueGetLastActivity(const BXInQueue *queue);
void BXInQueueResetLastActivity(BXInQueue *queue);
char BXInQueueExchangeLastControlKey(BXInQueue *queue, char key);
// A wake asked for with bx_wake_input: peeked at by the queue's wait,
// taken by the key-input call that ends its wait for it.
bool BXInQueueWakeRequested();
bool BXInQueueTakeWake();
void BXInQueueSetWaitEndsOnWake(bool ends);
void BXStatStartArrowUse();
void BXStatEndArrowUse();

// Wall-clock seconds as the kernel and the queue see them.  Tests replace
// the source to run minute-based behaviour in milliseconds.
time_t BXKrnlNow();
void BXKrnlSetClockForTest(time_t (*source)());
// A test has put its own clock in place of the wall clock.
bool BXKrnlClockIsForTest();

#endif
