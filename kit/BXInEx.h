// Start-up and shut-down state shared by the start-up, shut-down,
// command-line and drop-file modules.
#ifndef BXINEX_H
#define BXINEX_H

#include <cstdint>
#include <ctime>

extern time_t nStartupUnixTime;
extern uint32_t dwFileBPS;
extern int16_t nInitialRemaining;
extern uint32_t dwForcedBPS;
extern int32_t nForcedPort;
extern uint16_t wBXNodeNumber;
extern uint16_t wPreSetInfo;
extern bool bParsedCmdLine;
extern bool bPromptForUserName;
extern bool bUserEightBit;
extern bool bTelnetSocket;
extern bool bBXExitRequestedDuringInitialization;
extern int nBXPendingExitErrorLevel;
extern bool bBXPendingExitTermCall;

// Why the kernel ended the program (1 carrier lost ... 5 returned to BBS).
extern uint8_t btExitReason;

void BXInitError(const char *text);
void BXAtExitCallback();



// Test seam: after the kit has ended (or before it started), lets the same
// process start it again.  Programs never need it.
void BXInitResetForTest();
#endif
