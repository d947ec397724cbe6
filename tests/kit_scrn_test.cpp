// The kit's 80 x 25 local screen buffer (kit/BXScrn.cpp), driven
// through the BXScrn functions and read back through pScrnBuffer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BXScrn.h"
#include "brannix.h"

namespace {

// The tests assume 80 columns and 25 rows, as their fixed numbers show.
constexpr int kCols = BX_SCRN_COLUMNS;
constexpr int kRows = BX_SCRN_ROWS;

// Cells by 0-based screen coordinates.
uint8_t Ch(int col, int row) { return pScrnBuffer[(row * kCols + col) * 2]; }
// Each cell takes two bytes, character then attribute, with rows of 80 cells back to back: cell
// (3, 1) is at bytes 166 and 167.
uint8_t Attr(int col, int row) { return pScrnBuffer[(row * kCols + col) * 2 + 1]; }

// The character and attribute a patterned screen holds at a cell.
uint8_t PatternCh(int col, int row) { return static_cast<uint8_t>('A' + (col + 3 * row) % 26); }
// At any column, neighbouring rows differ by 3 in character and by 1 in attribute, so a row moved
// by one can be told from its original. The mask keeps attributes below 0x80. Cell (10, 4), for
// example, holds 'W' in attribute 74.
uint8_t PatternAttr(int col, int row) { return static_cast<uint8_t>((col * 7 + row) & 0x7F); }

// Copies all 4000 bytes of the buffer, so comparing two snapshots shows a change anywhere.
std::vector<uint8_t> Snapshot() { return std::vector<uint8_t>(pScrnBuffer, pScrnBuffer + kCols * kRows * 2); }

// Both column bounds are 0-based and inclusive.
std::string RowText(int row, int from = 0, int to = kCols - 1) {
  std::string s;
  for (int c = from; c <= to; ++c) s += static_cast<char>(Ch(c, row));
  return s;
}

BXScrnTextInfo Info() {
  BXScrnTextInfo info{};
  BXScrnGetTextInfo(&info);
  return info;
}

// 0-based cursor in window coordinates.
std::pair<int, int> Cursor() {
  // GetTextInfo reports the cursor 1-based inside the current window. Subtracting 1 gives 0-based
  // window coordinates, so (0, 0) is the window's top-left cell, not the screen's.
  BXScrnTextInfo info = Info();
  return {info.cursor_column - 1, info.cursor_row - 1};
}

class ScrnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before each test because BellNeitherWritesNorMoves turns silent mode on, and
    // bx_control is shared by all tests.
    bx_control.bx_silent_mode = false;
    ASSERT_EQ(BXScrnInitialize(), 0);
    ASSERT_NE(pScrnBuffer, nullptr);
  }
  // Shutdown frees the buffer, so each test starts from a fresh initialise.
  void TearDown() override { BXScrnShutdown(); }

  // Writes the pattern straight into the buffer.
  static void FillPattern() {
    // Writes straight into pScrnBuffer, leaving the cursor, window and attribute as they were.
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) {
        pScrnBuffer[(r * kCols + c) * 2] = PatternCh(c, r);
        pScrnBuffer[(r * kCols + c) * 2 + 1] = PatternAttr(c, r);
      }
  }
  static bool IsPattern(int col, int row) {
    return Ch(col, row) == PatternCh(col, row) && Attr(col, row) == PatternAttr(col, row);
  }
  // A blank cell is a space in the given attribute.
  static bool IsBlank(int col, int row, uint8_t attr) {
    return Ch(col, row) == ' ' && Attr(col, row) == attr;
  }
};

// ---- start-up state --------------------------------------------------------

TEST_F(ScrnTest, InitializeClearsWithGreyOnBlackAndWholeScreenWindow) {
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) ASSERT_TRUE(IsBlank(c, r, 7)) << c << "," << r;
  BXScrnTextInfo info = Info();
  EXPECT_EQ(info.left, 1);
  EXPECT_EQ(info.top, 1);
  EXPECT_EQ(info.right, 80);
  EXPECT_EQ(info.bottom, 25);
  EXPECT_EQ(info.attribute, 7);
  EXPECT_EQ(info.cursor_column, 1);
  EXPECT_EQ(info.cursor_row, 1);
  // No session screen is available here.
  EXPECT_FALSE(BXSessionScreenAvailable());
}

TEST_F(ScrnTest, ClearFillsTheWindowInTheCurrentAttributeAndHomesTheCursor) {
  // The pattern and the cursor at (30, 12) are set first, so a clear that missed a cell or left
  // the cursor in place would show.
  FillPattern();
  BXScrnSetCursorPos(30, 12);
  BXScrnSetAttribute(0x1F);
  BXScrnClear();
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) ASSERT_TRUE(IsBlank(c, r, 0x1F)) << c << "," << r;
  EXPECT_EQ(Cursor(), std::make_pair(0, 0));
}

// ---- writing and wrapping --------------------------------------------------

TEST_F(ScrnTest, EightyCharactersOnRowOneWrapToColumnZeroOfRowTwo) {
  // Exactly 80 characters on row one wrap the cursor to the next row; that row is not the last, so
  // nothing scrolls.
  BXScrnSetAttribute(0x1E);
  BXScrnDisplayString(std::string(80, 'x').c_str());
  EXPECT_EQ(RowText(0), std::string(80, 'x'));
  for (int c = 0; c < kCols; ++c) EXPECT_EQ(Attr(c, 0), 0x1E);
  EXPECT_EQ(Cursor(), std::make_pair(0, 1));
  EXPECT_EQ(RowText(1), std::string(80, ' '));  // nothing scrolled
}

TEST_F(ScrnTest, SeventyNineCharactersLeaveTheCursorOnTheLastColumn) {
  BXScrnDisplayString(std::string(79, 'x').c_str());
  // The 79th character leaves the cursor on 0-based column 79 instead of wrapping.
  EXPECT_EQ(Cursor(), std::make_pair(79, 0));
}

TEST_F(ScrnTest, WritingTheBottomRightCellScrollsTheScreenUp) {
  FillPattern();
  BXScrnSetAttribute(0x4E);
  // SetCursorPos takes 1-based coordinates, so (80, 25) is the bottom-right cell.
  BXScrnSetCursorPos(80, 25);
  BXScrnDisplayChar('Z');
  // Every row moved up one; the written cell is now on row 24 (0-based 23).
  for (int r = 0; r < kRows - 2; ++r)
    for (int c = 0; c < kCols; ++c)
      ASSERT_TRUE(Ch(c, r) == PatternCh(c, r + 1) && Attr(c, r) == PatternAttr(c, r + 1)) << c << "," << r;
  EXPECT_EQ(Ch(79, 23), 'Z');
  EXPECT_EQ(Attr(79, 23), 0x4E);
  // Column 79 is left out because it now holds the written Z.
  for (int c = 0; c < kCols - 1; ++c) EXPECT_EQ(Ch(c, 23), PatternCh(c, 24));
  // The new bottom row is filled in the current attribute, 0x4E, not the default 7.
  for (int c = 0; c < kCols; ++c) EXPECT_TRUE(IsBlank(c, 24, 0x4E)) << c;
  EXPECT_EQ(Cursor(), std::make_pair(0, 24));
}

TEST_F(ScrnTest, ControlCharactersOtherThanTheHandledOnesAreWritten) {
  // Bytes outside the handled set (CR, LF, tab, backspace, bell) are written as they are and move
  // the cursor one column each, so these nine bytes leave it at column 9.
  const uint8_t others[] = {0, 1, 6, 11, 12, 14, 27, 127, 255};
  for (uint8_t ch : others) BXScrnDisplayChar(ch);
  for (size_t i = 0; i < sizeof others; ++i) EXPECT_EQ(Ch(static_cast<int>(i), 0), others[i]);
  EXPECT_EQ(Cursor(), std::make_pair(static_cast<int>(sizeof others), 0));
}

TEST_F(ScrnTest, CarriageReturnAndLineFeed) {
  // CR goes to column 0 of the same row. LF moves down one row and keeps the column, so after "cd"
  // the cursor at column 2 drops to row 2, and "ef" starts there.
  BXScrnDisplayString("ab\r\ncd\nef");
  EXPECT_EQ(RowText(0, 0, 2), "ab ");
  EXPECT_EQ(RowText(1, 0, 2), "cd ");
  // A line feed keeps the column.
  EXPECT_EQ(RowText(2, 0, 4), "  ef ");
  EXPECT_EQ(Cursor(), std::make_pair(4, 2));
}

// DisplayBuffer takes a length, so the NUL in the middle is written instead of ending the output.
TEST_F(ScrnTest, DisplayBufferWritesEveryByteIncludingNul) {
  const char data[] = {'a', 0, 'b'};
  BXScrnDisplayBuffer(data, 3);
  EXPECT_EQ(Ch(0, 0), 'a');
  EXPECT_EQ(Ch(1, 0), 0);
  EXPECT_EQ(Ch(2, 0), 'b');
  EXPECT_EQ(Cursor(), std::make_pair(3, 0));
}

// ---- scrolling ---------------------------------------------------------------

TEST_F(ScrnTest, LineFeedOnTheLastRowScrollsAndKeepsTheColumn) {
  FillPattern();
  BXScrnSetAttribute(0x20);
  // Column 6 (1-based) is 0-based column 5, which the scrolling line feed keeps; the new bottom
  // row takes the current attribute 0x20.
  BXScrnSetCursorPos(6, 25);
  BXScrnDisplayChar('\n');
  for (int c = 0; c < kCols; ++c) {
    EXPECT_EQ(Ch(c, 0), PatternCh(c, 1));
    EXPECT_EQ(Ch(c, 23), PatternCh(c, 24));
    EXPECT_TRUE(IsBlank(c, 24, 0x20));
  }
  EXPECT_EQ(Cursor(), std::make_pair(5, 24));
}

TEST_F(ScrnTest, WithScrollingOffALineFeedOnTheLastRowChangesNothing) {
  FillPattern();
  // With scrolling off, a line feed on the last row moves neither the screen nor the cursor; the
  // cursor stays at column 5, row 24.
  BXScrnEnableScrolling(false);
  BXScrnSetCursorPos(6, 25);
  auto before = Snapshot();
  BXScrnDisplayChar('\n');
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Cursor(), std::make_pair(5, 24));
}

TEST_F(ScrnTest, WithScrollingOffWritingPastTheLastCellDoesNotScroll) {
  FillPattern();
  BXScrnEnableScrolling(false);
  BXScrnSetCursorPos(80, 25);
  BXScrnDisplayChar('Q');
  // Q is written in the last cell even with scrolling off.
  EXPECT_EQ(Ch(79, 24), 'Q');
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      if (!(r == 24 && c == 79)) {
        ASSERT_TRUE(IsPattern(c, r)) << c << "," << r;
      }
  // The cursor wraps to column 0 of the same last row instead of a new one.
  EXPECT_EQ(Cursor(), std::make_pair(0, 24));
  // The next character overwrites column 0 of the last row, still no scroll.
  BXScrnDisplayChar('R');
  EXPECT_EQ(Ch(0, 24), 'R');
  EXPECT_TRUE(IsPattern(0, 0));
}

TEST_F(ScrnTest, ScrollUpAndInvalidateFollowsTheScrollingSwitch) {
  FillPattern();
  BXScrnEnableScrolling(false);
  auto before = Snapshot();
  // With scrolling off, the call changes nothing.
  BXScrnScrollUpAndInvalidate();
  EXPECT_EQ(Snapshot(), before);

  BXScrnEnableScrolling(true);
  BXScrnSetAttribute(0x17);
  // With scrolling on, every row moves up one along with its attributes, and the bottom row is
  // blanked in the current attribute 0x17.
  BXScrnScrollUpAndInvalidate();
  for (int c = 0; c < kCols; ++c) {
    EXPECT_EQ(Ch(c, 0), PatternCh(c, 1));
    EXPECT_EQ(Attr(c, 0), PatternAttr(c, 1));
    EXPECT_TRUE(IsBlank(c, 24, 0x17));
  }
}

// ---- tab, backspace, bell ------------------------------------------------

struct TabCase {
  // 0-based column before the tab. column_after is the 0-based column after it, and rows_down
  // counts the rows it moved.
  int start_column;  // 0-based
  int column_after;
  int rows_down;
};

class ScrnTabTest : public ScrnTest, public ::testing::WithParamInterface<TabCase> {};

TEST_P(ScrnTabTest, TabAdvancesToTheNextMultipleOfEight) {
  const TabCase &tc = GetParam();
  // Row 3 (1-based) is 0-based row 2, hence the 2 + rows_down below.
  BXScrnSetCursorPos(tc.start_column + 1, 3);
  auto before = Snapshot();
  BXScrnDisplayChar('\t');
  EXPECT_EQ(Cursor(), std::make_pair(tc.column_after, 2 + tc.rows_down));
  EXPECT_EQ(Snapshot(), before);  // a tab writes nothing
}

// The tab goes to the next multiple of 8 above the column, so 71 goes to 72. From 72 to 79 that
// stop is 80, past the last column 79, so the cursor wraps to column 0 of the next row.
INSTANTIATE_TEST_SUITE_P(Columns, ScrnTabTest,
                         ::testing::Values(TabCase{0, 8, 0}, TabCase{5, 8, 0}, TabCase{7, 8, 0},
                                           TabCase{8, 16, 0}, TabCase{71, 72, 0},
                                           TabCase{72, 0, 1}, TabCase{78, 0, 1},
                                           TabCase{79, 0, 1}));

TEST_F(ScrnTest, TabOnTheLastRowWrapsAndScrolls) {
  FillPattern();
  // Column 79 (1-based) is 0-based 78. Its next stop, 80, is past the row, and on the last row the
  // wrap scrolls the screen and blanks the new row in attribute 7.
  BXScrnSetCursorPos(79, 25);
  BXScrnDisplayChar('\t');
  EXPECT_EQ(Cursor(), std::make_pair(0, 24));
  EXPECT_EQ(Ch(0, 0), PatternCh(0, 1));
  EXPECT_TRUE(IsBlank(0, 24, 7));
}

TEST_F(ScrnTest, TabInANarrowWindowCountsWindowColumns) {
  // The window covers screen columns 11 to 20 (1-based), so window column 6 is 0-based 5 and the
  // tab stops at 8.
  BXScrnSetBoundary(11, 5, 20, 10);  // ten columns wide
  BXScrnSetCursorPos(6, 1);
  BXScrnDisplayChar('\t');
  EXPECT_EQ(Cursor(), std::make_pair(8, 0));
  BXScrnDisplayChar('\t');  // 16 is past the last column (9): wraps
  EXPECT_EQ(Cursor(), std::make_pair(0, 1));
}

TEST_F(ScrnTest, BackspaceAtColumnZeroDoesNothing) {
  FillPattern();
  // Column 1 is 0-based column 0; a backspace there neither moves the cursor nor changes any cell.
  BXScrnSetCursorPos(1, 4);
  auto before = Snapshot();
  BXScrnDisplayChar('\b');
  EXPECT_EQ(Cursor(), std::make_pair(0, 3));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ScrnTest, BackspaceMovesLeftWithoutErasing) {
  // The backspace only moves the cursor back onto c, so the next character replaces it.
  BXScrnDisplayString("abc\b");
  EXPECT_EQ(Cursor(), std::make_pair(2, 0));
  EXPECT_EQ(RowText(0, 0, 2), "abc");
  BXScrnDisplayChar('X');
  EXPECT_EQ(RowText(0, 0, 2), "abX");
}

TEST_F(ScrnTest, BellNeitherWritesNorMoves) {
  FillPattern();
  BXScrnSetCursorPos(10, 10);
  auto before = Snapshot();
  // The bell is tried with silent mode both off and on; neither run writes a cell or moves the
  // cursor from (9, 9).
  for (bool silent : {false, true}) {
    bx_control.bx_silent_mode = silent;
    BXScrnDisplayChar(7);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Cursor(), std::make_pair(9, 9));
  }
}

// ---- cursor position -----------------------------------------------------------

struct CursorCase {
  int column, row;                  // 1-based arguments
  int expect_column, expect_row;    // 0-based result
};

class ScrnCursorTest : public ScrnTest, public ::testing::WithParamInterface<CursorCase> {};

// Each coordinate is held to the window on its own, so (200, 3) gives column 79, row 2. Values
// below 1 count as 1.
TEST_P(ScrnCursorTest, SetCursorPosIsLimitedToTheWindow) {
  const CursorCase &cc = GetParam();
  BXScrnSetCursorPos(cc.column, cc.row);
  EXPECT_EQ(Cursor(), std::make_pair(cc.expect_column, cc.expect_row));
}

INSTANTIATE_TEST_SUITE_P(WholeScreen, ScrnCursorTest,
                         ::testing::Values(CursorCase{1, 1, 0, 0}, CursorCase{80, 25, 79, 24},
                                           CursorCase{200, 200, 79, 24},
                                           CursorCase{200, 3, 79, 2}, CursorCase{3, 200, 2, 24},
                                           CursorCase{40, 12, 39, 11},
                                           // below 1: taken as 1
                                           CursorCase{0, 0, 0, 0}, CursorCase{-5, -5, 0, 0}));

TEST_F(ScrnTest, SetCursorPos200InAWindowGoesToItsLastCell) {
  // Columns 11 to 20 by rows 5 to 10 make a window of 10 by 6 cells, so 200 is held to window (9,
  // 5), which is screen (19, 9).
  BXScrnSetBoundary(11, 5, 20, 10);
  BXScrnSetCursorPos(200, 200);
  EXPECT_EQ(Cursor(), std::make_pair(9, 5));
  // With scrolling off, writing the window's last cell does not scroll the window, so W stays
  // where it was written.
  BXScrnEnableScrolling(false);
  BXScrnDisplayChar('W');  // the window's bottom-right cell
  EXPECT_EQ(Ch(19, 9), 'W');
}

// ---- windows -------------------------------------------------------------------

TEST_F(ScrnTest, WindowClearTouchesOnlyItsCells) {
  FillPattern();
  // SetBoundary takes 1-based screen columns and rows: 11 to 20 and 5 to 10 are 0-based columns 10
  // to 19 and rows 4 to 9, as checked below.
  BXScrnSetBoundary(11, 5, 20, 10);
  BXScrnSetAttribute(0x30);
  BXScrnClear();
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      bool inside = c >= 10 && c <= 19 && r >= 4 && r <= 9;
      if (inside)
        ASSERT_TRUE(IsBlank(c, r, 0x30)) << c << "," << r;
      else
        ASSERT_TRUE(IsPattern(c, r)) << c << "," << r;
    }
  // The cursor goes home to the window's top-left cell.
  EXPECT_EQ(Cursor(), std::make_pair(0, 0));
}

TEST_F(ScrnTest, WindowScrollMovesOnlyItsOwnCells) {
  FillPattern();
  BXScrnSetBoundary(11, 5, 20, 10);
  BXScrnSetAttribute(0x5A);
  // Window row 6 is the window's last row, so the line feed scrolls only the window's ten columns
  // and keeps 0-based column 3.
  BXScrnSetCursorPos(4, 6);
  BXScrnDisplayChar('\n');  // last window row: the window scrolls
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      bool inside = c >= 10 && c <= 19 && r >= 4 && r <= 9;
      if (!inside) {
        ASSERT_TRUE(IsPattern(c, r)) << "outside " << c << "," << r;
      } else if (r < 9) {
        ASSERT_EQ(Ch(c, r), PatternCh(c, r + 1)) << c << "," << r;
        ASSERT_EQ(Attr(c, r), PatternAttr(c, r + 1)) << c << "," << r;
      } else {
        ASSERT_TRUE(IsBlank(c, r, 0x5A)) << c << "," << r;
      }
    }
  EXPECT_EQ(Cursor(), std::make_pair(3, 5));
}

TEST_F(ScrnTest, WritingInAWindowWrapsAndScrollsWithinIt) {
  FillPattern();
  BXScrnSetBoundary(11, 5, 20, 10);
  BXScrnClear();
  // 13 characters in a 10-column window: ten go on the first row and "abc" on the second, leaving
  // the cursor at window (3, 1).
  BXScrnDisplayString("0123456789abc");
  EXPECT_EQ(RowText(4, 10, 19), "0123456789");
  EXPECT_EQ(RowText(5, 10, 12), "abc");
  EXPECT_EQ(Cursor(), std::make_pair(3, 1));
  // Fill the remaining rows and one more character: the window scrolls.
  BXScrnSetCursorPos(10, 6);
  BXScrnDisplayChar('Z');
  EXPECT_EQ(Ch(19, 8), 'Z');
  EXPECT_EQ(RowText(4, 10, 12), "abc");
  EXPECT_EQ(Cursor(), std::make_pair(0, 5));
  // The cells just outside the window to the left, right, below and above keep the pattern.
  EXPECT_TRUE(IsPattern(9, 4));
  EXPECT_TRUE(IsPattern(20, 9));
  EXPECT_TRUE(IsPattern(15, 10));
  EXPECT_TRUE(IsPattern(15, 3));
}

// ---- clear to end of line --------------------------------------------------

TEST_F(ScrnTest, ClearToEndOfLineLeavesTheLastWindowColumn) {
  FillPattern();
  BXScrnSetAttribute(0x61);
  // Window column 11, row 4 (1-based) is 0-based (10, 3). The clear runs to column 78 in the
  // current attribute 0x61 and leaves the last column, 79, as it was.
  BXScrnSetCursorPos(11, 4);
  BXScrnClearToEndOfLine();
  for (int c = 0; c < kCols; ++c) {
    if (c >= 10 && c <= 78)
      EXPECT_TRUE(IsBlank(c, 3, 0x61)) << c;
    else
      EXPECT_TRUE(IsPattern(c, 3)) << c;
  }
  EXPECT_TRUE(IsPattern(10, 2));
  EXPECT_TRUE(IsPattern(10, 4));
  // The cursor does not move.
  EXPECT_EQ(Cursor(), std::make_pair(10, 3));
}

TEST_F(ScrnTest, ClearToEndOfLineOnTheLastColumnClearsNothing) {
  FillPattern();
  // On the last column the range to clear is empty.
  BXScrnSetCursorPos(80, 4);
  auto before = Snapshot();
  BXScrnClearToEndOfLine();
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ScrnTest, ClearToEndOfLineInAWindow) {
  FillPattern();
  BXScrnSetBoundary(11, 5, 20, 10);
  BXScrnSetCursorPos(3, 2);  // screen column 12, row 5 (0-based)
  // Only columns 12 to 18 are cleared. The window's last column, screen 19, is left just as the
  // screen's last column is above, and the default attribute 7 is used.
  BXScrnClearToEndOfLine();
  for (int c = 0; c < kCols; ++c) {
    if (c >= 12 && c <= 18)
      EXPECT_TRUE(IsBlank(c, 5, 7)) << c;
    else
      EXPECT_TRUE(IsPattern(c, 5)) << c;
  }
}

// ---- GetText / PutText -----------------------------------------------------------

TEST_F(ScrnTest, GetTextCopiesTheRectangleRowByRow) {
  FillPattern();
  // 5 columns by 3 rows by 2 bytes is 30 bytes. The block is prefilled with 0xEE so a byte left
  // unwritten would show.
  std::vector<uint8_t> block(5 * 3 * 2, 0xEE);
  // Coordinates are 1-based and inclusive: columns 2 to 6 and rows 3 to 5 are 0-based columns 1 to
  // 5 and rows 2 to 4.
  EXPECT_TRUE(BXScrnGetText(2, 3, 6, 5, block.data()));
  size_t i = 0;
  for (int r = 2; r <= 4; ++r)
    for (int c = 1; c <= 5; ++c) {
      EXPECT_EQ(block[i++], PatternCh(c, r));
      EXPECT_EQ(block[i++], PatternAttr(c, r));
    }
}

TEST_F(ScrnTest, GetTextPutTextRoundTrip) {
  FillPattern();
  std::vector<uint8_t> block(10 * 4 * 2);
  // A 10 by 4 block, 80 bytes, from 1-based (31, 11) to (40, 14).
  ASSERT_TRUE(BXScrnGetText(31, 11, 40, 14, block.data()));
  // The clear blanks everything in attribute 7, so afterwards only the put-back block shows the
  // pattern.
  BXScrnClear();
  ASSERT_TRUE(BXScrnPutText(31, 11, 40, 14, block.data()));
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      bool inside = c >= 30 && c <= 39 && r >= 10 && r <= 13;
      if (inside)
        ASSERT_TRUE(IsPattern(c, r)) << c << "," << r;
      else
        ASSERT_TRUE(IsBlank(c, r, 7)) << c << "," << r;
    }
  // Reading it back gives the same block.
  std::vector<uint8_t> again(block.size());
  ASSERT_TRUE(BXScrnGetText(31, 11, 40, 14, again.data()));
  EXPECT_EQ(again, block);
}

TEST_F(ScrnTest, GetTextAndPutTextUseWindowCoordinates) {
  FillPattern();
  BXScrnSetBoundary(11, 5, 20, 10);
  uint8_t cell[2];
  // Window (1, 1) is screen (10, 4), 0-based.
  ASSERT_TRUE(BXScrnGetText(1, 1, 1, 1, cell));
  EXPECT_EQ(cell[0], PatternCh(10, 4));
  EXPECT_EQ(cell[1], PatternAttr(10, 4));
  const uint8_t put[4] = {'P', 0x1F, 'Q', 0x2E};
  // Window columns 9 and 10 of row 6 are screen columns 18 and 19 of row 9. Screen column 20,
  // outside the window, is untouched.
  ASSERT_TRUE(BXScrnPutText(9, 6, 10, 6, put));
  EXPECT_EQ(Ch(18, 9), 'P');
  EXPECT_EQ(Attr(18, 9), 0x1F);
  EXPECT_EQ(Ch(19, 9), 'Q');
  EXPECT_EQ(Attr(19, 9), 0x2E);
  EXPECT_TRUE(IsPattern(20, 9));
}

// ---- CopyText ----------------------------------------------------------------------

struct CopyRefusal {
  const char *why;
  int left, top, right, bottom, new_left, new_top;
};

class ScrnCopyRefusedTest : public ScrnTest, public ::testing::WithParamInterface<CopyRefusal> {};

TEST_P(ScrnCopyRefusedTest, NothingMoves) {
  const CopyRefusal &c = GetParam();
  FillPattern();
  auto before = Snapshot();
  // Each refused call leaves all 4000 bytes as they were.
  BXScrnCopyText(c.left, c.top, c.right, c.bottom, c.new_left, c.new_top);
  EXPECT_EQ(Snapshot(), before) << c.why;
}

// Moving 10 columns to a new left of 72 would end at 81, one past 80. Moving 10 rows to a new top
// of 17 would end at 26, one past 25.
INSTANTIATE_TEST_SUITE_P(
    WholeScreen, ScrnCopyRefusedTest,
    ::testing::Values(CopyRefusal{"right past the last column", 1, 1, 81, 1, 1, 2},
                      CopyRefusal{"left past the last column", 81, 1, 81, 1, 1, 2},
                      CopyRefusal{"bottom past the last row", 1, 24, 5, 26, 1, 1},
                      CopyRefusal{"top past the last row", 1, 26, 5, 26, 1, 1},
                      CopyRefusal{"new left past the last column", 1, 1, 1, 1, 81, 2},
                      CopyRefusal{"new top past the last row", 1, 1, 1, 1, 2, 26},
                      CopyRefusal{"right < left", 5, 1, 4, 1, 1, 2},
                      CopyRefusal{"bottom < top", 1, 5, 1, 4, 1, 1},
                      CopyRefusal{"moved right edge past the width", 1, 1, 10, 1, 72, 2},
                      CopyRefusal{"moved bottom edge past the height", 1, 1, 1, 10, 2, 17},
                      CopyRefusal{"coordinates far off", 1, 1, 200, 200, 1, 1},
                      CopyRefusal{"zero coordinate", 0, 1, 3, 1, 5, 5}),
    [](const ::testing::TestParamInfo<CopyRefusal> &info) {
      // gtest parameter names allow only letters, digits and underscores, so every other character
      // of the reason becomes an underscore.
      std::string name = info.param.why;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(ScrnTest, CopyTextAtTheLimitsIsAccepted) {
  FillPattern();
  // Moved right edge exactly on the last column.
  BXScrnCopyText(1, 1, 10, 1, 71, 2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Ch(70 + i, 1), PatternCh(i, 0)) << i;
  EXPECT_TRUE(IsPattern(69, 1));
  // Bottom edge exactly on the last row.
  FillPattern();
  // 16 + 9 = 25, so the moved bottom edge lands exactly on the last row.
  BXScrnCopyText(1, 1, 1, 10, 2, 16);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Ch(1, 15 + i), PatternCh(0, i)) << i;
  EXPECT_TRUE(IsPattern(1, 14));
  // The whole screen but its first row, up by one: a full-screen scroll.
  FillPattern();
  // Copies rows 2 to 25 up by one row.
  BXScrnCopyText(1, 2, 80, 25, 1, 1);
  for (int r = 0; r < 24; ++r) EXPECT_EQ(Ch(79, r), PatternCh(79, r + 1)) << r;
}

TEST_F(ScrnTest, CopyTextLeavesTheSourceAndCopiesAttributes) {
  FillPattern();
  // Copies the 3 by 2 block at 1-based (1, 1) to (10, 5), which is 0-based columns 9 to 11 and
  // rows 4 to 5.
  BXScrnCopyText(1, 1, 3, 2, 10, 5);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(Ch(9 + c, 4 + r), PatternCh(c, r));
      EXPECT_EQ(Attr(9 + c, 4 + r), PatternAttr(c, r));
      EXPECT_TRUE(IsPattern(c, r));
    }
  // The cells just right of and just below the target keep the pattern.
  EXPECT_TRUE(IsPattern(12, 4));
  EXPECT_TRUE(IsPattern(9, 6));
}

struct OverlapCase {
  const char *name;
  int left, top, right, bottom, new_left, new_top;
};

class ScrnCopyOverlapTest : public ScrnTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(ScrnCopyOverlapTest, OverlappingMovesCopyTheOriginalCells) {
  const OverlapCase &oc = GetParam();
  FillPattern();
  BXScrnCopyText(oc.left, oc.top, oc.right, oc.bottom, oc.new_left, oc.new_top);
  // dx and dy are the move in columns and rows. For "right" (columns 1 to 10 moved to 3), dx is 2,
  // so 1-based cell 5 of row 1 must hold the original cell 3, although cell 3 is itself a target.
  const int dx = oc.new_left - oc.left;
  const int dy = oc.new_top - oc.top;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      // 1-based cell (c + 1, r + 1) is in the target when its source is in
      // the rectangle.
      int sc = c + 1 - dx, sr = r + 1 - dy;
      // A cell is in the target when moving it back by dx and dy lands it inside the source
      // rectangle; every other cell must keep the pattern.
      bool target = sc >= oc.left && sc <= oc.right && sr >= oc.top && sr <= oc.bottom;
      if (target) {
        ASSERT_EQ(Ch(c, r), PatternCh(sc - 1, sr - 1)) << oc.name << " " << c << "," << r;
        ASSERT_EQ(Attr(c, r), PatternAttr(sc - 1, sr - 1)) << oc.name << " " << c << "," << r;
      } else {
        ASSERT_TRUE(IsPattern(c, r)) << oc.name << " " << c << "," << r;
      }
    }
}

// Overlap is covered in each direction, plus a copy onto itself. A copy that walked the cells in
// one fixed order and read cells it had already overwritten would fail at least one of these.
INSTANTIATE_TEST_SUITE_P(
    Moves, ScrnCopyOverlapTest,
    ::testing::Values(OverlapCase{"right", 1, 1, 10, 1, 3, 1}, OverlapCase{"left", 3, 1, 12, 1, 1, 1},
                      OverlapCase{"down", 1, 1, 5, 5, 1, 3}, OverlapCase{"up", 1, 3, 5, 7, 1, 1},
                      OverlapCase{"down_right", 10, 10, 20, 15, 12, 11},
                      OverlapCase{"up_left", 12, 11, 22, 16, 10, 10},
                      OverlapCase{"in_place", 5, 5, 9, 9, 5, 5}),
    [](const ::testing::TestParamInfo<OverlapCase> &info) { return std::string(info.param.name); });

TEST_F(ScrnTest, CopyTextLimitsAreThoseOfTheWindow) {
  FillPattern();
  BXScrnSetBoundary(11, 5, 20, 10);  // 10 x 6
  auto before = Snapshot();
  BXScrnCopyText(1, 1, 11, 1, 1, 2);  // past the window's last column
  EXPECT_EQ(Snapshot(), before);
  BXScrnCopyText(1, 7, 2, 7, 1, 1);  // past the window's last row
  EXPECT_EQ(Snapshot(), before);
  BXScrnCopyText(1, 1, 2, 2, 9, 5);  // lands on columns 9-10, rows 5-6: allowed
  // Window (1, 1) is screen (10, 4) and lands at window (9, 5), screen (18, 8). The block's last
  // cell, screen (11, 5), lands at (19, 9).
  EXPECT_EQ(Ch(18, 8), PatternCh(10, 4));
  EXPECT_EQ(Ch(19, 9), PatternCh(11, 5));
  EXPECT_TRUE(IsPattern(20, 8));
}

// ---- text info after SetBoundary ---------------------------------------------

struct BoundaryCase {
  const char *name;
  int cursor_column, cursor_row;  // 1-based, set on the whole screen first
  uint8_t left, top, right, bottom;
  int expect_column, expect_row;  // 1-based, as GetTextInfo reports them
};

class ScrnBoundaryTest : public ScrnTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(ScrnBoundaryTest, GetTextInfoReportsTheWindowAndCursor) {
  const BoundaryCase &bc = GetParam();
  BXScrnSetAttribute(0x1E);
  BXScrnSetCursorPos(bc.cursor_column, bc.cursor_row);
  // The cursor is placed on the whole screen before the boundary changes; each case shows how
  // SetBoundary then moves it.
  BXScrnSetBoundary(bc.left, bc.top, bc.right, bc.bottom);
  BXScrnTextInfo info = Info();
  EXPECT_EQ(info.left, bc.left);
  EXPECT_EQ(info.top, bc.top);
  EXPECT_EQ(info.right, bc.right);
  EXPECT_EQ(info.bottom, bc.bottom);
  EXPECT_EQ(info.attribute, 0x1E);
  EXPECT_EQ(info.cursor_column, bc.expect_column);
  EXPECT_EQ(info.cursor_row, bc.expect_row);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrnBoundaryTest,
    ::testing::Values(
        // Whole screen again: the cursor stays.
        BoundaryCase{"whole_screen", 10, 6, 1, 1, 80, 25, 10, 6},
        // Beyond the new size: the last column / row.
        BoundaryCase{"shrink", 80, 25, 1, 1, 40, 12, 40, 12},
        // Inside the new size and not below the new left/top boundary.
        BoundaryCase{"inside", 16, 9, 11, 5, 30, 20, 16, 9},
        // A column below the new 0-based left boundary becomes that value
        // (10), but never past the window's last column (9); likewise the
        // row (4, inside the 6-row window).
        BoundaryCase{"below_left_boundary", 4, 1, 11, 5, 20, 10, 10, 5}),
    [](const ::testing::TestParamInfo<BoundaryCase> &info) { return std::string(info.param.name); });

TEST_F(ScrnTest, ACursorBelowTheNewLeftBoundaryStaysInTheWindow) {
  BXScrnSetCursorPos(4, 1);
  BXScrnSetBoundary(11, 5, 20, 10);  // cursor becomes column 9, row 4 (0-based)
  BXScrnDisplayChar('x');              // written at the window's last column
  EXPECT_EQ(Ch(19, 8), 'x');
  // Writing at the window's last column wraps the cursor to column 0 of the next window row.
  EXPECT_EQ(Cursor(), std::make_pair(0, 5));
}

// ---- formatted output ------------------------------------------------------------

TEST_F(ScrnTest, PrintfFormatsAndReturnsTheLength) {
  // Printf returns the number of characters written: "n=007" is 5.
  EXPECT_EQ(BXScrnPrintf("%s=%03d", "n", 7), 5);
  EXPECT_EQ(RowText(0, 0, 5), "n=007 ");
  EXPECT_EQ(Cursor(), std::make_pair(5, 0));
  EXPECT_EQ(BXScrnPrintf("%s", ""), 0);
}

TEST_F(ScrnTest, PrintfOfEightyAndMoreCharacters) {
  std::string eighty(80, 'e');
  // 80 characters fill row 0 and wrap the cursor to row 1.
  EXPECT_EQ(BXScrnPrintf("%s", eighty.c_str()), 80);
  EXPECT_EQ(RowText(0), eighty);
  std::string long_text(130, 'L');
  // The 130 characters are not cut: 80 fill row 1 and the other 50 go on row 2.
  EXPECT_EQ(BXScrnPrintf("%s", long_text.c_str()), 130);
  EXPECT_EQ(RowText(1), std::string(80, 'L'));
  EXPECT_EQ(RowText(2, 0, 50), std::string(50, 'L') + " ");
  EXPECT_EQ(Cursor(), std::make_pair(50, 2));
}

// ---- life-cycle ----------------------------------------------------------------------

TEST_F(ScrnTest, ShutdownAndInitializeAgainStartsFresh) {
  FillPattern();
  BXScrnSetBoundary(11, 5, 20, 10);
  BXScrnSetAttribute(0x4F);
  BXScrnEnableScrolling(false);
  // Shutdown clears pScrnBuffer. Initialising again brings back the whole-screen window, attribute
  // 7, a blank screen and scrolling, whatever was set before.
  BXScrnShutdown();
  EXPECT_EQ(pScrnBuffer, nullptr);
  ASSERT_EQ(BXScrnInitialize(), 0);
  BXScrnTextInfo info = Info();
  EXPECT_EQ(info.left, 1);
  EXPECT_EQ(info.right, 80);
  EXPECT_EQ(info.bottom, 25);
  EXPECT_EQ(info.attribute, 7);
  EXPECT_TRUE(IsBlank(15, 7, 7));
  EXPECT_TRUE(IsBlank(0, 0, 7));
  // Scrolling is on again.
  BXScrnSetCursorPos(1, 25);
  // "x\n" on the last row scrolls the screen, moving x up to row 23.
  BXScrnDisplayString("x\n");
  EXPECT_EQ(Ch(0, 23), 'x');
}

TEST_F(ScrnTest, EnableCaretChangesNothing) {
  FillPattern();
  auto before = Snapshot();
  // Turning the caret on and off leaves the buffer as it was.
  BXScrnEnableCaret(true);
  BXScrnEnableCaret(false);
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
