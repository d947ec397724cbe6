// Screen blocks: read a rectangle of the screen copy, write one while
// sending the caller only the cells that changed, and scroll a rectangle.
// The chat door scrolls its message area with bx_scroll before every new
// line, so what a scroll sends is what a caller's modem line carries most.
#include <cstdlib>
#include <cstring>
#include <string>

#include "BXCore.h"
#include "BXScrn.h"
#include "BXSync.h"

namespace {

// Set while bx_scroll writes with bx_puttext: the scroll puts the cursor
// back itself.
bool bScrollAction = false;

constexpr int kAnsiGap = 7;    // unchanged cells worth resending instead of a cursor move
constexpr int kAvatarGap = 4;

using Window = BXDisplayInfo;

Window currentWindow() { return BXDisplayGetInfo(); }

bool graphics() { return bx_control.user_ansi || bx_control.user_avatar; }

// Validates a rectangle and the caller's terminal; sets bx_error and gives
// false when the call cannot go on.
bool validRectangle(int left, int top, int right, int bottom, const void *block, bool check_avatar) {
  Window w = currentWindow();
  if (!block || left < 1 || top < 1 || right < left || bottom < top || right > w.width || bottom > w.height) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  if (check_avatar && bx_control.user_avatar && (right >= 256 || bottom >= 256)) {
    bx_control.bx_error = BX_ERR_LIMIT;
    return false;
  }
  return true;
}

bool blockSize(int columns, int rows, size_t *size) {
  size_t rowBytes = 0;
  if (!BXSizeMultiply(static_cast<size_t>(columns), 2, &rowBytes) ||
      !BXSizeMultiply(rowBytes, static_cast<size_t>(rows), size)) {
    bx_control.bx_error = BX_ERR_LIMIT;
    return false;
  }
  return true;
}

bool isBlank(uint8_t ch) { return ch == ' ' || ch == 0; }

bool sameCell(const uint8_t *a, const uint8_t *b) {
  if (a[0] == b[0] && a[1] == b[1]) return true;
  // A blank shows only its background.
  return isBlank(a[0]) && isBlank(b[0]) && (a[1] & 0x70) == (b[1] & 0x70);
}

void sendCursorMove(int row, int column) {
  if (bx_control.user_avatar) {
    const char sequence[4] = {22, 8, static_cast<char>(row), static_cast<char>(column)};
    bx_disp(sequence, sizeof sequence, false);
  } else {
    char sequence[24];
    int length = snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    bx_disp(sequence, static_cast<size_t>(length), false);
  }
}

// Sends cells to the caller, changing the attribute only where it changes
// and writing each run of characters in one piece.
class CellWriter {
 public:
  void cell(const uint8_t *c) {
    if (!started_ || c[1] != attribute_) {
      flush();
      bx_set_attrib(c[1]);
      attribute_ = c[1];
      started_ = true;
    }
    // A NUL would not advance the caller's cursor; it shows as a blank.
    run_ += c[0] == 0 ? ' ' : static_cast<char>(c[0]);
  }
  void flush() {
    if (!run_.empty()) bx_disp(run_.data(), run_.size(), false);
    run_.clear();
  }

 private:
  bool started_ = false;
  uint8_t attribute_ = 0;
  std::string run_;
};

// Returns whether anything was sent.
bool sendDifferences(int left, int top, int right, int bottom, const uint8_t *old_cells, const uint8_t *new_cells) {
  const int width = right - left + 1;
  const int gapLimit = bx_control.user_avatar ? kAvatarGap : kAnsiGap;
  CellWriter writer;
  bool sent = false;
  for (int r = 0; r <= bottom - top; ++r) {
    const uint8_t *oldRow = old_cells + static_cast<size_t>(r) * width * 2;
    const uint8_t *newRow = new_cells + static_cast<size_t>(r) * width * 2;
    int lastSent = -1;
    for (int c = 0; c < width; ++c) {
      if (sameCell(oldRow + c * 2, newRow + c * 2)) continue;
      if (lastSent < 0 || c - lastSent - 1 > gapLimit) {
        writer.flush();
        sendCursorMove(top + r, left + c);
      } else {
        for (int g = lastSent + 1; g < c; ++g) writer.cell(newRow + g * 2);
      }
      writer.cell(newRow + c * 2);
      lastSent = c;
      sent = true;
    }
    writer.flush();
  }
  return sent;
}

// Writes blanks over one row of a rectangle on both screens.
void blankRow(int left, int row, int right, int window_width) {
  bx_set_cursor(row, left);
  if (right == window_width) {
    bx_clr_line();
    return;
  }
  for (int left_to_do = right - left + 1; left_to_do > 0; left_to_do -= 255)
    bx_repeat(' ', static_cast<uint8_t>(left_to_do > 255 ? 255 : left_to_do));
}

// Moves the rectangle's rows by n on the local copy alone and blanks the
// rows that came into view in `attribute`, as the caller's terminal does
// for a scroll it carries out itself.
bool scrollLocally(int left, int top, int right, int bottom, int n, bool up, uint8_t attribute) {
  if (bottom - top + 1 > n) {
    if (up)
      BXDisplayCopyText(left, top + n, right, bottom, left, top);
    else
      BXDisplayCopyText(left, top, right, bottom - n, left, top + n);
  }
  const int firstNew = up ? bottom - n + 1 : top;
  size_t size = 0;
  if (!blockSize(right - left + 1, n, &size)) return false;
  uint8_t *blanks = static_cast<uint8_t *>(malloc(size));
  if (!blanks) {
    bx_control.bx_error = BX_ERR_MEMORY;
    return false;
  }
  for (size_t i = 0; i < size; i += 2) {
    blanks[i] = ' ';
    blanks[i + 1] = attribute;
  }
  BXDisplayPutText(left, firstNew, right, firstNew + n - 1, blanks);
  free(blanks);
  return true;
}

// A whole-screen block needs a window spanning columns 1 to 80: reads the
// window's text information, or sets bx_error and gives false when there is
// no block or the window is any other width.
bool fullWidthWindow(const void *block, BXScrnTextInfo *info) {
  BXScrnGetTextInfo(info);
  if (!block || info->left != 1 || info->right != 80) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  return true;
}

}  // namespace

bool bx_gettext(int left, int top, int right, int bottom, void *block) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (!validRectangle(left, top, right, bottom, block, false)) return false;
  if (!graphics()) {
    bx_control.bx_error = BX_ERR_NOGRAPHICS;
    return false;
  }
  return BXDisplayGetText(left, top, right, bottom, block);
}

bool bx_puttext(int left, int top, int right, int bottom, const void *block) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (!validRectangle(left, top, right, bottom, block, true)) return false;
  size_t size = 0;
  if (!blockSize(right - left + 1, bottom - top + 1, &size)) return false;
  if (!graphics()) {
    bx_control.bx_error = BX_ERR_NOGRAPHICS;
    return false;
  }

  const Window before = currentWindow();
  const int rememberedAttribute = bx_control.bx_cur_attrib;
  const bool remote = bx_control.baud != 0;
  uint8_t *old_cells = nullptr;
  if (remote) {
    old_cells = static_cast<uint8_t *>(malloc(size));
    if (!old_cells) {
      bx_control.bx_error = BX_ERR_MEMORY;
      return false;
    }
    if (!BXDisplayGetText(left, top, right, bottom, old_cells)) {
      free(old_cells);
      bx_control.bx_error = BX_ERR_PARAMETER;
      return false;
    }
  }
  if (!BXDisplayPutText(left, top, right, bottom, block)) {
    free(old_cells);
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  if (remote) {
    // The cursor only needs to go back when something was drawn.
    bool sent = sendDifferences(left, top, right, bottom, old_cells, static_cast<const uint8_t *>(block));
    if (sent && !bScrollAction) bx_set_cursor(before.row, before.column);
    free(old_cells);
  }
  bx_set_attrib(rememberedAttribute);
  if (rememberedAttribute == -1) BXDisplaySetAttribute(before.attribute);
  return true;
}

bool bx_scroll(int left, int top, int right, int bottom, int distance, uint16_t flags) {
  BXPublicCall call;
  if (!call.ok()) return false;
  static const char kDummy = 0;
  if (!validRectangle(left, top, right, bottom, &kDummy, true)) return false;
  if (!graphics()) {
    bx_control.bx_error = BX_ERR_NOGRAPHICS;
    return false;
  }
  if (distance == 0) return true;

  const Window w = currentWindow();
  const int rows = bottom - top + 1;
  const bool up = distance > 0;
  int n = up ? distance : -distance;
  if (n > rows) n = rows;
  const int remaining = rows - n;

  const int firstNew = up ? bottom - n + 1 : top;
  if (bx_control.user_avatar) {
    const char sequence[7] = {22, static_cast<char>(up ? 10 : 11), static_cast<char>(n), static_cast<char>(top),
                              static_cast<char>(left), static_cast<char>(bottom), static_cast<char>(right)};
    bx_disp(sequence, sizeof sequence, false);
    // The terminal blanks the rows that came into view itself.
    if (!scrollLocally(left, top, right, bottom, n, up, w.attribute)) return false;
    BXDisplaySetCursor(w.column, w.row);
    return true;
  }

  // Whole rows of the caller's screen move with a scroll region: a few
  // bytes however wide the screen.  The terminal blanks the new rows in the
  // current colours, so the local copy does the same; with rows that must
  // keep their old text, or a terminal without scroll regions, the cells
  // travel instead.
  if (!bx_control.bx_cell_scroll && !(flags & BX_SCROLL_NO_CLEAR) && left == 1 && right == w.width &&
      BXDisplayWindowIsFullWidth()) {
    bx_set_attrib(w.attribute);
    char sequence[64];
    int length = snprintf(sequence, sizeof sequence, "\x1b[%d;%dr\x1b[%d;1H", top, bottom, up ? bottom : top);
    bx_disp(sequence, static_cast<size_t>(length), false);
    // A line feed on the region's last row scrolls it up, a reverse index
    // on its first row scrolls it down.
    for (int i = 0; i < n; ++i) bx_disp(up ? "\n" : "\x1bM", up ? 1 : 2, false);
    bx_disp("\x1b[r", 3, false);
    if (!scrollLocally(left, top, right, bottom, n, up, w.attribute)) return false;
    bx_set_cursor(w.row, w.column);
    return true;
  }

  if (remaining > 0) {
    size_t size = 0;
    if (!blockSize(right - left + 1, remaining, &size)) return false;
    void *moved = malloc(size);
    if (!moved) {
      bx_control.bx_error = BX_ERR_MEMORY;
      return false;
    }
    int from = up ? top + n : top;
    int to = up ? top : top + n;
    bool ok = bx_gettext(left, from, right, from + remaining - 1, moved);
    bScrollAction = true;
    if (ok) ok = bx_puttext(left, to, right, to + remaining - 1, moved);
    bScrollAction = false;
    free(moved);
    if (!ok) return false;
  }
  if (!(flags & BX_SCROLL_NO_CLEAR)) {
    for (int row = firstNew; row < firstNew + n; ++row) blankRow(left, row, right, w.width);
  }
  bx_set_cursor(w.row, w.column);
  return true;
}

bool bx_save_screen(void *block) {
  BXPublicCall call;
  if (!call.ok()) return false;
  BXScrnTextInfo info;
  if (!fullWidthWindow(block, &info)) return false;
  uint8_t *out = static_cast<uint8_t *>(block);
  const int rows = info.bottom - info.top + 1;
  out[0] = info.cursor_column;
  out[1] = info.cursor_row;
  out[2] = info.attribute;
  out[3] = static_cast<uint8_t>(rows);
  return BXScrnGetText(1, 1, 80, rows, out + 4);
}

bool bx_restore_screen(const void *block) {
  BXPublicCall call;
  if (!call.ok()) return false;
  BXScrnTextInfo info;
  if (!fullWidthWindow(block, &info)) return false;
  const uint8_t *in = static_cast<const uint8_t *>(block);
  const int savedColumn = in[0], savedRow = in[1], savedAttribute = in[2], savedRows = in[3];
  const int windowRows = info.bottom - info.top + 1;
  bx_clr_scr();
  if (savedRows == 0) return true;
  const int rows = savedRows < windowRows ? savedRows : windowRows;
  const int skipped = savedRows - rows;
  const uint8_t *cells = in + 4 + static_cast<size_t>(skipped) * 80 * 2;
  int cursorRow = savedRow - skipped;
  if (cursorRow < 1) cursorRow = 1;
  if (cursorRow > rows) cursorRow = rows;

  if (graphics()) {
    bScrollAction = true;
    bool ok = bx_puttext(1, 1, 80, rows, cells);
    bScrollAction = false;
    bx_set_cursor(cursorRow, savedColumn < 1 ? 1 : savedColumn);
    bx_set_attrib(savedAttribute);
    return ok;
  }

  // A plain terminal: the text itself, row by row, up to the cursor.
  bool previousWrapped = false;
  for (int row = 1; row <= cursorRow; ++row) {
    const uint8_t *line = cells + static_cast<size_t>(row - 1) * 80 * 2;
    int last = 1;
    for (int c = 80; c >= 1; --c)
      if (!isBlank(line[(c - 1) * 2])) {
        last = c;
        break;
      }
    if (row == cursorRow && last > savedColumn - 1) last = savedColumn - 1;
    if (last < 1 && previousWrapped) {
      bx_putch(' ');
      bx_putch('\b');
    }
    for (int c = 1; c <= last; ++c) bx_putch(line[(c - 1) * 2] == 0 ? ' ' : line[(c - 1) * 2]);
    if (row == cursorRow) break;
    previousWrapped = last == 80;
    if (!previousWrapped)
      bx_disp_str("\r\n");
    else if (bx_control.baud != 0 && bx_control.user_screenwidth > 80)
      bx_disp("\r\n", 2, false);
  }
  return true;
}

namespace {
// The error a failed snapshot call leaves: the session screen's own, or 5
// when it has none (3 when the size was known but the call still failed).
void snapshotFailed(bool size_known) {
  int error = BXSessionScreenError();
  bx_control.bx_error = static_cast<uint16_t>(error != 0 ? error : size_known ? BX_ERR_PARAMETER : BX_ERR_LIMIT);
}
}  // namespace

size_t bx_save_screen_size() {
  BXPublicCall call;
  if (!call.ok()) return 0;
  int size = BXSessionScreenSnapshotSize();
  if (size == 0) snapshotFailed(false);
  return static_cast<size_t>(size);
}

bool bx_save_screen_ex(void *buffer, size_t size) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (BXSessionScreenSave(buffer, size)) return true;
  snapshotFailed(BXSessionScreenSnapshotSize() != 0);
  return false;
}

bool bx_restore_screen_ex(const void *buffer, size_t size) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (BXSessionScreenRestore(buffer, size)) return true;
  snapshotFailed(BXSessionScreenSnapshotSize() != 0);
  return false;
}
