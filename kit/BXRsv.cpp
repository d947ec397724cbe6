// Shared reservations: fair turns at a named resource for the door copies
// running on the nodes of one machine.
//
// Each attached process owns one slot of the reservation file and keeps a
// write lock on the slot's first byte for as long as it runs.  The lock is
// the slot's sign of life: the operating system drops it when the process
// ends, however it ends, so a crashed door never blocks the others and its
// node gets the slot back on its next run.
//
// Turns follow Lamport's bakery algorithm.  A process that wants a turn
// marks itself choosing, takes a ticket one above the largest ticket any
// live slot holds for the same name, and then waits until no live slot with
// that name is still choosing or holds a smaller ticket (equal tickets go
// to the lower slot index).
//
// Every lock attempt is non-blocking and retried with a growing pause, so a
// process never sleeps in the operating system on another process's lock,
// and it lets go of the kit lock while it pauses.
#include "BXRsv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "BXInEx2.h"
#include "BXPlat.h"
#include "BXSync.h"
#include "brannix.h"

bool bBXReserveActive;
bool bBXReserveDetached;
bool bBXReserveRequested;
bool bBXReserveAcquired;
char szBXReserveName[kBXReserveNameMax + 1];
uint32_t dwBXReserveRecord;
uint32_t dwBXReserveRecordCount;
uint32_t dwBXReserveTicketLow;
uint32_t dwBXReserveTicketHigh;
uint8_t btBXReserveKind;
uint16_t wBXReserveNode;
int hBXReserveFile = -1;
char *pszBXReservePath;

namespace {

constexpr uint32_t kDefaultRetryLimitMs = 20000;
constexpr uint32_t kFirstPauseMs = 10;
constexpr uint32_t kLongestPauseMs = 250;
constexpr uint32_t kHeaderPauseMs = 25;
constexpr uint32_t kWaitPassPauseMs = 25;

const char kDetachedLogLine[] = "Reservation synchronization failed; detached.";

uint32_t nRetryLimitMs = kDefaultRetryLimitMs;

// Pauses with the kit lock let go, so the door's other thread is not shut
// out while this one waits for another process.
void pauseUnlocked(uint32_t milliseconds) {
  BXUnlockedWait wait;
  BXPlatSleep(milliseconds);
}

// The pauses above let another thread of this process into the kit in the
// middle of a reservation step.  Steps of two threads must not interleave
// (they share the one slot and the one open file), so a thread that finds a
// step of another thread under way waits for it to finish.  A step of the
// same thread (a kit hook run from a waiting loop) goes straight through.
bool bStepRunning;
std::thread::id stepOwner;

class ReserveStep {
 public:
  ReserveStep() {
    const std::thread::id me = std::this_thread::get_id();
    while (bStepRunning && stepOwner != me) pauseUnlocked(kFirstPauseMs);
    outer_ = !bStepRunning;
    bStepRunning = true;
    stepOwner = me;
  }
  ~ReserveStep() {
    if (outer_) {
      bStepRunning = false;
      stepOwner = std::thread::id();
    }
  }
  ReserveStep(const ReserveStep &) = delete;
  ReserveStep &operator=(const ReserveStep &) = delete;

 private:
  bool outer_ = false;
};

// One attempt at a lock on [offset, offset + length): 1 taken, 0 held by
// another process, -1 error.
int tryLock(uint64_t offset, uint64_t length, short type) {
  if (hBXReserveFile < 0) return -1;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  for (;;) {
    if (fcntl(hBXReserveFile, F_SETLK, &lock) == 0) return 1;
    if (errno == EINTR) continue;
    if (errno == EACCES || errno == EAGAIN) return 0;
    return -1;
  }
}

void unlock(uint64_t offset, uint64_t length) { tryLock(offset, length, F_UNLCK); }

// Retries a lock with pauses of 10 ms doubling up to 250 ms until it is
// taken or the time is up; a timeout of 0 makes one attempt.
int lockWithRetries(uint64_t offset, uint64_t length, bool exclusive, uint32_t timeout_ms) {
  BXTimer timer{};
  BXTimerStart(&timer, timeout_ms);
  uint32_t pause = kFirstPauseMs;
  for (;;) {
    int result = tryLock(offset, length, exclusive ? F_WRLCK : F_RDLCK);
    if (result != 0) return result;
    uint32_t left = BXTimerLeft(&timer);
    if (left == 0) return 0;
    pauseUnlocked(pause < left ? pause : left);
    pause = pause * 2 > kLongestPauseMs ? kLongestPauseMs : pause * 2;
  }
}

bool writeAll(uint64_t offset, const void *buffer, size_t length) {
  const char *bytes = static_cast<const char *>(buffer);
  while (length > 0) {
    ssize_t written = pwrite(hBXReserveFile, bytes, length, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    offset += static_cast<uint64_t>(written);
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Reads a whole block; what lies beyond the end of the file reads as zeros
// (a cut-off slot then fails validation instead of passing as data).
bool readAll(uint64_t offset, void *buffer, size_t length) {
  char *bytes = static_cast<char *>(buffer);
  memset(bytes, 0, length);
  while (length > 0) {
    ssize_t got = pread(hBXReserveFile, bytes, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

// Slots in the file, from its size; -1 when the size cannot be read.
int64_t slotCount() {
  struct stat st;
  if (fstat(hBXReserveFile, &st) != 0) return -1;
  if (st.st_size < 1) return 0;
  uint64_t count = (static_cast<uint64_t>(st.st_size) - 1) / kBXReserveRecordSize;
  return count > UINT32_MAX ? UINT32_MAX : static_cast<int64_t>(count);
}

uint64_t ticketOf(const BXReserveSlotBlock &slot) {
  return uint64_t{BXReserveGet32(slot.ticket_high)} << 32 | BXReserveGet32(slot.ticket_low);
}

uint64_t ownTicket() { return uint64_t{dwBXReserveTicketHigh} << 32 | dwBXReserveTicketLow; }

bool holdsName(const BXReserveSlotBlock &slot, const char *name) {
  size_t length = strlen(name);
  return slot.name_length == length && memcmp(slot.name, name, length) == 0;
}

bool validName(const char *name) {
  if (!name) return false;
  size_t length = strnlen(name, kBXReserveNameMax + 1);
  if (length == 0 || length > kBXReserveNameMax) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (ch < ' ' || ch > '~') return false;
  }
  return true;
}

void forgetRequest() {
  bBXReserveRequested = false;
  bBXReserveAcquired = false;
  szBXReserveName[0] = '\0';
  dwBXReserveTicketLow = 0;
  dwBXReserveTicketHigh = 0;
}

void closeFile() {
  if (hBXReserveFile >= 0) close(hBXReserveFile);
  hBXReserveFile = -1;
}

// Opens the named file, creating it when it does not exist yet.  *created
// tells whether this process made it (and so owes it its header).
int openFile(bool *created) {
  *created = false;
  int fd = open(pszBXReservePath, O_RDWR | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = open(pszBXReservePath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? open(pszBXReservePath, O_RDWR | O_CLOEXEC) : -1;
  // Another process that opens the file now finds a header without its
  // marker and waits for this one to finish it.
  hBXReserveFile = fd;
  const char zeros[kBXReserveRecordSize] = {};
  bool filled = writeAll(0, zeros, sizeof zeros);
  hBXReserveFile = -1;
  if (!filled) {
    close(fd);
    return -1;
  }
  *created = true;
  return fd;
}

// Takes the directory lock and makes sure the header is sound.  0 with the
// lock held; otherwise the bx_error code (the lock is not held).
uint16_t takeDirectoryWithHeader(bool created) {
  BXTimer patience{};
  BXTimerStart(&patience, nRetryLimitMs);
  for (;;) {
    if (BXReserveAcquire(0, true, nRetryLimitMs) != 1) return BX_ERR_FAILED;
    BXReserveHeaderBlock header{};
    if (created) {
      // The marker goes in last: it tells the others the header is whole.
      memcpy(header.magic, kBXReserveMagic, sizeof header.magic);
      header.slot_size = kBXReserveRecordSize;
      if (BXReserveAccess(1, &header, true, true, nRetryLimitMs) != 1) break;
      header.marker = kBXReserveMarker;
      if (BXReserveAccess(1, &header, true, true, nRetryLimitMs) != 1) break;
      return 0;
    }
    if (BXReserveAccess(1, &header, false, false, nRetryLimitMs) != 1) break;
    if (header.marker == kBXReserveMarker) {
      if (memcmp(header.magic, kBXReserveMagic, sizeof header.magic) != 0 ||
          header.slot_size != kBXReserveRecordSize) {
        unlock(0, 1);
        return BX_ERR_RESERVE;
      }
      return 0;
    }
    unlock(0, 1);
    // A header still being made has no marker yet; any other value cannot
    // turn into a marker later, so it is not worth waiting for.
    if (header.marker != 0 || BXTimerElapsed(&patience)) return BX_ERR_RESERVE;
    pauseUnlocked(kHeaderPauseMs);
  }
  unlock(0, 1);
  return BX_ERR_FAILED;
}

// Finds this node's slot from an earlier run, or adds one; the directory
// lock is held.  0 with the slot's liveness lock taken, else the bx_error
// code.
uint16_t takeOwnSlot() {
  int64_t count = slotCount();
  if (count < 0) return BX_ERR_FAILED;
  int64_t own = -1;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t slot = static_cast<uint32_t>(i);
    BXReserveSlotBlock block{};
    if (BXReserveAccess(BXReserveSlotOffset(slot) + 1, &block, false, false, nRetryLimitMs) != 1)
      return BX_ERR_FAILED;
    if (!BXReserveSlotValid(block)) return BX_ERR_RESERVE;
    if (block.kind != btBXReserveKind || BXReserveGet16(block.node) != wBXReserveNode) continue;
    // A lock that cannot be had means this node is running elsewhere.
    if (own >= 0 || BXReserveAcquire(BXReserveSlotOffset(slot), true, nRetryLimitMs) != 1) return BX_ERR_FAILED;
    own = i;
  }
  if (own < 0) {
    if (count >= UINT32_MAX) return BX_ERR_FAILED;
    const uint32_t slot = static_cast<uint32_t>(count);
    const uint8_t zero = 0;
    if (!writeAll(BXReserveSlotOffset(slot) + kBXReserveRecordSize - 1, &zero, 1)) return BX_ERR_FAILED;
    if (BXReserveAcquire(BXReserveSlotOffset(slot), true, nRetryLimitMs) != 1) return BX_ERR_FAILED;
    BXReserveSlotBlock block{};
    block.kind = btBXReserveKind;
    BXReservePut16(block.node, wBXReserveNode);
    block.state = BX_RESERVE_ATTACHED;
    if (BXReserveAccess(BXReserveSlotOffset(slot) + 1, &block, true, true, nRetryLimitMs) != 1)
      return BX_ERR_FAILED;
    block.marker = kBXReserveMarker;
    if (BXReserveAccess(BXReserveSlotOffset(slot) + 1, &block, true, true, nRetryLimitMs) != 1)
      return BX_ERR_FAILED;
    own = count++;
  }
  dwBXReserveRecord = static_cast<uint32_t>(own);
  dwBXReserveRecordCount = static_cast<uint32_t>(count);
  return 0;
}

// A failed request step: the slot no longer claims a name, and the process
// gives the feature up.
void abandonRequest() {
  BXReserveWriteOwn(BX_RESERVE_ATTACHED, "", 0, 0);
  BXReserveDetach();
}

// The time limit of a wait: a span in milliseconds (-1 none) or a point on
// the session clock.
struct WaitLimit {
  bool unlimited = false;
  bool on_session_clock = false;
  BXTimer timer{};
  uint64_t due_ms = 0;

  uint64_t nowOnSessionClock() const {
    uint32_t seconds = 0;
    uint16_t milliseconds = 0;
    BXSessionTimeGet(&seconds, &milliseconds);
    return uint64_t{seconds} * 1000 + milliseconds;
  }
  uint32_t left() const {
    if (unlimited) return UINT32_MAX;
    if (!on_session_clock) return BXTimerLeft(&timer);
    uint64_t now = nowOnSessionClock();
    if (now >= due_ms) return 0;
    return due_ms - now > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(due_ms - now);
  }
};

int waitForTurn(const WaitLimit &limit) {
  for (;;) {
    int result;
    {
      ReserveStep step;
      // Another thread may have ended or withdrawn the request meanwhile.
      if (!bBXReserveRequested) {
        bx_control.bx_error = BX_ERR_PARAMETER;
        return -1;
      }
      result = BXReserveWaitCore();
      if (result < 0) {
        if (eBXLifecycleState == BX_LIFECYCLE_RUNNING) BXReserveDetach();
        return -1;
      }
    }
    if (result == 1) return 1;
    uint32_t left = limit.left();
    if (left == 0) return 0;
    // The kernel gets its turn too: the caller may hang up while we wait.
    if (!BXSyncAPICheckpoint()) {
      bx_control.bx_error = BX_ERR_FAILED;
      return -1;
    }
    bx_sleep(left < kWaitPassPauseMs ? left : kWaitPassPauseMs);
  }
}

}  // namespace

// ---- the file's fields --------------------------------------------------------

uint16_t BXReserveGet16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t BXReserveGet32(const uint8_t *bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void BXReservePut16(uint8_t *bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

void BXReservePut32(uint8_t *bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool BXReserveSlotValid(const BXReserveSlotBlock &slot) {
  return slot.marker == kBXReserveMarker &&
         (slot.kind == BX_RESERVE_KIND_LOCAL || slot.kind == BX_RESERVE_KIND_REMOTE) &&
         slot.name_length <= kBXReserveNameMax && slot.state < 4;
}

// ---- locking primitives -------------------------------------------------------

int BXReserveAcquire(uint64_t offset, bool exclusive, uint32_t timeout_ms) {
  return lockWithRetries(offset, 1, exclusive, timeout_ms);
}

int BXReserveAccess(uint64_t offset, void *buffer, bool write, bool exclusive, uint32_t timeout_ms) {
  int locked = lockWithRetries(offset, kBXReserveBlockSize, exclusive, timeout_ms);
  if (locked != 1) return locked;
  bool done = write ? writeAll(offset, buffer, kBXReserveBlockSize) : readAll(offset, buffer, kBXReserveBlockSize);
  unlock(offset, kBXReserveBlockSize);
  return done ? 1 : -1;
}

int BXReserveReadLiveRecord(uint32_t slot, BXReserveSlotBlock *buffer, uint32_t timeout_ms) {
  const uint64_t lockByte = BXReserveSlotOffset(slot);
  // Never asked about the own slot: taking and dropping its lock here would
  // drop the lock that keeps it alive.
  int unowned = tryLock(lockByte, 1, F_WRLCK);
  if (unowned < 0) return -1;
  if (unowned == 1) {
    unlock(lockByte, 1);
    return 2;
  }
  int got = BXReserveAccess(lockByte + 1, buffer, false, false, timeout_ms);
  if (got != 1) return got;
  if (BXReserveSlotValid(*buffer)) return 1;
  // Not valid: either its owner has just gone, or the slot is damaged.
  unowned = tryLock(lockByte, 1, F_WRLCK);
  if (unowned == 1) {
    unlock(lockByte, 1);
    return 2;
  }
  return -1;
}

int BXReserveWriteOwn(uint8_t state, const char *name, uint32_t ticket_low, uint32_t ticket_high) {
  if (hBXReserveFile < 0) return -1;
  BXReserveSlotBlock block{};
  block.marker = kBXReserveMarker;
  block.kind = btBXReserveKind;
  BXReservePut16(block.node, wBXReserveNode);
  block.state = state;
  size_t length = name ? strnlen(name, kBXReserveNameMax) : 0;
  block.name_length = static_cast<uint8_t>(length);
  if (length > 0) memcpy(block.name, name, length);
  BXReservePut32(block.ticket_low, ticket_low);
  BXReservePut32(block.ticket_high, ticket_high);
  BXReservePut32(block.pid, static_cast<uint32_t>(getpid()));
  BXReservePut32(block.written, static_cast<uint32_t>(static_cast<uint64_t>(time(nullptr))));
  return BXReserveAccess(BXReserveSlotOffset(dwBXReserveRecord) + 1, &block, true, true, nRetryLimitMs);
}

// ---- attach, detach, release ------------------------------------------------

int BXReserveSessionInitialize() {
  if (!pszBXReservePath || bBXReserveActive || bBXReserveDetached) return 0;
  ReserveStep step;
  bool created = false;
  int fd = openFile(&created);
  if (fd < 0) {
    bx_control.bx_error = BX_ERR_FILEOPEN;
    return 9;
  }
  hBXReserveFile = fd;

  uint16_t failure = takeDirectoryWithHeader(created);
  if (failure == 0) {
    const bx_control_t &c = bx_control;
    const bool local = c.info_type == kInfoNone && c.bx_force_local;
    btBXReserveKind = local ? BX_RESERVE_KIND_LOCAL : BX_RESERVE_KIND_REMOTE;
    wBXReserveNode = local ? 0 : c.node;
    failure = takeOwnSlot();
    if (failure == 0) {
      bBXReserveActive = true;
      bBXReserveDetached = false;
      forgetRequest();
      if (BXReserveWriteOwn(BX_RESERVE_ATTACHED, "", 0, 0) != 1) failure = BX_ERR_FAILED;
    }
  }
  if (failure != 0) {
    // Closing drops every lock this process holds on the file.
    closeFile();
    bBXReserveActive = false;
    bx_control.bx_error = failure;
    return 9;
  }
  unlock(0, 1);
  return 0;
}

void BXReserveDetach() {
  closeFile();
  bBXReserveActive = false;
  bBXReserveDetached = true;
  forgetRequest();
  if (eBXLifecycleState == BX_LIFECYCLE_RUNNING) bx_log_write(kDetachedLogLine);
  bx_control.bx_error = BX_ERR_FAILED;
}

void BXReserveSessionShutdown() {
  ReserveStep step;
  if (bBXReserveActive) BXReserveWriteOwn(BX_RESERVE_RELEASED, "", 0, 0);
  closeFile();
  bBXReserveActive = false;
  bBXReserveDetached = false;
  forgetRequest();
}

// ---- turns ----------------------------------------------------------------

int BXReserveWaitCore() {
  if (bBXReserveAcquired) return 1;
  // The directory lock is held exclusively only while a process attaches;
  // then the slot count is about to change, so this pass is simply "not yet".
  int directory = tryLock(0, 1, F_RDLCK);
  if (directory != 1) return directory;
  int64_t count = slotCount();
  unlock(0, 1);
  if (count < 0) return -1;
  dwBXReserveRecordCount = static_cast<uint32_t>(count);
  const uint64_t mine = ownTicket();
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t slot = static_cast<uint32_t>(i);
    if (slot == dwBXReserveRecord) continue;
    BXReserveSlotBlock block{};
    int live = BXReserveReadLiveRecord(slot, &block, 0);
    if (live == 2) continue;
    if (live != 1) return live;
    if (!holdsName(block, szBXReserveName)) continue;
    if (block.state & BX_RESERVE_CHOOSING_MASK) return 0;
    const uint64_t theirs = ticketOf(block);
    if (theirs < mine || (theirs == mine && slot < dwBXReserveRecord)) return 0;
  }
  bBXReserveAcquired = true;
  return 1;
}

// ---- public calls -----------------------------------------------------------

bool bx_reserve_configure(const char *path) {
  BXMutexLock();
  bool done = false;
  if (BXSyncPublicCallAllowed()) {
    if (!path || path[0] == '\0' || bBXInitialized || eBXLifecycleState != BX_LIFECYCLE_NOT_STARTED) {
      bx_control.bx_error = BX_ERR_PARAMETER;
    } else if (char *copy = strdup(path)) {
      free(pszBXReservePath);
      pszBXReservePath = copy;
      done = true;
    } else {
      bx_control.bx_error = BX_ERR_MEMORY;
    }
  }
  BXMutexUnlock();
  return done;
}

bool bx_reserve_request(const char *name) {
  BXPublicCall call(true);
  if (!call.ok()) return false;
  ReserveStep step;
  bx_control_t &c = bx_control;
  if (!pszBXReservePath || !validName(name)) {
    c.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  if (!bBXReserveActive || bBXReserveDetached) {
    c.bx_error = BX_ERR_FAILED;
    return false;
  }
  if (bBXReserveRequested) {
    c.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  char wanted[kBXReserveNameMax + 1];
  BXStringCopy(wanted, name, sizeof wanted);

  if (BXReserveWriteOwn(BX_RESERVE_CHOOSING, wanted, 0, 0) != 1) {
    BXReserveDetach();
    return false;
  }
  if (BXReserveAcquire(0, false, nRetryLimitMs) != 1) {
    abandonRequest();
    return false;
  }
  int64_t count = slotCount();
  unlock(0, 1);
  if (count < 0) {
    abandonRequest();
    return false;
  }
  dwBXReserveRecordCount = static_cast<uint32_t>(count);

  uint64_t largest = 0;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t slot = static_cast<uint32_t>(i);
    if (slot == dwBXReserveRecord) continue;
    BXReserveSlotBlock block{};
    int live = BXReserveReadLiveRecord(slot, &block, nRetryLimitMs);
    if (live == 2) continue;
    if (live != 1) {
      abandonRequest();
      return false;
    }
    if (holdsName(block, wanted) && ticketOf(block) > largest) largest = ticketOf(block);
  }
  if (largest == UINT64_MAX) {  // no ticket above it
    abandonRequest();
    return false;
  }
  const uint64_t ticket = largest + 1;
  const uint32_t low = static_cast<uint32_t>(ticket);
  const uint32_t high = static_cast<uint32_t>(ticket >> 32);
  if (BXReserveWriteOwn(BX_RESERVE_ATTACHED, wanted, low, high) != 1) {
    abandonRequest();
    return false;
  }
  BXStringCopy(szBXReserveName, wanted, sizeof szBXReserveName);
  dwBXReserveTicketLow = low;
  dwBXReserveTicketHigh = high;
  bBXReserveRequested = true;
  bBXReserveAcquired = false;
  return true;
}

int bx_reserve_wait(int32_t timeout_ms) {
  BXPublicCall call(true);
  if (!call.ok()) return -1;
  if (!bBXReserveRequested || timeout_ms < -1) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return -1;
  }
  WaitLimit limit;
  limit.unlimited = timeout_ms == -1;
  if (!limit.unlimited) BXTimerStart(&limit.timer, static_cast<uint32_t>(timeout_ms));
  return waitForTurn(limit);
}

int bx_reserve_wait_until(uint32_t seconds, uint16_t milliseconds) {
  BXPublicCall call(true);
  if (!call.ok()) return -1;
  if (!bBXReserveRequested || milliseconds >= 1000) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return -1;
  }
  WaitLimit limit;
  limit.on_session_clock = true;
  limit.due_ms = uint64_t{seconds} * 1000 + milliseconds;
  return waitForTurn(limit);
}

bool bx_reserve_end() {
  BXPublicCall call(true);
  if (!call.ok()) return false;
  ReserveStep step;
  if (!bBXReserveRequested) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  if (BXReserveWriteOwn(BX_RESERVE_ATTACHED, "", 0, 0) != 1) {
    BXReserveDetach();
    return false;
  }
  forgetRequest();
  return true;
}

// ---- test seams -------------------------------------------------------------

void BXReserveSetRetryLimitForTest(uint32_t milliseconds) {
  nRetryLimitMs = milliseconds == 0 ? kDefaultRetryLimitMs : milliseconds;
}

void BXReserveResetForTest() {
  closeFile();
  free(pszBXReservePath);
  pszBXReservePath = nullptr;
  bBXReserveActive = false;
  bBXReserveDetached = false;
  forgetRequest();
  dwBXReserveRecord = 0;
  dwBXReserveRecordCount = 0;
  nRetryLimitMs = kDefaultRetryLimitMs;
}
