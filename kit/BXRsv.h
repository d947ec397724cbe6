// Shared reservations: the reservation file and this process's place in it.
//
// The file starts with a 128-byte header and continues with one 128-byte
// slot per node that ever attached.  The first byte of each 128-byte record
// is never read or written: it only carries locks (the header's is the
// directory lock, a slot's is the liveness lock its owner holds while it is
// attached).  The other 127 bytes are always read and written as one block
// under a lock on exactly those bytes.
#ifndef BXRSV_H
#define BXRSV_H

#include <cstddef>
#include <cstdint>

constexpr size_t kBXReserveRecordSize = 128;
constexpr size_t kBXReserveBlockSize = 127;
constexpr uint8_t kBXReserveMarker = 0xA5;
constexpr char kBXReserveMagic[8] = {'B', 'X', 'R', 'S', 'Y', 'N', 'C', '1'};
constexpr size_t kBXReserveNameMax = 31;

// Slot states as stored; the choosing bit is set while a ticket is taken.
enum : uint8_t {
  BX_RESERVE_RELEASED = 0,
  BX_RESERVE_ATTACHED = 1,
  BX_RESERVE_CHOOSING = 3,
  BX_RESERVE_CHOOSING_MASK = 0x02,
};
// Owner kinds.
enum : uint8_t { BX_RESERVE_KIND_LOCAL = 1, BX_RESERVE_KIND_REMOTE = 2 };

// The 127-byte block of the header (file offsets 1 to 127).
struct BXReserveHeaderBlock {
  uint8_t marker;
  char magic[8];
  uint8_t slot_size;
  uint8_t zero[117];
};
static_assert(sizeof(BXReserveHeaderBlock) == kBXReserveBlockSize);
static_assert(offsetof(BXReserveHeaderBlock, marker) + 1 == 1);
static_assert(offsetof(BXReserveHeaderBlock, magic) + 1 == 2);
static_assert(offsetof(BXReserveHeaderBlock, slot_size) + 1 == 10);
static_assert(offsetof(BXReserveHeaderBlock, zero) + 1 == 11);

// The 127-byte block of a slot (offsets 1 to 127 within the slot).  The
// numbers are little-endian byte arrays: the layout has no padding and
// reads the same on any machine.
struct BXReserveSlotBlock {
  uint8_t marker;
  uint8_t kind;
  uint8_t node[2];
  uint8_t state;
  uint8_t name_length;
  char name[31];
  uint8_t ticket_low[4];
  uint8_t ticket_high[4];
  uint8_t pid[4];
  uint8_t written[4];
  uint8_t zero[74];
};
static_assert(sizeof(BXReserveSlotBlock) == kBXReserveBlockSize);
static_assert(offsetof(BXReserveSlotBlock, marker) + 1 == 1);
static_assert(offsetof(BXReserveSlotBlock, kind) + 1 == 2);
static_assert(offsetof(BXReserveSlotBlock, node) + 1 == 3);
static_assert(offsetof(BXReserveSlotBlock, state) + 1 == 5);
static_assert(offsetof(BXReserveSlotBlock, name_length) + 1 == 6);
static_assert(offsetof(BXReserveSlotBlock, name) + 1 == 7);
static_assert(offsetof(BXReserveSlotBlock, ticket_low) + 1 == 38);
static_assert(offsetof(BXReserveSlotBlock, ticket_high) + 1 == 42);
static_assert(offsetof(BXReserveSlotBlock, pid) + 1 == 46);
static_assert(offsetof(BXReserveSlotBlock, written) + 1 == 50);
static_assert(offsetof(BXReserveSlotBlock, zero) + 1 == 54);

// File offset of slot r (its lock byte).
constexpr uint64_t BXReserveSlotOffset(uint32_t slot) {
  return kBXReserveRecordSize + uint64_t{kBXReserveRecordSize} * slot;
}

bool BXReserveSlotValid(const BXReserveSlotBlock &slot);
uint16_t BXReserveGet16(const uint8_t *bytes);
uint32_t BXReserveGet32(const uint8_t *bytes);
void BXReservePut16(uint8_t *bytes, uint16_t value);
void BXReservePut32(uint8_t *bytes, uint32_t value);

// This process's state.
extern bool bBXReserveActive;     // attached: owns a slot
extern bool bBXReserveDetached;   // gave up after a failure, for the run
extern bool bBXReserveRequested;  // holds a ticket
extern bool bBXReserveAcquired;   // its turn has come
extern char szBXReserveName[kBXReserveNameMax + 1];
extern uint32_t dwBXReserveRecord;
extern uint32_t dwBXReserveRecordCount;
extern uint32_t dwBXReserveTicketLow;
extern uint32_t dwBXReserveTicketHigh;
extern uint8_t btBXReserveKind;
extern uint16_t wBXReserveNode;
extern int hBXReserveFile;
extern char *pszBXReservePath;

// From start-up: attaches when a file was named (0 success, 9 failure with
// the reason in bx_error).
int BXReserveSessionInitialize();
// From shut-down: releases the slot and closes the file.
void BXReserveSessionShutdown();

int BXReserveWriteOwn(uint8_t state, const char *name, uint32_t ticket_low, uint32_t ticket_high);
// One lock byte: 1 taken, 0 timed out (held elsewhere), -1 error.
int BXReserveAcquire(uint64_t offset, bool exclusive, uint32_t timeout_ms);
// One 127-byte block under its lock: 1 done, 0 timed out, -1 error.
int BXReserveAccess(uint64_t offset, void *buffer, bool write, bool exclusive, uint32_t timeout_ms);
// 1 live (block filled in), 2 nobody owns the slot, 0 timed out, -1 error.
int BXReserveReadLiveRecord(uint32_t slot, BXReserveSlotBlock *buffer, uint32_t timeout_ms);
// One look at the turn: 1 reached, 0 not yet, -1 failure.
int BXReserveWaitCore();
void BXReserveDetach();

// Test seams.  The lock retries normally give up after 20 s; tests of the
// give-up paths shorten that.  The reset forgets the configured file and all
// state (after the kit has ended), so a test can start from nothing.
void BXReserveSetRetryLimitForTest(uint32_t milliseconds);
void BXReserveResetForTest();

#endif
