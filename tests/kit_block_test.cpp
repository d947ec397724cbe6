// Screen blocks: reading and writing rectangles, scrolling the chat area,
// and what those cost on the caller's line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BXScrn.h"
#include "kit_session.h"
#include "vterm_screen.h"

using qbtest::KitSession;
using qbtest::Terminal;

namespace {

// Raw escape byte that starts every ANSI sequence the expected outputs below are built from.
const std::string ESC = "\x1b";

// Compares every cell of the kit's copy with the terminal's screen.  A
// blank shows only its background, and the kit does not resend a blank
// whose foreground alone changed, so only backgrounds are compared there.
void expectSameScreen(const qbtest::VTermScreen &term, const std::string &when) {
  // The bounds are fixed at 25 rows by 80 columns, so this helper only fits a session with the
  // default screen size; the terminal's 0-based cell is read at (row - 1, column - 1).
  for (int row = 1; row <= 25; ++row)
    for (int column = 1; column <= 80; ++column) {
      qbtest::ScreenCell cell = term.cell(row - 1, column - 1);
      // An empty terminal cell reports a null character, which is counted as a space so it matches
      // the kit's blank.
      char expected = static_cast<char>(cell.ch() == U'\0' ? ' ' : cell.ch());
      ASSERT_EQ(qbtest::LocalChar(row, column), expected)
          << when << " at " << row << "," << column << "\n" << term.dump();
      if (expected != ' ') {
        ASSERT_EQ(qbtest::LocalAttribute(row, column), cell.pc_attribute())
            << when << " at " << row << "," << column;
      } else {
        // 0x70 keeps only the background bits of a PC attribute, so a blank 0x07 and a blank 0x0F
        // compare equal, while a blank 0x17 does not.
        ASSERT_EQ(qbtest::LocalAttribute(row, column) & 0x70, cell.pc_attribute() & 0x70)
            << when << " at " << row << "," << column;
      }
    }
}

// A chat area of 21 rows with a different coloured line on each.
void fillChatArea() {
  // Each row gets three attribute changes, so a scroll must carry colour runs as well as text.
  for (int row = 1; row <= 21; ++row) {
    bx_set_cursor(row, 1);
    bx_set_attrib(0x07);
    bx_printf("[12:%02d] ", row);
    // Cycles the name colour through 0x09..0x0F, so neighbouring rows never share the same
    // attribute.
    bx_set_attrib(0x08 | (row % 7 + 1));
    bx_printf("<caller%d> ", row % 5);
    bx_set_attrib(0x07);
    bx_printf("message number %d with some text", row);
  }
}

TEST(Scroll, TheCallersScreenFollowsTheCopy) {
  KitSession kit;
  qbtest::VTermScreen term(25, 80, qbtest::VTermScreen::Encoding::Cp437);
  fillChatArea();
  bx_set_cursor(25, 1);
  bx_printf("`bright white blue`input row``");
  term.feed(kit.received());
  expectSameScreen(term, "before scrolling");

  struct {
    int distance;
    uint16_t flags;
  } scrolls[] = {{1, 0}, {3, 0}, {-2, 0}, {1, BX_SCROLL_NO_CLEAR}, {-1, BX_SCROLL_NO_CLEAR}, {30, 0}};
  for (const auto &s : scrolls) {
    // Refilling before each scroll makes every case start from the same content, whatever the
    // previous scroll left behind.
    fillChatArea();
    // The cursor sits outside the scrolled area, so the test can show that the scroll puts it back
    // where it was.
    bx_set_cursor(25, 11);
    term.feed(kit.received());
    ASSERT_TRUE(bx_scroll(1, 1, 80, 21, s.distance, s.flags));
    term.feed(kit.received());
    expectSameScreen(term, "scroll " + std::to_string(s.distance) + " flags " + std::to_string(s.flags));
    int row = 0, column = 0;
    bx_get_cursor(&row, &column);
    EXPECT_EQ(row, 25);
    EXPECT_EQ(column, 11);
    // The terminal counts from zero, so {24, 10} is the kit's row 25, column 11.
    EXPECT_EQ(term.cursor(), (qbtest::CursorPos{24, 10}));
  }
}

TEST(Scroll, APartialWidthRectangle) {
  KitSession kit;
  qbtest::VTermScreen term(25, 80, qbtest::VTermScreen::Encoding::Cp437);
  fillChatArea();
  term.feed(kit.received());
  // Columns 5..40 of rows 3..12 are not full width, so the scroll-region path cannot be used here
  // and the content has to be redrawn.
  ASSERT_TRUE(bx_scroll(5, 3, 40, 12, 2, 0));
  term.feed(kit.received());
  expectSameScreen(term, "partial rectangle");
}

TEST(Scroll, DistanceBeyondTheRectangleBlanksItAll) {
  KitSession kit;
  fillChatArea();
  ASSERT_TRUE(bx_scroll(1, 1, 80, 21, 50, 0));
  // A distance of 50 against 21 rows leaves no row to keep, so every row of the area ends up as 80
  // spaces.
  for (int row = 1; row <= 21; ++row) EXPECT_EQ(qbtest::LocalRow(row), std::string(80, ' ')) << row;
}

TEST(Scroll, NothingToDo) {
  KitSession kit;
  fillChatArea();
  // Drains what filling sent, so only the scroll's own output is checked next.
  kit.received();
  EXPECT_TRUE(bx_scroll(1, 1, 80, 21, 0, 0));
  // A zero distance succeeds and puts nothing on the line.
  EXPECT_EQ(kit.received(), "");
}

TEST(Scroll, CellByCellIdenticalRowsOnlyBlankTheNewRow) {
  KitSession kit;
  // Turns on scrolling by redrawing, so the result depends on comparing old and new rows instead
  // of using a scroll region.
  bx_control.bx_cell_scroll = true;
  for (int row = 1; row <= 10; ++row) {
    bx_set_cursor(row, 1);
    bx_disp_str("same text on every row");
  }
  bx_set_cursor(25, 1);
  kit.received();
  ASSERT_TRUE(bx_scroll(1, 1, 80, 10, 1, 0));
  // Rows 1..9 already hold what moves into them, so only row 10 needs a cursor move and an erase
  // to end of line. The cursor then returns to 25;1.
  EXPECT_EQ(kit.received(), ESC + "[10;1H" + ESC + "[K" + ESC + "[25;1H");
}

// A full-width scroll travels as a scroll region: set the region, go to its
// edge, line feeds (or reverse indexes), reset the region, cursor back.
TEST(Scroll, AFullWidthScrollSendsAScrollRegion) {
  KitSession kit;
  fillChatArea();
  bx_set_attrib(0x07);
  bx_set_cursor(25, 11);
  kit.received();
  ASSERT_TRUE(bx_scroll(1, 1, 80, 21, 2, 0));
  // Scrolling up by 2 sets region 1;21, moves to its bottom row 21;1, sends two line feeds, resets
  // the region and returns to 25;11.
  EXPECT_EQ(kit.received(), ESC + "[1;21r" + ESC + "[21;1H\n\n" + ESC + "[r" + ESC + "[25;11H");
  ASSERT_TRUE(bx_scroll(1, 1, 80, 21, -1, 0));
  // Scrolling down by 1 goes to the top row 1;1 and sends one reverse index instead of line feeds.
  EXPECT_EQ(kit.received(), ESC + "[1;21r" + ESC + "[1;1H" + ESC + "M" + ESC + "[r" + ESC + "[25;11H");
}

// The caller's screen after each scroll equals the kit's copy, for the
// usual screen sizes, both ways of scrolling, rows kept or blanked, and a
// window narrower than the screen; cursor and colour are as before.
TEST(Scroll, EveryWayTheCallersScreenEqualsTheCopy) {
  struct Size {
    int width, length;
  };
  // Each size is run with both scroll methods and with a full or half-width window, which gives
  // twelve sessions.
  for (Size size : {Size{80, 24}, Size{80, 25}, Size{132, 50}}) {
    for (bool cellScroll : {false, true}) {
      for (bool narrowWindow : {false, true}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.length) +
                     (cellScroll ? " cell by cell" : " scroll region") + (narrowWindow ? " narrow window" : ""));
        qbtest::KitOptions options;
        options.screen_width = static_cast<uint8_t>(size.width);
        options.screen_length = static_cast<uint16_t>(size.length);
        KitSession kit(options);
        bx_control.bx_cell_scroll = cellScroll;
        const int width = narrowWindow ? size.width / 2 : size.width;
        // Halving the width means a 132-column screen scrolls only columns 1..66, so none of these
        // cases can use a full-width scroll region.
        if (narrowWindow) BXSessionScreenSetBoundary(1, 1, width, size.length);
        qbtest::VTermScreen term(size.length, size.width, qbtest::VTermScreen::Encoding::Cp437);
        // Leaves three rows below the scrolled area: an 80x25 screen scrolls rows 1..22 and a
        // 132x50 screen scrolls rows 1..47.
        const int area = size.length - 3;
        auto fill = [&] {
          for (int row = 1; row <= area; ++row) {
            bx_set_cursor(row, 1);
            bx_set_attrib(row % 3 == 0 ? 0x17 : 0x07);
            bx_printf("[12:%02d] ", row);
            bx_set_attrib(0x08 | (row % 7 + 1));
            bx_printf("<caller%d> ", row % 5);
            bx_set_attrib(0x07);
            // The prefixes take 8 + 10 = 18 columns, so width - 20 characters of text end each
            // line two columns short of the window's edge, for example 60 on an 80-column screen.
            bx_printf("%.*s", width - 20, "message text that runs on and on to the far right edge of a wide screen "
                                          "and further still, past column one hundred and thirty-two");
          }
          bx_set_cursor(size.length, 11);
          // Leaves a distinctive cursor position and colour, which the checks below expect to
          // survive the scroll.
          bx_set_attrib(0x1E);
        };
        auto expectSame = [&](const std::string &when) {
          // Two bytes per cell, character then attribute, for the whole window.
          std::vector<uint8_t> cells(static_cast<size_t>(width) * size.length * 2);
          ASSERT_TRUE(BXSessionScreenGetText(1, 1, width, size.length, cells.data()));
          for (int row = 1; row <= size.length; ++row)
            for (int column = 1; column <= width; ++column) {
              // Row-major offset: row 2, column 3 of an 80-wide window is cell 82, which is bytes
              // 164 and 165.
              const uint8_t *mine = &cells[(static_cast<size_t>(row - 1) * width + column - 1) * 2];
              qbtest::ScreenCell cell = term.cell(row - 1, column - 1);
              char expected = static_cast<char>(cell.ch() == U'\0' ? ' ' : cell.ch());
              ASSERT_EQ(static_cast<char>(mine[0] == 0 ? ' ' : mine[0]), expected)
                  << when << " at " << row << "," << column << "\n" << term.dump();
              // A blank cell compares only its background bits, as in expectSameScreen; every
              // other cell compares its full attribute.
              const uint8_t mask = expected == ' ' ? 0x70 : 0xFF;
              ASSERT_EQ(mine[1] & mask, cell.pc_attribute() & mask) << when << " at " << row << "," << column;
            }
        };
        struct {
          int distance;
          uint16_t flags;
        } scrolls[] = {{1, 0}, {3, 0}, {-2, 0}, {1, BX_SCROLL_NO_CLEAR}, {-1, BX_SCROLL_NO_CLEAR}, {area + 5, 0}};
        for (const auto &scroll : scrolls) {
          const std::string when = "scroll " + std::to_string(scroll.distance) + " flags " + std::to_string(scroll.flags);
          fill();
          term.feed(kit.received(5));
          ASSERT_TRUE(bx_scroll(1, 1, width, area, scroll.distance, scroll.flags)) << when;
          // What is written next lands where it did before and in the same
          // colour.
          bx_disp_str("Z");
          term.feed(kit.received(5));
          expectSame(when);
          // The attribute set by fill, 0x1E, must still be current after the scroll.
          EXPECT_EQ(bx_control.bx_cur_attrib, 0x1E) << when;
          // Column 11 counted from zero is column 12, one past the Z written at column 11.
          EXPECT_EQ(term.cursor(), (qbtest::CursorPos{size.length - 1, 11})) << when;
          int row = 0, column = 0;
          bx_get_cursor(&row, &column);
          EXPECT_EQ(row, size.length) << when;
          EXPECT_EQ(column, 12) << when;
        }
      }
    }
  }
}

TEST(Scroll, AvatarSendsOneCommand) {
  KitSession kit(Terminal::Avatar);
  fillChatArea();
  bx_set_cursor(25, 1);
  kit.received();
  ASSERT_TRUE(bx_scroll(1, 1, 80, 21, 1, 0));
  // One Avatar sequence replaces the whole escape-sequence exchange for the same scroll.
  EXPECT_EQ(kit.received(), std::string("\x16\x0a\x01\x01\x01\x15\x50", 7));
  // Row 2's line has moved up into row 1, and the freed bottom row 21 is blank.
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 8), "[12:02] ");
  EXPECT_EQ(qbtest::LocalRow(21), std::string(80, ' '));
  ASSERT_TRUE(bx_scroll(1, 1, 80, 21, -2, 0));
  EXPECT_EQ(kit.received(), std::string("\x16\x0b\x02\x01\x01\x15\x50", 7));
  // Scrolling down by 2 carries that same line from row 1 to row 3 and blanks row 1.
  EXPECT_EQ(qbtest::LocalRow(3).substr(0, 8), "[12:02] ");
  EXPECT_EQ(qbtest::LocalRow(1), std::string(80, ' '));
}

TEST(Scroll, RefusedWithoutGraphicsOrOutsideTheWindow) {
  {
    KitSession kit(Terminal::Plain);
    bx_disp_str("keep");
    kit.received();
    bx_control.bx_error = 0;
    // A plain terminal cannot be scrolled, so the call fails before it touches either the local
    // copy or the line.
    EXPECT_FALSE(bx_scroll(1, 1, 80, 21, 1, 0));
    EXPECT_EQ(bx_control.bx_error, BX_ERR_NOGRAPHICS);
    EXPECT_EQ(qbtest::LocalRow(1).substr(0, 4), "keep");
    EXPECT_EQ(kit.received(), "");
  }
  KitSession kit;
  struct {
    int left, top, right, bottom;
  } bad[] = {{0, 1, 10, 10}, {1, 0, 10, 10}, {10, 1, 9, 10}, {1, 10, 10, 9}, {1, 1, 81, 10}, {1, 1, 10, 26}};
  // Large enough for even the oversized rectangles, so only the parameter check can make these
  // calls fail.
  char block[81 * 26 * 2];
  for (const auto &r : bad) {
    bx_control.bx_error = 0;
    EXPECT_FALSE(bx_scroll(r.left, r.top, r.right, r.bottom, 1, 0));
    EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
    bx_control.bx_error = 0;
    EXPECT_FALSE(bx_gettext(r.left, r.top, r.right, r.bottom, block));
    EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
    bx_control.bx_error = 0;
    EXPECT_FALSE(bx_puttext(r.left, r.top, r.right, r.bottom, block));
    EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  }
  bx_control.bx_error = 0;
  // A valid rectangle with no buffer is also refused.
  EXPECT_FALSE(bx_gettext(1, 1, 2, 2, nullptr));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
}

TEST(PutText, SendsOnlyWhatChanged) {
  KitSession kit;
  bx_set_attrib(0x07);
  bx_disp_str("0123456789ABCDEFGHIJ");
  bx_set_cursor(5, 5);
  kit.received();
  uint8_t block[20 * 2];
  ASSERT_TRUE(bx_gettext(1, 1, 20, 1, block));
  // Writing back exactly what was read is the baseline: no cell differs.
  ASSERT_TRUE(bx_puttext(1, 1, 20, 1, block));
  EXPECT_EQ(kit.received(), "") << "an unchanged block sends nothing";

  // Change column 3 and column 8 (a gap of 4 unchanged cells: resent), and
  // column 19 (a gap of 10: a cursor move instead).
  block[2 * 2] = 'x';
  block[7 * 2] = 'y';
  block[18 * 2] = 'z';
  // Odd offsets are attribute bytes, so column 19 also changes colour to 0x0E.
  block[18 * 2 + 1] = 0x0E;
  ASSERT_TRUE(bx_puttext(1, 1, 20, 1, block));
  // The four unchanged cells between columns 3 and 8 are resent as text rather than moved over.
  // Column 19 gets a cursor move and 0x0E goes out as bold yellow. Cursor and colour are then put
  // back to 5;5 and 0x07.
  EXPECT_EQ(kit.received(), ESC + "[1;3Hx3456y" + ESC + "[1;19H" + ESC + "[1;33mz" + ESC + "[5;5H" + ESC + "[0;37;40m");
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 20), "01x3456y89ABCDEFGHzJ");
  EXPECT_EQ(qbtest::LocalAttribute(1, 19), 0x0E);
  int row = 0, column = 0;
  bx_get_cursor(&row, &column);
  EXPECT_EQ(row, 5);
  EXPECT_EQ(column, 5);
}

TEST(PutText, BlanksWithTheSameBackgroundCountAsUnchanged) {
  KitSession kit;
  bx_set_attrib(0x07);
  bx_set_cursor(5, 5);
  kit.received();
  // Cells 1..3 are blanks or nulls on a black background like the cleared screen, so they count as
  // unchanged. Only cell 4's 0x17 has a new background.
  uint8_t block[4 * 2] = {' ', 0x0F, 0, 0x07, ' ', 0x0C, 0, 0x17};
  ASSERT_TRUE(bx_puttext(1, 1, 4, 1, block));
  // Only column 4 is sent, a space on the new background, and then the cursor and background are
  // put back.
  EXPECT_EQ(kit.received(), ESC + "[1;4H" + ESC + "[44m " + ESC + "[5;5H" + ESC + "[40m");
}

TEST(SaveScreen, RoundTrip) {
  KitSession kit;
  qbtest::VTermScreen term(25, 80, qbtest::VTermScreen::Encoding::Cp437);
  fillChatArea();
  bx_set_cursor(22, 7);
  bx_set_attrib(0x1E);
  // Four header bytes, then two bytes for each of the 80 x 25 cells.
  std::vector<uint8_t> saved(4 + 80 * 25 * 2);
  ASSERT_TRUE(bx_save_screen(saved.data()));
  // The header holds the column before the row: a cursor at 22,7 gives 7 then 22, followed by the
  // attribute and 25.
  EXPECT_EQ(saved[0], 7);
  EXPECT_EQ(saved[1], 22);
  EXPECT_EQ(saved[2], 0x1E);
  EXPECT_EQ(saved[3], 25);
  term.feed(kit.received());
  // Clearing and writing over the screen means the check after restoring can only pass if every
  // cell is sent again.
  bx_clr_scr();
  bx_disp_str("scribble");
  ASSERT_TRUE(bx_restore_screen(saved.data()));
  term.feed(kit.received());
  expectSameScreen(term, "after restoring");
  // {21, 6} from zero is row 22, column 7, the cursor at the time of saving.
  EXPECT_EQ(term.cursor(), (qbtest::CursorPos{21, 6}));
  EXPECT_EQ(bx_control.bx_cur_attrib, 0x1E);
}

}  // namespace
