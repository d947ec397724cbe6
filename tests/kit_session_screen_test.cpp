// The session screen: a copy of the caller's whole screen at the caller's
// own size, its snapshots, and the local pop-up windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BXScrn.h"
#include "kit_session.h"
#include "vterm_screen.h"

using qbtest::KitSession;

namespace {

const std::string ESC = "\x1b";

qbtest::KitOptions sized(uint8_t width, uint16_t length, qbtest::Terminal terminal = qbtest::Terminal::Ansi) {
  qbtest::KitOptions options;
  options.terminal = terminal;
  options.screen_width = width;
  options.screen_length = length;
  return options;
}

// The whole session screen, read back through the public block call.
std::vector<uint8_t> sessionCells(int width, int height) {
  // Two bytes per cell, the character and then its attribute, in the order bx_gettext fills them
  // for the rectangle from (1,1) to (width,height); EXPECT rather than ASSERT because an ASSERT
  // cannot return from a function that yields a value.
  std::vector<uint8_t> cells(static_cast<size_t>(width) * height * 2);
  EXPECT_TRUE(bx_gettext(1, 1, width, height, cells.data()));
  return cells;
}

// Walks every cell of the emulated terminal and requires the session screen to hold the same
// character, and for visible characters the same attribute, so any drift between what was sent and
// what the kit keeps shows up at the first differing cell.
void expectSessionEqualsTerminal(const qbtest::VTermScreen &term, const std::string &when) {
  std::vector<uint8_t> cells = sessionCells(term.cols(), term.rows());
  for (int row = 0; row < term.rows(); ++row)
    for (int col = 0; col < term.cols(); ++col) {
      qbtest::ScreenCell cell = term.cell(row, col);
      // The emulator reports a never-written cell as NUL, while the session screen stores a space
      // there.
      char expected = static_cast<char>(cell.ch() == U'\0' ? ' ' : cell.ch());
      // Cells are laid out row by row, so on a 132-column screen row 2, column 99 starts at byte
      // (2 * 132 + 99) * 2 = 726.
      const uint8_t *mine = &cells[(static_cast<size_t>(row) * term.cols() + col) * 2];
      ASSERT_EQ(static_cast<char>(mine[0]), expected) << when << " at " << row + 1 << "," << col + 1 << "\n"
                                                      << term.dump();
      if (expected != ' ') {
        ASSERT_EQ(mine[1], cell.pc_attribute()) << when << " at " << row + 1 << "," << col + 1;
      } else {
        // A blank shows only its background, so the mask 0x70 compares the background bits and
        // ignores foreground and blink.
        ASSERT_EQ(mine[1] & 0x70, cell.pc_attribute() & 0x70) << when << " at " << row + 1 << "," << col + 1;
      }
    }
}

TEST(SessionScreen, SizedToTheCallerButNeverBelowEightyByTwentyFive) {
  {
    KitSession kit(sized(132, 50));
    EXPECT_EQ(BXSessionScreenWidth(), 132);
    EXPECT_EQ(BXSessionScreenHeight(), 50);
  }
  {
    KitSession kit(sized(40, 20));
    EXPECT_EQ(BXSessionScreenWidth(), 80);
    EXPECT_EQ(BXSessionScreenHeight(), 25);
    // 80 by 25 cells at two bytes each is 4000 bytes, plus the 48-byte header the damage test
    // below probes, gives 4048.
    EXPECT_EQ(bx_save_screen_size(), 4048u);
  }
}

TEST(SessionScreen, AWideCallerSeesColumnHundredWhileTheLocalCopyDoesNot) {
  KitSession kit(sized(132, 50));
  // The emulator takes rows first and columns second, and its cell and text_at calls count from
  // zero, while the kit's cursor counts from one.
  qbtest::VTermScreen term(50, 132, qbtest::VTermScreen::Encoding::Cp437);
  bx_clr_scr();
  bx_set_cursor(3, 100);
  // The back-quoted name sets the colour and the empty pair ends it; bright yellow is checked
  // below as attribute 0x0E.
  bx_printf("`bright yellow`far right``");
  bx_set_cursor(40, 1);
  bx_disp_str("row forty");
  term.feed(kit.received());
  EXPECT_EQ(term.text_at(2, 99, 9), "far right");
  EXPECT_EQ(term.cell(2, 99).pc_attribute(), 0x0E);
  // The local copy is 80 columns wide and 25 rows high, so text at column 100 or on row 40 is only
  // in the session screen.
  EXPECT_EQ(qbtest::LocalRow(3), std::string(80, ' ')) << "column 100 is beyond the local copy";
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(qbtest::LocalRow(row).find("row forty"), std::string::npos);
  expectSessionEqualsTerminal(term, "wide output");
  int row = 0, column = 0;
  bx_get_cursor(&row, &column);
  EXPECT_EQ(row, 40);
  // "row forty" is nine characters written from column 1, leaving the cursor at column 10.
  EXPECT_EQ(column, 10);
}

TEST(SessionScreen, FollowsAWideTerminalThroughOutputAndEmulation) {
  KitSession kit(sized(132, 50));
  qbtest::VTermScreen term(50, 132, qbtest::VTermScreen::Encoding::Cp437);
  struct Step {
    const char *name;
    void (*run)();
  };
  // The steps run in order and each builds on the screen the previous one left, so a step that
  // fails may owe its failure to an earlier one.
  const Step steps[] = {
      {"clear", [] { bx_clr_scr(); }},
      {"wrap at 132",
       [] {
         // Columns 125 to 132 take "01234567"; the remaining "89wrapped" has to wrap onto row 6.
         bx_set_cursor(5, 125);
         bx_disp_str("0123456789wrapped");
       }},
      {"emulated colours and moves",
       [] { bx_disp_emu("\x1b[10;120H\x1b[1;31;44mred on blue\x1b[0m\x1b[12;1Hplain", true); }},
      {"emulated clear to end of line", [] { bx_disp_emu("\x1b[10;125H\x1b[K", true); }},
      {"scroll at the bottom",
       [] {
         bx_set_cursor(50, 1);
         // Writing past the last of 50 rows forces the whole wide screen to scroll up by one line.
         bx_disp_str("last row\r\nafter scroll");
       }},
      {"scroll a wide rectangle",
       [] {
         for (int row = 30; row <= 40; ++row) {
           bx_set_cursor(row, 100);
           bx_printf("`cyan`line %d``", row);
         }
         // The rectangle's columns 90 to 132 and rows 30 to 40 cover every line just written, most
         // of it beyond column 80 where the local copy ends.
         bx_scroll(90, 30, 132, 40, 2, 0);
       }},
      {"clear line in the wide part",
       [] {
         // Row 12 still holds "plain" from the emulated step.
         bx_set_cursor(12, 3);
         bx_clr_line();
       }},
  };
  for (const auto &step : steps) {
    step.run();
    // Feeding after every step lets a mismatch be reported under the name of the step that caused
    // it.
    term.feed(kit.received());
    expectSessionEqualsTerminal(term, step.name);
  }
}

// ---- snapshots -----------------------------------------------------------------

void drawSomething() {
  bx_clr_scr();
  // Writes rows 1, 4, ... 25 with bright colours on black; row 25 gets 0x08 | (25 % 7 + 1) = 0x0D
  // and starts at column 50.
  for (int row = 1; row <= 25; row += 3) {
    bx_set_cursor(row, row * 2);
    bx_set_attrib(0x08 | (row % 7 + 1));
    bx_printf("row %d of the saved screen", row);
  }
  // Leaves a distinct attribute and cursor so that a restore can be checked for putting both back.
  bx_set_attrib(0x1E);
  bx_set_cursor(20, 33);
}

TEST(Snapshot, RoundTripPutsTheCallersScreenBack) {
  KitSession kit;
  qbtest::VTermScreen term(25, 80, qbtest::VTermScreen::Encoding::Cp437);
  drawSomething();
  term.feed(kit.received());
  // Read before the scribble so it holds the screen the image was taken from.
  std::vector<uint8_t> saved = sessionCells(80, 25);

  size_t size = bx_save_screen_size();
  ASSERT_EQ(size, 4048u);
  std::vector<uint8_t> image(size);
  ASSERT_TRUE(bx_save_screen_ex(image.data(), image.size()));
  // The image opens with a four-byte magic.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(image.data()), 4), "BXS1");

  bx_set_attrib(0x4F);
  bx_disp_emu("\x1b[2J\x1b[5;5Hscribbled all over", true);
  term.feed(kit.received());

  // The restore sends the caller the saved screen again, so the terminal is fed once more before
  // it is compared.
  ASSERT_TRUE(bx_restore_screen_ex(image.data(), image.size()));
  term.feed(kit.received());
  EXPECT_EQ(sessionCells(80, 25), saved);
  expectSessionEqualsTerminal(term, "restored");
  // The emulator's zero-based (19,32) is the kit's (20,33).
  EXPECT_EQ(term.cursor(), (qbtest::CursorPos{19, 32}));
  int row = 0, column = 0;
  bx_get_cursor(&row, &column);
  EXPECT_EQ(row, 20);
  EXPECT_EQ(column, 33);
  EXPECT_EQ(bx_control.bx_cur_attrib, 0x1E);
}

TEST(Snapshot, PlainCallersGetTheTextUpToTheCursor) {
  // A plain caller has no cursor moves, so a restore can only clear and replay the text.
  KitSession kit(qbtest::Terminal::Plain);
  bx_disp_str("first line\r\nsecond line\r\nthird ");
  std::vector<uint8_t> image(bx_save_screen_size());
  ASSERT_TRUE(bx_save_screen_ex(image.data(), image.size()));
  bx_disp_str("more text");
  kit.received();
  ASSERT_TRUE(bx_restore_screen_ex(image.data(), image.size()));
  // The literal is split because "\x0cf" would run on as one longer hex escape; the form feed is
  // followed by exactly the text written before the save, and "more text" is gone.
  EXPECT_EQ(kit.received(), "\x0c" "first line\r\nsecond line\r\nthird ");
  int row = 0, column = 0;
  bx_get_cursor(&row, &column);
  EXPECT_EQ(row, 3);
  // "third " is six characters, putting the cursor at row 3, column 7.
  EXPECT_EQ(column, 7);
}

template <typename T>
void put(std::vector<uint8_t> &image, size_t offset, T value) {
  // memcpy writes the value's bytes in host byte order at any offset, aligned or not.
  memcpy(image.data() + offset, &value, sizeof value);
}

TEST(Snapshot, DamagedImagesAreRefusedWithoutTouchingEitherScreen) {
  KitSession kit;
  drawSomething();
  std::vector<uint8_t> good(bx_save_screen_size());
  ASSERT_TRUE(bx_save_screen_ex(good.data(), good.size()));
  // Change the screen so that a wrongly accepted image would show.
  bx_disp_emu("\x1b[2J\x1b[1;1Hcurrent screen", true);
  // Drops the scribble's output so the later check for silence sees only what a refused restore
  // sends.
  kit.received();
  const std::vector<uint8_t> sessionBefore = sessionCells(80, 25);
  const std::string localBefore = qbtest::LocalRow(1);

  struct Damage {
    const char *what;
    void (*apply)(std::vector<uint8_t> &);
    // How many bytes to leave off the length passed to the restore, without changing the image.
    size_t size_cut = 0;
  };
  // The header fields each case damages are the magic at 0, a version byte at 4, the window's
  // edges at 20 to 32, the cursor at 36 and 40, and a reserved byte at 47; each case breaks one of
  // them.
  const Damage damages[] = {
      {"magic", [](std::vector<uint8_t> &i) { i[0] = 'X'; }},
      {"version", [](std::vector<uint8_t> &i) { i[4] = 2; }},
      {"reserved after version", [](std::vector<uint8_t> &i) { i[6] = 1; }},
      {"total size", [](std::vector<uint8_t> &i) { put<uint32_t>(i, 8, 4047); }},
      {"width", [](std::vector<uint8_t> &i) { put<uint32_t>(i, 12, 81); }},
      {"height zero", [](std::vector<uint8_t> &i) { put<uint32_t>(i, 16, 0); }},
      {"huge dimensions", [](std::vector<uint8_t> &i) {
         // 65536 by 65536 cells at two bytes each is 2^33 bytes, a count that does not fit in 32
         // bits.
         put<uint32_t>(i, 12, 0x10000);
         put<uint32_t>(i, 16, 0x10000);
       }},
      {"window left of 1", [](std::vector<uint8_t> &i) { put<uint32_t>(i, 20, 0); }},
      {"window right beyond width", [](std::vector<uint8_t> &i) { put<uint32_t>(i, 28, 81); }},
      {"window reversed", [](std::vector<uint8_t> &i) { put<uint32_t>(i, 24, 20); put<uint32_t>(i, 32, 10); }},
      {"cursor outside the window", [](std::vector<uint8_t> &i) { put<uint32_t>(i, 40, 26); }},
      {"cursor column zero", [](std::vector<uint8_t> &i) { put<uint32_t>(i, 36, 0); }},
      {"scrolling byte", [](std::vector<uint8_t> &i) { i[45] = 2; }},
      {"reserved at the end of the header", [](std::vector<uint8_t> &i) { i[47] = 1; }},
      {"image shorter than its size field", [](std::vector<uint8_t> &) {}, 1},
      {"shorter than a header", [](std::vector<uint8_t> &) {}, 4048 - 47},
  };
  for (const auto &d : damages) {
    // Each case starts from a fresh copy of the good image, so damage never adds up.
    std::vector<uint8_t> image = good;
    d.apply(image);
    // Cleared each time so every refusal has to set the error itself.
    bx_control.bx_error = 0;
    // A cut of 1 passes 4047 bytes against a size field of 4048; a cut of 4048 - 47 passes 47
    // bytes, one short of the 48-byte header.
    EXPECT_FALSE(bx_restore_screen_ex(image.data(), image.size() - d.size_cut)) << d.what;
    EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER) << d.what;
    EXPECT_EQ(sessionCells(80, 25), sessionBefore) << d.what;
    EXPECT_EQ(qbtest::LocalRow(1), localBefore) << d.what;
    EXPECT_EQ(kit.received(), "") << d.what << ": nothing reaches the caller";
  }
  // The good image is still accepted after every refusal, so the refusals came from the damage.
  EXPECT_TRUE(bx_restore_screen_ex(good.data(), good.size())) << "the undamaged image still works";
}

TEST(Snapshot, SavingNeedsRoomForTheImage) {
  KitSession kit;
  // One byte short of the 4048 bytes an 80 by 25 image needs.
  std::vector<uint8_t> image(4047);
  bx_control.bx_error = 0;
  EXPECT_FALSE(bx_save_screen_ex(image.data(), image.size()));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  EXPECT_FALSE(bx_save_screen_ex(nullptr, 4048));
}

// ---- pop-up windows ------------------------------------------------------------

TEST(PopUp, MessageBoxIsCentredAndPutsTheScreenBack) {
  KitSession kit;
  for (int row = 1; row <= 25; ++row) {
    bx_set_cursor(row, 1);
    // Every row gets 79 copies of one letter, 'a' + row % 26, so rows 1 to 25 run from 'b' to 'z'
    // and column 80 stays blank.
    bx_disp_str(std::string(79, static_cast<char>('a' + row % 26)).c_str());
  }
  bx_set_cursor(3, 3);
  kit.received();
  std::vector<std::string> before;
  for (int row = 1; row <= 25; ++row) before.push_back(qbtest::LocalRow(row));
  // Row 12, column 40 is inside the box, so its attribute shows whether removal restores colours
  // as well as characters.
  uint8_t attributeBefore = qbtest::LocalAttribute(12, 40);

  BXScrnWindow *box = BXScrnShowMessage("Ending call...");
  ASSERT_NE(box, nullptr);
  // The box covers rows 10 to 14 and columns 31 to 48: frame, one space, the 14 characters from
  // column 33 to 46, one space, frame.
  EXPECT_EQ(static_cast<uint8_t>(qbtest::LocalChar(10, 31)), 214);
  EXPECT_EQ(static_cast<uint8_t>(qbtest::LocalChar(10, 48)), 183);
  EXPECT_EQ(static_cast<uint8_t>(qbtest::LocalChar(14, 31)), 211);
  EXPECT_EQ(static_cast<uint8_t>(qbtest::LocalChar(14, 48)), 189);
  EXPECT_EQ(static_cast<uint8_t>(qbtest::LocalChar(11, 31)), 186);
  EXPECT_EQ(qbtest::LocalRow(12).substr(32, 14), "Ending call...");
  EXPECT_EQ(qbtest::LocalAttribute(12, 33), 0x19);
  EXPECT_EQ(qbtest::LocalRow(9), before[8]) << "nothing above the box changes";
  // LocalChar counts columns from one and the saved strings from zero, so these are the columns
  // just outside the box.
  EXPECT_EQ(qbtest::LocalChar(12, 30), before[11][29]);
  EXPECT_EQ(qbtest::LocalChar(12, 49), before[11][48]);
  EXPECT_EQ(kit.received(), "") << "the box never reaches the caller";
  int row = 0, column = 0;
  bx_get_cursor(&row, &column);
  EXPECT_EQ(row, 3);
  // Drawing the box leaves the caller's cursor where it was.
  EXPECT_EQ(column, 3);

  BXScrnRemoveMessage(box);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(qbtest::LocalRow(r), before[r - 1]) << r;
  EXPECT_EQ(qbtest::LocalAttribute(12, 40), attributeBefore);
}

TEST(PopUp, SilentModeAndLongMessages) {
  KitSession kit;
  bx_control.bx_silent_mode = true;
  // In silent mode no box is drawn and a null comes back, which the remove call accepts.
  EXPECT_EQ(BXScrnShowMessage("quiet"), nullptr);
  BXScrnRemoveMessage(nullptr);
  bx_control.bx_silent_mode = false;
  std::string longText(100, 'L');
  BXScrnWindow *box = BXScrnShowMessage(longText.c_str());
  ASSERT_NE(box, nullptr);
  // 73 characters: h = 38, columns 2 to 78.
  EXPECT_EQ(static_cast<uint8_t>(qbtest::LocalChar(10, 2)), 214);
  EXPECT_EQ(static_cast<uint8_t>(qbtest::LocalChar(10, 78)), 183);
  // Columns 4 to 77 hold the 73 characters kept from the 100 and then the padding space.
  EXPECT_EQ(qbtest::LocalRow(12).substr(3, 74), std::string(73, 'L') + static_cast<char>(' '));
  BXScrnRemoveMessage(box);
}

TEST(PopUp, FramedWindowWithATitle) {
  KitSession kit;
  // The row taken below spans columns 10 to 30 of row 5, 21 cells, with the frame in 0x1F and the
  // title in 0x1E.
  BXScrnWindow *window = BXScrnCreateWindow(10, 5, 30, 8, 0x1F, "Title", 0x1E);
  ASSERT_NE(window, nullptr);
  // Inner width 19; title with its spaces takes 7; 6 dashes before, 6 after.
  std::string top = qbtest::LocalRow(5).substr(9, 21);
  EXPECT_EQ(static_cast<uint8_t>(top[0]), 214);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(static_cast<uint8_t>(top[i]), 196) << i;
  EXPECT_EQ(top.substr(7, 7), " Title ");
  for (int i = 14; i <= 19; ++i) EXPECT_EQ(static_cast<uint8_t>(top[i]), 196) << i;
  EXPECT_EQ(static_cast<uint8_t>(top[20]), 183);
  // Column 18 is the 'T' of the title; column 17 is the space before it, which keeps the frame's
  // attribute.
  EXPECT_EQ(qbtest::LocalAttribute(5, 18), 0x1E);
  EXPECT_EQ(qbtest::LocalAttribute(5, 17), 0x1F);
  BXScrnDestroyWindow(window);
  // Row 5 was blank before the window, and destroying it brings the blank back.
  EXPECT_EQ(qbtest::LocalRow(5), std::string(80, ' '));
}

}  // namespace
