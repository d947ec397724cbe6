// The line-based drop files: DORINFOx.DEF, DOOR.SYS (both forms),
// CHAIN.TXT, CALLINFO.BBS, TRIBBS.SYS, DOOR32.SYS and SFDOORS.DAT.  Each
// reader takes its family's lines in order into the control block, keeping
// the lines the kit does not interpret for the write-back.
//
// Drop files come from outside the process: every line is read with a
// bounded line reader and every text is stored with a bounded copy, so a
// truncated, over-long or binary file gives odd values at worst.  Numbers
// are read the way the C library's decimal conversion reads them and are
// stored into the field's width without further checks.
#include <cstring>

#include "BXDropFile.h"
#include "BXSync.h"

namespace bxdrop {

bool bDropFileLinesFolded;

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
  for (bool more = true; more;) {
    if (!in.kept(10)) return false;
    more = strchr(apszDropFileInfo[10], ',') != nullptr;
    if (more) bDropFileLinesFolded = true;
  }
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

}  // namespace bxdrop

using namespace bxdrop;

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
