// Drawing a small field (a status-bar value, the cursor block) so that only
// the cells the caller does not already see travel: the kit's copy of the
// caller's screen says what is there, so a counter that goes from 004 to
// 005 sends one digit, and a redraw of an unchanged field sends nothing.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "door.h"

namespace {

// Unchanged cells between two changed ones that are sent again rather than
// paying for a cursor move.
constexpr int kResendGap = 3;

}  // namespace

void drawField(int row, int column, std::initializer_list<FieldPart> parts) {
  const int width = bx_control.user_screenwidth;
  if (row < 1 || column < 1 || column > width) return;
  std::vector<uint8_t> cells;
  for (const FieldPart &part : parts) {
    const uint8_t attribute = bx_color_config(part.colour);
    for (const char *c = part.text; *c; ++c) {
      cells.push_back(static_cast<uint8_t>(*c));
      cells.push_back(attribute);
    }
  }
  // A field never wraps onto the next row.
  const int count = std::min(static_cast<int>(cells.size() / 2), width - column + 1);
  if (count <= 0) return;

  KitHold hold;
  std::vector<uint8_t> shown(static_cast<std::size_t>(count) * 2);
  const bool known = bx_gettext(column, row, column + count - 1, row, shown.data());
  int cursorRow = 0, cursorColumn = 0;
  bx_get_cursor(&cursorRow, &cursorColumn);
  // Where the caller's cursor is after what this call sent; -1 unknown.
  int at = cursorRow == row ? cursorColumn : -1;
  bool sent = false;
  auto send = [&](int i) {
    const uint8_t *cell = &cells[static_cast<std::size_t>(i) * 2];
    bx_set_attrib(cell[1]);
    const char ch = static_cast<char>(cell[0]);
    bx_disp(&ch, 1, true);
    at = column + i + 1;
    sent = true;
  };
  for (int i = 0; i < count; ++i) {
    const uint8_t *cell = &cells[static_cast<std::size_t>(i) * 2];
    if (known && memcmp(cell, &shown[static_cast<std::size_t>(i) * 2], 2) == 0) continue;
    const int target = column + i;
    if (at == target && target < width) {
      // Already there.  (The last column is never taken on trust: a
      // terminal may still be waiting to wrap there.)
    } else if (at >= column && at < target && target - at <= kResendGap) {
      for (int g = at - column; g < i; ++g) send(g);
    } else {
      bx_set_cursor(row, target);
      at = target;
    }
    send(i);
  }
  // Clears and blanks drawn next take the current colours: leave none
  // behind that shows on a blank.
  if (sent && (bx_control.bx_cur_attrib & 0xF0) != 0) bx_set_attrib(0x07);
}
