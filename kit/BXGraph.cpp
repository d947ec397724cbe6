// Cursor and line control, on the caller's terminal and the local copy.
#include <cstdio>
#include <cstring>

#include "BXCore.h"
#include "BXScrn.h"
#include "BXSync.h"

namespace {
const char szAvatarClearLine[] = {22, 7};
const char szANSIClearLine[] = "\x1b[K";
}  // namespace

void bx_clr_line() {
  BXPublicCall call;
  if (!call.ok()) return;
  BXScrnTextInfo info;
  BXScrnGetTextInfo(&info);
  int n = BX_SCRN_COLUMNS - info.cursor_column;

  if (bx_control.user_avatar || bx_control.user_ansi) {
    // The local copy gets blanks through column 80 with scrolling held off,
    // so writing the last cell cannot scroll it; then the cursor goes back.
    BXScrnEnableScrolling(false);
    for (int i = 0; i <= n; ++i) BXScrnDisplayChar(' ');
    BXScrnEnableScrolling(true);
    BXScrnSetCursorPos(info.cursor_column, info.cursor_row);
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
  BXScrnTextInfo info;
  BXScrnGetTextInfo(&info);
  int width = info.right - info.left + 1;
  int height = info.bottom - info.top + 1;
  if (column > width || row > height) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return;
  }
  if (bx_control.user_avatar) {
    if (row >= 256 || column >= 256) {
      bx_control.bx_error = BX_ERR_PARAMETER;
      return;
    }
    BXScrnSetCursorPos(column, row);
    const char sequence[4] = {22, 8, static_cast<char>(row), static_cast<char>(column)};
    bx_disp(sequence, sizeof sequence, false);
  } else if (bx_control.user_ansi) {
    static char sequence[40];
    int length = snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    bx_disp(sequence, static_cast<size_t>(length), false);
    BXScrnSetCursorPos(column, row);
  } else {
    bx_control.bx_error = BX_ERR_NOGRAPHICS;
  }
}

void bx_get_cursor(int *row, int *column) {
  BXPublicCall call;
  if (!call.ok()) return;
  if (!row && !column) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return;
  }
  BXScrnTextInfo info;
  BXScrnGetTextInfo(&info);
  if (row) *row = info.cursor_row;
  if (column) *column = info.cursor_column;
}
