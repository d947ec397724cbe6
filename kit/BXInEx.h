// Start-up and shut-down state shared by the start-up, shut-down,
// command-line and drop-file modules.
#ifndef BXINEX_H
#define BXINEX_H

#include <cstddef>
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

// The file named with -C (the configuration file option).
extern char szConfigFilename[80];
// Set by the at-exit handler: the exit comes from the process ending.
extern bool bPreOrExit;

// Why the kernel ended the program (1 carrier lost ... 5 returned to BBS).
extern uint8_t btExitReason;

// The user ID a BBSDEV.DRP session gave (empty otherwise).
extern char szBBSDevUserId[80];

// What the drop file said, kept for writing it back at exit (BXInEx2.cpp).
// Lines the kit does not interpret are kept verbatim, line end included.
extern char apszDropFileInfo[25][81];
// The drop file that was read, and the directory it was found in (where
// EXITINFO.BBS and its DORINFO1.DEF companion live).
extern char szDropFilePath[120];
extern char szExitinfoBBSPath[120];
// DOOR.SYS line 5: 0 a speed, 1 "N" (not locked), 2 "Y" (locked).
extern uint8_t btDoorSYSLock;
extern uint8_t bIsSysop;
extern uint8_t bIsCoSysop;
// Caller details some drop files carry that no program reads; they travel
// from the drop file back into it.
extern uint16_t user_msg_area;
extern uint16_t user_file_area;
extern uint8_t user_attribute2;
// EXITINFO.BBS long basic record: the minutes-used word as it was read.
extern int16_t nInitialElapsed;
// DOOR32.SYS line 1 (0 none or local, 1 serial or handle, 2 telnet).
extern int8_t btDoor32ConnectionType;
// The full EXITINFO.BBS record was read.
extern bool bRAStatus;

// BXInEx2.cpp: a BBSDEV.DRP session.  The file's text is kept whole;
// pszBBSDevUserID points at its user ID line.
extern bool bBBSDevSession;
extern bool bBBSDevDeadlineSet;
extern time_t nBBSDevDeadline;
extern bool bBBSDevOpenHandleSet;
extern int nBBSDevComMethod;
extern char *pszBBSDevStorage;
extern const char *pszBBSDevUserID;

void BXInitError(const char *text);
uint32_t BXInitTerminalSpeedToBaud(uint32_t speed);
uint32_t BXInitSelectTerminalBaud(uint32_t input, uint32_t output);
void BXInitApplyUserInfo(const struct passwd *account);
bool BXGetElapsedMinutes(int *minutes_out, time_t start, time_t now);
void BXAtExitCallback();
// The caller's screen from the real terminal: the pty's size or the telnet
// client's report, bounding what the drop file said (or giving it, when the
// file says nothing).  Start-up calls it, and the kernel whenever the link
// may have a new report.  BXInitRestoreFileScreenSize puts the file's values
// back for the write-back.
void BXInitApplyWindowSize();
void BXInitRestoreFileScreenSize();



// The command line.  BXGetCommandLineParameter tells what one argument is;
// BXGetNextArgName gathers the words after the option at *index (joined by
// single spaces, cut to size - 1) and leaves *index on the last word taken.
enum BXCmdLineParam {
  BX_PARAM_NOT_OPTION = 0,  // a plain word
  BX_PARAM_UNKNOWN,         // an option the kit does not know
  BX_PARAM_CONFIG,
  BX_PARAM_LOCAL,
  BX_PARAM_BPS,
  BX_PARAM_PORT,
  BX_PARAM_NODE,
  BX_PARAM_HELP,
  BX_PARAM_PERSONALITY,
  BX_PARAM_MAXTIME,
  BX_PARAM_ADDRESS,
  BX_PARAM_IRQ,
  BX_PARAM_NOFOSSIL,
  BX_PARAM_NOFIFO,
  BX_PARAM_DROPFILE,
  BX_PARAM_USERNAME,
  BX_PARAM_TIMELEFT,
  BX_PARAM_SECURITY,
  BX_PARAM_LOCATION,
  BX_PARAM_GRAPHICS,
  BX_PARAM_BBSNAME,
  BX_PARAM_HANDLE,
  BX_PARAM_SOCKET,
  BX_PARAM_SILENT,
  BX_PARAM_CP437UTF8,
  BX_PARAM_CELLSCROLL,
};
BXCmdLineParam BXGetCommandLineParameter(const char *word);
void BXGetNextArgName(int *index, int argc, char *argv[], char *buffer, size_t size);

// Test seam: after the kit has ended (or before it started), lets the same
// process start it again.  Programs never need it.
void BXInitResetForTest();
#endif
