// Drop files.
//
// A BBS tells the door about its caller through a small file written just
// before the door starts.  Eight families of them are understood here,
// each with its own line layout (or, for EXITINFO.BBS, binary record).
// Lines the kit does not interpret are kept verbatim so that the file can
// be written back at exit with the caller's remaining time and settings.
//
// Drop files come from outside the process: every line is read with a
// bounded line reader and every text is stored with a bounded copy, so a
// truncated, over-long or binary file gives odd values at worst.  Numbers
// are read the way the C library's decimal conversion reads them and are
// stored into the field's width without further checks.
//
// BBSDEV.DRP, the strict modern drop file, is read by its own reader at
// the end of this file: every rule is checked before anything is stored.
#include "BXInEx2.h"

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

constexpr int kLineLimit = 255;  // line reader limit for interpreted lines
constexpr int kKeptLimit = 80;   // and for kept lines
constexpr int kKeptLines = 25;
static_assert(sizeof apszDropFileInfo == kKeptLines * 81, "25 kept lines of 80 bytes and a NUL");
static_assert(kKeptLimit + 1 <= static_cast<int>(sizeof apszDropFileInfo[0]), "a kept line fits its buffer");

// Line buffer of the readers.
char szIFTemp[256];
static_assert(kLineLimit + 1 <= static_cast<int>(sizeof szIFTemp), "a line fits the line buffer");

// The EXITINFO.BBS file actually read, written back under the same name:
// the BBS looks for the file it wrote, whatever the case of its name.
char szExitinfoFile[kDropFileFoundPathSize];

struct FileCloser {
  void operator()(FILE *file) const {
    if (file) fclose(file);
  }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Lines of a drop file as the C library's line reader gives them: at most
// limit - 1 bytes, each keeping its line end, and a line longer than the
// limit split, the rest becoming the next line.  One thing differs: a line
// that fills the limit exactly keeps the line end that follows it, instead
// of leaving a bare line end to be read as an extra (empty) line that would
// shift every line after it.
class LineReader {
 public:
  explicit LineReader(FILE *file) : file_(file) {}

  // Reads into a buffer of at least limit + 1 bytes.  A missing line leaves
  // the buffer empty.
  bool read(char *buffer, int limit) {
    int count = 0;
    int ch = EOF;
    while (count < limit - 1 && (ch = get()) != EOF) {
      buffer[count++] = static_cast<char>(ch);
      if (ch == '\n') break;
    }
    buffer[count] = '\0';
    if (count == 0) return ch != EOF && limit > 1;
    if (count == limit - 1 && buffer[count - 1] != '\n') {
      int next = get();
      if (next == '\n') {
        buffer[count++] = '\n';
      } else if (next == '\r') {
        int after = get();
        if (after == '\n') {
          buffer[count++] = '\n';
        } else {
          unget(after);
          unget(next);
        }
      } else {
        unget(next);
      }
      buffer[count] = '\0';
    }
    return true;
  }
  bool line() { return read(szIFTemp, kLineLimit); }
  bool kept(int k) { return read(apszDropFileInfo[k], kKeptLimit); }
  void skipRestOfLine() {
    int ch;
    while ((ch = get()) != EOF && ch != '\n') {
    }
  }

 private:
  int get() { return pendingCount_ > 0 ? pending_[--pendingCount_] : getc(file_); }
  void unget(int ch) {
    if (ch != EOF) pending_[pendingCount_++] = ch;
  }

  FILE *file_;
  int pending_[2] = {};
  int pendingCount_ = 0;
};

// The C library's decimal conversion (white space, sign, digits, the rest
// ignored), saturating instead of overflowing.
int64_t number(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned digit = *p - '0';
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
  }
  if (overflow) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// A text field from a line: cut to `cut` characters, without its line end,
// in name case when asked, stored within the field.
void storeText(char *field, size_t size, const char *line, size_t cut, bool nameCase) {
  char text[sizeof szIFTemp];
  BXStringCopy(text, line, cut + 1 < sizeof text ? cut + 1 : sizeof text);
  BXStringNormalizeLine(text, nullptr);
  if (nameCase) BXStringToName(text);
  BXStringCopy(field, text, size);
}

// A last name after a first name, in name case, with the whole name kept
// within `total` characters.
void appendName(char *field, size_t size, const char *line, size_t total) {
  char text[sizeof szIFTemp];
  BXStringCopy(text, line, sizeof text);
  BXStringToName(text);
  if (text[0] == '\0') return;
  size_t length = strlen(field);
  // A first name that fills the field leaves no room for a space either.
  if (length + 1 > total || length + 1 >= size) return;
  field[length++] = ' ';
  field[length] = '\0';
  size_t room = total - length;
  if (length + room >= size) room = size - 1 - length;
  size_t count = strnlen(text, room);
  memcpy(field + length, text, count);
  field[length + count] = '\0';
}

// The first character of a line, or NUL for an empty one.
char firstChar(const char *line) { return line[0]; }

// "COMn" gives n - 1 (so COM1 is 0 and COM0 is -1).
int16_t portFromCom(const char *line) {
  int ch = strlen(line) > 3 ? static_cast<unsigned char>(line[3]) : 0;
  return static_cast<int16_t>(ch - '1');
}

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The line without its line end equals `word` (a final line may have none).
bool lineIs(const char *line, const char *word) {
  char text[sizeof szIFTemp];
  BXStringCopy(text, line, sizeof text);
  BXStringNormalizeLine(text, nullptr);
  return strcmp(text, word) == 0;
}

void setEightBit(const char *framing) {
  if (BXSyncPublicCallAllowed()) bUserEightBit = BXFramingIsEightBit(framing);
}

// The next line as a number, stored into the field's width.
template <typename Field>
bool readNumber(LineReader &in, Field &field) {
  if (!in.line()) return false;
  field = static_cast<Field>(number(szIFTemp));
  return true;
}

// The next line as a text field, cut and cased as storeText does.
template <size_t Size>
bool readText(LineReader &in, char (&field)[Size], size_t cut, bool nameCase) {
  if (!in.line()) return false;
  storeText(field, Size, szIFTemp, cut, nameCase);
  return true;
}

// ---- DORINFOx.DEF ---------------------------------------------------------

bool readDorinfo(const char *path) {
  UniqueFile file(fopen(path, "r"));
  if (!file) return false;
  LineReader in(file.get());
  bx_control_t &c = bx_control;
  if (!readText(in, c.system_name, 39, false)) return false;
  if (!readText(in, c.sysop_name, 18, true)) return false;
  if (!in.line()) return false;
  appendName(c.sysop_name, sizeof c.sysop_name, szIFTemp, 18);
  if (!in.line()) return false;
  c.port = portFromCom(szIFTemp);
  if (!in.kept(0)) return false;
  c.baud = c.port == -1 ? 1 : static_cast<uint32_t>(number(apszDropFileInfo[0]));
  if (!in.kept(1)) return false;
  setEightBit(apszDropFileInfo[1]);
  if (!readText(in, c.user_name, 16, true)) return false;
  if (!in.line()) return false;
  appendName(c.user_name, sizeof c.user_name, szIFTemp, 16);
  if (!readText(in, c.user_location, 24, true)) return false;
  if (!in.line()) return false;
  c.user_ansi = firstChar(szIFTemp) != '0';
  if (!readNumber(in, c.user_security)) return false;
  if (!readNumber(in, c.user_timelimit)) return false;
  return true;
}

// ---- DOOR.SYS -------------------------------------------------------------

bool readDoorSysShort(LineReader &in) {
  bx_control_t &c = bx_control;
  storeText(c.user_name, sizeof c.user_name, szIFTemp, 35, true);
  if (!in.line()) return false;
  c.port = static_cast<int16_t>(static_cast<unsigned char>(firstChar(szIFTemp)) - '1');
  if (!in.line()) return false;
  c.baud = c.port == -1 ? 1 : static_cast<uint32_t>(number(szIFTemp));
  if (!readNumber(in, c.user_timelimit)) return false;
  if (!in.line()) return false;
  c.user_ansi = firstChar(szIFTemp) == 'G';
  c.info_type = kInfoDoorSysShort;
  return true;
}

// Lines 37 to 52: each one is needed for the next, and the file is
// accepted wherever they end.
void readDoorSysTail(LineReader &in) {
  bx_control_t &c = bx_control;
  if (!readText(in, c.event_starttime, 5, false)) return;
  if (!in.line()) return;
  c.user_error_free = firstChar(szIFTemp) == 'Y' || firstChar(szIFTemp) == 'y';
  for (int k : {7, 13, 14, 15, 16})
    if (!in.kept(k)) return;
  if (!readText(in, c.user_logintime, 5, false)) return;
  if (!readText(in, c.user_lasttime, 5, false)) return;
  for (int k : {18, 19})
    if (!in.kept(k)) return;
  if (!readNumber(in, c.user_upk)) return;
  if (!readNumber(in, c.user_downk)) return;
  if (!readText(in, c.user_comment, 79, false)) return;
  if (!in.kept(20)) return;
  if (!readNumber(in, c.user_messages)) return;
  c.info_type = kInfoDoorSysFull;
}

// DOOR.SYS line 1 is "COMn:" in the standard form.  Some hosts write it
// without the colon ("COM1", "COM0"); then the length tells: a short-form
// file has 5 lines, a standard one at least 31.
constexpr int kDoorSysRequiredLines = 31;
int countLines(const char *path);
bool doorSysStandardForm(const char *line, const char *path) {
  if (strlen(line) < 4 || !startsWith(line, "COM")) return false;
  if (line[4] == ':') return true;
  if (line[3] < '0' || line[3] > '9') return false;
  return countLines(path) >= kDoorSysRequiredLines;
}

bool readDoorSys(const char *path) {
  UniqueFile file(fopen(path, "r"));
  if (!file) return false;
  LineReader in(file.get());
  bx_control_t &c = bx_control;
  if (!in.line()) return false;
  if (!doorSysStandardForm(szIFTemp, path)) return readDoorSysShort(in);

  c.port = portFromCom(szIFTemp);
  if (startsWith(szIFTemp, "COM0:STDIO")) {
    c.com_method = BX_COM_STDIO;
  } else if (startsWith(szIFTemp, "COM0:SOCKET")) {
    c.com_method = BX_COM_SOCKET;
    c.use_socket = true;
    c.open_handle = number(szIFTemp + 11);
  } else if (startsWith(szIFTemp, "COM0:HANDLE")) {
    c.com_method = 3;
    c.open_handle = number(szIFTemp + 11);
  }
  if (!in.kept(0)) return false;
  c.connect_bps = static_cast<uint32_t>(number(apszDropFileInfo[0]));
  if (!in.kept(1)) return false;
  setEightBit(apszDropFileInfo[1]);
  if (!readNumber(in, c.node)) return false;
  if (!in.line()) return false;
  bx_strupr(szIFTemp);
  uint32_t speed;
  btDoorSYSLock = 0;
  if (strchr(szIFTemp, 'N')) {
    btDoorSYSLock = 1;
    speed = static_cast<uint32_t>(number(apszDropFileInfo[0]));
  } else if (strchr(szIFTemp, 'Y')) {
    btDoorSYSLock = 2;
    speed = 19200;
  } else {
    speed = static_cast<uint32_t>(number(szIFTemp));
  }
  c.baud = c.port == -1 ? 1 : speed;
  for (int k : {3, 4, 5, 22})
    if (!in.kept(k)) return false;
  if (!readText(in, c.user_name, 35, true)) return false;
  if (!readText(in, c.user_location, 25, false)) return false;
  if (!readText(in, c.user_homephone, 15, true)) return false;
  if (!readText(in, c.user_dataphone, 15, true)) return false;
  if (!readText(in, c.user_password, 15, false)) return false;
  if (!readNumber(in, c.user_security)) return false;
  if (!readNumber(in, c.user_numcalls)) return false;
  if (!readText(in, c.user_lastdate, 8, true)) return false;
  if (!in.line()) return false;  // seconds left: the minutes follow
  if (!readNumber(in, c.user_timelimit)) return false;
  if (!in.line()) return false;
  bx_strupr(szIFTemp);
  c.user_ansi = firstChar(szIFTemp) == 'G';
  // The write-back gives "RIP" with its line end, so it is recognised with
  // one as well as on a final line without.
  if (lineIs(szIFTemp, "RIP")) {
    c.user_rip = true;
    c.user_ansi = true;
  }
  if (!readNumber(in, c.user_screen_length)) return false;
  if (!in.kept(8)) return false;
  // The conference list may not fit a kept line: it is cut and still ends
  // its line, so the write-back keeps the line count.
  if (!in.kept(9)) return false;
  char *conferences = apszDropFileInfo[9];
  if (strlen(conferences) == kKeptLimit - 1 && conferences[kKeptLimit - 2] != '\n') {
    conferences[kKeptLimit - 2] = '\n';
    in.skipRestOfLine();
  }
  // A list continued over further lines ends at the first line without a
  // comma: that one is line 24.
  do {
    if (!in.kept(10)) return false;
  } while (strchr(apszDropFileInfo[10], ','));
  if (!readText(in, c.user_subdate, 8, true)) return false;
  if (!readNumber(in, c.user_num)) return false;
  if (!in.kept(6)) return false;
  if (!readNumber(in, c.user_uploads)) return false;
  if (!readNumber(in, c.user_downloads)) return false;
  if (!readNumber(in, c.user_todayk)) return false;
  if (!in.kept(21)) return false;
  c.info_type = kInfoDoorSys;

  // Lines 32 to 35 may be missing (then kept empty); without line 36 the
  // file is taken as it stands.
  for (int k : {7, 11, 12, 13}) in.kept(k);
  if (!in.kept(14)) return true;
  storeText(c.user_birthday, sizeof c.user_birthday, apszDropFileInfo[7], 8, false);
  storeText(c.sysop_name, sizeof c.sysop_name, apszDropFileInfo[13], 39, true);
  storeText(c.user_handle, sizeof c.user_handle, apszDropFileInfo[14], 35, true);
  readDoorSysTail(in);
  return true;
}

// ---- CHAIN.TXT ------------------------------------------------------------

// A line read with a small limit straight into a field, in name case.
bool readNameField(LineReader &in, char *field, size_t size, int limit) {
  char text[sizeof szIFTemp];
  if (!in.read(text, limit)) return false;
  BXStringToName(text);
  BXStringCopy(field, text, size);
  return true;
}

bool readChain(const char *path) {
  UniqueFile file(fopen(path, "r"));
  if (!file) return false;
  LineReader in(file.get());
  bx_control_t &c = bx_control;
  if (!readNumber(in, c.user_num)) return false;
  if (!readNameField(in, c.user_handle, sizeof c.user_handle, 35)) return false;
  if (!readNameField(in, c.user_name, sizeof c.user_name, 35)) return false;
  if (!readNameField(in, c.user_callsign, sizeof c.user_callsign, 12)) return false;
  if (!in.kept(0)) return false;
  if (!in.line()) return false;
  // A blank line gives no sex letter (its line end is not a character).
  BXStringNormalizeLine(szIFTemp, nullptr);
  c.user_sex = firstChar(szIFTemp);
  if (!in.kept(1)) return false;
  if (!readText(in, c.user_lastdate, 7, false)) return false;
  if (!readNumber(in, c.user_screenwidth)) return false;
  if (!readNumber(in, c.user_screen_length)) return false;
  if (!readNumber(in, c.user_security)) return false;
  if (!readNumber(in, bIsSysop)) return false;
  if (!readNumber(in, bIsCoSysop)) return false;
  if (!in.line()) return false;
  c.user_ansi = number(szIFTemp) != 0;
  if (!in.line()) return false;
  if (!in.line()) return false;
  c.user_timelimit = static_cast<int16_t>(static_cast<int16_t>(number(szIFTemp)) / 60);
  for (int k : {3, 4, 5})
    if (!in.kept(k)) return false;
  if (!in.line()) return false;
  c.baud = lineIs(szIFTemp, "KB") ? 1 : static_cast<uint32_t>(number(szIFTemp));
  if (!in.line()) return false;
  c.port = static_cast<int16_t>(number(szIFTemp) - 1);
  if (!in.kept(6)) return false;
  if (!readNameField(in, c.user_password, sizeof c.user_password, 15)) return false;
  for (int k : {2, 7, 8, 9, 10, 11, 12})
    if (!in.kept(k)) return false;
  setEightBit(apszDropFileInfo[12]);
  c.info_type = kInfoChain;
  return true;
}

// ---- CALLINFO.BBS ---------------------------------------------------------

bool skipLines(LineReader &in, int count) {
  for (int i = 0; i < count; ++i)
    if (!in.line()) return false;
  return true;
}

bool readCallinfo(const char *path) {
  UniqueFile file(fopen(path, "r"));
  if (!file) return false;
  LineReader in(file.get());
  bx_control_t &c = bx_control;
  if (!readText(in, c.user_name, 35, true)) return false;
  if (!skipLines(in, 1) || !readText(in, c.user_location, 25, true)) return false;
  if (!readNumber(in, c.user_security)) return false;
  if (!readNumber(in, c.user_timelimit)) return false;
  if (!in.line()) return false;
  c.user_ansi = firstChar(szIFTemp) != 'M';
  if (!readText(in, c.user_password, 15, true)) return false;
  if (!skipLines(in, 9) || !readText(in, c.user_homephone, 15, true)) return false;
  if (!skipLines(in, 5) || !readNumber(in, c.user_screen_length)) return false;
  if (!skipLines(in, 5) || !in.line()) return false;
  c.port = portFromCom(szIFTemp);
  if (!skipLines(in, 1) || !readNumber(in, c.baud)) return false;
  c.info_type = kInfoCallinfo;
  return true;
}

// ---- TRIBBS.SYS -----------------------------------------------------------

bool readTriBBS(const char *path) {
  UniqueFile file(fopen(path, "r"));
  if (!file) return false;
  LineReader in(file.get());
  bx_control_t &c = bx_control;
  if (!readNumber(in, c.user_num)) return false;
  if (!readNameField(in, c.user_name, sizeof c.user_name, 35)) return false;
  if (!in.read(szIFTemp, 15)) return false;
  storeText(c.user_password, sizeof c.user_password, szIFTemp, 14, false);
  if (!readNumber(in, c.user_security)) return false;
  if (!in.line()) return false;
  c.user_expert = firstChar(szIFTemp) == 'Y';
  if (!in.line()) return false;
  c.user_ansi = firstChar(szIFTemp) == 'Y';
  if (!readNumber(in, c.user_timelimit)) return false;
  if (!readText(in, c.user_homephone, 15, true)) return false;
  if (!readText(in, c.user_location, 24, true)) return false;
  if (!readText(in, c.user_birthday, 8, false)) return false;
  // The separators become "-"; a short date gets no character past its end.
  size_t length = strlen(c.user_birthday);
  if (length > 2) c.user_birthday[2] = '-';
  if (length > 5) c.user_birthday[5] = '-';
  if (!readNumber(in, c.node)) return false;
  if (!in.line()) return false;
  c.port = static_cast<int16_t>(number(szIFTemp) - 1);
  if (!in.line()) return false;
  c.connect_bps = c.port == -1 ? 0 : static_cast<uint32_t>(number(szIFTemp));
  if (!readNumber(in, c.baud)) return false;
  if (c.baud == 0) c.baud = c.connect_bps;
  if (!in.line()) return false;
  c.flow_control = firstChar(szIFTemp) == 'Y' ? 1 : 2;
  if (!in.line()) return false;
  c.user_error_free = firstChar(szIFTemp) == 'Y';
  if (!readText(in, c.system_name, 39, true)) return false;
  if (!readText(in, c.sysop_name, 39, true)) return false;
  if (!readNameField(in, c.user_handle, sizeof c.user_handle, 35)) return false;
  if (!in.line()) return false;
  c.user_rip = firstChar(szIFTemp) == 'Y';
  c.info_type = kInfoTriBBS;
  return true;
}

// ---- DOOR32.SYS -----------------------------------------------------------

bool readDoor32(const char *path) {
  UniqueFile file(fopen(path, "r"));
  if (!file) return false;
  LineReader in(file.get());
  bx_control_t &c = bx_control;
  if (!in.line()) return false;
  // Type 0 does not mean a caller at the console here: Unix hosts write it
  // for remote callers too, with the caller's socket (live, or read by the
  // host's own pump) or -1 on line 2.  Start-up decides the link from what
  // the host really handed over; local mode comes from the command line.
  btDoor32ConnectionType = static_cast<int8_t>(number(szIFTemp));
  if (btDoor32ConnectionType == 2) {
    c.use_socket = true;
    bTelnetSocket = true;
  }
  if (!in.line()) return false;
  c.open_handle = number(szIFTemp);
  if (!in.kept(0)) return false;
  c.baud = c.port == -1 ? 1 : static_cast<uint32_t>(number(apszDropFileInfo[0]));
  if (!in.line()) return false;  // the BBS software's name
  if (!readNumber(in, c.user_num)) return false;
  if (!readNameField(in, c.user_name, sizeof c.user_name, 35)) return false;
  if (!readNameField(in, c.user_handle, sizeof c.user_handle, 35)) return false;
  if (!readNumber(in, c.user_security)) return false;
  if (!readNumber(in, c.user_timelimit)) return false;
  if (!in.line()) return false;
  c.user_ansi = true;
  switch (number(szIFTemp)) {
    case 0:
      c.user_ansi = false;
      break;
    case 2:
      c.user_avatar = true;
      break;
    case 3:
      c.user_rip = true;
      break;
    default:
      break;
  }
  if (!readNumber(in, c.node)) return false;
  c.info_type = kInfoDoor32;
  return true;
}

// ---- EXITINFO.BBS ---------------------------------------------------------
//
// Binary records, little-endian, texts as a length byte and the text.  The
// record read is kept whole and written back with the control block's
// values put in, so every byte the kit does not know is carried unchanged;
// a value that did not change is not re-encoded either.

constexpr size_t kBasicBufferSize = 902;
constexpr size_t kBasicRecordSize = 476;
constexpr size_t kBasicMinimumSize = 452;
constexpr size_t kLongBasicWriteSize = 644;
constexpr size_t kExtendedRecordSize = 1017;
constexpr size_t kFullRecordSize = 2363;

std::unique_ptr<uint8_t[]> pExitInfoRecord;     // basic record, kinds 1, 2, 8
std::unique_ptr<uint8_t[]> pExtendedExitInfo;   // extended part, kind 2
std::unique_ptr<uint8_t[]> pRA2ExitInfoRecord;  // full record, kind 11

enum class FieldKind { U8, Flag, U16, U16Wide, S16, U32, Text, Sex };

struct ExitField {
  uint16_t offset;
  FieldKind kind;
  void *field;
  uint8_t text_max;  // for texts: the longest text the record holds
  uint8_t field_size;
};

constexpr size_t fieldBytes(const ExitField &f) {
  switch (f.kind) {
    case FieldKind::U8:
    case FieldKind::Flag:
    case FieldKind::Sex:
      return 1;
    case FieldKind::U16:
    case FieldKind::U16Wide:
    case FieldKind::S16:
      return 2;
    case FieldKind::U32:
      return 4;
    case FieldKind::Text:
      return f.text_max + 1u;
  }
  return 0;
}

template <size_t N>
constexpr bool fieldsFit(const ExitField (&fields)[N], size_t record) {
  for (const ExitField &f : fields)
    if (f.offset + fieldBytes(f) > record) return false;
  return true;
}

#define BX_TEXT(offset, max, member) \
  ExitField { offset, FieldKind::Text, bx_control.member, max, sizeof bx_control.member }
#define BX_NUM(offset, kind, member) \
  ExitField { offset, FieldKind::kind, &bx_control.member, 0, sizeof bx_control.member }

// Basic record (kinds 1, 2 and 8), without the speed at offset 0, which
// is read but never written back.
constexpr ExitField kBasicSpeed = BX_NUM(0, U16Wide, baud);
constexpr ExitField kBasicFields[] = {
    BX_TEXT(241, 35, user_name),
    BX_TEXT(277, 25, user_location),
    BX_TEXT(303, 15, user_password),
    BX_TEXT(319, 12, user_dataphone),
    BX_TEXT(332, 12, user_homephone),
    BX_TEXT(345, 5, user_lasttime),
    BX_TEXT(351, 8, user_lastdate),
    BX_NUM(360, U8, user_attribute),
    BX_NUM(369, U16, user_messages),
    BX_NUM(373, U16, user_security),
    BX_NUM(375, U16Wide, user_numcalls),
    BX_NUM(377, U16Wide, user_uploads),
    BX_NUM(379, U16Wide, user_downloads),
    BX_NUM(381, U16Wide, user_upk),
    BX_NUM(383, U16Wide, user_downk),
    BX_NUM(385, U16Wide, user_todayk),
    BX_NUM(387, S16, user_time_used),
    BX_NUM(389, U16, user_screen_length),
    ExitField{392, FieldKind::U8, &user_attribute2, 0, sizeof user_attribute2},
    BX_TEXT(400, 5, event_starttime),
    BX_TEXT(420, 5, user_logintime),
    BX_NUM(445, U16, user_num),
};
constexpr ExitField kBasicWantChat = BX_NUM(475, Flag, user_wantchat);
constexpr ExitField kLongWantChat = BX_NUM(453, Flag, user_wantchat);
constexpr ExitField kLongRip = BX_NUM(702, Flag, user_rip);
constexpr uint16_t kBasicTimeAdjustOffset = 435;
constexpr uint16_t kBasicElapsedOffset = 387;
constexpr uint16_t kLongHangUpOffset = 700;
static_assert(fieldsFit(kBasicFields, kBasicRecordSize), "basic record fields lie within 476 bytes");
static_assert(kBasicWantChat.offset < kBasicRecordSize && kBasicTimeAdjustOffset + 2 <= kBasicRecordSize);
static_assert(kLongRip.offset < kBasicBufferSize && kLongHangUpOffset < kBasicBufferSize);
static_assert(kLongWantChat.offset < kBasicMinimumSize + 25, "wanted-chat byte of the long record");
static_assert(kLongBasicWriteSize <= kBasicBufferSize && kBasicRecordSize <= kBasicBufferSize);

// Extended part (kind 2).
constexpr ExitField kExtendedFields[] = {
    BX_TEXT(453, 35, user_handle),
    BX_TEXT(489, 80, user_comment),
    BX_TEXT(604, 8, user_birthday),
    BX_TEXT(613, 8, user_subdate),
    BX_NUM(622, U8, user_screenwidth),
    BX_NUM(706, Flag, user_error_free),
    BX_NUM(707, Flag, user_sysop_next),
};
static_assert(fieldsFit(kExtendedFields, kExtendedRecordSize), "extended fields lie within 1017 bytes");
static_assert(kBasicRecordSize + kExtendedRecordSize == 1493, "the extended kind starts at 1493 bytes");

// Full record (kind 11).
constexpr ExitField kFullFields[] = {
    BX_NUM(0, U16Wide, baud),
    BX_TEXT(241, 35, user_name),
    BX_TEXT(277, 25, user_location),
    BX_TEXT(507, 35, user_handle),
    BX_TEXT(543, 80, user_comment),
    BX_TEXT(628, 15, user_dataphone),
    BX_TEXT(644, 15, user_homephone),
    BX_TEXT(660, 5, user_lasttime),
    BX_TEXT(666, 8, user_lastdate),
    BX_NUM(675, U8, user_attribute),
    ExitField{676, FieldKind::U8, &user_attribute2, 0, sizeof user_attribute2},
    BX_NUM(691, U16, user_security),
    BX_NUM(697, U32, user_numcalls),
    BX_NUM(701, U32, user_uploads),
    BX_NUM(705, U32, user_downloads),
    BX_NUM(709, U32, user_upk),
    BX_NUM(713, U32, user_downk),
    BX_NUM(717, U32, user_todayk),
    BX_NUM(721, S16, user_time_used),
    BX_NUM(723, U16, user_screen_length),
    BX_TEXT(1137, 8, user_birthday),
    BX_TEXT(1146, 8, user_subdate),
    BX_NUM(1155, U8, user_screenwidth),
    BX_NUM(1202, Sex, user_sex),
    BX_TEXT(1210, 15, user_password),
    BX_TEXT(1258, 5, event_starttime),
    BX_TEXT(1278, 5, user_logintime),
    BX_NUM(1293, S16, user_timelimit),
    BX_NUM(1299, U16, user_num),
    BX_NUM(1317, Flag, user_wantchat),
    BX_NUM(1971, Flag, user_error_free),
    BX_NUM(1972, Flag, user_sysop_next),
    BX_TEXT(2182, 77, bx_chat_reason),
    BX_NUM(2276, Flag, user_rip),
};
constexpr uint16_t kFullStatusOffset = 2263;
static_assert(fieldsFit(kFullFields, kFullRecordSize), "full record fields lie within 2363 bytes");
static_assert(kFullStatusOffset < kFullRecordSize);

#undef BX_TEXT
#undef BX_NUM

static_assert(sizeof bx_control.baud == 4 && sizeof bx_control.user_numcalls == 4, "wide counters");
static_assert(sizeof bx_control.user_security == 2 && sizeof bx_control.user_time_used == 2, "16-bit fields");
static_assert(sizeof bx_control.user_sex == 1 && sizeof bx_control.user_wantchat == 1, "byte fields");

uint16_t get16(const uint8_t *record, size_t offset) {
  return static_cast<uint16_t>(record[offset] | (record[offset + 1] << 8));
}
void put16(uint8_t *record, size_t offset, uint16_t value) {
  record[offset] = static_cast<uint8_t>(value);
  record[offset + 1] = static_cast<uint8_t>(value >> 8);
}
uint32_t get32(const uint8_t *record, size_t offset) {
  return static_cast<uint32_t>(record[offset]) | (static_cast<uint32_t>(record[offset + 1]) << 8) |
         (static_cast<uint32_t>(record[offset + 2]) << 16) | (static_cast<uint32_t>(record[offset + 3]) << 24);
}
void put32(uint8_t *record, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A length-prefixed text as the field receives it (a length beyond the
// text's room reads as empty; a text longer than the field is cut).
void decodeText(const uint8_t *record, const ExitField &f, char *out) {
  char text[256];
  BXStringPascalToC(text, record + f.offset, f.text_max);
  BXStringCopy(out, text, f.field_size);
}

void readField(const uint8_t *record, const ExitField &f) {
  switch (f.kind) {
    case FieldKind::U8:
      *static_cast<uint8_t *>(f.field) = record[f.offset];
      break;
    case FieldKind::Flag:
      *static_cast<bool *>(f.field) = record[f.offset] != 0;
      break;
    case FieldKind::Sex:
      *static_cast<char *>(f.field) = record[f.offset] == 1 ? 'M' : 'F';
      break;
    case FieldKind::U16:
      *static_cast<uint16_t *>(f.field) = get16(record, f.offset);
      break;
    case FieldKind::U16Wide:
      *static_cast<uint32_t *>(f.field) = get16(record, f.offset);
      break;
    case FieldKind::S16:
      *static_cast<int16_t *>(f.field) = static_cast<int16_t>(get16(record, f.offset));
      break;
    case FieldKind::U32:
      *static_cast<uint32_t *>(f.field) = get32(record, f.offset);
      break;
    case FieldKind::Text:
      decodeText(record, f, static_cast<char *>(f.field));
      break;
  }
}

// Puts the control block's value into the record, leaving the bytes alone
// when they already read as that value.
void writeField(uint8_t *record, const ExitField &f) {
  switch (f.kind) {
    case FieldKind::U8:
      record[f.offset] = *static_cast<const uint8_t *>(f.field);
      break;
    case FieldKind::Flag: {
      bool on = *static_cast<const bool *>(f.field);
      if ((record[f.offset] != 0) != on) record[f.offset] = on ? 1 : 0;
      break;
    }
    case FieldKind::Sex: {
      bool male = *static_cast<const char *>(f.field) == 'M';
      if ((record[f.offset] == 1) != male) record[f.offset] = male ? 1 : 2;
      break;
    }
    case FieldKind::U16:
      put16(record, f.offset, *static_cast<const uint16_t *>(f.field));
      break;
    case FieldKind::U16Wide:
      if (get16(record, f.offset) != *static_cast<const uint32_t *>(f.field))
        put16(record, f.offset, static_cast<uint16_t>(*static_cast<const uint32_t *>(f.field)));
      break;
    case FieldKind::S16:
      put16(record, f.offset, static_cast<uint16_t>(*static_cast<const int16_t *>(f.field)));
      break;
    case FieldKind::U32:
      put32(record, f.offset, *static_cast<const uint32_t *>(f.field));
      break;
    case FieldKind::Text: {
      char current[256];
      decodeText(record, f, current);
      const char *value = static_cast<const char *>(f.field);
      if (strcmp(current, value) != 0) BXStringCToPascal(record + f.offset, f.text_max, value);
      break;
    }
  }
}

template <size_t N>
void readFields(const uint8_t *record, const ExitField (&fields)[N]) {
  for (const ExitField &f : fields) readField(record, f);
}
template <size_t N>
void writeFields(uint8_t *record, const ExitField (&fields)[N]) {
  for (const ExitField &f : fields) writeField(record, f);
}

void terminalFromAttributes() {
  bx_control.user_ansi = (bx_control.user_attribute & 0x08) != 0;
  bx_control.user_avatar = (user_attribute2 & 0x02) != 0;
}

std::unique_ptr<uint8_t[]> newRecord(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]());
}

bool readExactly(FILE *file, uint8_t *buffer, size_t size) { return fread(buffer, 1, size, file) == size; }

// The directory part of a path ("" for a bare name).
void directoryOf(const char *path, char *out, size_t size) {
  const char *slash = strrchr(path, '/');
  size_t length = slash ? static_cast<size_t>(slash - path + 1) : 0;
  if (length >= size) length = 0;
  memcpy(out, path, length);
  out[length] = '\0';
}

// EXITINFO.BBS, then its DORINFO1.DEF companion from the same directory.
bool readExitinfoWithDorinfo() {
  bx_control_t &c = bx_control;
  BXInitReadExitInfo();
  c.user_page_pause = (c.user_attribute & 0x04) != 0;
  char companion[kDropFileFoundPathSize];
  if (BXMakeFilename(companion, szExitinfoBBSPath, "dorinfo1.def", sizeof companion) != 0) return false;
  uint8_t kind = c.info_type;
  if (!readDorinfo(companion)) return false;
  c.info_type = kind == kInfoNone ? static_cast<uint8_t>(kInfoDorinfo) : kind;
  return true;
}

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

// Lines in a file (a last line without a line end counts).
int countLines(const char *path) {
  UniqueFile file(fopen(path, "r"));
  if (!file) return 0;
  int lines = 0;
  int previous = '\n';
  for (int ch; (ch = getc(file.get())) != EOF; previous = ch)
    if (ch == '\n') ++lines;
  return previous != '\n' ? lines + 1 : lines;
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

  if (readByIndex(index)) return true;
  c.info_type = kInfoNone;
  c.info_is_exitinfo = false;
  return false;
}

// ---- SFDOORS.DAT ------------------------------------------------------------

bool BXInitReadSFDoorsDAT() {
  UniqueFile file(fopen(szDropFilePath, "r"));
  if (!file) return false;
  LineReader in(file.get());
  bx_control_t &c = bx_control;
  auto upperFirstIsT = [] {
    bx_strupr(szIFTemp);
    return firstChar(szIFTemp) == 'T';
  };
  if (!readNumber(in, c.user_num)) return false;
  if (!readText(in, c.user_name, 35, true)) return false;
  if (!readText(in, c.user_password, 15, true)) return false;
  if (!in.kept(0)) return false;
  if (!readNumber(in, c.baud)) return false;
  if (!in.line()) return false;
  c.port = static_cast<int16_t>(number(szIFTemp) - 1);
  if (!readNumber(in, c.user_timelimit)) return false;
  if (!in.kept(13) || !in.kept(14)) return false;
  if (!in.line()) return false;
  c.user_ansi = upperFirstIsT();
  if (!readNumber(in, c.user_security)) return false;
  if (!readNumber(in, c.user_uploads)) return false;
  if (!readNumber(in, c.user_downloads)) return false;
  if (!in.kept(1) || !in.kept(2)) return false;
  int64_t minutes = number(apszDropFileInfo[2]);
  if (minutes < 0) minutes = 0;
  if (minutes > 5999) minutes = 5999;
  snprintf(c.user_logintime, sizeof c.user_logintime, "%02u:%02u", static_cast<unsigned>(minutes / 60),
           static_cast<unsigned>(minutes % 60));
  if (!in.kept(3)) return false;
  if (!in.line()) return false;
  c.user_sysop_next = upperFirstIsT();
  if (!in.kept(4) || !in.kept(5) || !in.kept(6)) return false;
  if (!in.line()) return false;
  c.user_error_free = upperFirstIsT();
  if (!readNumber(in, user_msg_area)) return false;
  if (!readNumber(in, user_file_area)) return false;
  if (!readNumber(in, c.node)) return false;
  if (!in.kept(10) || !in.kept(11) || !in.kept(12)) return false;
  if (!readNumber(in, c.user_todayk)) return false;
  if (!readNumber(in, c.user_upk)) return false;
  if (!readNumber(in, c.user_downk)) return false;
  if (!readText(in, c.user_homephone, 15, true)) return false;
  if (!readText(in, c.user_location, 25, true)) return false;
  c.info_type = kInfoSFDoors;

  // Lines 33 to 39 are optional; kept lines that are missing stay empty.
  if (!in.kept(15)) return true;
  if (!in.line()) return true;
  c.user_rip = upperFirstIsT();
  if (!in.line()) return true;
  c.user_wantchat = upperFirstIsT();
  if (!in.kept(17)) return true;
  if (!readNumber(in, c.port_irq)) return true;
  if (!readNumber(in, c.port_address)) return true;
  in.kept(18);
  return true;
}

// ---- EXITINFO.BBS reading ------------------------------------------------

bool BXReadExitInfoPrimitive(FILE *file, size_t size) {
  if (size > kBasicBufferSize) size = kBasicBufferSize;
  pExitInfoRecord = newRecord(kBasicBufferSize);
  if (!pExitInfoRecord) return false;
  if (!readExactly(file, pExitInfoRecord.get(), size)) {
    pExitInfoRecord.reset();
    return false;
  }
  readField(pExitInfoRecord.get(), kBasicSpeed);
  readFields(pExitInfoRecord.get(), kBasicFields);
  terminalFromAttributes();
  return true;
}

bool BXInitReadExitInfo() {
  bx_control_t &c = bx_control;
  const char *path = szExitinfoFile;
  char fallback[kDropFileFoundPathSize];
  if (path[0] == '\0') {
    if (BXMakeFilename(fallback, szExitinfoBBSPath, "exitinfo.bbs", sizeof fallback) != 0) return false;
    path = fallback;
  }
  UniqueFile file(fopen(path, "rb"));
  if (!file) return false;
  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0) return false;
  const size_t size = st.st_size < 0 ? 0 : static_cast<size_t>(st.st_size);
  uint8_t kind;
  if (size >= kFullRecordSize) {
    pRA2ExitInfoRecord = newRecord(kFullRecordSize);
    if (!pRA2ExitInfoRecord || !readExactly(file.get(), pRA2ExitInfoRecord.get(), kFullRecordSize)) {
      pRA2ExitInfoRecord.reset();
      return false;
    }
    readFields(pRA2ExitInfoRecord.get(), kFullFields);
    terminalFromAttributes();
    bRAStatus = true;
    kind = kInfoExitinfoFull;
  } else if (size >= kBasicRecordSize + kExtendedRecordSize) {
    if (!BXReadExitInfoPrimitive(file.get(), kBasicRecordSize)) return false;
    readField(pExitInfoRecord.get(), kBasicWantChat);
    pExtendedExitInfo = newRecord(kExtendedRecordSize);
    if (!pExtendedExitInfo || !readExactly(file.get(), pExtendedExitInfo.get(), kExtendedRecordSize)) {
      pExtendedExitInfo.reset();
      pExitInfoRecord.reset();
      return false;
    }
    readFields(pExtendedExitInfo.get(), kExtendedFields);
    kind = kInfoExitinfoExtended;
  } else if (size > kBasicRecordSize) {
    if (!BXReadExitInfoPrimitive(file.get(), size)) return false;
    readField(pExitInfoRecord.get(), kLongWantChat);
    readField(pExitInfoRecord.get(), kLongRip);
    nInitialElapsed = static_cast<int16_t>(get16(pExitInfoRecord.get(), kBasicElapsedOffset));
    kind = kInfoExitinfoLong;
  } else if (size >= kBasicMinimumSize) {
    if (!BXReadExitInfoPrimitive(file.get(), size)) return false;
    readField(pExitInfoRecord.get(), kBasicWantChat);
    kind = kInfoExitinfo;
  } else {
    return false;
  }
  c.info_type = kind;
  c.info_is_exitinfo = true;
  return true;
}

// ---- write-back -------------------------------------------------------------

bool BXDropFileOpen(BXDropFileRecord *record, const char *path, const char *mode) {
  record->error = 0;
  record->saved_errno = 0;
  record->file = fopen(path, mode);
  if (record->file) return true;
  record->error = BX_ERR_FILEOPEN;
  record->saved_errno = errno;
  bx_control.bx_error = BX_ERR_FILEOPEN;
  return false;
}

namespace {
void recordFailure(BXDropFileRecord *record) {
  if (record->error != 0) return;
  record->error = BX_ERR_FAILED;
  record->saved_errno = errno;
}
}  // namespace

bool BXDropFileWrite(BXDropFileRecord *record, const void *bytes, size_t length) {
  if (!record->file || record->error != 0) return false;
  if (length == 0) return true;
  if (fwrite(bytes, 1, length, record->file) != length) {
    recordFailure(record);
    return false;
  }
  return true;
}

bool BXTextDropFileWrite(BXDropFileRecord *record, const char *format, ...) {
  if (!record->file || record->error != 0) return false;
  char line[512];
  va_list args;
  va_start(args, format);
  int length = BXVsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) >= sizeof line) {
    if (errno == 0) errno = EOVERFLOW;
    recordFailure(record);
    return false;
  }
  return BXDropFileWrite(record, line, static_cast<size_t>(length));
}

bool BXDropFileClose(BXDropFileRecord *record) {
  if (record->file) {
    if (fclose(record->file) != 0) recordFailure(record);
    record->file = nullptr;
  }
  if (record->error == 0) return true;
  bx_control.bx_error = static_cast<uint16_t>(record->error);
  errno = record->saved_errno;
  return false;
}

namespace {

const char *trueFalse(bool on) { return on ? "TRUE\n" : "FALSE\n"; }
char yesNo(bool on) { return on ? 'Y' : 'N'; }

void writeKept(BXDropFileRecord *out, int k) {
  BXDropFileWrite(out, apszDropFileInfo[k], strnlen(apszDropFileInfo[k], sizeof apszDropFileInfo[k]));
}

void writeChain(BXDropFileRecord *out) {
  const bx_control_t &c = bx_control;
  BXTextDropFileWrite(out, "%d\n", c.user_num);
  BXTextDropFileWrite(out, "%s\n", c.user_handle);
  BXTextDropFileWrite(out, "%s\n", c.user_name);
  BXTextDropFileWrite(out, "%s\n", c.user_callsign);
  writeKept(out, 0);
  // No sex letter writes an empty line rather than a NUL byte.
  if (c.user_sex != '\0')
    BXTextDropFileWrite(out, "%c\n", c.user_sex);
  else
    BXTextDropFileWrite(out, "\n");
  writeKept(out, 1);
  BXTextDropFileWrite(out, "%s\n", c.user_lastdate);
  BXTextDropFileWrite(out, "%d\n", c.user_screenwidth);
  BXTextDropFileWrite(out, "%d\n", c.user_screen_length);
  BXTextDropFileWrite(out, "%d\n", c.user_security);
  BXTextDropFileWrite(out, "%d\n", bIsSysop);
  BXTextDropFileWrite(out, "%d\n", bIsCoSysop);
  BXTextDropFileWrite(out, "%d\n", c.user_ansi ? 1 : 0);
  BXTextDropFileWrite(out, "%s", c.baud != 0 ? "1\n" : "0\n");
  BXTextDropFileWrite(out, "    %d.00\n", c.user_timelimit * 60);
  for (int k : {3, 4, 5}) writeKept(out, k);
  if (c.baud == 0)
    BXTextDropFileWrite(out, "KB\n");
  else
    BXTextDropFileWrite(out, "%u\n", c.baud);
  BXTextDropFileWrite(out, "%d\n", c.port + 1);
  writeKept(out, 6);
  BXTextDropFileWrite(out, "%s\n", c.user_password);
  for (int k : {2, 7, 8, 9, 10, 11, 12}) writeKept(out, k);
}

void writeSFDoors(BXDropFileRecord *out) {
  const bx_control_t &c = bx_control;
  BXTextDropFileWrite(out, "%u\n", c.user_num);
  BXTextDropFileWrite(out, "%s\n", c.user_name);
  BXTextDropFileWrite(out, "%s\n", c.user_password);
  writeKept(out, 0);
  BXTextDropFileWrite(out, "%u\n", c.baud);
  BXTextDropFileWrite(out, "%d\n", c.port + 1);
  BXTextDropFileWrite(out, "%d\n", c.user_timelimit);
  writeKept(out, 13);
  writeKept(out, 14);
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_ansi));
  BXTextDropFileWrite(out, "%u\n", c.user_security);
  BXTextDropFileWrite(out, "%u\n", c.user_uploads);
  BXTextDropFileWrite(out, "%u\n", c.user_downloads);
  for (int k : {1, 2, 3}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_sysop_next));
  for (int k : {4, 5, 6}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_error_free));
  BXTextDropFileWrite(out, "%u\n", user_msg_area);
  BXTextDropFileWrite(out, "%u\n", user_file_area);
  BXTextDropFileWrite(out, "%u\n", c.node);
  for (int k : {10, 11, 12}) writeKept(out, k);
  BXTextDropFileWrite(out, "%u\n", c.user_todayk);
  BXTextDropFileWrite(out, "%u\n", c.user_upk);
  BXTextDropFileWrite(out, "%u\n", c.user_downk);
  BXTextDropFileWrite(out, "%s\n", c.user_homephone);
  BXTextDropFileWrite(out, "%s\n", c.user_location);
  if (apszDropFileInfo[15][0] == '\0') return;
  writeKept(out, 15);
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_rip));
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_wantchat));
  writeKept(out, 17);
  BXTextDropFileWrite(out, "%d\n", c.port_irq);
  BXTextDropFileWrite(out, "%d\n", static_cast<int16_t>(c.port_address));
  writeKept(out, 18);
}

void writeDoorSys(BXDropFileRecord *out) {
  bx_control_t &c = bx_control;
  if (c.baud == 0)
    BXTextDropFileWrite(out, "COM0:\n");
  else
    BXTextDropFileWrite(out, "COM%d:\n", c.port + 1);
  writeKept(out, 0);
  writeKept(out, 1);
  BXTextDropFileWrite(out, "%u\n", c.node);
  if (btDoorSYSLock == 2)
    BXTextDropFileWrite(out, "Y\n");
  else if (btDoorSYSLock == 1)
    BXTextDropFileWrite(out, "N\n");
  else
    BXTextDropFileWrite(out, "%u\n", c.baud);
  for (int k : {3, 4, 5, 22}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s\n", bx_strupr(c.user_name));
  BXTextDropFileWrite(out, "%s\n", c.user_location);
  BXTextDropFileWrite(out, "%s\n", c.user_homephone);
  BXTextDropFileWrite(out, "%s\n", c.user_dataphone);
  BXTextDropFileWrite(out, "%s\n", c.user_password);
  BXTextDropFileWrite(out, "%u\n", c.user_security);
  BXTextDropFileWrite(out, "%u\n", c.user_numcalls);
  BXTextDropFileWrite(out, "%s\n", c.user_lastdate);
  BXTextDropFileWrite(out, "%u\n", static_cast<unsigned>(c.user_timelimit * 60));
  BXTextDropFileWrite(out, "%d\n", c.user_timelimit);
  BXTextDropFileWrite(out, "%s", c.user_rip ? "RIP\n" : c.user_ansi ? "GR\n" : "NG\n");
  BXTextDropFileWrite(out, "%d\n", c.user_screen_length);
  for (int k : {8, 9, 10}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s\n", c.user_subdate);
  BXTextDropFileWrite(out, "%u\n", c.user_num);
  writeKept(out, 6);
  BXTextDropFileWrite(out, "%u\n", c.user_uploads);
  BXTextDropFileWrite(out, "%u\n", c.user_downloads);
  BXTextDropFileWrite(out, "%u\n", c.user_todayk);
  writeKept(out, 21);
  if (c.info_type != kInfoDoorSysFull) return;
  BXTextDropFileWrite(out, "%s\n", c.user_birthday);
  writeKept(out, 11);
  writeKept(out, 12);
  BXTextDropFileWrite(out, "%s\n", c.sysop_name);
  BXTextDropFileWrite(out, "%s\n", bx_strupr(c.user_handle));
  BXTextDropFileWrite(out, "%s\n", c.event_starttime);
  BXTextDropFileWrite(out, "%s", c.user_error_free ? "Y\n" : "N\n");
  for (int k : {7, 13, 14, 15, 16}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s\n", c.user_logintime);
  BXTextDropFileWrite(out, "%s\n", c.user_lasttime);
  writeKept(out, 18);
  writeKept(out, 19);
  BXTextDropFileWrite(out, "%u\n", c.user_upk);
  BXTextDropFileWrite(out, "%u\n", c.user_downk);
  BXTextDropFileWrite(out, "%s\n", c.user_comment);
  writeKept(out, 20);
  BXTextDropFileWrite(out, "%u\n", c.user_messages);
}

void writeDoorSysShort(BXDropFileRecord *out) {
  const bx_control_t &c = bx_control;
  BXTextDropFileWrite(out, "%s\n", c.user_name);
  if (c.baud == 0)
    BXTextDropFileWrite(out, "-1\n");
  else
    BXTextDropFileWrite(out, "%d\n", c.port + 1);
  BXTextDropFileWrite(out, "%u\n", c.baud);
  BXTextDropFileWrite(out, "%d\n", c.user_timelimit);
  BXTextDropFileWrite(out, "%s", c.user_ansi ? "G\n" : "M\n");
}

void writeTriBBS(BXDropFileRecord *out) {
  bx_control_t &c = bx_control;
  BXTextDropFileWrite(out, "%u\n", c.user_num);
  BXTextDropFileWrite(out, "%s\n", c.user_name);
  BXTextDropFileWrite(out, "%s\n", c.user_password);
  BXTextDropFileWrite(out, "%u\n", c.user_security);
  BXTextDropFileWrite(out, "%c\n", yesNo(c.user_expert));
  BXTextDropFileWrite(out, "%c\n", yesNo(c.user_ansi));
  BXTextDropFileWrite(out, "%d\n", c.user_timelimit);
  BXTextDropFileWrite(out, "%s\n", c.user_homephone);
  BXTextDropFileWrite(out, "%s\n", c.user_location);
  size_t length = strnlen(c.user_birthday, sizeof c.user_birthday);
  if (length > 2) c.user_birthday[2] = '/';
  if (length > 5) c.user_birthday[5] = '/';
  BXTextDropFileWrite(out, "%s\n", c.user_birthday);
  BXTextDropFileWrite(out, "%d\n", c.node);
  BXTextDropFileWrite(out, "%d\n", c.port + 1);
  BXTextDropFileWrite(out, "%u\n", c.connect_bps);
  BXTextDropFileWrite(out, "%u\n", c.baud);
  BXTextDropFileWrite(out, "%c\n", yesNo(c.flow_control == 1));
  BXTextDropFileWrite(out, "%c\n", yesNo(c.user_error_free));
  BXTextDropFileWrite(out, "%s\n", c.system_name);
  BXTextDropFileWrite(out, "%s\n", c.sysop_name);
  BXTextDropFileWrite(out, "%s\n", c.user_handle);
  BXTextDropFileWrite(out, "%c\n", yesNo(c.user_rip));
}

void writeExitinfo(bool hang_up) {
  bx_control_t &c = bx_control;
  const bool full = c.info_type == kInfoExitinfoFull;
  if (full ? !pRA2ExitInfoRecord : !pExitInfoRecord) return;
  BXDropFileRecord out;
  if (!BXDropFileOpen(&out, szExitinfoFile, "r+b")) return;
  if (full) {
    uint8_t *record = pRA2ExitInfoRecord.get();
    writeFields(record, kFullFields);
    if (bRAStatus) record[kFullStatusOffset] = 9;
    BXDropFileWrite(&out, record, kFullRecordSize);
    BXDropFileClose(&out);
    return;
  }
  uint8_t *record = pExitInfoRecord.get();
  writeFields(record, kBasicFields);
  int minutes = 0;
  if (BXGetElapsedMinutes(&minutes, nStartupUnixTime, time(nullptr))) {
    int adjustment = c.user_timelimit - nInitialRemaining + minutes;
    put16(record, kBasicTimeAdjustOffset, static_cast<uint16_t>(get16(record, kBasicTimeAdjustOffset) + adjustment));
  }
  switch (c.info_type) {
    case kInfoExitinfoLong:
      put16(record, kBasicElapsedOffset, static_cast<uint16_t>(nInitialElapsed));
      writeField(record, kLongWantChat);
      record[kLongHangUpOffset] = hang_up ? 1 : 0;
      writeField(record, kLongRip);
      BXDropFileWrite(&out, record, kLongBasicWriteSize);
      break;
    case kInfoExitinfoExtended:
      writeField(record, kBasicWantChat);
      BXDropFileWrite(&out, record, kBasicRecordSize);
      if (pExtendedExitInfo) {
        writeFields(pExtendedExitInfo.get(), kExtendedFields);
        BXDropFileWrite(&out, pExtendedExitInfo.get(), kExtendedRecordSize);
      }
      break;
    default:
      writeField(record, kBasicWantChat);
      BXDropFileWrite(&out, record, kBasicRecordSize);
      break;
  }
  BXDropFileClose(&out);
}

}  // namespace

void BXDropFileWriteBack(bool hang_up) {
  bx_control_t &c = bx_control;
  if (c.info_is_exitinfo) writeExitinfo(hang_up);
  void (*writer)(BXDropFileRecord *) = nullptr;
  switch (c.info_type) {
    case kInfoChain:
      writer = writeChain;
      break;
    case kInfoSFDoors:
      writer = writeSFDoors;
      break;
    case kInfoDoorSys:
    case kInfoDoorSysFull:
      writer = writeDoorSys;
      break;
    case kInfoDoorSysShort:
      writer = writeDoorSysShort;
      break;
    case kInfoTriBBS:
      writer = writeTriBBS;
      break;
    default:
      return;
  }
  if (szDropFilePath[0] == '\0') return;
  BXDropFileRecord out;
  if (!BXDropFileOpen(&out, szDropFilePath, "w")) return;
  writer(&out);
  BXDropFileClose(&out);
}

void BXDropFileFreeAll() {
  pExitInfoRecord.reset();
  pExtendedExitInfo.reset();
  pRA2ExitInfoRecord.reset();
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

// ---- BBSDEV.DRP ---------------------------------------------------------------
//
// A strict file: every line has a rule, and a file that breaks any of them
// is refused whole.  The lines are checked into a set of values first and
// stored only when all of them passed.

namespace {

constexpr size_t kBBSDevInitialBuffer = 512;
constexpr size_t kBBSDevMaximumSize = 8192;
constexpr int kBBSDevLines = 19;

struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};
using UniqueText = std::unique_ptr<char, FreeDeleter>;

// Reads the whole file; null when it cannot be read, reaches 8192 bytes or
// holds a NUL byte.
UniqueText readWholeFile(const char *path, size_t *length_out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t capacity = kBBSDevInitialBuffer;
  UniqueText buffer(static_cast<char *>(malloc(capacity + 1)));
  size_t length = 0;
  bool ok = buffer != nullptr;
  while (ok) {
    if (length == capacity) {
      if (capacity >= kBBSDevMaximumSize) {
        ok = false;
        break;
      }
      capacity *= 2;
      char *grown = static_cast<char *>(realloc(buffer.get(), capacity + 1));
      if (!grown) {
        ok = false;
        break;
      }
      buffer.release();
      buffer.reset(grown);
    }
    ssize_t n = read(fd, buffer.get() + length, capacity - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  if (!ok || length >= kBBSDevMaximumSize || memchr(buffer.get(), '\0', length)) return nullptr;
  buffer.get()[length] = '\0';
  *length_out = length;
  return buffer;
}

// One UTF-8 character at *i: no overlong forms, no surrogates, nothing
// past U+10FFFF.
bool decodeUtf8(std::string_view s, size_t *i, uint32_t *out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(*i);
  if (lead < 0x80) {
    *out = lead;
    ++*i;
    return true;
  }
  size_t count;
  unsigned char low = 0x80, high = 0xBF;
  uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (*i + count >= s.size()) return false;
  for (size_t k = 1; k <= count; ++k) {
    unsigned char b = byte(*i + k);
    unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  *i += count + 1;
  *out = cp;
  return true;
}

bool isSpaceCharacter(uint32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Valid UTF-8, no control characters, no space at either end.
bool lineTextValid(std::string_view line) {
  size_t i = 0;
  uint32_t first = 0, last = 0;
  bool any = false;
  while (i < line.size()) {
    uint32_t cp;
    if (!decodeUtf8(line, &i, &cp)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (!any) first = cp;
    any = true;
    last = cp;
  }
  return !any || (!isSpaceCharacter(first) && !isSpaceCharacter(last));
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Decimal digits without leading zeros ("0" itself is fine).
bool plainDecimal(std::string_view s) { return allDigits(s) && (s.size() == 1 || s[0] != '0'); }

// A plain decimal no larger than `max`.
bool plainDecimalUpTo(std::string_view s, uint64_t max, uint64_t *value) {
  if (!plainDecimal(s)) return false;
  uint64_t v = 0;
  for (char ch : s) {
    unsigned digit = static_cast<unsigned>(ch - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v > max) return false;
  *value = v;
  return true;
}

bool yesOrNo(std::string_view s, bool *value) {
  if (s != "Y" && s != "N") return false;
  *value = s == "Y";
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool leapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// YYYY-MM-DDTHH:MM:SSZ as seconds since 1970 (0 for years before it).
bool parseDeadline(std::string_view s, time_t *deadline) {
  if (s.size() != 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : 0;
    if (expected ? s[i] != expected : (s[i] < '0' || s[i] > '9')) return false;
  }
  auto field = [&](size_t at, size_t digits) {
    int64_t v = 0;
    for (size_t i = 0; i < digits; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  const int64_t year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const int64_t hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  int64_t monthDays = kMonthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day < 1 || day > monthDays || hour > 23 || minute > 59 || second > 59) return false;
  if (year < 1970) {
    *deadline = 0;
    return true;
  }
  *deadline = static_cast<time_t>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                                      86400 +
                                  hour * 3600 + minute * 60 + second);
  return true;
}

enum class Method { Local, Stdio, Socket, Serial };

struct BBSDevValues {
  Method method;
  int64_t handle = 0;
  uint16_t columns = 0;
  uint16_t lines = 0;
  bool ansi = false;
  bool rip = false;
  bool deadlineSet = false;
  time_t deadline = 0;
  bool utf8 = false;
  bool sysop = false;
  bool cosysop = false;
  uint16_t security = 0;
  bool securityGiven = false;
  uint16_t node = 0;
  bool localDisplay = true;
};

// Line 10: empty, or plain decimals joined by single full stops.
bool dottedNumbersValid(std::string_view s) {
  if (s.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!plainDecimal(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

uint16_t limit16(uint64_t v) { return v > 65535 ? 65535 : static_cast<uint16_t>(v); }

bool checkBBSDevLines(const std::string_view (&line)[kBBSDevLines], size_t lineCount, BBSDevValues *v) {
  for (const auto &l : line)
    if (!lineTextValid(l)) return false;
  // 1: version 1.x, where 1.0 has exactly 19 lines.
  if (line[0].substr(0, 2) != "1." || !plainDecimal(line[0].substr(2))) return false;
  if (line[0] == "1.0" && lineCount != kBBSDevLines) return false;
  // 2 and 3: the connection and its descriptor.
  if (line[1] == "local")
    v->method = Method::Local;
  else if (line[1] == "stdio")
    v->method = Method::Stdio;
  else if (line[1] == "socket")
    v->method = Method::Socket;
  else if (line[1] == "serial")
    v->method = Method::Serial;
  else
    return false;
  if (v->method == Method::Local || v->method == Method::Stdio) {
    if (!line[2].empty()) return false;
  } else {
    uint64_t handle;
    if (!plainDecimalUpTo(line[2], 2147483647u, &handle)) return false;
    v->handle = static_cast<int64_t>(handle);
  }
  // 4, 5: the caller's name and ID.
  if (line[3].empty() || line[4].empty()) return false;
  // 6, 7: the screen.
  uint64_t n;
  if (!plainDecimalUpTo(line[5], 65535, &n) || n == 0) return false;
  v->columns = static_cast<uint16_t>(n);
  if (!plainDecimalUpTo(line[6], 65535, &n) || n == 0) return false;
  v->lines = static_cast<uint16_t>(n);
  // 8, 9: ANSI and RIP.
  if (!yesOrNo(line[7], &v->ansi) || !yesOrNo(line[8], &v->rip)) return false;
  // 10: reserved.
  if (!dottedNumbersValid(line[9])) return false;
  // 11: the deadline.
  if (!line[10].empty()) {
    if (!parseDeadline(line[10], &v->deadline)) return false;
    v->deadlineSet = true;
  }
  // 12: the encoding.
  if (equalsIgnoringCase(line[11], "UTF-8"))
    v->utf8 = true;
  else if (!equalsIgnoringCase(line[11], "IBM437"))
    return false;
  // 13: the language.
  if (!BXBBSDevLanguageTagValid(line[12].data())) return false;  // lines end in NUL
  // 14 to 16.
  if (line[13].empty() || line[14].empty() || line[15].empty()) return false;
  // 17: access.
  if (line[16] == "sysop") {
    v->sysop = true;
  } else if (line[16] == "cosysop") {
    v->cosysop = true;
  } else {
    if (!plainDecimalUpTo(line[16], UINT64_MAX, &n)) return false;
    v->security = limit16(n);
    v->securityGiven = true;
  }
  // 18: the node.
  if (!plainDecimalUpTo(line[17], UINT64_MAX, &n)) return false;
  v->node = limit16(n);
  // 19: local display.
  return yesOrNo(line[18], &v->localDisplay);
}

}  // namespace

void BXBBSDevCopyText(char *destination, size_t size, const char *text) {
  if (size == 0) return;
  size_t length = strlen(text);
  if (length > size - 1) {
    length = size - 1;
    // text[length] is the first byte left out: when it continues a
    // character, that character starts earlier and is left out whole.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(destination, text, length);
  destination[length] = '\0';
}

void BXInitClearBBSDevState() {
  free(pszBBSDevStorage);
  pszBBSDevStorage = nullptr;
  pszBBSDevUserID = nullptr;
  szBBSDevUserId[0] = '\0';
  bBBSDevSession = false;
  bBBSDevDeadlineSet = false;
  nBBSDevDeadline = 0;
  bBBSDevOpenHandleSet = false;
  nBBSDevComMethod = 0;
}

bool BXInitReadBBSDevDropFile(const char *path) {
  BXInitClearBBSDevState();
  if (!path || path[0] != '/') return false;
  size_t length = 0;
  UniqueText text = readWholeFile(path, &length);
  if (!text) return false;
  char *data = text.get();
  if (length == 0 || data[length - 1] != '\n') return false;
  if (length >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0) return false;

  // Split into lines: each line feed (and a carriage return just before
  // it) becomes a NUL, so the kept text holds the lines as C strings.
  std::string_view line[kBBSDevLines];
  size_t lineCount = 0;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] == '\r' && !(i + 1 < length && data[i + 1] == '\n')) return false;
    if (data[i] != '\n') continue;
    size_t end = i;
    if (end > start && data[end - 1] == '\r') data[--end] = '\0';
    data[i] = '\0';
    if (lineCount < static_cast<size_t>(kBBSDevLines)) line[lineCount] = std::string_view(data + start, end - start);
    ++lineCount;
    start = i + 1;
  }
  if (lineCount < static_cast<size_t>(kBBSDevLines)) return false;

  BBSDevValues v;
  if (!checkBBSDevLines(line, lineCount, &v)) return false;

  // Every rule held: store.
  bx_control_t &c = bx_control;
  c.bx_force_local = v.method == Method::Local;
  c.use_socket = v.method == Method::Socket;
  c.open_handle = v.method == Method::Socket || v.method == Method::Serial ? v.handle : 0;
  nBBSDevComMethod = v.method == Method::Socket ? BX_COM_SOCKET : BX_COM_STDIO;
  bBBSDevOpenHandleSet = v.method == Method::Socket || v.method == Method::Serial;
  if (v.method == Method::Serial) c.bx_disable |= BX_DISABLE_NO_SET_BPS;
  BXBBSDevCopyText(c.user_name, sizeof c.user_name, line[3].data());
  BXBBSDevCopyText(c.user_handle, sizeof c.user_handle, line[3].data());
  pszBBSDevUserID = line[4].data();
  BXBBSDevCopyText(szBBSDevUserId, sizeof szBBSDevUserId, pszBBSDevUserID);
  c.user_screenwidth = static_cast<uint8_t>(v.columns > 255 ? 255 : v.columns);
  c.user_screen_length = v.lines;
  c.user_ansi = v.ansi;
  c.user_rip = v.rip;
  bBBSDevDeadlineSet = v.deadlineSet;
  nBBSDevDeadline = v.deadline;
  if (v.utf8) c.cp437_utf8 = true;
  BXBBSDevCopyText(c.system_name, sizeof c.system_name, line[14].data());
  BXBBSDevCopyText(c.sysop_name, sizeof c.sysop_name, line[15].data());
  bIsSysop = v.sysop ? 1 : 0;
  bIsCoSysop = v.cosysop ? 1 : 0;
  if (v.securityGiven) c.user_security = v.security;
  c.node = v.node;
  if (!v.localDisplay) c.bx_silent_mode = true;
  c.user_timelimit = v.deadlineSet ? 32767 : 0;
  if (BXSyncPublicCallAllowed()) bUserEightBit = true;
  c.baud = 1;
  c.info_type = kInfoBBSDev;
  bBBSDevSession = true;
  pszBBSDevStorage = text.release();
  return true;
}

void BXInitApplyBBSDevDeadline() {
  if (!bBBSDevSession) return;
  bx_control_t &c = bx_control;
  if (!bBBSDevDeadlineSet) {
    c.bx_disable |= BX_DISABLE_TIMELIMIT;
    return;
  }
  c.bx_disable &= static_cast<uint16_t>(~BX_DISABLE_TIMELIMIT);
  const time_t now = BXKrnlNow();
  const int64_t seconds = static_cast<int64_t>(nBBSDevDeadline) - static_cast<int64_t>(now);
  int64_t minutes = seconds > 0 ? (seconds + 59) / 60 : 0;
  if (minutes > 32767) minutes = 32767;
  c.user_timelimit = static_cast<int16_t>(minutes);
  nInitialRemaining = c.user_timelimit;
  // The count reaches 0 at the deadline itself.
  BXKrnlSetNextDeduction(seconds > 0 ? static_cast<time_t>(nBBSDevDeadline - (minutes - 1) * 60) : now);
}

// ---- language tags ------------------------------------------------------------

namespace {

const char *const kGrandfatheredTags[] = {
    "art-lojban", "cel-gaulish", "en-GB-oed", "i-ami",     "i-bnn",     "i-default", "i-enochian",
    "i-hak",      "i-klingon",   "i-lux",     "i-mingo",   "i-navajo",  "i-pwn",     "i-tao",
    "i-tay",      "i-tsu",       "no-bok",    "no-nyn",    "sgn-BE-FR", "sgn-BE-NL", "sgn-CH-DE",
    "zh-guoyu",   "zh-hakka",    "zh-min",    "zh-min-nan", "zh-xiang"};
static_assert(sizeof kGrandfatheredTags / sizeof kGrandfatheredTags[0] == 26, "the 26 grandfathered tags");

bool isAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAlnum(char ch) { return isAlpha(ch) || isDigit(ch); }

bool allOf(std::string_view s, bool (*test)(char)) {
  for (char ch : s)
    if (!test(ch)) return false;
  return true;
}

bool alphaOf(std::string_view s, size_t low, size_t high) {
  return s.size() >= low && s.size() <= high && allOf(s, isAlpha);
}

bool isVariant(std::string_view s) {
  if (!allOf(s, isAlnum)) return false;
  return (s.size() >= 5 && s.size() <= 8) || (s.size() == 4 && isDigit(s[0]));
}

}  // namespace

bool BXBBSDevLanguageTagValid(const char *text) {
  if (!text || text[0] == '\0') return false;
  for (const char *tag : kGrandfatheredTags)
    if (equalsIgnoringCase(text, tag)) return true;

  // Subtags: 1 to 8 letters or digits, joined by single hyphens.
  std::string_view tag(text);
  std::vector<std::string_view> subtags;
  size_t start = 0;
  for (;;) {
    size_t hyphen = tag.find('-', start);
    std::string_view part = tag.substr(start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start);
    if (part.empty() || part.size() > 8 || !allOf(part, isAlnum)) return false;
    subtags.push_back(part);
    if (hyphen == std::string_view::npos) break;
    start = hyphen + 1;
  }
  const size_t count = subtags.size();

  size_t i = 0;
  auto privateUse = [&]() {
    // "x" and at least one subtag of 1 to 8 characters, to the end.
    return i + 1 < count;
  };
  if (equalsIgnoringCase(subtags[0], "x")) return privateUse();

  // Language, with up to three extended subtags after a short one.
  if (alphaOf(subtags[0], 2, 3)) {
    ++i;
    for (int extlang = 0; extlang < 3 && i < count && alphaOf(subtags[i], 3, 3); ++extlang) ++i;
  } else if (alphaOf(subtags[0], 4, 8)) {
    ++i;
  } else {
    return false;
  }
  if (i < count && alphaOf(subtags[i], 4, 4)) ++i;  // script
  if (i < count && (alphaOf(subtags[i], 2, 2) || (subtags[i].size() == 3 && allOf(subtags[i], isDigit)))) ++i;
  // Variants, none repeated.
  for (size_t first = i; i < count && isVariant(subtags[i]); ++i)
    for (size_t k = first; k < i; ++k)
      if (equalsIgnoringCase(subtags[k], subtags[i])) return false;
  // Extensions: a singleton other than "x" and subtags of 2 to 8
  // characters; no singleton twice.
  char singletons[36];
  size_t singletonCount = 0;
  while (i < count && subtags[i].size() == 1 && !equalsIgnoringCase(subtags[i], "x")) {
    char s = subtags[i][0];
    if (s >= 'A' && s <= 'Z') s = static_cast<char>(s + 32);
    for (size_t k = 0; k < singletonCount; ++k)
      if (singletons[k] == s) return false;
    singletons[singletonCount++] = s;
    ++i;
    size_t parts = 0;
    while (i < count && subtags[i].size() >= 2) {
      ++i;
      ++parts;
    }
    if (parts == 0) return false;
  }
  if (i < count && equalsIgnoringCase(subtags[i], "x")) return privateUse();
  return i == count;
}
