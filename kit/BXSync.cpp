// The API frame and the kit lock.
//
// The kit's state (control block, input queue, link, screen copies) is plain
// data.  A program may call the kit from more than one thread (the chat door
// does: its receive thread rings the bell and sleeps), so the outermost
// public call of a thread takes the kit lock and keeps it until it returns.
// Calls nested inside it on the same thread (from hooks, from the kernel)
// pass straight through.  A thread that waits in the operating system for
// time to pass or for the caller's bytes lets go of the lock meanwhile, so
// the other thread is never shut out for longer than a call takes to run.
//
// Output made under the lock collects in the link's buffer; the owner sends
// it in one write when it lets the lock go (the end of its outermost call
// or bx_hold span) and before it waits, so a screen update travels as one
// write and nothing is held back while the program waits.
#include "BXSync.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "BXCore.h"

uint32_t eBXLifecycleState = BX_LIFECYCLE_NOT_STARTED;
bool bBXInitialized = false;
uint32_t nAPILevel = 0;
bool bSyncActive = false;

namespace {

// A lock with an owner and a depth: std::recursive_mutex cannot be let go
// of completely and taken back to the same depth around a wait.
struct KitLock {
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
  uint32_t depth = 0;  // touched only by the owner
};

KitLock &kitLock() {
  // Never destroyed: the at-exit handler may still take it while static
  // objects are being torn down.
  static KitLock *lock = new KitLock;
  return *lock;
}

}  // namespace

int BXMutexInitialize() { return 0; }

void BXMutexDestroy() {}

bool BXMutexHeldByMe() {
  return kitLock().owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void BXMutexLock() {
  KitLock &lock = kitLock();
  if (BXMutexHeldByMe()) {
    ++lock.depth;
    return;
  }
  lock.mutex.lock();
  lock.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lock.depth = 1;
}

void BXMutexUnlock() {
  KitLock &lock = kitLock();
  if (!BXMutexHeldByMe()) return;
  // The end of the outermost call or hold: the screen update it made goes
  // out now, in one write.
  if (lock.depth == 1) BXCoreFlushRemote();
  if (--lock.depth == 0) {
    lock.owner.store(std::thread::id(), std::memory_order_relaxed);
    lock.mutex.unlock();
  }
}

BXUnlockedWait::BXUnlockedWait() : held_(BXMutexHeldByMe()), depth_(0), level_(0) {
  if (!held_) return;
  BXCoreFlushRemote();
  KitLock &lock = kitLock();
  depth_ = lock.depth;
  level_ = BXSyncAPIRelease();
  lock.depth = 0;
  lock.owner.store(std::thread::id(), std::memory_order_relaxed);
  lock.mutex.unlock();
}

BXUnlockedWait::~BXUnlockedWait() {
  if (!held_) return;
  KitLock &lock = kitLock();
  lock.mutex.lock();
  lock.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lock.depth = depth_;
  BXSyncAPIReacquire(level_);
}

int BXSyncSessionInitialize() {
  if (!bSyncActive) {
    nAPILevel = 0;
    bSyncActive = true;
  }
  return 0;
}

void BXSyncSessionShutdown() {
  if (bSyncActive) {
    bSyncActive = false;
    nAPILevel = 0;
  }
}

bool BXSyncSessionActive() { return bSyncActive; }

bool BXSyncAPILevelActive() { return false; }

bool BXSyncAPIIsNested() { return nAPILevel != 0 && bSyncActive; }

bool BXSyncPublicCallAllowed() {
  if (eBXLifecycleState < BX_LIFECYCLE_EXIT_PENDING) return true;
  bx_control.bx_error = BX_ERR_FAILED;
  return false;
}

void BXKrnlDispatchPending(uint32_t) {}

void BXSyncAPIEntry() {
  uint32_t before = nAPILevel++;
  if (before == 0 && eBXLifecycleState == BX_LIFECYCLE_RUNNING) BXKrnlDispatchPending(0);
}

// Carries out an exit that was deferred (declared with the shut-down code).
void BXExitRunPending();

uint32_t BXSyncAPIExit() {
  if (nAPILevel == 0) return 0;
  if (nAPILevel == 1 && eBXLifecycleState == BX_LIFECYCLE_EXIT_PENDING) {
    eBXLifecycleState = BX_LIFECYCLE_EXITING;
    BXExitRunPending();
  }
  if (nAPILevel == 1 && eBXLifecycleState == BX_LIFECYCLE_RUNNING) BXKrnlDispatchPending(0);
  if (nAPILevel != 0) --nAPILevel;
  if (nAPILevel == 0 && eBXLifecycleState == BX_LIFECYCLE_ENDED && bSyncActive) {
    bSyncActive = false;
    nAPILevel = 0;
  }
  return nAPILevel;
}

bool BXSyncAPICheckpoint() {
  if (eBXLifecycleState != BX_LIFECYCLE_RUNNING || nAPILevel == 0)
    return nAPILevel == 0 && eBXLifecycleState == BX_LIFECYCLE_RUNNING;
  BXKrnlDispatchPending(0);
  if (eBXLifecycleState != BX_LIFECYCLE_RUNNING) return false;
  bx_kernel();
  return eBXLifecycleState == BX_LIFECYCLE_RUNNING;
}

uint32_t BXSyncAPIRelease() {
  uint32_t level = nAPILevel;
  nAPILevel = 0;
  return level;
}

void BXSyncAPIReacquire(uint32_t level) { nAPILevel = level; }

BXPublicCall::BXPublicCall(bool ask_gate_first) {
  BXMutexLock();
  if (ask_gate_first && !BXSyncPublicCallAllowed()) return;
  if (!bBXInitialized && eBXLifecycleState < BX_LIFECYCLE_EXIT_PENDING) bx_init();
  if (eBXLifecycleState >= BX_LIFECYCLE_EXIT_PENDING || !bBXInitialized) {
    bx_control.bx_error = BX_ERR_FAILED;
    return;
  }
  BXSyncAPIEntry();
  entered_ = true;
}

BXPublicCall::~BXPublicCall() {
  if (entered_) BXSyncAPIExit();
  BXMutexUnlock();
}

void bx_hold() { BXMutexLock(); }

void bx_release() { BXMutexUnlock(); }
