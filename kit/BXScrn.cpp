// The local screen: an 80 x 25 in-memory copy of a text-mode
// screen, mirroring what the kit shows the caller.  Nothing draws it on this
// system; it is kept and read back.
//
// The caller-sized session screen does not exist yet: every operation here
// works on the local buffer itself.  When it arrives, its emulation mode
// redirects these operations to it.

#include "BXScrn.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "BXPlat.h"
#include "brannix.h"

uint8_t *pScrnBuffer = nullptr;

namespace {

void *pAllocatedBufferMemory = nullptr;

// Window, 0-based screen coordinates, inclusive.
uint8_t btLeftBoundary = 0;
uint8_t btRightBoundary = BX_SCRN_COLUMNS - 1;
uint8_t btTopBoundary = 0;
uint8_t btBottomBoundary = BX_SCRN_ROWS - 1;

// Cursor, 0-based, relative to the window's top-left corner.
uint8_t btCursorColumn = 0;
uint8_t btCursorRow = 0;

uint8_t btCurrentAttribute = 7;
bool bScrollEnabled = true;

char szBuffer[81];

constexpr size_t kCellBytes = 2;
constexpr size_t kRowBytes = BX_SCRN_COLUMNS * kCellBytes;
constexpr size_t kBufferBytes = BX_SCRN_ROWS * kRowBytes;

inline int WindowWidth() { return btRightBoundary - btLeftBoundary + 1; }
inline int WindowHeight() { return btBottomBoundary - btTopBoundary + 1; }

// Address of the cell at 0-based screen coordinates.
inline uint8_t *CellAt(int screen_column, int screen_row) {
  return pScrnBuffer + static_cast<size_t>(screen_row) * kRowBytes +
         static_cast<size_t>(screen_column) * kCellBytes;
}

// Fills `count` cells from (screen_column, screen_row) with spaces in the
// current attribute: one pattern row, then one block copy.
void FillCells(int screen_column, int screen_row, int count) {
  if (count <= 0) return;
  // Never write outside the 80 x 25 buffer, whatever the window says.
  if (screen_row < 0 || screen_row >= BX_SCRN_ROWS || screen_column < 0 ||
      screen_column >= BX_SCRN_COLUMNS)
    return;
  if (count > BX_SCRN_COLUMNS - screen_column) count = BX_SCRN_COLUMNS - screen_column;
  uint8_t pattern[kRowBytes];
  for (int i = 0; i < count; ++i) {
    pattern[i * kCellBytes] = ' ';
    pattern[i * kCellBytes + 1] = btCurrentAttribute;
  }
  memcpy(CellAt(screen_column, screen_row), pattern, static_cast<size_t>(count) * kCellBytes);
}

// Fills the window's rows from `first_row` to `last_row` (window rows).
void FillWindowRows(int first_row, int last_row) {
  for (int row = first_row; row <= last_row; ++row)
    FillCells(btLeftBoundary, btTopBoundary + row, WindowWidth());
}

// Scrolls the window up one line when scrolling is on; only the window's
// columns move.
void ScrollWindowUp() {
  if (!bScrollEnabled) return;
  const int width = WindowWidth();
  if (width <= 0 || btBottomBoundary >= BX_SCRN_ROWS || btRightBoundary >= BX_SCRN_COLUMNS)
    return;
  const size_t bytes = static_cast<size_t>(width) * kCellBytes;
  for (int row = btTopBoundary; row < btBottomBoundary; ++row)
    memmove(CellAt(btLeftBoundary, row), CellAt(btLeftBoundary, row + 1), bytes);
  FillCells(btLeftBoundary, btBottomBoundary, width);
}

// Brings the cursor inside the window (step 1 of writing a character).
void ClampCursor() {
  const int last_column = WindowWidth() - 1;
  const int last_row = WindowHeight() - 1;
  if (btCursorColumn > last_column) btCursorColumn = static_cast<uint8_t>(last_column);
  if (btCursorRow > last_row) btCursorRow = static_cast<uint8_t>(last_row);
}

}  // namespace

int BXScrnInitialize() {
  if (pAllocatedBufferMemory == nullptr) {
    pAllocatedBufferMemory = malloc(kBufferBytes);
    if (pAllocatedBufferMemory == nullptr) return 2;
  }
  pScrnBuffer = static_cast<uint8_t *>(pAllocatedBufferMemory);
  btLeftBoundary = 0;
  btTopBoundary = 0;
  btRightBoundary = BX_SCRN_COLUMNS - 1;
  btBottomBoundary = BX_SCRN_ROWS - 1;
  btCurrentAttribute = 7;
  bScrollEnabled = true;
  BXScrnClear();
  return 0;
}

void BXScrnShutdown() {
  free(pAllocatedBufferMemory);
  pAllocatedBufferMemory = nullptr;
  pScrnBuffer = nullptr;
}

void BXScrnClear() {
  FillWindowRows(0, WindowHeight() - 1);
  btCursorColumn = 0;
  btCursorRow = 0;
}

void BXScrnSetBoundary(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
  btLeftBoundary = static_cast<uint8_t>(left - 1);
  btTopBoundary = static_cast<uint8_t>(top - 1);
  btRightBoundary = static_cast<uint8_t>(right - 1);
  btBottomBoundary = static_cast<uint8_t>(bottom - 1);

  // Beyond the new width -> last column; otherwise below the new (0-based)
  // left boundary -> that value.  Same for rows.  The second rule can push
  // the cursor past a narrow window, so the result is kept inside it: a
  // cursor position is never reported outside its window.
  const int width = WindowWidth();
  const int height = WindowHeight();
  if (btCursorColumn > width - 1) {
    btCursorColumn = static_cast<uint8_t>(width - 1);
  } else if (btCursorColumn < btLeftBoundary) {
    btCursorColumn = btLeftBoundary;
  }
  if (btCursorRow > height - 1) {
    btCursorRow = static_cast<uint8_t>(height - 1);
  } else if (btCursorRow < btTopBoundary) {
    btCursorRow = btTopBoundary;
  }
  if (btCursorColumn > width - 1) btCursorColumn = static_cast<uint8_t>(width - 1);
  if (btCursorRow > height - 1) btCursorRow = static_cast<uint8_t>(height - 1);
}

void BXScrnSetCursorPos(int column, int row) {
  int col = column - 1;
  int r = row - 1;
  const int last_column = WindowWidth() - 1;
  const int last_row = WindowHeight() - 1;
  if (col > last_column) col = last_column;
  if (r > last_row) r = last_row;
  if (col < 0) col = 0;
  if (r < 0) r = 0;
  btCursorColumn = static_cast<uint8_t>(col);
  btCursorRow = static_cast<uint8_t>(r);
}

void BXScrnSetAttribute(uint8_t attribute) { btCurrentAttribute = attribute; }

void BXScrnEnableScrolling(bool enable) { bScrollEnabled = enable; }

void BXScrnEnableCaret(bool enable) {
  (void)enable;  // no local caret exists
}

void BXScrnGetTextInfo(BXScrnTextInfo *info) {
  if (info == nullptr) return;
  info->left = static_cast<uint8_t>(btLeftBoundary + 1);
  info->top = static_cast<uint8_t>(btTopBoundary + 1);
  info->right = static_cast<uint8_t>(btRightBoundary + 1);
  info->bottom = static_cast<uint8_t>(btBottomBoundary + 1);
  info->attribute = btCurrentAttribute;
  info->cursor_column = static_cast<uint8_t>(btCursorColumn + 1);
  info->cursor_row = static_cast<uint8_t>(btCursorRow + 1);
}

void BXScrnDisplayChar(uint8_t ch) {
  ClampCursor();
  const int last_column = WindowWidth() - 1;
  const int last_row = WindowHeight() - 1;
  int column = btCursorColumn;
  bool advanced = false;

  switch (ch) {
    case 7:
      if (!bx_control.bx_silent_mode) BXPlatRingBell();
      return;
    case 8:
      if (btCursorColumn > 0) --btCursorColumn;
      return;
    case 9:
      column = (column / 8 + 1) * 8;
      advanced = true;
      break;
    case 10:
      if (btCursorRow < last_row) {
        ++btCursorRow;
      } else {
        ScrollWindowUp();
      }
      return;
    case 13:
      btCursorColumn = 0;
      return;
    default: {
      const int screen_column = btLeftBoundary + column;
      const int screen_row = btTopBoundary + btCursorRow;
      if (screen_column < BX_SCRN_COLUMNS && screen_row < BX_SCRN_ROWS) {
        uint8_t *cell = CellAt(screen_column, screen_row);
        cell[0] = ch;
        cell[1] = btCurrentAttribute;
      }
      ++column;
      advanced = true;
      break;
    }
  }

  if (advanced) {
    if (column > last_column) {
      btCursorColumn = 0;
      if (btCursorRow < last_row) {
        ++btCursorRow;
      } else {
        btCursorRow = static_cast<uint8_t>(last_row);
        ScrollWindowUp();
      }
    } else {
      btCursorColumn = static_cast<uint8_t>(column);
    }
  }
}

void BXScrnDisplayBuffer(const void *data, int length) {
  if (data == nullptr) return;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  for (int i = 0; i < length; ++i) BXScrnDisplayChar(bytes[i]);
}

void BXScrnDisplayString(const char *text) {
  if (text == nullptr) return;
  BXScrnDisplayBuffer(text, static_cast<int>(strlen(text)));
}

int BXScrnPrintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = BXVsnprintf(nullptr, 0, format, args);
  va_end(args);

  size_t size = 0;
  if (length < 0 || !BXSizeAdd(static_cast<size_t>(length), 1, &size)) {
    va_end(again);
    return -1;
  }

  char *text = szBuffer;
  char *allocated = nullptr;
  if (length >= static_cast<int>(sizeof szBuffer)) {
    allocated = static_cast<char *>(malloc(size));
    if (allocated == nullptr) {
      va_end(again);
      return -1;
    }
    text = allocated;
  }
  const int second = BXVsnprintf(text, size, format, again);
  va_end(again);
  if (second != length) {
    free(allocated);
    return -1;
  }
  BXScrnDisplayBuffer(text, length);
  free(allocated);
  return length;
}

void BXScrnScrollUpAndInvalidate() { ScrollWindowUp(); }

void BXScrnClearToEndOfLine() {
  const int count = btRightBoundary - btLeftBoundary - btCursorColumn;
  FillCells(btLeftBoundary + btCursorColumn, btTopBoundary + btCursorRow, count);
}

bool BXScrnGetText(int left, int top, int right, int bottom, void *block) {
  // The rectangle is the caller's to validate (the screen-block calls do).
  uint8_t *out = static_cast<uint8_t *>(block);
  const size_t bytes = static_cast<size_t>(right - left + 1) * kCellBytes;
  for (int row = top; row <= bottom; ++row) {
    memcpy(out, CellAt(btLeftBoundary + left - 1, btTopBoundary + row - 1), bytes);
    out += bytes;
  }
  return true;
}

bool BXScrnPutText(int left, int top, int right, int bottom, const void *block) {
  // The rectangle is the caller's to validate (the screen-block calls do).
  const uint8_t *in = static_cast<const uint8_t *>(block);
  const size_t bytes = static_cast<size_t>(right - left + 1) * kCellBytes;
  for (int row = top; row <= bottom; ++row) {
    memcpy(CellAt(btLeftBoundary + left - 1, btTopBoundary + row - 1), in, bytes);
    in += bytes;
  }
  return true;
}

void BXScrnCopyText(int left, int top, int right, int bottom, int new_left, int new_top) {
  // Window coordinates, 1-based and inclusive.  Both the rectangle and its
  // new place must lie inside the window; the last column and row are part
  // of it (a scroll of the whole window moves rows that reach both).
  const int max_column = WindowWidth();
  const int max_row = WindowHeight();
  if (left < 1 || top < 1 || right < 1 || bottom < 1 || new_left < 1 || new_top < 1) return;
  if (left > max_column || right > max_column || new_left > max_column) return;
  if (top > max_row || bottom > max_row || new_top > max_row) return;
  if (right < left || bottom < top) return;
  if (new_left + (right - left) > max_column || new_top + (bottom - top) > max_row) return;

  const size_t size =
      static_cast<size_t>(right - left + 1) * static_cast<size_t>(bottom - top + 1) * kCellBytes;
  void *block = malloc(size);
  if (block == nullptr) return;
  BXScrnGetText(left, top, right, bottom, block);
  BXScrnPutText(new_left, new_top, new_left + (right - left), new_top + (bottom - top), block);
  free(block);
}

bool BXSessionScreenAvailable() {
  // The caller-sized session screen is not built yet: output goes to the
  // local screen alone.
  return false;
}
