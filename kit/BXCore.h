// Kit-wide internals shared by the output, input and start-up modules.
#ifndef BXCORE_H
#define BXCORE_H

#include <cstddef>
#include <cstdint>

#include "BXPlat.h"
#include "brannix.h"

// Shared work string of the output modules.
extern char szBXWorkString[1025];

// Kernel pacing: output calls run a pass only when this has elapsed.
extern BXTimer RunKernelTimer;

extern const uint8_t abtPCToANSIColorTable[8];
extern const uint8_t abtANSIToPCColorTable[8];

// Send straight to the open link, with no API frame.
int BXCoreSendRemoteByte(uint8_t ch);
int BXCoreSendRemoteBuffer(const void *buffer, size_t length);
void BXWaitDrain(int32_t milliseconds);
// Sends what kit output has collected in the link's buffer.  Run by the
// kit lock's owner before it lets the lock go and before it waits, so no
// byte waits in the buffer while the program waits or another thread runs.
void BXCoreFlushRemote();
void BXStoreTextInfo();
void BXRestoreTextInfo();
void BXAddANSIParameter(char *sequence, int value);

// The ANSI/AVATAR interpreter that keeps the local copy true to text with
// terminal sequences; sends each byte to the caller too when `send_each`.
void BXEmulateFromBuffer(const char *text, size_t length, bool send_each, bool session_aware);
// Forgets any sequence in progress (start-up).
void BXEmulateReset();

// Runs the kernel when its pacing timer has run out.
void BXCoreKernelCheck();

// Fills every empty or zero field of the text and colour tables with the
// kit's built-in values.
void BXCoreSetDefaultTexts();

int BXKrnlInitialize();
void BXKrnlShutdown();
// SIGTERM, SIGINT and SIGQUIT (unless ignored when the kit started) are
// noted from here on and end the door through the next kernel pass; a
// write past the file-size limit fails instead of raising SIGXFSZ.  The
// release puts the previous dispositions back once the link is closed.
void BXKrnlCatchStopSignals();
void BXKrnlReleaseStopSignals();

#endif
