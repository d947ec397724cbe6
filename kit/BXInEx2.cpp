// Drop files: finding the one the BBS left for this caller.
//
// A BBS tells the door about its caller through a small file written just
// before the door starts.  Eight families of them are understood, each with
// its own line layout (or, for EXITINFO.BBS, binary record); this module
// finds the file, tells which family it is and hands it to that family's
// reader (BXDropText.cpp, BXDropExit.cpp).  Lines the kit does not interpret
// are kept so that the file can be written back at exit (BXDropBack.cpp).
// BBSDEV.DRP has a reader of its own (BXBBSDev.cpp).
#include "BXInEx2.h"
#include "BXDropFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "BXInEx.h"
#include "BXKrnl.h"
#include "BXInQue.h"
#include "BXPlat.h"
#include "BXSync.h"
#include "brannix.h"

char apszDropFileInfo[25][81];
char szDropFilePath[120];
char szExitinfoBBSPath[120];
uint8_t btDoorSYSLock;
uint8_t bIsSysop;
uint8_t bIsCoSysop;
uint16_t user_msg_area;
uint16_t user_file_area;
uint8_t user_attribute2;
int16_t nInitialElapsed;
bool bRAStatus;
int8_t btDoor32ConnectionType;

bool bBBSDevSession;
bool bBBSDevDeadlineSet;
time_t nBBSDevDeadline;
bool bBBSDevOpenHandleSet;
int nBBSDevComMethod;
char *pszBBSDevStorage;
const char *pszBBSDevUserID;

using namespace bxdrop;

namespace {

// The node's DORINFO name, put into the name table at start-up.
char szNodeDorinfoName[16] = "dorinfo1.def";

}  // namespace

const char *apszDropFileNames[kDropFileNameCount] = {
    "exitinfo.bbs", szNodeDorinfoName, "chain.txt",  "sfdoors.dat", "door.sys",   "callinfo.bbs",
    "sfmain.dat",   "sffile.dat",      "sfmess.dat", "sfsysop.dat", "tribbs.sys", "door32.sys"};

namespace {

// Indexes of apszDropFileNames.
enum {
  kNameExitinfo = 0,
  kNameDorinfo = 1,
  kNameChain = 2,
  kNameSFDoors = 3,
  kNameDoorSys = 4,
  kNameCallinfo = 5,
  kNameSFMain = 6,
  kNameSFSysop = 9,
  kNameTriBBS = 10,
  kNameDoor32 = 11,
};

// Reads the file by its name's index.
bool readByIndex(int index) {
  switch (index) {
    case kNameExitinfo:
      return readExitinfoWithDorinfo();
    case kNameDorinfo:
      if (!readDorinfo(szDropFilePath)) return false;
      bx_control.info_type = kInfoDorinfo;
      return true;
    case kNameChain:
      return readChain(szDropFilePath);
    case kNameDoorSys:
      return readDoorSys(szDropFilePath);
    case kNameCallinfo:
      return readCallinfo(szDropFilePath);
    case kNameTriBBS:
      return readTriBBS(szDropFilePath);
    case kNameDoor32:
      return readDoor32(szDropFilePath);
    default:
      if (index == kNameSFDoors || (index >= kNameSFMain && index <= kNameSFSysop)) return BXInitReadSFDoorsDAT();
      return false;
  }
}

bool readableFile(const char *path, int64_t *modified) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, R_OK) != 0) return false;
  if (modified) *modified = st.st_mtime;
  return true;
}

void setNodeDorinfoName(uint16_t node) {
  if (node <= 9)
    snprintf(szNodeDorinfoName, sizeof szNodeDorinfoName, "dorinfo%d.def", node);
  else if (node <= 35)
    snprintf(szNodeDorinfoName, sizeof szNodeDorinfoName, "dorinfo%c.def", static_cast<char>(node + 55));
  else
    snprintf(szNodeDorinfoName, sizeof szNodeDorinfoName, "dorinfo1.def");
}

// dir/name, where the name may be written in any case: hosts write drop
// files in upper case (DOOR32.SYS) or lower case as their sysop chose.
// The exact name wins when both exist.  False when there is none.
bool pathInDir(char *path, size_t size, const char *dir, const char *name) {
  if (BXMakeFilename(path, dir, name, size) != 0) return false;
  if (access(path, F_OK) == 0) return true;
  DIR *d = opendir(dir[0] != '\0' ? dir : ".");
  if (!d) return false;
  bool found = false;
  while (const struct dirent *entry = readdir(d)) {
    if (strcasecmp(entry->d_name, name) == 0) {
      found = BXMakeFilename(path, dir, entry->d_name, size) == 0;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

// ---- the search -------------------------------------------------------------

int BXSearchInDir(const char *const *names, int count, char *path_out, const char *dir) {
  int pick = -1;
  int64_t pickTime = 0;
  for (int i = 0; i < count; ++i) {
    if (i == kNameChain && pick == kNameDorinfo) continue;
    // Paths are at most 79 characters; a longer one is not looked up.
    char path[80];
    if (!pathInDir(path, sizeof path, dir, names[i])) continue;
    int64_t modified = 0;
    if (!readableFile(path, &modified)) continue;
    if (pick == -1 || modified > pickTime + 10) {
      pick = i;
      pickTime = modified;
      BXStringCopy(path_out, path, kDropFileFoundPathSize);
    }
  }
  return pick;
}

int BXSearchForDropFile(const char *const *names, int count, char *path_out, char *dir_out) {
  const char *dirs[8];
  int dirCount = 0;
  if (bx_control.info_path[0] != '\0') dirs[dirCount++] = bx_control.info_path;
  dirs[dirCount++] = "./";
  for (const char *variable : {"RA", "QUICK", "PCB", "BBS", "WCNODEID", "SBBSNODE"})
    if (const char *value = getenv(variable)) dirs[dirCount++] = value;
  for (int d = 0; d < dirCount; ++d) {
    char dir[kDropFileDirSize];
    BXStringCopy(dir, dirs[d], sizeof dir);
    int index = BXSearchInDir(names, count, path_out, dir);
    if (index != -1) {
      BXStringCopy(dir_out, dir, kDropFileDirSize);
      return index;
    }
  }
  return -1;
}

bool BXInitReadDropFile() {
  bx_control_t &c = bx_control;
  memset(apszDropFileInfo, 0, sizeof apszDropFileInfo);
  szDropFilePath[0] = '\0';
  szExitinfoBBSPath[0] = '\0';
  szExitinfoFile[0] = '\0';
  btDoorSYSLock = 0;
  bRAStatus = false;
  c.info_is_exitinfo = false;
  c.info_type = kInfoNone;
  setNodeDorinfoName(c.node);

  int index = -1;
  char info[sizeof c.info_path];
  BXStringCopy(info, c.info_path, sizeof info);
  if (info[0] != '\0' && readableFile(info, nullptr)) {
    size_t length = strlen(info);
    if (length >= 12 && BXStringHasTail(info, ".def") && strncasecmp(info + length - 12, "dorinfo", 7) == 0) {
      index = kNameDorinfo;
    } else {
      for (int i = 0; i < kDropFileNameCount && index == -1; ++i)
        if (BXStringHasTail(info, apszDropFileNames[i])) index = i;
    }
    if (index != -1) {
      BXStringCopy(szDropFilePath, info, sizeof szDropFilePath);
      // A named EXITINFO.BBS is that very file, its companion beside it.
      if (index == kNameExitinfo) directoryOf(info, szExitinfoBBSPath, sizeof szExitinfoBBSPath);
    }
  }
  if (index == -1) {
    char found[kDropFileFoundPathSize];
    index = BXSearchForDropFile(apszDropFileNames, kDropFileNameCount, found, szExitinfoBBSPath);
    if (index == -1) return false;
    BXStringCopy(szDropFilePath, found, sizeof szDropFilePath);
  }
  if (index == kNameExitinfo) BXStringCopy(szExitinfoFile, szDropFilePath, sizeof szExitinfoFile);

  bDropFileLinesFolded = false;
  if (readByIndex(index)) {
    snapshotForWriteBack();
    return true;
  }
  c.info_type = kInfoNone;
  c.info_is_exitinfo = false;
  return false;
}

void BXDropFileFreeAll() {
  freeExitinfo();
  forgetSnapshot();
  memset(apszDropFileInfo, 0, sizeof apszDropFileInfo);
  free(pszBBSDevStorage);
  pszBBSDevStorage = nullptr;
  pszBBSDevUserID = nullptr;
}

// ---- small helpers with names of their own ----------------------------------

bool BXFramingIsEightBit(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  return *p == '8' || strstr(text, ",8,") != nullptr;
}

void BXStringToName(char *text) {
  BXStringNormalizeLine(text, nullptr);
  if (text[0] == '\0') return;
  bx_strlwr(text);
  bool wordStart = true;
  for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p) {
    if (wordStart) *p = static_cast<unsigned char>(toupper(*p));
    wordStart = *p == ' ' || *p == '\t' || *p == ',' || *p == '-' || *p == '.';
  }
}
