// The kernel: the kit's housekeeping pass, run by kit calls at fixed points
// (input waits, and output at most every 250 ms).  It watches the carrier
// and counts the caller's time down.
#include <csignal>
#include <ctime>

#include "BXCom.h"
#include "BXCore.h"
#include "BXInEx.h"
#include "BXSync.h"

namespace {

time_t nNextTimeDeductTime;
bool bKernelActive;
uint32_t nKrnlFuncPending;
bool bForceStatusUpdate;
char szTemp[80];

// Exit codes by reason when the program did not give its own.
int exitCodeFor(uint8_t reason) {
  if (bx_control.bx_errorlevel[0]) return bx_control.bx_errorlevel[reason + 1];
  return reason;
}

void deliver(const char *text) {
  if (bx_control.bx_kernel_msg_hook)
    bx_control.bx_kernel_msg_hook(text);
  else
    bx_disp_str(text);
}

}  // namespace

int BXKrnlInitialize() {
  // A hang-up of the caller's terminal must not end the process: it stays
  // pending, and the stdio link reads it as carrier loss.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  nNextTimeDeductTime = time(nullptr) + 60;
  nKrnlFuncPending = 0;
  bKernelActive = false;
  return 0;
}

void BXKrnlShutdown() {}

void BXKrnlForceBrannixShutdown(uint8_t reason_plus_one) {
  btExitReason = static_cast<uint8_t>(reason_plus_one - 1);
  bx_exit(exitCodeFor(btExitReason), btExitReason == 2 || btExitReason == 4);
}

void bx_kernel() {
  BXMutexLock();
  if (!BXSyncPublicCallAllowed() || bKernelActive) {
    BXMutexUnlock();
    return;
  }
  BXPublicCall call;
  if (!call.ok()) {
    BXMutexUnlock();
    return;
  }
  bKernelActive = true;
  bx_control_t &c = bx_control;

  if (eBXLifecycleState == BX_LIFECYCLE_RUNNING && c.bx_kernel_hook) c.bx_kernel_hook();
  if (eBXLifecycleState == BX_LIFECYCLE_RUNNING) {
    if (c.baud != 0 && hSerialPort && !(c.bx_disable & BX_DISABLE_CARRIERDETECT)) {
      bool carrier = true;
      BXComCarrier(hSerialPort, &carrier);
      if (!carrier) BXKrnlForceBrannixShutdown(1 + 1);
    }
  }
  if (bBXInitialized && eBXLifecycleState == BX_LIFECYCLE_RUNNING) {
    time_t now = time(nullptr);
    if (c.bx_chat_active) {
      nNextTimeDeductTime = now + 60;
    } else {
      while (now >= nNextTimeDeductTime && bBXInitialized && eBXLifecycleState == BX_LIFECYCLE_RUNNING) {
        nNextTimeDeductTime += 60;
        bForceStatusUpdate = true;
        --c.user_timelimit;
        if (c.user_timelimit >= 1 && c.user_timelimit <= 3 && !(c.bx_disable & BX_DISABLE_TIMELIMIT)) {
          snprintf(szTemp, sizeof szTemp, c.text_time_warning, c.user_timelimit);
          deliver(szTemp);
        }
      }
      if (eBXLifecycleState == BX_LIFECYCLE_RUNNING && c.user_timelimit <= 0 &&
          !(c.bx_disable & BX_DISABLE_TIMELIMIT)) {
        deliver(c.text_time_expired);
        if (bBXInitialized) BXKrnlForceBrannixShutdown(3 + 1);
      }
    }
  }
  BXTimerStart(&RunKernelTimer, 250);
  bKernelActive = false;
  BXMutexUnlock();
}
