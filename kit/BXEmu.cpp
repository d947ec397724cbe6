// Terminal emulation: text that already carries ANSI or AVATAR sequences
// (pipe-coded chat lines turned into ANSI, theme and help files, other
// callers' text) goes to the caller unchanged, and this interpreter brings
// the kit's copy of the caller's screen into the same state.  It works a
// byte at a time and keeps its state between calls, so a sequence split
// across two calls takes effect in the second.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BXCore.h"
#include "BXInQue.h"
#include "BXScrn.h"
#include "BXStand.h"
#include "BXSync.h"

namespace {

// ---- interpreter state ------------------------------------------------------

uint8_t btANSISeqLevel;
uint8_t btCurrentParamLength;
char szCurrentParam[6];
uint8_t btNumParams;
int anANSIParams[10];

uint8_t btAvatarSeqLevel;
bool bAvatarInsertMode;
char chPrevParam;
int8_t btScrollLines;  // signed: positive up, negative down
uint8_t btScrollTop, btScrollLeft, btScrollBottom, btScrollRight;
uint8_t btFillAttribute;
char chFillChar;
uint8_t btFillRows;
uint8_t btRepeatLength;
uint8_t btRepeatCount;
char szToRepeat[129];
int nSavedColumn = 1, nSavedRow = 1;

constexpr int kParamEmpty = -1;
constexpr int kParamQuery9 = -2;  // the parameter text "?9"

// ---- the screen the interpreter works on ------------------------------------

struct TextInfo {
  int left, top, right, bottom;  // 1-based screen coordinates
  int attribute;
  int column, row;  // 1-based window coordinates
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

TextInfo BXEmulateGetTextInfo() {
  if (BXSessionScreenIsEmulating()) {
    BXSessionScreenInfo info;
    BXSessionScreenGetInfo(&info);
    return {info.left, info.top, info.right, info.bottom, info.attribute, info.cursor_column, info.cursor_row};
  }
  BXScrnTextInfo info;
  BXScrnGetTextInfo(&info);
  return {info.left, info.top, info.right, info.bottom, info.attribute, info.cursor_column, info.cursor_row};
}

void BXEmulateSetCursorPos(int column, int row) { BXScrnSetCursorPos(column, row); }

void setAttribute(uint8_t attribute) {
  BXScrnSetAttribute(attribute);
  bx_control.bx_cur_attrib = attribute;
}

// Copies a rectangle (window coordinates) to a new top-left corner.  Every
// edge is clipped to the window first: the numbers may come from text that
// someone else wrote.
void BXEmulateCopyText(int left, int top, int right, int bottom, int to_left, int to_top) {
  TextInfo info = BXEmulateGetTextInfo();
  if (left < 1) left = 1;
  if (top < 1) top = 1;
  if (right > info.width()) right = info.width();
  if (bottom > info.height()) bottom = info.height();
  if (right < left || bottom < top || to_left < 1 || to_top < 1) return;
  if (to_left + (right - left) > info.width()) right = left + info.width() - to_left;
  if (to_top + (bottom - top) > info.height()) bottom = top + info.height() - to_top;
  if (right < left || bottom < top) return;
  if (BXSessionScreenIsEmulating()) {
    BXSessionScreenCopyText(left, top, right, bottom, to_left, to_top);
    return;
  }
  uint8_t block[BX_SCRN_COLUMNS * BX_SCRN_ROWS * 2];
  BXScrnGetText(left, top, right, bottom, block);
  BXScrnPutText(to_left, to_top, to_left + (right - left), to_top + (bottom - top), block);
}

// Fills a rectangle (window coordinates, clipped to the window) with one
// character in the current attribute.
void BXEmulateFillArea(int left, int top, int right, int bottom, char ch) {
  // Wide enough for the widest session screen a terminal can report.
  static char szFillRow[256];
  TextInfo info = BXEmulateGetTextInfo();
  if (left < 1) left = 1;
  if (top < 1) top = 1;
  if (right > info.width()) right = info.width();
  if (bottom > info.height()) bottom = info.height();
  if (right < left) right = left;
  if (left > info.width() || top > bottom) return;
  if (right - left + 1 > static_cast<int>(sizeof szFillRow) - 1) right = left + static_cast<int>(sizeof szFillRow) - 2;
  int width = right - left + 1;
  memset(szFillRow, ch, static_cast<size_t>(width));
  szFillRow[width] = '\0';
  BXScrnEnableScrolling(false);
  for (int row = top; row <= bottom; ++row) {
    BXEmulateSetCursorPos(left, row);
    BXScrnDisplayBuffer(szFillRow, width);
  }
  BXEmulateSetCursorPos(info.column, info.row);
  BXScrnEnableScrolling(true);
}

// Erases from the cursor through the window's last column; the cursor stays.
void clearToEndOfLine() {
  TextInfo info = BXEmulateGetTextInfo();
  BXEmulateFillArea(info.column, info.row, info.width(), info.row, ' ');
}

void showChar(char ch) {
  if (bAvatarInsertMode) {
    TextInfo info = BXEmulateGetTextInfo();
    if (info.column < info.width())
      BXEmulateCopyText(info.column, info.row, info.width() - 1, info.row, info.column + 1, info.row);
  }
  BXScrnDisplayChar(static_cast<uint8_t>(ch));
}

// ---- ANSI -----------------------------------------------------------------------

void completeParam() {
  szCurrentParam[btCurrentParamLength] = '\0';
  int value;
  if (btCurrentParamLength == 0)
    value = kParamEmpty;
  else if (strcmp(szCurrentParam, "?9") == 0)
    value = kParamQuery9;
  else
    value = atoi(szCurrentParam);
  anANSIParams[btNumParams++] = value;
  btCurrentParamLength = 0;
}

int countParam() { return btNumParams == 0 ? 1 : anANSIParams[0]; }

void applySgr() {
  uint8_t attribute = static_cast<uint8_t>(BXEmulateGetTextInfo().attribute);
  for (int i = 0; i < btNumParams; ++i) {
    int p = anANSIParams[i];
    if (p == 0) {
      attribute = 0x07;
    } else if (p == 1) {
      attribute |= 0x08;
    } else if (p == 2) {
      attribute &= ~0x08;
    } else if (p == 4) {
      attribute = static_cast<uint8_t>((attribute & ~0x07) | 0x01);
    } else if (p == 5) {
      attribute |= 0x80;
    } else if (p == 7) {
      attribute = static_cast<uint8_t>(((attribute & 0x0F) << 4) | ((attribute >> 4) & 0x0F));
    } else if (p == 8) {
      attribute = static_cast<uint8_t>((attribute & ~0x07) | ((attribute >> 4) & 0x07));
    } else if (p >= 30 && p <= 37) {
      attribute = static_cast<uint8_t>((attribute & ~0x07) | abtANSIToPCColorTable[p - 30]);
    } else if (p >= 40 && p <= 47) {
      attribute = static_cast<uint8_t>((attribute & ~0x70) | (abtANSIToPCColorTable[p - 40] << 4));
    } else {
      continue;
    }
    setAttribute(attribute);
  }
}

void ansiFinal(char final) {
  TextInfo info = BXEmulateGetTextInfo();
  int row = info.row, column = info.column;
  switch (final) {
    case 'A':
      row -= countParam();
      if (row < 1) row = 1;
      if (row > info.height()) row = info.height();
      BXEmulateSetCursorPos(column, row);
      break;
    case 'B':
      row += countParam();
      if (row > info.height()) row = info.height();
      if (row < 1) row = 1;
      BXEmulateSetCursorPos(column, row);
      break;
    case 'C':
      column += countParam();
      if (column > info.width()) column = info.width();
      if (column < 1) column = 1;
      BXEmulateSetCursorPos(column, row);
      break;
    case 'D':
      column -= countParam();
      if (column < 1) column = 1;
      if (column > info.width()) column = info.width();
      BXEmulateSetCursorPos(column, row);
      break;
    case 'H':
    case 'f':
      if (btNumParams >= 2) {
        row = anANSIParams[0] == kParamEmpty ? 1 : anANSIParams[0];
        column = anANSIParams[1];
      } else if (btNumParams == 1) {
        row = anANSIParams[0] < 1 ? info.row : anANSIParams[0];
        column = 1;
      } else {
        row = 1;
        column = 1;
      }
      BXEmulateSetCursorPos(column < 1 ? 1 : column, row < 1 ? 1 : row);
      break;
    case 'J':
      if (btNumParams > 0 && anANSIParams[0] == 2) BXScrnClear();
      break;
    case 'K':
      if (btNumParams == 0 || anANSIParams[0] == 0) clearToEndOfLine();
      break;
    case 'h':
      if (btNumParams > 0 && anANSIParams[0] == kParamQuery9) BXEmulateSetCursorPos(1, 1);
      break;
    case 'm':
      applySgr();
      break;
    case 's':
      nSavedColumn = column;
      nSavedRow = row;
      break;
    case 'u':
      BXEmulateSetCursorPos(nSavedColumn, nSavedRow);
      break;
    default:
      break;
  }
}

void ansiByte(char ch) {
  if (btANSISeqLevel == 1) {
    if (ch == '[') {
      btANSISeqLevel = 2;
      btNumParams = 0;
      btCurrentParamLength = 0;
    } else {
      btANSISeqLevel = 0;
      showChar('\x1b');
      showChar(ch);
    }
    return;
  }
  if ((ch >= '0' && ch <= '9') || ch == '?') {
    if (btCurrentParamLength >= 5) {
      btANSISeqLevel = 0;  // too long to be anything we know: drop it
      return;
    }
    szCurrentParam[btCurrentParamLength++] = ch;
    return;
  }
  if (ch == ';') {
    if (btNumParams >= 10) {
      btANSISeqLevel = 0;
      return;
    }
    completeParam();
    return;
  }
  btANSISeqLevel = 0;
  if (btCurrentParamLength > 0 && btNumParams < 10) completeParam();
  ansiFinal(ch);
}

// ---- AVATAR ---------------------------------------------------------------------

void carryOutScroll() {
  const int lines = btScrollLines;
  const int top = btScrollTop, left = btScrollLeft, bottom = btScrollBottom, right = btScrollRight;
  const int magnitude = lines < 0 ? -lines : lines;
  if (lines != 0 && bottom - top >= magnitude) {
    if (lines > 0) {
      BXEmulateCopyText(left, top + lines, right, bottom, left, top);
      BXEmulateFillArea(left, bottom - lines + 1, right, bottom, ' ');
    } else {
      BXEmulateCopyText(left, top, right, bottom - magnitude, left, top + magnitude);
      BXEmulateFillArea(left, top, right, top + magnitude - 1, ' ');
    }
  } else {
    BXEmulateFillArea(left, top, right, bottom, ' ');
  }
}

void avatarByte(char ch) {
  const uint8_t byte = static_cast<uint8_t>(ch);
  switch (btAvatarSeqLevel) {
    case 0:
      if (byte == 12) {
        bAvatarInsertMode = false;
        setAttribute(0x07);
        BXScrnClear();
      } else if (byte == 22) {
        btAvatarSeqLevel = 3;
      } else if (byte == 25) {
        bAvatarInsertMode = false;
        btAvatarSeqLevel = 1;
      } else {
        showChar(ch);
      }
      return;
    case 1:
      bAvatarInsertMode = false;
      chPrevParam = ch;
      btAvatarSeqLevel = 2;
      return;
    case 2:
      btAvatarSeqLevel = 0;
      if (byte == 0 || byte >= 128) return;
      for (int i = 0; i < byte; ++i) showChar(chPrevParam);
      return;
    case 3: {
      btAvatarSeqLevel = 0;
      TextInfo info = BXEmulateGetTextInfo();
      switch (byte) {
        case 1:
          bAvatarInsertMode = false;
          btAvatarSeqLevel = 4;
          break;
        case 2:
          bAvatarInsertMode = false;
          setAttribute(static_cast<uint8_t>(info.attribute | 0x80));
          break;
        case 3:
          bAvatarInsertMode = false;
          if (info.row > 1) BXEmulateSetCursorPos(info.column, info.row - 1);
          break;
        case 4:
          bAvatarInsertMode = false;
          if (info.row < info.height()) BXEmulateSetCursorPos(info.column, info.row + 1);
          break;
        case 5:
          bAvatarInsertMode = false;
          if (info.column > 1) BXEmulateSetCursorPos(info.column - 1, info.row);
          break;
        case 6:
          bAvatarInsertMode = false;
          if (info.column < info.width()) BXEmulateSetCursorPos(info.column + 1, info.row);
          break;
        case 7:
          bAvatarInsertMode = false;
          clearToEndOfLine();
          break;
        case 8:
          bAvatarInsertMode = false;
          btAvatarSeqLevel = 5;
          break;
        case 9:
          bAvatarInsertMode = true;
          break;
        case 10:
        case 11:
          chPrevParam = static_cast<char>(byte);
          btAvatarSeqLevel = 7;
          break;
        case 12:
          btAvatarSeqLevel = 14;
          break;
        case 13:
          btAvatarSeqLevel = 15;
          break;
        case 14:
          if (info.column < info.width())
            BXEmulateCopyText(info.column + 1, info.row, info.width(), info.row, info.column, info.row);
          {
            // A blank enters at the right edge, in the current attribute.
            BXEmulateFillArea(info.width(), info.row, info.width(), info.row, ' ');
          }
          break;
        case 25:
          btAvatarSeqLevel = 19;
          break;
        default:
          break;
      }
      return;
    }
    case 4:
      setAttribute(byte);
      btAvatarSeqLevel = 0;
      return;
    case 5:
      chPrevParam = ch;
      btAvatarSeqLevel = 6;
      return;
    case 6:
      BXEmulateSetCursorPos(byte, static_cast<uint8_t>(chPrevParam));
      btAvatarSeqLevel = 0;
      return;
    case 7:
      btScrollLines = static_cast<int8_t>(chPrevParam == 10 ? byte : -static_cast<int>(byte));
      btAvatarSeqLevel = 8;
      return;
    case 8:
      btScrollTop = byte;
      btAvatarSeqLevel = 9;
      return;
    case 9:
      btScrollLeft = byte;
      btAvatarSeqLevel = 10;
      return;
    case 10:
      btScrollBottom = byte;
      btAvatarSeqLevel = 11;
      return;
    case 11:
      btScrollRight = byte;
      btAvatarSeqLevel = 0;
      carryOutScroll();
      return;
    case 14:
      btFillAttribute = byte & 0x7F;
      chFillChar = ' ';
      btAvatarSeqLevel = 17;
      return;
    case 15:
      btFillAttribute = byte & 0x7F;
      btAvatarSeqLevel = 16;
      return;
    case 16:
      chFillChar = ch;
      btAvatarSeqLevel = 17;
      return;
    case 17:
      btFillRows = byte;
      btAvatarSeqLevel = 18;
      return;
    case 18: {
      btAvatarSeqLevel = 0;
      setAttribute(btFillAttribute);
      TextInfo info = BXEmulateGetTextInfo();
      BXEmulateFillArea(info.column, info.row, info.column + byte, info.row + btFillRows, chFillChar);
      return;
    }
    case 19:
      btRepeatLength = byte & 0x7F;
      btRepeatCount = 0;
      szToRepeat[0] = '\0';
      btAvatarSeqLevel = 20;
      return;
    case 20:
      if (btRepeatCount < btRepeatLength) {
        szToRepeat[btRepeatCount++] = ch;
        szToRepeat[btRepeatCount] = '\0';
        return;
      }
      btAvatarSeqLevel = 0;
      for (int i = 0; i < (byte == 0 ? 1 : byte); ++i)
        for (int j = 0; j < btRepeatCount; ++j) showChar(szToRepeat[j]);
      return;
    default:
      btAvatarSeqLevel = 0;
      return;
  }
}

}  // namespace

void BXEmulateFromBuffer(const char *text, size_t length, bool send_each, bool session_aware) {
  // With the session screen, the whole run works on it (the local-screen
  // operations are redirected there) and is presented once at the end.
  const bool session = session_aware && BXSessionScreenAvailable();
  if (session) BXSessionScreenBeginEmulation();
  const bool send = send_each && bx_control.baud != 0;
  for (size_t i = 0; i < length; ++i) {
    char ch = text[i];
    if (btANSISeqLevel == 1 || btANSISeqLevel == 2)
      ansiByte(ch);
    else if (ch == '\x1b' && btAvatarSeqLevel == 0)
      btANSISeqLevel = 1;
    else
      avatarByte(ch);
    if (send) BXCoreSendRemoteByte(static_cast<uint8_t>(ch));
  }
  if (session) BXSessionScreenEndEmulation();
}

void BXEmulateReset() {
  btANSISeqLevel = 0;
  btAvatarSeqLevel = 0;
  bAvatarInsertMode = false;
  btNumParams = 0;
  btCurrentParamLength = 0;
  nSavedColumn = 1;
  nSavedRow = 1;
}

void bx_disp_emu(const char *text, bool remote) {
  BXPublicCall call;
  if (!call.ok()) return;
  if (!text) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return;
  }
  size_t length = strlen(text);
  if (remote) bx_disp(text, length, false);
  BXEmulateFromBuffer(text, length, false, remote);
}

void bx_emulate(char ch) {
  BXPublicCall call;
  if (!call.ok()) return;
  BXEmulateFromBuffer(&ch, 1, true, true);
}

// ---- file display and hotkey menus ---------------------------------------------
//
// A display file comes in up to four variants beside each other (menu.rip,
// menu.avt, menu.ans, menu.asc); the caller gets the richest one the
// terminal can show.  Files are sent to the caller unchanged, line by line,
// and interpreted into the screen copy as they go.  Between lines the
// caller's pause and stop keys and a menu's hotkeys are looked at, and a
// page prompt keeps text from scrolling past faster than it can be read.
//
// A RIP file means nothing to the interpreter, so while one is sent the
// screen copy shows its ANSI/AVATAR/ASCII companion instead, one line for
// each line of the RIP file, or a "Sending RIP file" box when there is no
// companion.
//
// Files come from outside the program: lines are read by byte count (an
// over-long line is taken in pieces, a NUL byte is sent like any other) and
// every file name is built within a fixed bound.

FILE *BXEmulateFindCompatFile(const char *path, int *kind);
bool BXEmulateExtensionIsRIP(const char *extension);
void BXEmulateBuildRIPMessage(char *buffer, const char *path);

namespace {

enum : int { kKindNone = 0, kKindASCII = 1, kKindANSI = 2, kKindAVATAR = 3, kKindRIP = 4 };

const char szASCIIExtension[] = ".asc";
const char szANSIExtension[] = ".ans";
const char szAVTExtension[] = ".avt";
const char szRIPExtension[] = ".rip";

// The hotkeys of the menu being shown (null when no menu runs) and the one
// that ended it.
const char *pszCurrentHotkeys = nullptr;
char chHotkeyPressed = 0;

// Longest piece of a line taken at once.
constexpr size_t kLineLimit = 1023;
// Longest path that still has room for an extension.
constexpr size_t kMaxBasePath = 1020;
// Section names this long or longer are refused.
constexpr size_t kSectionNameLimit = 254;
// The "Sending RIP file: " box text, terminator included.
constexpr size_t kRIPMessageSize = 74;

struct FileCloser {
  void operator()(FILE *file) const {
    if (file) fclose(file);
  }
};
using BXFile = std::unique_ptr<FILE, FileCloser>;

bool kindUsable(int kind) {
  switch (kind) {
    case kKindRIP:
      return bx_control.user_rip;
    case kKindAVATAR:
      return bx_control.user_avatar;
    case kKindANSI:
      return bx_control.user_ansi;
    case kKindASCII:
      return true;
    default:
      return false;
  }
}

const char *kindExtension(int kind) {
  switch (kind) {
    case kKindRIP:
      return szRIPExtension;
    case kKindAVATAR:
      return szAVTExtension;
    case kKindANSI:
      return szANSIExtension;
    default:
      return szASCIIExtension;
  }
}

// One line, up to and including its line feed, of at most kLineLimit
// bytes; `line` must hold kLineLimit + 1.  0 at the end of the file.
size_t readLine(FILE *file, char *line) {
  size_t length = 0;
  while (length < kLineLimit) {
    int ch = getc(file);
    if (ch == EOF) break;
    line[length++] = static_cast<char>(ch);
    if (ch == '\n') break;
  }
  line[length] = '\0';
  return length;
}

bool isSectionMark(const char *line, size_t length) { return length >= 2 && line[0] == '@' && line[1] == '#'; }

bool startsWith(const char *line, size_t length, const char *prefix, size_t prefix_length) {
  return length >= prefix_length && memcmp(line, prefix, prefix_length) == 0;
}

// The file being shown.
struct Display {
  BXFile main;
  BXFile companion;       // for the local screen while a RIP file is sent
  bool rip = false;       // the main file is RIP: sent unchanged, never paused
  bool ripMessage = false;  // the local screen shows "Sending RIP file" instead
};

// Opens the file to show for `path`: that very file when its name has an
// extension, else the best variant the terminal allows.  Returns 0 or the
// kit error code.
int openDisplay(const char *path, Display &display) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (const char *dot = strrchr(name, '.')) {
    display.main.reset(fopen(path, "rb"));
    if (!display.main) return BX_ERR_FILEOPEN;
    display.rip = display.ripMessage = BXEmulateExtensionIsRIP(dot);
    return 0;
  }
  if (strlen(path) > kMaxBasePath) return BX_ERR_LIMIT;
  int kind = kKindRIP;
  display.main.reset(BXEmulateFindCompatFile(path, &kind));
  if (!display.main) return BX_ERR_FILEOPEN;
  if (kind == kKindRIP) {
    display.rip = true;
    int companionKind = kKindAVATAR;
    display.companion.reset(BXEmulateFindCompatFile(path, &companionKind));
    display.ripMessage = !display.companion;
  }
  return 0;
}

// What is looked at before each line: the kernel, a menu's hotkeys, and
// the pause and stop keys.  False when the display is to end.
bool BXFileBeforeLine() {
  bx_kernel();
  if (eBXLifecycleState != BX_LIFECYCLE_RUNNING) return false;
  if (pszCurrentHotkeys) {
    for (;;) {
      char key = bx_get_key(false);
      if (key == 0) break;
      const int lowered = tolower(static_cast<unsigned char>(key));
      for (const char *hotkey = pszCurrentHotkeys; *hotkey; ++hotkey) {
        if (tolower(static_cast<unsigned char>(*hotkey)) == lowered) {
          chHotkeyPressed = *hotkey;
          return false;
        }
      }
    }
  }
  // The queue noted the last pause or stop key when it arrived, so it is
  // seen even when the menu code above has thrown the key itself away.
  const char control = BXInQueueExchangeLastControlKey(hBXInputQueue, 0);
  if (control == 'p' && bx_control.bx_allow_pause) {
    if (hBXInputQueue) BXInQueueEmpty(hBXInputQueue);
    bx_get_key(true);
    if (eBXLifecycleState != BX_LIFECYCLE_RUNNING) return false;
  } else if (control == 's' && bx_control.bx_allow_stop) {
    return false;
  }
  return true;
}

// The companion's next line for the local screen; 0 when it has none left
// (in a section, its next section mark ends it too).
size_t readCompanionLine(Display &display, char *line, bool section) {
  size_t length = readLine(display.companion.get(), line);
  if (section && isSectionMark(line, length)) return 0;
  return length;
}

// Shows the main file from its current position: all of it, or with a
// `heading` only the lines between that heading and the next section mark.
// True when the heading was found (always without one).
bool BXFileShow(Display &display, const char *heading, size_t heading_length) {
  // The lines live on the stack: the page prompt and the kernel run between
  // reading a line and sending it, and they use the shared work string.
  char line[kLineLimit + 1];
  char companionLine[kLineLimit + 1];
  const bool section = heading != nullptr;
  bool showing = !section;
  bool companionLeft = display.companion != nullptr;
  bool pausing = bx_control.user_page_pause && !display.rip;
  int lineCounter = 2;

  for (;;) {
    if (!BXFileBeforeLine()) return showing;
    const size_t length = readLine(display.main.get(), line);
    if (length == 0) break;
    if (!showing) {
      if (startsWith(line, length, heading, heading_length)) {
        showing = true;
        if (display.companion) {
          // The companion's part for the local screen is the same section.
          companionLeft = false;
          for (;;) {
            size_t n = readLine(display.companion.get(), companionLine);
            if (n == 0) break;
            if (startsWith(companionLine, n, heading, heading_length)) {
              companionLeft = true;
              break;
            }
          }
        }
      }
      continue;
    }
    if (section && isSectionMark(line, length)) return true;

    // Only shown lines count towards a page; the counter starts at 2 for
    // the prompt's own line and the one the cursor is on.
    if (pausing && (line[length - 1] == '\r' || line[length - 1] == '\n') &&
        ++lineCounter >= bx_control.user_screen_length) {
      lineCounter = 2;
      if (BXPagePrompt(&pausing)) return showing;
    }

    if (!display.rip) {
      BXEmulateFromBuffer(line, length, false, true);
      bx_disp(line, length, false);
      continue;
    }
    bx_disp(line, length, false);
    if (!display.companion) continue;
    if (companionLeft) {
      const size_t n = readCompanionLine(display, companionLine, section);
      if (n > 0)
        BXEmulateFromBuffer(companionLine, n, false, false);
      else
        companionLeft = false;
    }
    if (!companionLeft) {
      // Nothing left to follow on the local screen: the rest of the RIP
      // file (or section) goes out as it is.
      for (;;) {
        if (eBXLifecycleState != BX_LIFECYCLE_RUNNING) return true;
        const size_t n = readLine(display.main.get(), line);
        if (n == 0 || (section && isSectionMark(line, n))) return true;
        bx_disp(line, n, false);
      }
    }
  }

  // The end of the main file: whatever the companion still holds belongs
  // on the local screen.
  if (showing && display.companion && companionLeft) {
    for (;;) {
      const size_t n = readCompanionLine(display, companionLine, section);
      if (n == 0) break;
      BXEmulateFromBuffer(companionLine, n, false, false);
    }
  }
  return showing;
}

// Shows an opened display file: the steps shared by whole files and
// sections.
bool BXFileRun(Display &display, const char *path, const char *heading, size_t heading_length) {
  // A sequence left unfinished by earlier output must not swallow the
  // file's first bytes.
  btANSISeqLevel = 0;
  btAvatarSeqLevel = 0;
  bAvatarInsertMode = false;
  BXInQueueExchangeLastControlKey(hBXInputQueue, 0);

  BXScrnWindow *message = nullptr;
  if (display.ripMessage) {
    char text[kRIPMessageSize];
    BXEmulateBuildRIPMessage(text, path);
    message = BXScrnShowMessage(text);
  }

  // Calls made for the display (the page prompt's colours for an ASCII
  // caller, say) may leave an error behind; the display itself succeeded.
  const uint16_t error = bx_control.bx_error;
  const bool found = BXFileShow(display, heading, heading_length);
  bx_control.bx_error = error;
  display.main.reset();
  display.companion.reset();

  if (message) {
    if (eBXLifecycleState == BX_LIFECYCLE_RUNNING && bx_control.baud != 0) BXWaitDrain(-1);
    // An exit that is only pending has not taken the screen copy away yet:
    // the box is still taken down, so its record is not lost.
    if (bBXInitialized && pScrnBuffer) BXScrnRemoveMessage(message);
  }
  return found;
}

}  // namespace

FILE *BXEmulateFindCompatFile(const char *path, int *kind) {
  if (!path || !kind) return nullptr;
  if (*kind > kKindRIP) *kind = kKindRIP;
  for (; *kind > kKindNone; --*kind) {
    if (!kindUsable(*kind)) continue;
    char name[kMaxBasePath + 5];
    int n = snprintf(name, sizeof name, "%s%s", path, kindExtension(*kind));
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) continue;
    if (FILE *file = fopen(name, "rb")) return file;
  }
  if (*kind < kKindNone) *kind = kKindNone;
  return nullptr;
}

bool BXEmulateExtensionIsRIP(const char *extension) {
  return extension && strcasecmp(extension, szRIPExtension) == 0;
}

void BXEmulateBuildRIPMessage(char *buffer, const char *path) {
  const char *text = bx_control.text_sending_rip ? bx_control.text_sending_rip : "";
  BXStringCopy(buffer, text, kRIPMessageSize);
  const size_t used = strlen(buffer);
  BXStringCopy(buffer + used, path ? path : "", kRIPMessageSize - used);
}

bool bx_send_file(const char *path) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (!path) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  Display display;
  if (int error = openDisplay(path, display)) {
    bx_control.bx_error = static_cast<uint16_t>(error);
    return false;
  }
  BXFileRun(display, path, nullptr, 0);
  return true;
}

bool bx_send_file_section(const char *path, const char *section) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (!path || !section) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  const size_t nameLength = strnlen(section, kSectionNameLimit);
  if (nameLength >= kSectionNameLimit) {
    bx_control.bx_error = BX_ERR_LIMIT;
    return false;
  }
  Display display;
  if (int error = openDisplay(path, display)) {
    bx_control.bx_error = static_cast<uint16_t>(error);
    return false;
  }
  char heading[kSectionNameLimit + 2];
  heading[0] = '@';
  heading[1] = '#';
  memcpy(heading + 2, section, nameLength);
  heading[nameLength + 2] = '\0';
  return BXFileRun(display, path, heading, nameLength + 2);
}

char bx_hotkey_menu(const char *path, const char *hotkeys, bool wait) {
  BXPublicCall call;
  if (!call.ok()) return 0;
  if (!hotkeys) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return 0;
  }
  pszCurrentHotkeys = hotkeys;
  chHotkeyPressed = 0;
  const bool shown = bx_send_file(path);
  pszCurrentHotkeys = nullptr;
  if (!shown) return 0;
  if (chHotkeyPressed != 0) return chHotkeyPressed;
  return wait ? bx_get_answer(hotkeys) : 0;
}
