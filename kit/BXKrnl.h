// The kernel's requests and exits, used by start-up, shut-down and the
// (absent here) local sysop console.
#ifndef BXKRNL_H
#define BXKRNL_H

#include <cstdint>
#include <ctime>

// The exit code for a kernel exit reason (1 carrier lost ... 5 returned to
// the BBS): the program's own codes when it gave them.
int ExitCodeForReason(uint8_t reason);
void BXKrnlForceBrannixShutdown(uint8_t reason_plus_one);
// When the next minute is taken off the caller's time.
void BXKrnlSetNextDeduction(time_t when);
void BXKrnlHandleLocalKey(uint16_t key);
void BXKrnlRequestChatToggle();
void BXKrnlRequestKeyboardToggle();
void BXKrnlRequestSysopNextToggle();
void BXKrnlRequestInactivityToggle();
void BXKrnlRequestTimeAdjustment(int minutes);
void BXKrnlRequestLockout();
void BXKrnlRequestExit(int exit_code, bool hang_up);
void BXKrnlEndChatMode();
// Milliseconds until the kernel next has something to do on its own (the
// minute's time deduction, the inactivity warning or time-out), at least 1:
// how long a wait for the caller's keys may sleep without a kernel pass.
uint32_t BXKrnlMsUntilNextDuty();

#endif
