// Key input: raw bytes, decoded keys, answers and plain lines.
//
// Terminals send cursor, editing and function keys as multi-byte escape
// sequences, and different terminals send different ones.  bx_get_input
// collects bytes while they could still be the start of a known sequence
// and turns a complete one into a single extended-key event.  A byte that
// can start a sequence (ESC, control-V) is held for up to 250 ms waiting
// for the rest, which is how a lone ESC is told from the start of an arrow
// key.  A NUL byte introduces a "doorway" key: the next byte is a PC scan
// code.
#include <cctype>
#include <cstring>

#include "BXCom.h"
#include "BXCore.h"
#include "BXInQue.h"
#include "BXSync.h"

namespace {

struct KeySequence {
  const char *bytes;
  uint8_t key;
  bool control_alias;
};

// Longer sequences that share a start with shorter ones must stay ahead of
// them where the decoder relies on table order (ESC [ H ESC [ 2 J before
// ESC [ H, control-V control-I before control-V).
const KeySequence aKeySequences[] = {
    {"\x1b" "A", BX_KEY_UP, false},
    {"\x1b" "B", BX_KEY_DOWN, false},
    {"\x1b" "C", BX_KEY_RIGHT, false},
    {"\x1b" "D", BX_KEY_LEFT, false},
    {"\x1b" "H", BX_KEY_HOME, false},
    {"\x1b" "K", BX_KEY_END, false},
    {"\x1b" "P", BX_KEY_F1, false},
    {"\x1b" "Q", BX_KEY_F2, false},
    {"\x1b" "?w", BX_KEY_F3, false},
    {"\x1b" "?x", BX_KEY_F4, false},
    {"\x1b" "?t", BX_KEY_F5, false},
    {"\x1b" "?u", BX_KEY_F6, false},
    {"\x1b" "?q", BX_KEY_F7, false},
    {"\x1b" "?r", BX_KEY_F8, false},
    {"\x1b" "?p", BX_KEY_F9, false},
    {"\x1b" "[A", BX_KEY_UP, false},
    {"\x1b" "[B", BX_KEY_DOWN, false},
    {"\x1b" "[C", BX_KEY_RIGHT, false},
    {"\x1b" "[D", BX_KEY_LEFT, false},
    {"\x1b" "[M", BX_KEY_PGUP, false},
    {"\x1b" "[H\x1b" "[2J", BX_KEY_PGDN, false},
    {"\x1b" "[H", BX_KEY_HOME, false},
    {"\x1b" "[K", BX_KEY_END, false},
    {"\x1b" "[F", BX_KEY_END, false},
    {"\x1b" "OP", BX_KEY_F1, false},
    {"\x1b" "OQ", BX_KEY_F2, false},
    {"\x1b" "OR", BX_KEY_F3, false},
    {"\x1b" "OS", BX_KEY_F4, false},
    {"\x1b" "[1~", BX_KEY_HOME, false},
    {"\x1b" "[2~", BX_KEY_INSERT, false},
    {"\x1b" "[3~", BX_KEY_DELETE, false},
    {"\x1b" "[4~", BX_KEY_END, false},
    {"\x1b" "[5~", BX_KEY_PGUP, false},
    {"\x1b" "[6~", BX_KEY_PGDN, false},
    {"\x1b" "[17~", BX_KEY_F6, false},
    {"\x1b" "[18~", BX_KEY_F7, false},
    {"\x1b" "[19~", BX_KEY_F8, false},
    {"\x1b" "[20~", BX_KEY_F9, false},
    {"\x1b" "[21~", BX_KEY_F10, false},
    {"\x1b" "[23~", BX_KEY_F11, false},
    {"\x1b" "[24~", BX_KEY_F12, false},
    {"\x1b" "[15~", BX_KEY_F5, false},
    {"\x1b" "[11~", BX_KEY_F1, false},
    {"\x1b" "[12~", BX_KEY_F2, false},
    {"\x1b" "[13~", BX_KEY_F3, false},
    {"\x1b" "[14~", BX_KEY_F4, false},
    {"\x1b" "[L", BX_KEY_HOME, false},
    {"\x1b" "Ow", BX_KEY_F3, false},
    {"\x1b" "Ox", BX_KEY_F4, false},
    {"\x1b" "Ot", BX_KEY_F5, false},
    {"\x1b" "Ou", BX_KEY_F6, false},
    {"\x1b" "Oq", BX_KEY_F7, false},
    {"\x1b" "Or", BX_KEY_F8, false},
    {"\x1b" "Op", BX_KEY_F9, false},
    {"\x1b" "[V", BX_KEY_PGUP, false},
    {"\x1b" "[U", BX_KEY_PGDN, false},
    {"\x1b" "OA", BX_KEY_UP, false},
    {"\x1b" "OB", BX_KEY_DOWN, false},
    {"\x1b" "OC", BX_KEY_RIGHT, false},
    {"\x1b" "OD", BX_KEY_LEFT, false},
    {"\x1b" "OH", BX_KEY_HOME, false},
    {"\x1b" "OK", BX_KEY_END, false},
    {"\x16\x09", BX_KEY_INSERT, true},
    {"\x7f", BX_KEY_DELETE, false},
    {"\x05", BX_KEY_UP, true},
    {"\x18", BX_KEY_DOWN, true},
    {"\x13", BX_KEY_LEFT, true},
    {"\x04", BX_KEY_RIGHT, true},
    {"\x07", BX_KEY_DELETE, true},
    {"\x16", BX_KEY_INSERT, true},
};
static_assert(sizeof aKeySequences / sizeof aKeySequences[0] == 70, "the key table has 70 entries");

constexpr size_t kMaxCollected = 9;
constexpr uint32_t kSequenceWaitMs = 250;
// The queue wait itself sleeps until input, a wake or a kernel duty; a
// checkpoint between slices is only a backstop.
constexpr uint32_t kQueueSliceMs = 2000;

// Bytes received but not yet returned, kept between calls.
char szCurrentSequence[kMaxCollected + 1];
size_t nCollected = 0;
bool bDoorwaySequence = false;
bool bDoorwaySequencePending = false;
bool bLastFromRemote = true;

const char szBackspaceWithDelete[] = "\b \b";

struct Deadline {
  uint32_t seconds;
  uint16_t milliseconds;
};

// Milliseconds from now to the deadline on the kit clock; 0 when it has
// passed.
uint32_t msUntil(const Deadline &deadline) {
  uint32_t s = 0;
  uint16_t ms = 0;
  BXSessionTimeGet(&s, &ms);
  uint64_t now = uint64_t{s} * 1000 + ms;
  uint64_t due = uint64_t{deadline.seconds} * 1000 + deadline.milliseconds;
  if (due <= now) return 0;
  uint64_t left = due - now;
  return left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}

// Waits for one queued event, in slices of at most 2 s with a kernel
// checkpoint between them, for `timeout` ms and/or until the deadline.
// A wake from bx_wake_input ends it early when `wakeable`.
bool waitForEvent(BXInputEvent *out, uint32_t timeout, const Deadline *deadline, bool wakeable) {
  const bool unlimited = timeout == BX_NO_TIMEOUT;
  BXTimer timer{};
  if (!unlimited) BXTimerStart(&timer, timeout);
  for (;;) {
    uint32_t wait;
    if (deadline) {
      uint32_t left = msUntil(*deadline);
      if (left == 0) return false;
      wait = left < kQueueSliceMs ? left : kQueueSliceMs;
      if (!unlimited) {
        uint32_t timerLeft = BXTimerLeft(&timer);
        if (timerLeft < wait) wait = timerLeft;
      }
    } else if (timeout == 0) {
      wait = 0;
    } else if (unlimited) {
      wait = kQueueSliceMs;
    } else {
      uint32_t left = BXTimerLeft(&timer);
      wait = left < kQueueSliceMs ? left : kQueueSliceMs;
    }
    BXInQueueSetWaitEndsOnWake(wakeable);
    int rc = BXInQueueGetNextEvent(hBXInputQueue, out, wait);
    BXInQueueSetWaitEndsOnWake(false);
    if (rc == 0) return true;
    if (wakeable && BXInQueueTakeWake()) return false;
    if (timeout == 0 && !deadline) return false;
    if (!BXSyncAPICheckpoint()) return false;
    if (!unlimited && BXTimerElapsed(&timer)) return false;
  }
}

bool skipped(const KeySequence &entry, uint16_t flags) {
  return entry.control_alias && (flags & BX_GETIN_NO_CONTROL_KEYS);
}

// Could the collected bytes be, or begin, any sequence of the table?
bool anyEntryShares(uint16_t flags) {
  for (const KeySequence &entry : aKeySequences) {
    if (skipped(entry, flags)) continue;
    size_t length = strlen(entry.bytes);
    size_t n = length < nCollected ? length : nCollected;
    if (memcmp(entry.bytes, szCurrentSequence, n) == 0) return true;
  }
  return false;
}

void dropCollected(size_t count) {
  memmove(szCurrentSequence, szCurrentSequence + count, nCollected - count);
  nCollected -= count;
  szCurrentSequence[nCollected] = '\0';
}

bool returnFirstByte(BXInputEvent *event) {
  event->event_type = BX_EVENT_CHARACTER;
  event->from_remote = bLastFromRemote;
  event->key_press = static_cast<uint8_t>(szCurrentSequence[0]);
  dropCollected(1);
  return true;
}

bool returnKey(BXInputEvent *event, const KeySequence &entry) {
  event->event_type = BX_EVENT_EXTENDED_KEY;
  event->from_remote = bLastFromRemote;
  event->key_press = entry.key;
  dropCollected(strlen(entry.bytes));
  return true;
}

// The longest-complete-match test: a match is decided only when no longer
// sequence could still follow from the bytes collected so far.
const KeySequence *decidedMatch(uint16_t flags) {
  if (flags & BX_GETIN_RAW) return nullptr;
  const KeySequence *best = nullptr;
  size_t bestLength = 0;
  bool undecided = false;
  for (const KeySequence &entry : aKeySequences) {
    if (skipped(entry, flags)) continue;
    size_t length = strlen(entry.bytes);
    if (length <= bestLength) continue;
    if (length <= nCollected) {
      if (memcmp(entry.bytes, szCurrentSequence, length) == 0) {
        best = &entry;
        bestLength = length;
      }
    } else if (memcmp(entry.bytes, szCurrentSequence, nCollected) == 0) {
      undecided = true;
    }
  }
  return undecided ? nullptr : best;
}

bool resolve(BXInputEvent *event, uint16_t flags) {
  if (bDoorwaySequence) {
    bDoorwaySequence = false;
    event->event_type = BX_EVENT_CHARACTER;
    event->from_remote = bLastFromRemote;
    event->key_press = 0;
    return true;
  }
  if (!(flags & BX_GETIN_RAW)) {
    const KeySequence *best = nullptr;
    size_t bestLength = 0;
    for (const KeySequence &entry : aKeySequences) {
      if (skipped(entry, flags)) continue;
      size_t length = strlen(entry.bytes);
      if (length > bestLength && length <= nCollected && memcmp(entry.bytes, szCurrentSequence, length) == 0) {
        best = &entry;
        bestLength = length;
      }
    }
    if (best) return returnKey(event, *best);
  }
  return returnFirstByte(event);
}

bool getInput(BXInputEvent *event, uint32_t timeout, const Deadline *deadline, uint16_t flags) {
  bx_kernel();
  BXInputEvent in{};
  if (nCollected > 0 || bDoorwaySequence) {
    // Bytes left over from the last call are used first.
  } else if (bDoorwaySequencePending) {
    bDoorwaySequencePending = false;
    bDoorwaySequence = true;
  } else {
    if (!waitForEvent(&in, timeout, deadline, true)) return false;
    if (!in.from_remote && in.key_press != 0) {
      *event = in;
      return true;
    }
    bLastFromRemote = in.from_remote;
    if (in.key_press == 0) {
      bDoorwaySequence = true;
    } else {
      szCurrentSequence[0] = static_cast<char>(in.key_press);
      nCollected = 1;
      szCurrentSequence[1] = '\0';
    }
  }

  bx_kernel();
  if (!bDoorwaySequence && ((flags & BX_GETIN_RAW) || !anyEntryShares(flags))) return returnFirstByte(event);

  for (;;) {
    if (!bDoorwaySequence) {
      if (const KeySequence *match = decidedMatch(flags)) return returnKey(event, *match);
    }
    bx_kernel();
    if (bDoorwaySequencePending) break;
    if (!waitForEvent(&in, kSequenceWaitMs, deadline, false)) break;
    if (bDoorwaySequence) {
      bDoorwaySequence = false;
      *event = in;
      event->event_type = BX_EVENT_EXTENDED_KEY;
      return true;
    }
    if (in.key_press == 0) {
      bDoorwaySequencePending = true;
      break;
    }
    if (!in.from_remote) {
      *event = in;
      return true;
    }
    bLastFromRemote = in.from_remote;
    szCurrentSequence[nCollected++] = static_cast<char>(in.key_press);
    szCurrentSequence[nCollected] = '\0';
    if (const KeySequence *match = decidedMatch(flags)) return returnKey(event, *match);
    if (nCollected >= kMaxCollected) break;
  }
  return resolve(event, flags);
}

}  // namespace

bool bx_get_input(BXInputEvent *event, uint32_t timeout_ms, uint16_t flags) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (!event) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  return getInput(event, timeout_ms, nullptr, flags);
}

bool bx_get_input_until(BXInputEvent *event, uint32_t deadline_seconds, uint16_t deadline_milliseconds,
                        uint16_t flags) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (!event || deadline_milliseconds >= 1000) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  Deadline deadline{deadline_seconds, deadline_milliseconds};
  if (msUntil(deadline) == 0) return false;
  return getInput(event, BX_NO_TIMEOUT, &deadline, flags);
}

char bx_get_key(bool wait) {
  BXPublicCall call;
  if (!call.ok()) return 0;
  bx_kernel();
  for (;;) {
    BXInputEvent event{};
    if (wait) {
      if (!hBXInputQueue) return 0;
      while (BXInQueueGetNextEvent(hBXInputQueue, &event, kQueueSliceMs) != 0)
        if (!BXSyncAPICheckpoint()) return 0;
    } else {
      if (!hBXInputQueue || !BXInQueueWaiting(hBXInputQueue)) return 0;
      if (BXInQueueGetNextEvent(hBXInputQueue, &event, 0) != 0) return 0;
    }
    bx_control.bx_last_input_local = !event.from_remote;
    // Terminals end lines with CR, CR LF or LF; the LF of a pair would
    // otherwise read as a second Enter.
    if (event.key_press == '\n') continue;
    return static_cast<char>(event.key_press);
  }
}

bool bx_key_pending() {
  BXMutexLock();
  bool pending = false;
  if (BXSyncPublicCallAllowed()) {
    BXPublicCall call;
    if (call.ok()) {
      bx_kernel();
      pending = hBXInputQueue && BXInQueueWaiting(hBXInputQueue);
    }
  }
  BXMutexUnlock();
  return pending;
}

void bx_clear_keybuffer() {
  BXPublicCall call;
  if (!call.ok()) return;
  bx_kernel();
  if (hBXInputQueue) BXInQueueEmpty(hBXInputQueue);
  if (bx_control.baud != 0 && hSerialPort) BXComClearInbound(hSerialPort);
}

char bx_get_answer(const char *options) {
  BXPublicCall call;
  if (!call.ok()) return 0;
  if (!options) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return 0;
  }
  for (;;) {
    char key = bx_get_key(true);
    if (key == 0 && eBXLifecycleState != BX_LIFECYCLE_RUNNING) return 0;
    int lowered = tolower(static_cast<unsigned char>(key));
    for (const char *option = options; *option; ++option)
      if (tolower(static_cast<unsigned char>(*option)) == lowered) return *option;
  }
}

void bx_input_str(char *buffer, int max_length, unsigned char low, unsigned char high) {
  BXPublicCall call;
  if (!call.ok()) return;
  if (!buffer || max_length <= 0 || low > high) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return;
  }
  int count = 0;
  for (;;) {
    char key = bx_get_key(true);
    if (key == 0 && eBXLifecycleState != BX_LIFECYCLE_RUNNING) return;
    unsigned char byte = static_cast<unsigned char>(key);
    if (byte == '\b') {
      if (count > 0) {
        bx_disp_str(szBackspaceWithDelete);
        --count;
      }
    } else if (byte == '\r' || byte == '\n') {
      buffer[count] = '\0';
      bx_disp_str("\r\n");
      return;
    } else if (byte >= low && byte <= high && count < max_length) {
      bx_putch(key);
      buffer[count++] = key;
    }
  }
}
