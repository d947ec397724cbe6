// The kernel: the kit's housekeeping pass, run by kit calls at fixed points
// (input waits, and output at most every 250 ms).  It moves the caller's
// bytes into the input queue, watches the carrier, counts the caller's time
// down minute by minute and enforces the inactivity time-out.  It also ends
// the door in an orderly way when the system asks it to stop (SIGTERM,
// SIGINT, SIGQUIT): the handler only notes the signal and wakes any wait,
// and the next pass runs the normal shut-down, which writes the drop file
// back and gives the terminal its own modes again.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "BXCom.h"
#include "BXCore.h"
#include "BXInEx.h"
#include "BXInQue.h"
#include "BXKrnl.h"
#include "BXSync.h"

namespace {

time_t nNextTimeDeductTime;
bool bKernelActive;
uint32_t nKrnlFuncPending;
int16_t nLastInactivitySetting;
bool bWarnedAboutInactivity;
bool bForceStatusUpdate;
char szTemp[80];

bool running() { return eBXLifecycleState == BX_LIFECYCLE_RUNNING; }

// ---- requests to stop ---------------------------------------------------------

const int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
// The first stop signal received and not yet acted on; 0 when none.
std::atomic<int> nStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
struct sigaction aSavedStopActions[kStopSignalCount];
bool abStopSignalCaught[kStopSignalCount];
struct sigaction savedFileSizeAction;
bool bFileSizeSignalIgnored;

// Notes the request; the door ends at its next kernel pass.  A door stuck
// outside the kit's calls never gets there, so a second request of the
// same kind ends the process at once (the signal's own default action).
extern "C" void noteStopSignal(int signal_number) {
  int none = 0;
  nStopSignal.compare_exchange_strong(none, signal_number);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal_number, &plain, nullptr);
  BXComWakeWaiter();  // an idle input wait runs its pass now
}


void deliver(const char *text) {
  if (bx_control.bx_kernel_msg_hook)
    bx_control.bx_kernel_msg_hook(text);
  else
    bx_disp_str(text);
}

// Moves what the caller typed into the queue.  A slot is reserved before
// each read, so a full queue leaves the bytes in the connection.
void drainLink() {
  bx_control_t &c = bx_control;
  BXInQueue *queue = hBXInputQueue;
  bool keyboard = c.bx_user_keyboard_on && queue;
  if (keyboard && BXInQueueReserveEvent(queue) != 0) return;
  for (;;) {
    uint8_t byte = 0;
    if (BXComGetByte(hSerialPort, &byte, false) != BX_COM_OK) {
      if (keyboard) BXInQueueCancelReservedEvent(queue);
      return;
    }
    // The rest of a burst is read without waiting.
    nBXComMaxWaitMs = 0;
    if (!c.bx_user_keyboard_on || !queue) continue;  // typed bytes are thrown away
    BXInputEvent event{};
    event.event_type = BX_EVENT_CHARACTER;
    event.from_remote = true;
    event.key_press = byte;
    BXInQueueCommitReservedEvent(queue, &event);
    if (BXInQueueReserveEvent(queue) != 0) return;
  }
}

// Returns false when the kit was ended meanwhile.
bool checkInactivity(time_t now) {
  bx_control_t &c = bx_control;
  const int16_t limit = c.bx_inactivity;
  const int16_t warning = c.bx_inactive_warning;
  if (!hBXInputQueue) return true;
  if (limit != nLastInactivitySetting) {
    // Switching the time-out on starts the idle period now, not at the
    // last key typed before it was off.
    if (nLastInactivitySetting == 0) BXInQueueResetLastActivity(hBXInputQueue);
    nLastInactivitySetting = limit;
  }
  time_t last = BXInQueueGetLastActivity(hBXInputQueue);
  if (last + limit < now) {
    if (limit != 0 && !c.bx_inactivity_suspend) {
      deliver(c.text_inactivity_exit);
      if (bBXInitialized) BXKrnlForceBrannixShutdown(4 + 1);
      return running();
    }
  } else if (last + limit < now + warning) {
    if (limit != 0 && !bWarnedAboutInactivity && !c.bx_inactivity_suspend) {
      deliver(c.text_inactivity_warning);
      if (!running()) return false;
      bWarnedAboutInactivity = true;
    }
  } else {
    bWarnedAboutInactivity = false;
  }
  return true;
}

void countTimeDown(time_t now) {
  bx_control_t &c = bx_control;
  if (c.bx_chat_active) {
    nNextTimeDeductTime = now + 60;
    return;
  }
  while (now >= nNextTimeDeductTime && bBXInitialized) {
    nNextTimeDeductTime += 60;
    bForceStatusUpdate = true;
    --c.user_timelimit;
    if (c.user_timelimit >= 1 && c.user_timelimit <= 3 && !(c.bx_disable & BX_DISABLE_TIMELIMIT)) {
      snprintf(szTemp, sizeof szTemp, c.text_time_warning, c.user_timelimit);
      deliver(szTemp);
      if (!running()) return;
    }
  }
  if (c.user_timelimit <= 0 && !(c.bx_disable & BX_DISABLE_TIMELIMIT)) {
    deliver(c.text_time_expired);
    if (bBXInitialized) BXKrnlForceBrannixShutdown(3 + 1);
  }
}

}  // namespace

int ExitCodeForReason(uint8_t reason) {
  if (bx_control.bx_errorlevel[0]) return bx_control.bx_errorlevel[reason + 1];
  return reason;
}

int BXKrnlInitialize() {
  // A hang-up of the caller's terminal must not end the process: it stays
  // pending, and the stdio link reads it as carrier loss.  Threads started
  // afterwards inherit the mask.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  nNextTimeDeductTime = BXKrnlNow() + 60;
  nKrnlFuncPending = 0;
  nLastInactivitySetting = 0;
  bWarnedAboutInactivity = false;
  bKernelActive = false;
  return 0;
}

void BXKrnlShutdown() {}

void BXKrnlCatchStopSignals() {
  nStopSignal = 0;
  struct sigaction note {};
  note.sa_handler = noteStopSignal;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;
  for (int i = 0; i < kStopSignalCount; ++i) {
    abStopSignalCaught[i] = false;
    struct sigaction current {};
    if (sigaction(kStopSignals[i], nullptr, &current) != 0) continue;
    // A signal that whoever started the door chose to ignore stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    abStopSignalCaught[i] = sigaction(kStopSignals[i], &note, &aSavedStopActions[i]) == 0;
  }
  // A write past the file-size limit fails like one on a full disk (and is
  // handled where it happens) instead of killing the door mid-call.
  bFileSizeSignalIgnored = false;
  struct sigaction current {};
  if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    bFileSizeSignalIgnored = sigaction(SIGXFSZ, &ignore, &savedFileSizeAction) == 0;
  }
}

void BXKrnlReleaseStopSignals() {
  for (int i = 0; i < kStopSignalCount; ++i) {
    if (abStopSignalCaught[i]) sigaction(kStopSignals[i], &aSavedStopActions[i], nullptr);
    abStopSignalCaught[i] = false;
  }
  if (bFileSizeSignalIgnored) sigaction(SIGXFSZ, &savedFileSizeAction, nullptr);
  bFileSizeSignalIgnored = false;
  nStopSignal = 0;
}

void BXKrnlSetNextDeduction(time_t when) { nNextTimeDeductTime = when; }

void BXKrnlForceBrannixShutdown(uint8_t reason_plus_one) {
  btExitReason = static_cast<uint8_t>(reason_plus_one - 1);
  bx_exit(ExitCodeForReason(btExitReason), btExitReason == 2 || btExitReason == 4);
}

void bx_kernel() {
  BXMutexLock();
  if (!BXSyncPublicCallAllowed() || bKernelActive) {
    BXMutexUnlock();
    return;
  }
  {
    BXPublicCall call;
    if (call.ok() && !bKernelActive) {
      bKernelActive = true;
      bx_control_t &c = bx_control;
      if (running() && c.bx_kernel_hook) c.bx_kernel_hook();
      if (running() && nStopSignal.load() != 0) {
        // Asked to stop: the usual shut-down, with the shell's code for a
        // process ended by that signal.
        btExitReason = 0;
        bx_exit(128 + nStopSignal.load(), false);
      }
      if (running()) {
        if (c.baud != 0 && hSerialPort) {
          bool carrier = true;
          if (!(c.bx_disable & BX_DISABLE_CARRIERDETECT)) BXComCarrier(hSerialPort, &carrier);
          if (!carrier)
            BXKrnlForceBrannixShutdown(1 + 1);
          else
            drainLink();
          // A telnet client reports its window when asked, some time
          // after start-up.
          if (running()) BXInitApplyWindowSize();
        }
        time_t now = BXKrnlNow();
        if (running() && checkInactivity(now) && running()) countTimeDown(now);
        BXTimerStart(&RunKernelTimer, 250);
      }
      bKernelActive = false;
    }
  }
  BXMutexUnlock();
}

void BXKrnlHandleLocalKey(uint16_t key) {
  if (bx_control.bx_disable & BX_DISABLE_SYSOP_KEYS) return;
  BXInputEvent event{};
  event.event_type = BX_EVENT_CHARACTER;
  event.from_remote = false;
  uint8_t ch = static_cast<uint8_t>(key & 0xFF);
  if (ch != 0) {
    event.key_press = ch;
    BXInQueueAddEvent(hBXInputQueue, &event);
    return;
  }
  BXInputEvent pair[2] = {event, event};
  pair[1].key_press = static_cast<uint8_t>(key >> 8);
  BXInQueueAddEvents(hBXInputQueue, pair, 2);
}

void BXKrnlRequestChatToggle() { nKrnlFuncPending ^= 1u; }
void BXKrnlRequestKeyboardToggle() { bx_control.bx_user_keyboard_on = !bx_control.bx_user_keyboard_on; }
void BXKrnlRequestSysopNextToggle() { bx_control.user_sysop_next = !bx_control.user_sysop_next; }
void BXKrnlRequestInactivityToggle() { bx_control.bx_inactivity_suspend = !bx_control.bx_inactivity_suspend; }
void BXKrnlRequestTimeAdjustment(int minutes) {
  bx_control.user_timelimit = static_cast<int16_t>(bx_control.user_timelimit + minutes);
  bForceStatusUpdate = true;
}
void BXKrnlRequestLockout() {
  bx_control.user_security = 0;
  btExitReason = 2;
  bx_exit(ExitCodeForReason(2), true);
}
void BXKrnlRequestExit(int exit_code, bool hang_up) { bx_exit(exit_code, hang_up); }
void BXKrnlEndChatMode() { bx_control.bx_chat_active = false; }

uint32_t BXKrnlMsUntilNextDuty() {
  // A test clock may jump at any moment: look again soon.
  if (BXKrnlClockIsForTest()) return 50;
  struct timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t nowMs = static_cast<int64_t>(real.tv_sec) * 1000 + real.tv_nsec / 1000000;
  // The passes compare whole seconds: a duty for second s is due once the
  // clock reads s.
  int64_t due = INT64_MAX;
  auto consider = [&](int64_t second) { due = std::min(due, second * 1000); };
  const bx_control_t &c = bx_control;
  if (!c.bx_chat_active) consider(static_cast<int64_t>(nNextTimeDeductTime));
  if (c.bx_inactivity != 0 && !c.bx_inactivity_suspend && hBXInputQueue) {
    const int64_t last = static_cast<int64_t>(BXInQueueGetLastActivity(hBXInputQueue));
    // Warned when last + T < now + W, ended when last + T < now.
    if (!bWarnedAboutInactivity) consider(last + c.bx_inactivity - c.bx_inactive_warning + 1);
    consider(last + c.bx_inactivity + 1);
  }
  if (due == INT64_MAX) return UINT32_MAX;
  const int64_t left = due - nowMs;
  if (left < 1) return 1;
  return left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}

// The status-line personalities: this system has no local console, so they
// only answer to the gate.
void pdef_brannix(uint8_t) {
  BXMutexLock();
  BXSyncPublicCallAllowed();
  BXMutexUnlock();
}

void pdef_bx_onerow(uint8_t) {
  BXMutexLock();
  BXSyncPublicCallAllowed();
  BXMutexUnlock();
}

void bx_set_statusline() {
  BXPublicCall call;
  if (!call.ok()) return;
  bx_control.bx_error = BX_ERR_UNSUPPORTED;
}
