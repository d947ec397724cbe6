// Cursor and line control, on the caller's terminal and the local copy.
#include <cstdio>
#include <cstring>

#include "BXCore.h"
#include "BXScrn.h"
#include "BXSync.h"

namespace {
// Avatar's clear-to-end-of-line command as two raw bytes with no terminator, so it is sent by
// sizeof.
const char szAvatarClearLine[] = {22, 7};
const char szANSIClearLine[] = "\x1b[K";
}  // namespace

void bx_clr_line() {
  BXPublicCall call;
  if (!call.ok()) return;
  BXDisplayInfo info = BXDisplayGetInfo();
  // Columns from the cursor to the right edge: width 80 at column 10 gives n = 70.
  int n = (BXSessionScreenAvailable() ? info.width : BX_SCRN_COLUMNS) - info.column;

  if (bx_control.user_avatar || bx_control.user_ansi) {
    // The local copy is cleared first, then the same command goes to the caller's terminal.
    BXDisplayClearToEndOfLine();
    if (bx_control.user_avatar)
      bx_disp(szAvatarClearLine, sizeof szAvatarClearLine, false);
    else
      bx_disp(szANSIClearLine, sizeof szANSIClearLine - 1, false);
    return;
  }
  // A plain terminal: overwrite with blanks and step back.  Column 80 is
  // left alone so the terminal does not wrap to the next line.
  if (n < 1) return;
  memset(szBXWorkString, ' ', static_cast<size_t>(n));
  // n blanks followed by n backspaces (140 bytes when n is 70) leave the cursor where it started.
  memset(szBXWorkString + n, '\b', static_cast<size_t>(n));
  bx_disp(szBXWorkString, static_cast<size_t>(2 * n), true);
}

void bx_set_cursor(int row, int column) {
  BXPublicCall call;
  if (!call.ok()) return;
  if (row < 1 || column < 1) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return;
  }
  BXDisplayInfo info = BXDisplayGetInfo();
  if (column > info.width || row > info.height) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return;
  }
  if (bx_control.user_avatar) {
    // Avatar sends row and column as one byte each, so 256 or more cannot be encoded.
    if (row >= 256 || column >= 256) {
      bx_control.bx_error = BX_ERR_PARAMETER;
      return;
    }
    BXDisplaySetCursor(column, row);
    const char sequence[4] = {22, 8, static_cast<char>(row), static_cast<char>(column)};
    bx_disp(sequence, sizeof sequence, false);
  } else if (bx_control.user_ansi) {
    static char sequence[40];
    // Row 5, column 12 gives ESC [ 5 ; 1 2 H, seven bytes, and that length is what gets sent.
    int length = snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    bx_disp(sequence, static_cast<size_t>(length), false);
    BXDisplaySetCursor(column, row);
  } else {
    bx_control.bx_error = BX_ERR_NOGRAPHICS;
  }
}

void bx_get_cursor(int *row, int *column) {
  BXPublicCall call;
  if (!call.ok()) return;
  // Either pointer may be null and is then skipped; only both null is an error.
  if (!row && !column) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return;
  }
  BXDisplayInfo info = BXDisplayGetInfo();
  if (row) *row = info.row;
  if (column) *column = info.column;
}
