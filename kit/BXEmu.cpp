// Terminal emulation: text that already carries ANSI or AVATAR sequences
// (pipe-coded chat lines turned into ANSI, theme and help files, other
// callers' text) goes to the caller unchanged, and this interpreter brings
// the kit's copy of the caller's screen into the same state.  It works a
// byte at a time and keeps its state between calls, so a sequence split
// across two calls takes effect in the second.
#include <cstdlib>
#include <cstring>

#include "BXCore.h"
#include "BXScrn.h"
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
