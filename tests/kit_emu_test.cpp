// The ANSI/AVATAR interpreter: text with terminal sequences reaches the
// caller unchanged, and the kit's screen copy must end up showing what the
// caller's terminal shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BXScrn.h"
#include "kit_session.h"
#include "vterm_screen.h"

using qbtest::KitSession;

namespace {

const std::string ESC = "\x1b";

// Builds a byte string from integer values so control bytes such as 0, 22 or 25 can sit inside a
// sequence; each value is cut to a char, so 200 becomes one byte.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Reads only the row from the session screen copy; the null column pointer tells bx_get_cursor to
// skip the column, and cursorColumn does the reverse.
int cursorRow() {
  int row = 0;
  bx_get_cursor(&row, nullptr);
  return row;
}
int cursorColumn() {
  int column = 0;
  bx_get_cursor(nullptr, &column);
  return column;
}

// The cases below send to the caller as well, so the session screen (the
// copy of the caller's whole screen) follows; bx_get_cursor reads it.
TEST(Emulation, TheCallerGetsTheTextUnchanged) {
  // Each received() returns only the bytes that reached the caller after the previous read, which
  // is why the local-only call below can expect an empty string.
  KitSession kit;
  // The ANSI colour sequence and the AVATAR attribute bytes (22, 1, attribute) are mixed on
  // purpose; both must pass to the caller byte for byte.
  std::string text = ESC + "[1;33;44mHi " + bytes({22, 1, 0x1F}) + "there";
  bx_disp_emu(text.c_str(), true);
  EXPECT_EQ(kit.received(), text);
  // With false nothing is sent, yet the local screen copy is still cleared and written, so row 1
  // starts with the text.
  bx_disp_emu((ESC + "[2JLocal only").c_str(), false);
  EXPECT_EQ(kit.received(), "");
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 10), "Local only");
}

TEST(Emulation, AnsiCases) {
  KitSession kit;
  // Colours: ESC[1;33;44m on grey gives bright yellow on blue, in the
  // screen copy and in the attribute the kit believes the caller has.
  bx_disp_emu((ESC + "[0m" + ESC + "[1;33;44mX").c_str(), true);
  // 0x1E is the PC attribute: blue background 1 in the high nibble and bright yellow 14 in the low
  // one, where bold adds 8 to yellow 6.
  EXPECT_EQ(qbtest::LocalAttribute(1, 1), 0x1E);
  EXPECT_EQ(bx_control.bx_cur_attrib, 0x1E);
  bx_disp_emu((ESC + "[mY").c_str(), true);
  EXPECT_EQ(qbtest::LocalAttribute(1, 2), 0x1E) << "ESC[m with no parameters changes nothing";

  // The moves run in order on one screen, so each starts where the one before ended: ESC[99B from
  // row 1 stops at the bottom row 25, ESC[3A reaches 22, ESC[0A leaves 22, and ESC[100D stops at
  // column 1. ESC[s saves 12,40 and ESC[u brings it back after the jump to 1,1.
  struct {
    std::string text;
    int row, column;
  } moves[] = {
      {ESC + "[10;5H", 10, 5}, {ESC + "[;5H", 1, 5},    {ESC + "[H", 1, 1},     {ESC + "[99B", 25, 1},
      {ESC + "[3A", 22, 1},    {ESC + "[0A", 22, 1},    {ESC + "[7C", 22, 8},   {ESC + "[100D", 22, 1},
      {ESC + "[12;40f", 12, 40}, {ESC + "[s" + ESC + "[1;1H" + ESC + "[u", 12, 40},
      {ESC + "[?9h", 1, 1},
  };
  for (const auto &m : moves) {
    bx_disp_emu(m.text.c_str(), true);
    // substr(1) drops the ESC byte so a failure message prints readably.
    EXPECT_EQ(cursorRow(), m.row) << m.text.substr(1);
    EXPECT_EQ(cursorColumn(), m.column) << m.text.substr(1);
  }
}

TEST(Emulation, ClearsOnlyWhatItUnderstands) {
  KitSession kit;
  bx_disp_emu("Keep me", true);
  // Neither partial clear form changes the screen copy here, so the text must survive both.
  bx_disp_emu((ESC + "[J" + ESC + "[1J").c_str(), true);
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 7), "Keep me");
  // From column 5, ESC[K blanks the rest of row 1, so "Keep me" becomes "Keep" followed by spaces.
  bx_disp_emu((ESC + "[1;5H" + ESC + "[K").c_str(), true);
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 8), "Keep    ");
  bx_disp_emu((ESC + "[2J").c_str(), true);
  // Row 1 ends as 80 spaces, the full width of the screen copy.
  EXPECT_EQ(qbtest::LocalRow(1), std::string(80, ' '));
}

TEST(Emulation, BrokenAndSplitSequences) {
  KitSession kit;
  // The dropped sequence leaves the m at column 1, so the checks that follow count from column 2.
  bx_disp_emu((ESC + "[123456m").c_str(), true);
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 2), "m ") << "the sixth digit drops the sequence; the m is text";
  // ESC followed by a byte that starts no sequence: the ESC itself is drawn as byte 27 at column 2
  // and the x at column 3.
  bx_disp_emu((ESC + "x").c_str(), true);
  EXPECT_EQ(static_cast<uint8_t>(qbtest::LocalChar(1, 2)), 27);
  EXPECT_EQ(qbtest::LocalChar(1, 3), 'x');
  // An unfinished sequence draws nothing, leaving the cursor at column 4 after the three
  // characters already shown; the parser keeps its state until the next call.
  bx_disp_emu((ESC + "[1").c_str(), true);
  EXPECT_EQ(cursorColumn(), 4);
  bx_disp_emu("0;20H", true);
  EXPECT_EQ(cursorRow(), 10) << "the sequence completes in the second call";
  EXPECT_EQ(cursorColumn(), 20);
}

TEST(Emulation, AvatarCases) {
  KitSession kit;
  // 25 is the repeat code: the next byte is drawn as many times as the count says, here 'A' in
  // columns 1 to 5.
  bx_disp_emu(bytes({25, 'A', 5}).c_str(), true);
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 6), "AAAAA ");
  bx_disp_emu(bytes({25, 'B', 200}).c_str(), true);
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 6), "AAAAA ") << "a count of 128 or more shows nothing";

  // 22, 1 takes the next byte as the attribute, so the Z lands at column 6 in 0x1F.
  bx_disp_emu((bytes({22, 1, 0x1F}) + "Z").c_str(), true);
  EXPECT_EQ(qbtest::LocalAttribute(1, 6), 0x1F);
  EXPECT_EQ(bx_control.bx_cur_attrib, 0x1F);
  bx_disp_emu((bytes({22, 1}) + ESC).c_str(), true);
  EXPECT_EQ(bx_control.bx_cur_attrib, 27) << "an ESC inside an AVATAR sequence is a parameter";

  // 22, 8 takes a row and then a column, here 5 and 10.
  bx_disp_emu(bytes({22, 8, 5, 10}).c_str(), true);
  EXPECT_EQ(cursorRow(), 5);
  EXPECT_EQ(cursorColumn(), 10);
  // From 5,10, one 22, 3 moves up a row and two 22, 6 move right two columns, giving 4,12.
  bx_disp_emu(bytes({22, 3, 22, 6, 22, 6}).c_str(), true);
  EXPECT_EQ(cursorRow(), 4);
  EXPECT_EQ(cursorColumn(), 12);

  // Pattern repeat: length 2, "ab", three times.
  bx_disp_emu((bytes({22, 8, 3, 1, 22, 25, 2}) + "ab" + bytes({3})).c_str(), true);
  // The pattern repeat (22, 25, length, pattern, count) runs from row 3 column 1; six characters
  // then a blank show it stopped after three copies.
  EXPECT_EQ(qbtest::LocalRow(3).substr(0, 7), "ababab ");
}

TEST(Emulation, AvatarScrollOfTheWholeScreen) {
  KitSession kit;
  bx_disp_emu("top line\r\nsecond line", true);
  bx_disp_emu(bytes({22, 8, 25, 1}).c_str(), true);
  bx_disp_emu("bottom", true);
  // 22, 10 takes a line count and then the rectangle's top, left, bottom and right; scrolling rows
  // 1 to 25, columns 1 to 80 up by one drops "top line", moves "bottom" from row 25 to 24 and
  // leaves row 25 blank.
  bx_disp_emu(bytes({22, 10, 1, 1, 1, 25, 80}).c_str(), true);
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 11), "second line");
  EXPECT_EQ(qbtest::LocalRow(24).substr(0, 6), "bottom");
  EXPECT_EQ(qbtest::LocalRow(25), std::string(80, ' '));
  bx_disp_emu(bytes({22, 8, 20, 1}).c_str(), true);
  bx_disp_emu("after", true);
  EXPECT_EQ(qbtest::LocalRow(20).substr(0, 5), "after") << "the byte after the scroll is shown normally";
}

TEST(Emulation, AvatarRectanglesFromStrangersStayOnTheScreen) {
  KitSession kit;
  // Row 24, column 78 leaves two rows and three columns before the screen's edges, so the fill
  // below can cover only rows 24 and 25, columns 78 to 80.
  bx_disp_emu(bytes({22, 8, 24, 78}).c_str(), true);
  // Fill 200 rows by 200 columns with '#' from near the bottom right: only
  // what is on the screen changes, and nothing else is touched.
  bx_disp_emu(bytes({22, 13, 0x4E, '#', 200, 200}).c_str(), true);
  EXPECT_EQ(qbtest::LocalChar(24, 78), '#');
  EXPECT_EQ(qbtest::LocalChar(25, 80), '#');
  // Row 23 and column 77 lie just above and just left of where the fill starts, so they must stay
  // blank.
  EXPECT_EQ(qbtest::LocalChar(23, 80), ' ');
  EXPECT_EQ(qbtest::LocalChar(24, 77), ' ');
  // Scroll and fill rectangles with edges far off the screen.
  bx_disp_emu(bytes({22, 10, 3, 0, 0, 255, 255}).c_str(), true);
  bx_disp_emu(bytes({22, 11, 200, 250, 250, 255, 255}).c_str(), true);
  // Moving to 1,1 and clearing a 255 by 255 area in attribute 0x07 blanks everything up to row 25
  // and column 80, including the '#' cells filled earlier.
  bx_disp_emu(bytes({22, 8, 1, 1, 22, 12, 0x07, 255, 255}).c_str(), true);
  EXPECT_EQ(qbtest::LocalRow(25), std::string(80, ' '));
}

TEST(Emulation, AvatarInsertAndDelete) {
  KitSession kit;
  bx_disp_emu("abcdef", true);
  // 22, 8 moves to column 3 and 22, 9 turns on insert, so XY pushes "cdef" right instead of
  // overwriting it.
  bx_disp_emu(bytes({22, 8, 1, 3, 22, 9}).c_str(), true);
  bx_disp_emu("XY", true);
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 9), "abXYcdef ");
  // 22, 14 deletes the character under the cursor at column 1, pulling the rest of the row left by
  // one while the cursor stays put.
  bx_disp_emu(bytes({22, 8, 1, 1, 22, 14}).c_str(), true);
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 9), "bXYcdef  ");
  EXPECT_EQ(cursorColumn(), 1);
}

TEST(Emulation, EmulateSendsEachByte) {
  KitSession kit;
  // bx_emulate takes one byte per call; the ESC[5C sequence spans five calls and still moves five
  // columns, so "ok" lands in columns 6 and 7.
  for (char ch : ESC + "[5Cok") bx_emulate(ch);
  EXPECT_EQ(kit.received(), ESC + "[5Cok");
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 7), "     ok");
}

// ---- against a real terminal ---------------------------------------------------

TEST(EmulationCrossCheck, ScreenCopyMatchesLibvterm) {
  // After each input, the whole 25 by 80 screen copy and its cursor are compared with a libvterm
  // screen fed exactly the bytes the caller received.
  const std::vector<std::string> inputs = {
      ESC + "[2J" + ESC + "[H" + ESC + "[0;1;37;44m Title " + ESC + "[0m\r\n",
      ESC + "[31mred " + ESC + "[1mbright " + ESC + "[0;31mnormal " + ESC + "[42mon green" + ESC + "[0m\r\n",
      ESC + "[5;10Hat five ten" + ESC + "[2A" + ESC + "[3Dup two left three",
      ESC + "[8;1H" + std::string(85, '=') + "wrapped",
      // (libvterm has no ESC[s / ESC[u, so they are checked on their own above.)
      ESC + "[12;1Hpartly " + ESC + "[20;20Hfar" + ESC + "[12;8Hcleared..." + ESC + "[12;8H" + ESC + "[K",
      ESC + "[15;3H" + ESC + "[1;36mtab\tx\ty" + ESC + "[0m",
      ESC + "[25;1Hline 25\r\nscrolled\r\n",
      ESC + "[3",  // split across calls
      ";3H" + ESC + "[1;35mmagenta" + ESC + "[0m",
      ESC + "[18;1H" + ESC + "[5;33mblink" + ESC + "[0m back",
  };
  KitSession kit;
  // The libvterm screen is set to the kit's size and reads CP437 bytes, so its cells compare
  // directly with the screen copy.
  qbtest::VTermScreen term(25, 80, qbtest::VTermScreen::Encoding::Cp437);
  for (const auto &input : inputs) {
    bx_disp_emu(input.c_str(), true);
    term.feed(kit.received());
    for (int row = 1; row <= 25; ++row)
      for (int column = 1; column <= 80; ++column) {
        qbtest::ScreenCell cell = term.cell(row - 1, column - 1);
        // libvterm reports an empty cell as NUL, which the screen copy holds as a space.
        char expected = static_cast<char>(cell.ch() == U'\0' ? ' ' : cell.ch());
        ASSERT_EQ(qbtest::LocalChar(row, column), expected)
            << "after " << input.substr(1) << " at " << row << "," << column << "\n" << term.dump();
        // Blank cells on libvterm's default background are left out of the attribute check; only
        // cells that show a character or a set background are compared.
        if (expected != ' ' || !cell.bg_default) {
          ASSERT_EQ(qbtest::LocalAttribute(row, column), cell.pc_attribute())
              << "after " << input.substr(1) << " at " << row << "," << column;
        }
      }
    qbtest::CursorPos cursor = term.cursor();
    // The kit's cursor is 1-based and libvterm's is 0-based, hence the minus one.
    EXPECT_EQ(cursorRow() - 1, cursor.row) << input.substr(1);
    EXPECT_EQ(cursorColumn() - 1, cursor.col) << input.substr(1);
  }
}

}  // namespace
