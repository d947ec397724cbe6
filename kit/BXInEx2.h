// Drop files: finding and reading the one the BBS left for this caller,
// the BBSDEV.DRP file, and writing the drop file back at exit.  Start-up
// and shut-down (BXInEx1.cpp) call these; the state they fill is declared
// in BXInEx.h.
#ifndef BXINEX2_H
#define BXINEX2_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Values of info_type: which drop file the caller's details came from.
enum : uint8_t {
  kInfoDorinfo = 0,
  kInfoExitinfo = 1,
  kInfoExitinfoExtended = 2,
  kInfoChain = 3,
  kInfoSFDoors = 4,
  kInfoCallinfo = 5,
  kInfoDoorSys = 6,
  kInfoDoorSysShort = 7,
  kInfoExitinfoLong = 8,
  kInfoCustom = 9,  // set by the program: no drop file is read
  kInfoDoorSysFull = 10,
  kInfoExitinfoFull = 11,
  kInfoTriBBS = 12,
  kInfoDoor32 = 13,
  kInfoBBSDev = 14,
  kInfoNone = 100,
};

// The drop-file names in search order; the index of a name says how the
// file is read.  Entry 1 becomes the node's own DORINFO name at start-up.
constexpr int kDropFileNameCount = 12;
extern const char *apszDropFileNames[kDropFileNameCount];

// Room the search needs for the path it finds and the directory.
constexpr size_t kDropFileFoundPathSize = 160;
constexpr size_t kDropFileDirSize = 120;

// Reads the drop file named by info_path, or searches for one, into the
// control block (info_type and the caller's details).  False when none
// could be read; info_type is then kInfoNone.
bool BXInitReadDropFile();

// Searches info_path, "./" and the directories named by RA, QUICK, PCB,
// BBS, WCNODEID and SBBSNODE, stopping at the first that holds a drop
// file.  Gives the name's index (or -1), its path and its directory.
int BXSearchForDropFile(const char *const *names, int count, char *path_out, char *dir_out);
// Searches one directory: the first name found, unless a later one is more
// than 10 seconds newer.  Gives the index or -1.
int BXSearchInDir(const char *const *names, int count, char *path_out, const char *dir);

bool BXInitReadSFDoorsDAT();
bool BXInitReadExitInfo();
bool BXReadExitInfoPrimitive(FILE *file, size_t size);

// After leading white space the framing starts with "8" or holds ",8,".
bool BXFramingIsEightBit(const char *text);
// Name case in place: lower case, then upper case at the start and after
// a space, tab, comma, hyphen or full stop; the line end is dropped first.
void BXStringToName(char *text);

// Writes the drop file back (EXITINFO.BBS and the text kinds that have a
// write-back).  Failures only set bx_error.
void BXDropFileWriteBack(bool hang_up);
// Frees what the readers kept: EXITINFO records, kept lines, BBSDEV text.
void BXDropFileFreeAll();

// One drop file being written back; the first error sticks (4 open failed,
// 8 write or close failed) with the C library's error number.
struct BXDropFileRecord {
  FILE *file = nullptr;
  int error = 0;
  int saved_errno = 0;
};
bool BXDropFileOpen(BXDropFileRecord *record, const char *path, const char *mode);
bool BXDropFileWrite(BXDropFileRecord *record, const void *bytes, size_t length);
bool BXTextDropFileWrite(BXDropFileRecord *record, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool BXDropFileClose(BXDropFileRecord *record);

// BBSDEV.DRP.  The reader stores nothing unless every rule holds; on
// failure all BBSDEV state is cleared.
bool BXInitReadBBSDevDropFile(const char *path);
bool BXBBSDevLanguageTagValid(const char *text);
// Copies at most size - 1 bytes, never ending inside a UTF-8 character.
void BXBBSDevCopyText(char *destination, size_t size, const char *text);
// Forgets any BBSDEV.DRP session (start-up does this first).
void BXInitClearBBSDevState();
// After the kernel has started: the caller's minutes from the deadline, or
// no time limit without one.
void BXInitApplyBBSDevDeadline();

#endif
