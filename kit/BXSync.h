// The API frame every public kit call passes, and the kit lock that keeps
// kit code on one thread at a time.
#ifndef BXSYNC_H
#define BXSYNC_H

#include <cstdint>

#include "brannix.h"

extern uint32_t eBXLifecycleState;
extern bool bBXInitialized;
extern uint32_t nAPILevel;
extern bool bSyncActive;

int BXSyncSessionInitialize();
void BXSyncSessionShutdown();
bool BXSyncSessionActive();
bool BXSyncAPILevelActive();
bool BXSyncAPIIsNested();
bool BXSyncPublicCallAllowed();
void BXSyncAPIEntry();
uint32_t BXSyncAPIExit();
bool BXSyncAPICheckpoint();
uint32_t BXSyncAPIRelease();
void BXSyncAPIReacquire(uint32_t level);

// The kit lock.  It is owned by one thread at a time and counts nested
// acquisitions by its owner, so a public call made from a hook inside
// another kit call on the same thread goes straight through.
int BXMutexInitialize();
void BXMutexDestroy();
void BXMutexLock();
void BXMutexUnlock();
bool BXMutexHeldByMe();

// Lets other threads into the kit while this one waits in the operating
// system (sleeping, waiting for the caller's bytes).  The waiting thread's
// API level is put aside meanwhile, so a call made by another thread during
// the wait is an outermost call, as it would be without the wait.  Only
// use it where the kit's state is consistent.
class BXUnlockedWait {
 public:
  BXUnlockedWait();
  ~BXUnlockedWait();
  BXUnlockedWait(const BXUnlockedWait &) = delete;
  BXUnlockedWait &operator=(const BXUnlockedWait &) = delete;

 private:
  bool held_;
  uint32_t depth_;
  uint32_t level_;
};

// Scope of one public call: takes the kit lock, runs the gate of the
// public-call protocol, starts the kit when needed and enters the API
// frame.  ok() is false when the call must return its failure value
// (bx_error is then BX_ERR_FAILED).  The destructor leaves the frame
// (which may carry out a deferred exit) and releases the lock.
class BXPublicCall {
 public:
  // ask_gate_first: ask BXSyncPublicCallAllowed before anything else.
  explicit BXPublicCall(bool ask_gate_first = false);
  ~BXPublicCall();
  BXPublicCall(const BXPublicCall &) = delete;
  BXPublicCall &operator=(const BXPublicCall &) = delete;
  bool ok() const { return entered_; }

 private:
  bool entered_ = false;
};

void BXKrnlDispatchPending(uint32_t flag);

#endif
