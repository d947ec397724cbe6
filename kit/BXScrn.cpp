// The kit's copies of the caller's screen.
//
// The local screen is an 80 x 25 in-memory copy of a text-mode screen.
// Nothing draws it on this system; it is kept and read back, and the local
// pop-up windows are drawn into it.
//
// The session screen is a shadow of the caller's whole terminal, sized to
// it.  Output goes into it and its changed part is presented into the local
// screen.  While it is emulating, the local-screen operations are passed on
// to it, so the terminal emulator and the pop-up windows work on the
// caller's real screen size.

#include "BXScrn.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <new>

#include "BXCore.h"
#include "BXPlat.h"
#include "brannix.h"

// Points into pAllocatedBufferMemory between BXScrnInitialize and BXScrnShutdown and is null
// otherwise; cells run row by row, BX_SCRN_COLUMNS per row, each a character byte followed by an
// attribute byte. BXSessionScreenPresent checks it for null before copying in.
uint8_t *pScrnBuffer = nullptr;

// Set while the session screen stands in for the local screen.
static bool bSessionScreenEmulating = false;

namespace {

// Survives repeated BXScrnInitialize calls, so a second call reuses the same block instead of
// allocating again; only BXScrnShutdown frees it.
void *pAllocatedBufferMemory = nullptr;

// Window, 0-based screen coordinates, inclusive.
uint8_t btLeftBoundary = 0;
// Boundaries are screen cells while the cursor below is relative to the window's top-left corner,
// so the cursor's screen cell is (btLeftBoundary + btCursorColumn, btTopBoundary + btCursorRow).
uint8_t btRightBoundary = BX_SCRN_COLUMNS - 1;
uint8_t btTopBoundary = 0;
uint8_t btBottomBoundary = BX_SCRN_ROWS - 1;

// Cursor, 0-based, relative to the window's top-left corner.
uint8_t btCursorColumn = 0;
uint8_t btCursorRow = 0;

// Written with every character and blank fill; BXScrnInitialize resets it to 7 and
// BXSessionScreenPresent overwrites it with the session screen's attribute.
uint8_t btCurrentAttribute = 7;
// When false, a line feed or wrap on the window's last row leaves the window unscrolled and the
// cursor on that row.
bool bScrollEnabled = true;

// BXScrnPrintf formats into this when the output is at most 80 characters plus its terminator;
// longer output gets a heap buffer.
char szBuffer[81];

constexpr size_t kCellBytes = 2;
constexpr size_t kRowBytes = BX_SCRN_COLUMNS * kCellBytes;
// With 80 columns and 25 rows this is 160 bytes per row and 4000 bytes for the whole buffer.
constexpr size_t kBufferBytes = BX_SCRN_ROWS * kRowBytes;

// The bytes promote to int, so a window whose right edge lies left of its left edge yields zero or
// a negative width rather than a large one; FillCells and ScrollWindowUp then do nothing.
inline int WindowWidth() { return btRightBoundary - btLeftBoundary + 1; }
inline int WindowHeight() { return btBottomBoundary - btTopBoundary + 1; }

// Address of the cell at 0-based screen coordinates.
inline uint8_t *CellAt(int screen_column, int screen_row) {
  // No bounds check here; every caller must keep the coordinates inside the 80 x 25 buffer.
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
  // Clipped at the buffer's right edge: from column 75 a count of 10 fills only 5 cells.
  if (count > BX_SCRN_COLUMNS - screen_column) count = BX_SCRN_COLUMNS - screen_column;
  // Sized for a full row, so the clipped count always fits.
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
  // BXScrnSetBoundary does not range-check, so boundaries can lie beyond the buffer; then nothing
  // moves rather than writing past it.
  if (width <= 0 || btBottomBoundary >= BX_SCRN_ROWS || btRightBoundary >= BX_SCRN_COLUMNS)
    return;
  const size_t bytes = static_cast<size_t>(width) * kCellBytes;
  // Each window row takes the cells of the row below, top to bottom, so every source row is read
  // before it is overwritten; the freed bottom row is then blanked in the current attribute.
  for (int row = btTopBoundary; row < btBottomBoundary; ++row)
    memmove(CellAt(btLeftBoundary, row), CellAt(btLeftBoundary, row + 1), bytes);
  FillCells(btLeftBoundary, btBottomBoundary, width);
}

// Brings the cursor inside the window (step 1 of writing a character).
void ClampCursor() {
  // Needed because BXScrnSetBoundary can shrink the window below the stored cursor position.
  const int last_column = WindowWidth() - 1;
  const int last_row = WindowHeight() - 1;
  if (btCursorColumn > last_column) btCursorColumn = static_cast<uint8_t>(last_column);
  if (btCursorRow > last_row) btCursorRow = static_cast<uint8_t>(last_row);
}

}  // namespace

// Returns 2 when the buffer cannot be allocated and 0 otherwise; every call resets the window to
// the whole screen, the attribute to 7 and scrolling to on.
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
  // Runs after the window reset because clearing fills only the window's rows; it also homes the
  // cursor.
  BXScrnClear();
  return 0;
}

// free of null does nothing, so calling this twice or before initialization is harmless.
void BXScrnShutdown() {
  free(pAllocatedBufferMemory);
  pAllocatedBufferMemory = nullptr;
  pScrnBuffer = nullptr;
}

void BXScrnClear() {
  if (bSessionScreenEmulating) return BXSessionScreenClear();
  // Fills the window only; cells outside it keep their contents.
  FillWindowRows(0, WindowHeight() - 1);
  btCursorColumn = 0;
  btCursorRow = 0;
}

void BXScrnSetBoundary(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
  if (bSessionScreenEmulating) return BXSessionScreenSetBoundary(left, top, right, bottom);
  // Arguments are 1-based screen coordinates, stored 0-based; there is no range check, and an
  // argument of 0 wraps to 255.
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
  // Worked case: a new window from column 71 to 80 is 10 wide with left boundary 70; a cursor at
  // column 5 is not past 9 but is below 70, so it becomes 70, and these lines bring it back to 9.
  if (btCursorColumn > width - 1) btCursorColumn = static_cast<uint8_t>(width - 1);
  if (btCursorRow > height - 1) btCursorRow = static_cast<uint8_t>(height - 1);
}

// Takes 1-based window coordinates and clamps both into the window: (0, 0) lands on the top-left
// cell and (200, 1) on the last column of the first row.
void BXScrnSetCursorPos(int column, int row) {
  if (bSessionScreenEmulating) return BXSessionScreenSetCursorPos(column, row);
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

void BXScrnSetAttribute(uint8_t attribute) {
  if (bSessionScreenEmulating) return BXSessionScreenSetAttribute(attribute);
  btCurrentAttribute = attribute;
}

void BXScrnEnableScrolling(bool enable) {
  if (bSessionScreenEmulating) return BXSessionScreenEnableScrolling(enable);
  bScrollEnabled = enable;
}

void BXScrnEnableCaret(bool enable) {
  (void)enable;  // no local caret exists
}

// Reports 1-based values; a null info does nothing.
void BXScrnGetTextInfo(BXScrnTextInfo *info) {
  if (info == nullptr) return;
  if (bSessionScreenEmulating) {
    BXSessionScreenInfo session;
    BXSessionScreenGetInfo(&session);
    // Session values can exceed a byte on a wide terminal, so they are capped: a right boundary of
    // 132 passes through, 300 is reported as 255.
    auto byte = [](int v) { return static_cast<uint8_t>(v > 255 ? 255 : v); };
    *info = {byte(session.left),      byte(session.top),          byte(session.right), byte(session.bottom),
             session.attribute, byte(session.cursor_column), byte(session.cursor_row)};
    return;
  }
  info->left = static_cast<uint8_t>(btLeftBoundary + 1);
  info->top = static_cast<uint8_t>(btTopBoundary + 1);
  info->right = static_cast<uint8_t>(btRightBoundary + 1);
  info->bottom = static_cast<uint8_t>(btBottomBoundary + 1);
  info->attribute = btCurrentAttribute;
  info->cursor_column = static_cast<uint8_t>(btCursorColumn + 1);
  info->cursor_row = static_cast<uint8_t>(btCursorRow + 1);
}

// While emulating, the session screen takes the character; otherwise bytes 7, 8, 9, 10 and 13 act
// as control codes and every other byte is drawn at the cursor.
void BXScrnDisplayChar(uint8_t ch) {
  if (bSessionScreenEmulating) return BXSessionScreenDisplayChar(ch);
  ClampCursor();
  const int last_column = WindowWidth() - 1;
  const int last_row = WindowHeight() - 1;
  int column = btCursorColumn;
  bool advanced = false;

  switch (ch) {
    case 7:
      // Bell only; the cursor does not move.
      if (!bx_control.bx_silent_mode) BXPlatRingBell();
      return;
    case 8:
      // Moves left without erasing and stops at the window's first column.
      if (btCursorColumn > 0) --btCursorColumn;
      return;
    case 9:
      // Moves to the next multiple of 8 without writing the skipped cells: column 5 goes to 8,
      // column 8 to 16; a stop beyond the window wraps like a printed character.
      column = (column / 8 + 1) * 8;
      advanced = true;
      break;
    case 10:
      // Line feed keeps the column; on the last row it scrolls instead, if scrolling is on.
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
      // A cell outside the buffer is not written, but the cursor still advances.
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
    // Past the last column the cursor goes to column 0 of the next row, or stays on the last row
    // and the window scrolls; with scrolling off the next character overwrites the start of that
    // same last row.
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

// Every byte goes through BXScrnDisplayChar, so control bytes act and zero bytes are drawn; a
// length of 0 or less writes nothing.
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
  // The first formatting pass consumes args, so a copy is kept for the second pass that writes the
  // text.
  va_list again;
  va_copy(again, args);
  // Measures the output by formatting with no buffer and size 0.
  const int length = BXVsnprintf(nullptr, 0, format, args);
  va_end(args);

  size_t size = 0;
  // A negative length means formatting failed; the +1 for the terminator is overflow-checked
  // before it sizes a buffer.
  if (length < 0 || !BXSizeAdd(static_cast<size_t>(length), 1, &size)) {
    va_end(again);
    return -1;
  }

  char *text = szBuffer;
  char *allocated = nullptr;
  // A length of 80 needs 81 bytes and fits szBuffer; 81 needs 82 bytes and is malloc'd.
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
  // The two passes must agree; if not, nothing is shown and -1 is returned.
  if (second != length) {
    free(allocated);
    return -1;
  }
  BXScrnDisplayBuffer(text, length);
  free(allocated);
  // Returns the number of characters shown, not counting the terminator.
  return length;
}

// Honors bScrollEnabled: with scrolling off it does nothing.
void BXScrnScrollUpAndInvalidate() {
  if (bSessionScreenEmulating) return BXSessionScreenScrollUpOneLine();
  ScrollWindowUp();
}

void BXScrnClearToEndOfLine() {
  if (bSessionScreenEmulating) return BXSessionScreenClearToEndOfLine();
  // The count is window width minus one minus the cursor column: in a full 80-column window with
  // the cursor at column 10, cells 10 to 78 are blanked and column 79 keeps its character. The
  // cursor does not move.
  const int count = btRightBoundary - btLeftBoundary - btCursorColumn;
  FillCells(btLeftBoundary + btCursorColumn, btTopBoundary + btCursorRow, count);
}

// Coordinates are 1-based within the window; the block receives rows top to bottom, each right -
// left + 1 cells of two bytes, so (1, 1, 10, 2) needs 40 bytes.
bool BXScrnGetText(int left, int top, int right, int bottom, void *block) {
  if (bSessionScreenEmulating) return BXSessionScreenGetText(left, top, right, bottom, block);
  // The rectangle is the caller's to validate (the screen-block calls do).
  uint8_t *out = static_cast<uint8_t *>(block);
  const size_t bytes = static_cast<size_t>(right - left + 1) * kCellBytes;
  for (int row = top; row <= bottom; ++row) {
    memcpy(out, CellAt(btLeftBoundary + left - 1, btTopBoundary + row - 1), bytes);
    out += bytes;
  }
  return true;
}

// Reads the block in the layout BXScrnGetText writes, so a saved block can be put back at the same
// rectangle.
bool BXScrnPutText(int left, int top, int right, int bottom, const void *block) {
  if (bSessionScreenEmulating) return BXSessionScreenPutText(left, top, right, bottom, block);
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
  if (bSessionScreenEmulating) {
    BXSessionScreenCopyText(left, top, right, bottom, new_left, new_top);
    return;
  }
  // Window coordinates, 1-based and inclusive.  Both the rectangle and its
  // new place must lie inside the window; the last column and row are part
  // of it (a scroll of the whole window moves rows that reach both).
  const int max_column = WindowWidth();
  const int max_row = WindowHeight();
  if (left < 1 || top < 1 || right < 1 || bottom < 1 || new_left < 1 || new_top < 1) return;
  if (left > max_column || right > max_column || new_left > max_column) return;
  if (top > max_row || bottom > max_row || new_top > max_row) return;
  if (right < left || bottom < top) return;
  // The destination's far corner must fit too: in an 80-wide window, columns 1 to 10 moved to
  // column 75 would end at 84 and the call is refused.
  if (new_left + (right - left) > max_column || new_top + (bottom - top) > max_row) return;

  const size_t size =
      static_cast<size_t>(right - left + 1) * static_cast<size_t>(bottom - top + 1) * kCellBytes;
  void *block = malloc(size);
  if (block == nullptr) return;
  // Going through a temporary copy reads the whole rectangle before any cell is written, so
  // overlapping source and destination are handled; a failed allocation copies nothing.
  BXScrnGetText(left, top, right, bottom, block);
  BXScrnPutText(new_left, new_top, new_left + (right - left), new_top + (bottom - top), block);
  free(block);
}



// ---- the session screen ---------------------------------------------------------

namespace {

// A malloc'd buffer that frees itself: the kit runs without exceptions, so
// running out of memory must show up as a null pointer, not an abort.
struct CellBuffer {
  // size is nonzero only while data holds a block of that many bytes; copying is deleted so two
  // buffers never free one block.
  uint8_t *data = nullptr;
  size_t size = 0;
  CellBuffer() = default;
  CellBuffer(const CellBuffer &) = delete;
  CellBuffer &operator=(const CellBuffer &) = delete;
  // Takes ownership and leaves the source empty; moving into itself changes nothing.
  CellBuffer &operator=(CellBuffer &&other) noexcept {
    if (this != &other) {
      free(data);
      data = other.data;
      size = other.size;
      other.data = nullptr;
      other.size = 0;
    }
    return *this;
  }
  ~CellBuffer() { free(data); }
  // The old block is freed first, so a failed allocation leaves the buffer empty (null, size 0),
  // not holding its former contents.
  bool allocate(size_t bytes) {
    free(data);
    data = static_cast<uint8_t *>(malloc(bytes));
    size = data ? bytes : 0;
    return data != nullptr;
  }
};

// All coordinates here are 0-based; the window is in screen cells and the cursor is relative to
// the window's top-left corner, as on the local screen.
struct SessionScreen {
  CellBuffer cells;  // width x height cells of (character, attribute)
  int width = 0, height = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // window, 0-based inclusive
  int column = 0, row = 0;                         // cursor, 0-based in the window
  uint8_t attribute = 7;
  bool scrolling = true;
  bool dirty = false;
  // Bounding box, in screen cells, of every change since the last BXSessionScreenPresent;
  // meaningful only while dirty is set.
  int dirtyLeft = 0, dirtyTop = 0, dirtyRight = 0, dirtyBottom = 0;

  int windowWidth() const { return right - left + 1; }
  int windowHeight() const { return bottom - top + 1; }
  // Row-major with width cells per row; no bounds check.
  uint8_t *cell(int screen_column, int screen_row) {
    return cells.data + (static_cast<size_t>(screen_row) * width + screen_column) * kCellBytes;
  }
  // The first change sets the box, later ones grow it: marking (5, 2) then (10, 0) gives columns 5
  // to 10 and rows 0 to 2.
  void markDirty(int l, int t, int r, int b) {  // screen coordinates, 0-based
    if (!dirty) {
      dirty = true;
      dirtyLeft = l, dirtyTop = t, dirtyRight = r, dirtyBottom = b;
      return;
    }
    if (l < dirtyLeft) dirtyLeft = l;
    if (t < dirtyTop) dirtyTop = t;
    if (r > dirtyRight) dirtyRight = r;
    if (b > dirtyBottom) dirtyBottom = b;
  }
  // Marks nothing dirty; callers mark the filled area.
  void fill(int screen_column, int screen_row, int count) {
    for (int i = 0; i < count; ++i) {
      uint8_t *c = cell(screen_column + i, screen_row);
      c[0] = ' ';
      c[1] = attribute;
    }
  }
  void scrollUp() {
    if (!scrolling) return;
    const size_t bytes = static_cast<size_t>(windowWidth()) * kCellBytes;
    for (int r = top; r < bottom; ++r) memmove(cell(left, r), cell(left, r + 1), bytes);
    fill(left, bottom, windowWidth());
    // Every window row has moved, so the whole window is marked.
    markDirty(left, top, right, bottom);
  }
};

// The single session screen that every BXSessionScreen and BXDisplay function acts on.
SessionScreen gSession;

void resetSession() {
  // The move assignment frees the old cells.
  gSession.cells = CellBuffer{};
  gSession.width = gSession.height = 0;
  gSession.left = gSession.top = gSession.right = gSession.bottom = 0;
  gSession.column = gSession.row = 0;
  gSession.attribute = 7;
  gSession.scrolling = true;
  gSession.dirty = false;
}
// Set only after BXSessionScreenInitialize has made the cells; every session operation returns
// early while it is false.
bool bSessionScreenAvailable = false;
// Left by BXSessionScreenInitialize: 5 when the size is out of range, 1 when allocation fails, 0
// otherwise.
int nSessionScreenError = 0;

// Window coordinates (1-based) of a rectangle inside the window?
bool insideWindow(int l, int t, int r, int b) {
  // Rectangle in 1-based window coordinates, inclusive, non-empty and wholly inside the window: in
  // an 80-column window (1, 1, 80, 1) passes, while (0, 1, 5, 1) and (1, 1, 81, 1) fail.
  return l >= 1 && l <= r && r <= gSession.windowWidth() && t >= 1 && t <= b && b <= gSession.windowHeight();
}

// Image layout: this header, then width x height cells of two bytes each in row-major order;
// window and cursor are stored 1-based.
struct SnapshotHeader {
  char magic[4];
  uint8_t version;
  uint8_t reserved1[3];
  uint32_t total_size;
  uint32_t width, height;
  uint32_t window_left, window_top, window_right, window_bottom;
  uint32_t cursor_column, cursor_row;
  uint8_t attribute;
  uint8_t scrolling;
  uint8_t reserved2[2];
};
// The asserts fix the size and field offsets, and the byte-order assert covers the fields being
// copied in native order, so an image has the same layout on every build that compiles.
static_assert(sizeof(SnapshotHeader) == BX_SNAPSHOT_HEADER_SIZE, "the snapshot header is 48 bytes");
static_assert(offsetof(SnapshotHeader, total_size) == 8 && offsetof(SnapshotHeader, width) == 12 &&
                  offsetof(SnapshotHeader, window_left) == 20 && offsetof(SnapshotHeader, cursor_column) == 36 &&
                  offsetof(SnapshotHeader, attribute) == 44 && offsetof(SnapshotHeader, scrolling) == 45,
              "snapshot header layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "snapshot images are little-endian");

constexpr uint64_t kSnapshotCellLimit = 2147483624u;

}  // namespace

// Every call starts from a reset, so a failed or skipped initialization leaves no session screen
// and no emulation.
void BXSessionScreenInitialize(int width, int height) {
  resetSession();
  bSessionScreenAvailable = false;
  bSessionScreenEmulating = false;
  nSessionScreenError = 0;
  // With baud 0 no session screen is made and the error stays 0.
  if (bx_control.baud == 0) return;
  // The size is raised to at least the caller's configured screen width and length.
  if (width < bx_control.user_screenwidth) width = bx_control.user_screenwidth;
  if (height < bx_control.user_screen_length) height = bx_control.user_screen_length;
  // 2^31 cells or more are refused: 65536 x 32768 is exactly 2^31 and fails with error 5.
  if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) * static_cast<uint64_t>(height) >= (1ull << 31)) {
    nSessionScreenError = 5;
    return;
  }
  if (!gSession.cells.allocate(static_cast<size_t>(width) * height * kCellBytes)) {
    nSessionScreenError = 1;
    return;
  }
  // New cells are spaces with attribute 7; the window starts as the whole screen and the cursor at
  // its top-left.
  for (size_t i = 0; i < gSession.cells.size; i += kCellBytes) {
    gSession.cells.data[i] = ' ';
    gSession.cells.data[i + 1] = 7;
  }
  gSession.width = width;
  gSession.height = height;
  gSession.right = width - 1;
  gSession.bottom = height - 1;
  bSessionScreenAvailable = true;
}

void BXSessionScreenShutdown() {
  resetSession();
  bSessionScreenAvailable = false;
  bSessionScreenEmulating = false;
}

bool BXSessionScreenAvailable() { return bSessionScreenAvailable; }
int BXSessionScreenError() { return nSessionScreenError; }
int BXSessionScreenWidth() { return gSession.width; }
int BXSessionScreenHeight() { return gSession.height; }
bool BXSessionScreenIsEmulating() { return bSessionScreenEmulating; }

void BXSessionScreenBeginEmulation() {
  if (bSessionScreenAvailable) bSessionScreenEmulating = true;
}

void BXSessionScreenEndEmulation() {
  if (!bSessionScreenAvailable) return;
  // The flag is cleared before presenting because BXSessionScreenPresent does nothing while
  // emulating.
  bSessionScreenEmulating = false;
  BXSessionScreenPresent();
}

// Unlike the local version, an out-of-range window is refused and the old one stays; the cursor is
// only clamped to the new window's size.
void BXSessionScreenSetBoundary(int left, int top, int right, int bottom) {
  if (!bSessionScreenAvailable) return;
  if (left < 1 || left > right || right > gSession.width || top < 1 || top > bottom || bottom > gSession.height)
    return;
  gSession.left = left - 1;
  gSession.top = top - 1;
  gSession.right = right - 1;
  gSession.bottom = bottom - 1;
  if (gSession.column > gSession.windowWidth() - 1) gSession.column = gSession.windowWidth() - 1;
  if (gSession.row > gSession.windowHeight() - 1) gSession.row = gSession.windowHeight() - 1;
}

// Clamps into the window, so (0, 0) becomes the top-left cell.
void BXSessionScreenSetCursorPos(int column, int row) {
  if (!bSessionScreenAvailable) return;
  if (column < 1) column = 1;
  if (row < 1) row = 1;
  if (column > gSession.windowWidth()) column = gSession.windowWidth();
  if (row > gSession.windowHeight()) row = gSession.windowHeight();
  gSession.column = column - 1;
  gSession.row = row - 1;
}

void BXSessionScreenSetAttribute(uint8_t attribute) {
  if (bSessionScreenAvailable) gSession.attribute = attribute;
}

void BXSessionScreenEnableScrolling(bool enable) {
  if (bSessionScreenAvailable) gSession.scrolling = enable;
}

void BXSessionScreenGetInfo(BXSessionScreenInfo *info) {
  if (!info) return;
  *info = {gSession.left + 1,   gSession.top + 1,        gSession.right + 1, gSession.bottom + 1,
           gSession.attribute, gSession.column + 1,     gSession.row + 1,   gSession.scrolling};
}

// Follows BXScrnDisplayChar, but the window always lies inside the cells, so there is no buffer
// check, and each written cell is marked dirty for BXSessionScreenPresent.
void BXSessionScreenDisplayChar(uint8_t ch) {
  if (!bSessionScreenAvailable) return;
  SessionScreen &s = gSession;
  const int lastColumn = s.windowWidth() - 1;
  const int lastRow = s.windowHeight() - 1;
  if (s.column > lastColumn) s.column = lastColumn;
  if (s.row > lastRow) s.row = lastRow;
  int column = s.column;
  switch (ch) {
    case 7:
      if (!bx_control.bx_silent_mode) BXPlatRingBell();
      return;
    case 8:
      if (s.column > 0) --s.column;
      return;
    case 9:
      // Tab moves without writing or marking; the wrap test below handles a stop beyond the
      // window.
      column = (column / 8 + 1) * 8;
      break;
    case 10:
      if (s.row < lastRow)
        ++s.row;
      else
        s.scrollUp();
      return;
    case 13:
      s.column = 0;
      return;
    default: {
      uint8_t *c = s.cell(s.left + column, s.top + s.row);
      c[0] = ch;
      c[1] = s.attribute;
      s.markDirty(s.left + column, s.top + s.row, s.left + column, s.top + s.row);
      ++column;
      break;
    }
  }
  // With scrolling off, the cursor goes to column 0 of the last row and the next character
  // overwrites it.
  if (column > lastColumn) {
    s.column = 0;
    if (s.row < lastRow)
      ++s.row;
    else
      s.scrollUp();
  } else {
    s.column = column;
  }
}

void BXSessionScreenDisplayBuffer(const void *data, int length) {
  if (!data) return;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  for (int i = 0; i < length; ++i) BXSessionScreenDisplayChar(bytes[i]);
}

void BXSessionScreenDisplayString(const char *text) {
  if (text) BXSessionScreenDisplayBuffer(text, static_cast<int>(strlen(text)));
}

// Clears only the window, homes the cursor and marks the window dirty.
void BXSessionScreenClear() {
  if (!bSessionScreenAvailable) return;
  SessionScreen &s = gSession;
  for (int r = s.top; r <= s.bottom; ++r) s.fill(s.left, r, s.windowWidth());
  s.column = 0;
  s.row = 0;
  s.markDirty(s.left, s.top, s.right, s.bottom);
}

void BXSessionScreenClearToEndOfLine() {
  if (!bSessionScreenAvailable) return;
  SessionScreen &s = gSession;
  // Blanks through the window's last column: in an 80-column window from column 10 that is 70
  // cells, 10 to 79; the cursor stays.
  s.fill(s.left + s.column, s.top + s.row, s.windowWidth() - s.column);
  s.markDirty(s.left + s.column, s.top + s.row, s.right, s.top + s.row);
}

void BXSessionScreenScrollUpOneLine() {
  if (bSessionScreenAvailable) gSession.scrollUp();
}

// False, with nothing copied, when there is no session screen, no block or the rectangle is not
// inside the window.
bool BXSessionScreenGetText(int left, int top, int right, int bottom, void *out) {
  if (!bSessionScreenAvailable || !out || !insideWindow(left, top, right, bottom)) return false;
  uint8_t *to = static_cast<uint8_t *>(out);
  const size_t bytes = static_cast<size_t>(right - left + 1) * kCellBytes;
  for (int r = top; r <= bottom; ++r, to += bytes)
    memcpy(to, gSession.cell(gSession.left + left - 1, gSession.top + r - 1), bytes);
  return true;
}

bool BXSessionScreenPutText(int left, int top, int right, int bottom, const void *block) {
  if (!bSessionScreenAvailable || !block || !insideWindow(left, top, right, bottom)) return false;
  const uint8_t *from = static_cast<const uint8_t *>(block);
  const size_t bytes = static_cast<size_t>(right - left + 1) * kCellBytes;
  for (int r = top; r <= bottom; ++r, from += bytes)
    memcpy(gSession.cell(gSession.left + left - 1, gSession.top + r - 1), from, bytes);
  gSession.markDirty(gSession.left + left - 1, gSession.top + top - 1, gSession.left + right - 1,
                     gSession.top + bottom - 1);
  return true;
}

bool BXSessionScreenCopyText(int left, int top, int right, int bottom, int new_left, int new_top) {
  if (!bSessionScreenAvailable || !insideWindow(left, top, right, bottom)) return false;
  // The destination keeps the source's size; its far corner must also be inside the window.
  const int newRight = new_left + (right - left), newBottom = new_top + (bottom - top);
  if (!insideWindow(new_left, new_top, newRight, newBottom)) return false;
  SessionScreen &s = gSession;
  const size_t bytes = static_cast<size_t>(right - left + 1) * kCellBytes;
  // Moving down copies from the bottom row up, so overlapping rows are read
  // before they are written; memmove takes care of overlap within a row.
  if (new_top > top) {
    for (int r = bottom - top; r >= 0; --r)
      memmove(s.cell(s.left + new_left - 1, s.top + new_top - 1 + r), s.cell(s.left + left - 1, s.top + top - 1 + r),
              bytes);
  } else {
    for (int r = 0; r <= bottom - top; ++r)
      memmove(s.cell(s.left + new_left - 1, s.top + new_top - 1 + r), s.cell(s.left + left - 1, s.top + top - 1 + r),
              bytes);
  }
  // Only the destination changes, so only it is marked.
  s.markDirty(s.left + new_left - 1, s.top + new_top - 1, s.left + newRight - 1, s.top + newBottom - 1);
  return true;
}

// Screen coordinates, 0-based; not range-checked.
void BXSessionScreenMarkDirty(int left, int top, int right, int bottom) {
  if (bSessionScreenAvailable) gSession.markDirty(left, top, right, bottom);
}

// Copies the dirty part of the session screen into the local window, then takes the session
// attribute and, when visible, the cursor; does nothing while emulating.
void BXSessionScreenPresent() {
  if (!bSessionScreenAvailable || bSessionScreenEmulating || !pScrnBuffer) return;
  SessionScreen &s = gSession;
  const int localWidth = WindowWidth(), localHeight = WindowHeight();
  // The shown area is the smaller of the local window and the session screen, never wider than the
  // local buffer: a 132 x 50 session in a full 80 x 25 local window shows 80 x 25.
  int showWidth = localWidth < s.width ? localWidth : s.width;
  if (showWidth > BX_SCRN_COLUMNS) showWidth = BX_SCRN_COLUMNS;
  const int showHeight = localHeight < s.height ? localHeight : s.height;
  if (s.dirty) {
    int l = s.dirtyLeft, t = s.dirtyTop, r = s.dirtyRight, b = s.dirtyBottom;
    // Only the right and bottom edges are clipped: a dirty box from column 100 to 110 gives r =
    // 79, below l, so nothing is copied.
    if (r > showWidth - 1) r = showWidth - 1;
    if (b > showHeight - 1) b = showHeight - 1;
    if (l <= r && t <= b) {
      const size_t bytes = static_cast<size_t>(r - l + 1) * kCellBytes;
      for (int row = t; row <= b; ++row) memcpy(CellAt(btLeftBoundary + l, btTopBoundary + row), s.cell(l, row), bytes);
    }
  }
  // Cleared even when the box lay outside the shown area, so those changes are not copied later.
  s.dirty = false;
  btCurrentAttribute = s.attribute;
  const int cursorColumn = s.left + s.column, cursorRow = s.top + s.row;
  // A cursor outside the shown area leaves the local cursor where it was.
  if (cursorColumn < showWidth && cursorRow < showHeight) {
    btCursorColumn = static_cast<uint8_t>(cursorColumn < localWidth ? cursorColumn : localWidth - 1);
    btCursorRow = static_cast<uint8_t>(cursorRow < localHeight ? cursorRow : localHeight - 1);
  }
}

// Header plus two bytes per cell, or 0 when there are no dimensions or the total exceeds
// INT32_MAX: 80 x 25 gives 48 + 4000 = 4048.
int BXSessionScreenSnapshotSize() {
  int width = 0, height = 0;
  if (!BXSessionSnapshotDimensions(&width, &height)) return 0;
  uint64_t size = BX_SNAPSHOT_HEADER_SIZE + static_cast<uint64_t>(width) * height * kCellBytes;
  return size > INT32_MAX ? 0 : static_cast<int>(size);
}

// The session screen's size when it exists; false for a remote caller whose session screen could
// not be made; 1 x 1 while emulating without one; otherwise the local window's size.
bool BXSessionSnapshotDimensions(int *width, int *height) {
  int w, h;
  if (bSessionScreenAvailable) {
    w = gSession.width;
    h = gSession.height;
  } else if (bx_control.baud != 0 && nSessionScreenError != 0) {
    return false;  // a remote caller whose screen copy could not be made
  } else if (bSessionScreenEmulating) {
    w = h = 1;
  } else {
    w = WindowWidth();
    h = WindowHeight();
  }
  if (width) *width = w;
  if (height) *height = h;
  return true;
}

// Needs a buffer of at least BXSessionScreenSnapshotSize bytes; the cells are written first and
// the header last.
bool BXSessionScreenSave(void *buffer, size_t size) {
  const int needed = BXSessionScreenSnapshotSize();
  if (!buffer || needed == 0 || size < static_cast<size_t>(needed)) return false;
  int width = 0, height = 0;
  BXSessionSnapshotDimensions(&width, &height);
  // Value-initializing zeroes the reserved bytes, which BXSessionScreenRestore requires.
  SnapshotHeader header{};
  memcpy(header.magic, "BXS1", 4);
  header.version = 1;
  header.total_size = static_cast<uint32_t>(needed);
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height);
  uint8_t *cells = static_cast<uint8_t *>(buffer) + BX_SNAPSHOT_HEADER_SIZE;
  if (bSessionScreenAvailable) {
    header.window_left = static_cast<uint32_t>(gSession.left + 1);
    header.window_top = static_cast<uint32_t>(gSession.top + 1);
    header.window_right = static_cast<uint32_t>(gSession.right + 1);
    header.window_bottom = static_cast<uint32_t>(gSession.bottom + 1);
    header.cursor_column = static_cast<uint32_t>(gSession.column + 1);
    header.cursor_row = static_cast<uint32_t>(gSession.row + 1);
    header.attribute = gSession.attribute;
    header.scrolling = gSession.scrolling ? 1 : 0;
    memcpy(cells, gSession.cells.data, gSession.cells.size);
  } else {
    // Without a session screen the image holds the local window's contents, so its recorded window
    // is the whole image, (1, 1) to (width, height).
    header.window_left = header.window_top = 1;
    header.window_right = static_cast<uint32_t>(width);
    header.window_bottom = static_cast<uint32_t>(height);
    header.cursor_column = static_cast<uint32_t>(btCursorColumn + 1);
    header.cursor_row = static_cast<uint32_t>(btCursorRow + 1);
    header.attribute = btCurrentAttribute;
    header.scrolling = 1;
    BXScrnGetText(1, 1, width, height, cells);
  }
  memcpy(buffer, &header, sizeof header);
  return true;
}

// Accepts only an image of the current dimensions and checks every field before changing anything;
// with a session screen the image is also redrawn on the caller's terminal.
bool BXSessionScreenRestore(const void *image, size_t size) {
  if (!image || size < BX_SNAPSHOT_HEADER_SIZE) return false;
  SnapshotHeader h;
  memcpy(&h, image, sizeof h);
  int width = 0, height = 0;
  if (!BXSessionSnapshotDimensions(&width, &height)) return false;
  const uint64_t cellCount = static_cast<uint64_t>(h.width) * h.height;
  // Every rule is checked before anything changes: a damaged image leaves
  // both screens as they are.
  if (memcmp(h.magic, "BXS1", 4) != 0 || h.version != 1) return false;
  if (h.width == 0 || h.height == 0 || cellCount >= kSnapshotCellLimit) return false;
  // The total must match the dimensions exactly and fit in the given size, so the cell copies
  // below never read past the image.
  if (h.total_size != BX_SNAPSHOT_HEADER_SIZE + cellCount * kCellBytes || h.total_size > size) return false;
  if (h.width != static_cast<uint32_t>(width) || h.height != static_cast<uint32_t>(height)) return false;
  if (h.window_left < 1 || h.window_left > h.window_right || h.window_right > h.width) return false;
  if (h.window_top < 1 || h.window_top > h.window_bottom || h.window_bottom > h.height) return false;
  // Cursor values are relative to the recorded window and must lie within its width and height.
  if (h.cursor_column < 1 || h.cursor_column > h.window_right - h.window_left + 1) return false;
  if (h.cursor_row < 1 || h.cursor_row > h.window_bottom - h.window_top + 1) return false;
  if (h.scrolling > 1 || h.reserved1[0] || h.reserved1[1] || h.reserved1[2] || h.reserved2[0] || h.reserved2[1])
    return false;
  const uint8_t *cells = static_cast<const uint8_t *>(image) + BX_SNAPSHOT_HEADER_SIZE;

  // Without a session screen the cells go into the local screen through a temporary full-image
  // window, then the recorded window, cursor, attribute and scrolling are set.
  if (!bSessionScreenAvailable) {
    BXScrnSetBoundary(1, 1, static_cast<uint8_t>(width), static_cast<uint8_t>(height));
    BXScrnPutText(1, 1, width, height, cells);
    BXScrnSetBoundary(static_cast<uint8_t>(h.window_left), static_cast<uint8_t>(h.window_top),
                      static_cast<uint8_t>(h.window_right), static_cast<uint8_t>(h.window_bottom));
    BXScrnSetCursorPos(static_cast<int>(h.cursor_column), static_cast<int>(h.cursor_row));
    btCurrentAttribute = h.attribute;
    bScrollEnabled = h.scrolling != 0;
    return true;
  }

  // Redraw the caller's screen first, while the session screen still shows
  // what the caller has, so only what differs is sent.
  const bool graphics = bx_control.user_ansi || bx_control.user_avatar;
  // The window is opened to the whole screen before redrawing, which addresses every cell from (1,
  // 1); the recorded window is set afterwards.
  gSession.left = gSession.top = 0;
  gSession.right = gSession.width - 1;
  gSession.bottom = gSession.height - 1;
  // ANSI or AVATAR terminals get one bx_puttext of the whole image; others get a cleared screen
  // and the text of each row.
  if (graphics) {
    bx_puttext(1, 1, width, height, cells);
  } else {
    bx_clr_scr();
    // The cursor's screen position: the recorded window origin plus the window-relative cursor.
    const int cursorRow = static_cast<int>(h.window_top + h.cursor_row - 1);
    const int cursorColumn = static_cast<int>(h.window_left + h.cursor_column - 1);
    for (int row = 1; row <= height; ++row) {
      const uint8_t *line = cells + static_cast<size_t>(row - 1) * width * kCellBytes;
      // Finds the last non-blank column of the row, with spaces and zero bytes counting as blank;
      // a wholly blank row still sends its first cell.
      int last = 1;
      for (int c = width; c >= 1; --c) {
        uint8_t ch = line[(c - 1) * kCellBytes];
        if (ch != ' ' && ch != 0) {
          last = c;
          break;
        }
      }
      // On the cursor's row, output stops just before the cursor so the terminal's cursor ends
      // where the image has it: a cursor at screen column 5 sends columns 1 to 4, and rows below
      // it are not sent.
      if (row == cursorRow) last = cursorColumn - 1;
      for (int c = 1; c <= last; ++c) {
        uint8_t ch = line[(c - 1) * kCellBytes];
        // Zero bytes go out as spaces.
        bx_putch(ch == 0 ? ' ' : ch);
      }
      if (row == cursorRow) break;
      // A row sent to its full width gets no CR LF.
      if (last < width) bx_disp_str("\r\n");
    }
  }
  // Taken only after the redraw, which ran against the old contents.
  memcpy(gSession.cells.data, cells, gSession.cells.size);
  gSession.left = static_cast<int>(h.window_left) - 1;
  gSession.top = static_cast<int>(h.window_top) - 1;
  gSession.right = static_cast<int>(h.window_right) - 1;
  gSession.bottom = static_cast<int>(h.window_bottom) - 1;
  gSession.column = static_cast<int>(h.cursor_column) - 1;
  gSession.row = static_cast<int>(h.cursor_row) - 1;
  gSession.attribute = h.attribute;
  gSession.scrolling = h.scrolling != 0;
  // Marking the whole screen makes the present below copy the restored cells into the local
  // screen.
  gSession.markDirty(0, 0, gSession.width - 1, gSession.height - 1);
  BXSessionScreenPresent();
  // Plain terminals already have the cursor in place from the row output; graphics terminals are
  // sent its row and column and the attribute.
  if (graphics) {
    bx_set_cursor(static_cast<int>(h.cursor_row), static_cast<int>(h.cursor_column));
    bx_set_attrib(h.attribute);
  }
  return true;
}

// ---- local pop-up windows ---------------------------------------------------------

struct BXScrnWindow {
  // Rectangle in 1-based local window coordinates, and the cells it covered before the frame was
  // drawn.
  int left, top, right, bottom;
  CellBuffer saved;
};

namespace {
constexpr uint8_t kFrameTopLeft = 214, kFrameTopRight = 183, kFrameBottomLeft = 211, kFrameBottomRight = 189,
                  kFrameHorizontal = 196, kFrameVertical = 186;
}

// Needs at least 2 x 2 cells, else null; the covered cells are saved first, then the frame is
// drawn through the BXScrn calls, so while emulating it lands on the session screen. The attribute
// stays at frame_attribute afterwards.
BXScrnWindow *BXScrnCreateWindow(int left, int top, int right, int bottom, uint8_t frame_attribute,
                                 const char *title, uint8_t title_attribute) {
  if (right < left + 1 || bottom < top + 1) return nullptr;
  BXScrnWindow *window = new (std::nothrow) BXScrnWindow;
  if (!window) return nullptr;
  window->left = left, window->top = top, window->right = right, window->bottom = bottom;
  if (!window->saved.allocate(static_cast<size_t>(right - left + 1) * (bottom - top + 1) * kCellBytes)) {
    delete window;
    return nullptr;
  }
  BXScrnGetText(left, top, right, bottom, window->saved.data);

  const int inner = right - left - 1;
  const size_t titleLength = title ? strlen(title) : 0;
  // Scrolling is held off so the frame's last cell in the window's bottom-right corner cannot
  // scroll; it is switched back on at the end whatever it was before.
  BXScrnEnableScrolling(false);
  BXScrnSetAttribute(frame_attribute);
  BXScrnSetCursorPos(left, top);
  BXScrnDisplayChar(kFrameTopLeft);
  // The title goes in only with a space on each side inside the frame: inner 20 with a 6-character
  // title gives 6 rules before and 6 after; an odd remainder adds one more rule after.
  if (titleLength > 0 && static_cast<int>(titleLength) + 2 <= inner) {
    const int before = (inner - static_cast<int>(titleLength) - 2) / 2;
    const int after = inner - static_cast<int>(titleLength) - 2 - before;
    for (int i = 0; i < before; ++i) BXScrnDisplayChar(kFrameHorizontal);
    BXScrnDisplayChar(' ');
    BXScrnSetAttribute(title_attribute);
    BXScrnDisplayBuffer(title, static_cast<int>(titleLength));
    BXScrnSetAttribute(frame_attribute);
    BXScrnDisplayChar(' ');
    for (int i = 0; i < after; ++i) BXScrnDisplayChar(kFrameHorizontal);
  } else {
    for (int i = 0; i < inner; ++i) BXScrnDisplayChar(kFrameHorizontal);
  }
  BXScrnDisplayChar(kFrameTopRight);
  for (int row = top + 1; row < bottom; ++row) {
    BXScrnSetCursorPos(left, row);
    BXScrnDisplayChar(kFrameVertical);
    for (int i = 0; i < inner; ++i) BXScrnDisplayChar(' ');
    BXScrnDisplayChar(kFrameVertical);
  }
  BXScrnSetCursorPos(left, bottom);
  BXScrnDisplayChar(kFrameBottomLeft);
  for (int i = 0; i < inner; ++i) BXScrnDisplayChar(kFrameHorizontal);
  BXScrnDisplayChar(kFrameBottomRight);
  BXScrnEnableScrolling(true);
  return window;
}

// Puts the saved cells back at the same window-relative rectangle, so the window boundaries must
// match those at creation.
void BXScrnDestroyWindow(BXScrnWindow *window) {
  if (!window) return;
  BXScrnPutText(window->left, window->top, window->right, window->bottom, window->saved.data);
  delete window;
}

// Null in silent mode or for null text; otherwise a framed box on screen rows 10 to 14 with the
// message on row 12, returned for BXScrnRemoveMessage.
BXScrnWindow *BXScrnShowMessage(const char *text) {
  if (bx_control.bx_silent_mode || !text) return nullptr;
  // The message is copied into 74 bytes, which bounds how long it can be.
  char message[74];
  BXStringCopy(message, text, sizeof message);
  const int n = static_cast<int>(strlen(message));
  // h is half the box width: a 10-character message gives h = 7 and a box from column 33 to 46,
  // frame, space, text from column 35, space, frame.
  const int h = (n + 4) / 2;
  BXStoreTextInfo();
  const uint8_t colour = bx_control.colour_table[BX_COLOUR_POPUP];
  // The full-screen window makes the box coordinates screen coordinates.
  BXScrnSetBoundary(1, 1, BX_SCRN_COLUMNS, BX_SCRN_ROWS);
  BXScrnWindow *window = BXScrnCreateWindow(40 - h, 10, n - h + 43, 14, colour, "", colour);
  if (window) {
    BXScrnSetAttribute(colour);
    BXScrnSetCursorPos(42 - h, 12);
    BXScrnDisplayBuffer(message, n);
  }
  BXRestoreTextInfo();
  return window;
}

void BXScrnRemoveMessage(BXScrnWindow *window) {
  if (!window || bx_control.bx_silent_mode) {
    if (window) delete window;  // nothing was drawn for it
    return;
  }
  BXStoreTextInfo();
  // The full-screen window matches the one the box was created under, so its saved cells go back
  // where they came from.
  BXScrnSetBoundary(1, 1, BX_SCRN_COLUMNS, BX_SCRN_ROWS);
  BXScrnDestroyWindow(window);
  BXRestoreTextInfo();
}

// ---- the screen output goes to ------------------------------------------------------

bool BXDisplayWindowIsFullWidth() {
  // Only the top-left corner and the width are tested; the bottom edge may be anywhere.
  if (bSessionScreenAvailable)
    return gSession.left == 0 && gSession.top == 0 && gSession.right == gSession.width - 1;
  return btLeftBoundary == 0 && btTopBoundary == 0 && btRightBoundary == BX_SCRN_COLUMNS - 1;
}

// Window size and 1-based cursor, from the session screen when there is one.
BXDisplayInfo BXDisplayGetInfo() {
  if (bSessionScreenAvailable) {
    return {gSession.windowWidth(), gSession.windowHeight(), gSession.column + 1, gSession.row + 1,
            gSession.attribute};
  }
  return {WindowWidth(), WindowHeight(), btCursorColumn + 1, btCursorRow + 1, btCurrentAttribute};
}

// Session output is presented after each write so the local screen follows it.
void BXDisplayWrite(const void *data, size_t length) {
  if (bSessionScreenAvailable) {
    BXSessionScreenDisplayBuffer(data, static_cast<int>(length));
    BXSessionScreenPresent();
  } else {
    BXScrnDisplayBuffer(data, static_cast<int>(length));
  }
}

// Sets both screens, so a later present or local write uses the same attribute.
void BXDisplaySetAttribute(uint8_t attribute) {
  if (bSessionScreenAvailable) BXSessionScreenSetAttribute(attribute);
  BXScrnSetAttribute(attribute);
}

void BXDisplaySetCursor(int column, int row) {
  if (bSessionScreenAvailable) {
    BXSessionScreenSetCursorPos(column, row);
    BXSessionScreenPresent();
  } else {
    BXScrnSetCursorPos(column, row);
  }
}

void BXDisplayClear() {
  if (bSessionScreenAvailable) {
    BXSessionScreenClear();
    BXSessionScreenPresent();
  } else {
    BXScrnClear();
  }
}

void BXDisplayClearToEndOfLine() {
  if (bSessionScreenAvailable) {
    BXSessionScreenClearToEndOfLine();
    BXSessionScreenPresent();
    return;
  }
  // Blanks through column 80 with scrolling held off, so that the last
  // cell cannot scroll the copy; then the cursor goes back.
  const int column = btCursorColumn + 1, row = btCursorRow + 1;
  BXScrnEnableScrolling(false);
  for (int i = column; i <= WindowWidth(); ++i) BXScrnDisplayChar(' ');
  BXScrnEnableScrolling(true);
  BXScrnSetCursorPos(column, row);
}

bool BXDisplayGetText(int left, int top, int right, int bottom, void *block) {
  if (bSessionScreenAvailable) return BXSessionScreenGetText(left, top, right, bottom, block);
  return BXScrnGetText(left, top, right, bottom, block);
}

bool BXDisplayPutText(int left, int top, int right, int bottom, const void *block) {
  if (bSessionScreenAvailable) {
    bool ok = BXSessionScreenPutText(left, top, right, bottom, block);
    BXSessionScreenPresent();
    return ok;
  }
  return BXScrnPutText(left, top, right, bottom, block);
}

bool BXDisplayCopyText(int left, int top, int right, int bottom, int new_left, int new_top) {
  if (bSessionScreenAvailable) {
    bool ok = BXSessionScreenCopyText(left, top, right, bottom, new_left, new_top);
    BXSessionScreenPresent();
    return ok;
  }
  // The local copy reports no result, so true is returned even when nothing was copied.
  BXScrnCopyText(left, top, right, bottom, new_left, new_top);
  return true;
}
