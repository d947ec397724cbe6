// Output as the caller receives it: attribute sequences, colour names in
// formatted output, cursor moves and line clearing, and the local screen
// copy kept in step with what a real terminal shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BXCore.h"
#include "BXScrn.h"
#include "kit_session.h"
#include "vterm_screen.h"

using qbtest::KitSession;
using qbtest::Terminal;

namespace {

// Prefix shared by every expected ANSI sequence below; the tests build each expected string from
// it so the bytes compare exactly.
const std::string ESC = "\x1b";

// ---- attribute changes ------------------------------------------------------

struct AttribStep {
  // The PC attribute byte handed to bx_set_attrib: low nibble foreground, high nibble background,
  // 0x08 bright, 0x80 blink, with -1 also tried to check that it changes nothing.
  int attribute;
  // Exactly the bytes the caller must receive after this one step; an empty string means the kit
  // must send nothing.
  std::string sent;
};

// The steps of one case run in order in a single session, so each step is judged against the
// attribute the step before it left behind.
struct AttribCase {
  const char *name;
  Terminal terminal;
  // Copied into bx_control.bx_full_attrib; when true, every call resends the whole attribute, even
  // when it equals the last one sent.
  bool full;
  std::vector<AttribStep> steps;
};

// Only the parts that differ are sent. For example, 0x07 to 0x8C adds blink (5), bold (1) and red
// (31), and leaves out the unchanged black background. Bold and blink cannot be switched off on
// their own, so dropping either one sends a reset with the whole attribute: 0x0F to 0x07 gives
// 0;37;40. PC colour 4 maps to ANSI 31, which shows that the two colour orders differ.
TEST(SetAttrib, SendsTheSmallestSequenceThatGetsThere) {
  const AttribCase cases[] = {
      {"unset to grey, twice", Terminal::Ansi, false, {{0x07, ESC + "[0;37;40m"}, {0x07, ""}}},
      {"full sequences always", Terminal::Ansi, true, {{0x07, ESC + "[0;37;40m"}, {0x07, ESC + "[0;37;40m"}}},
      {"brightness on", Terminal::Ansi, false, {{0x07, ESC + "[0;37;40m"}, {0x0F, ESC + "[1m"}}},
      {"brightness off needs a reset", Terminal::Ansi, false, {{0x0F, ESC + "[0;1;37;40m"}, {0x07, ESC + "[0;37;40m"}}},
      {"background only", Terminal::Ansi, false, {{0x07, ESC + "[0;37;40m"}, {0x17, ESC + "[44m"}}},
      {"blink and bright on", Terminal::Ansi, false, {{0x07, ESC + "[0;37;40m"}, {0x8C, ESC + "[5;1;31m"}}},
      {"blink off needs a reset", Terminal::Ansi, false, {{0x8C, ESC + "[0;5;1;31;40m"}, {0x0C, ESC + "[0;1;31;40m"}}},
      {"foreground only", Terminal::Ansi, false, {{0x0F, ESC + "[0;1;37;40m"}, {0x0E, ESC + "[33m"}}},
      {"minus one is ignored", Terminal::Ansi, false, {{-1, ""}, {0x07, ESC + "[0;37;40m"}, {-1, ""}}},
      {"avatar", Terminal::Avatar, false, {{0x1E, std::string("\x16\x01\x1e", 3)}, {0x1E, ""}}},
      {"avatar full", Terminal::Avatar, true, {{0x1E, std::string("\x16\x01\x1e", 3)}, {0x1E, std::string("\x16\x01\x1e", 3)}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so the first step always starts from the unset attribute and
    // is sent in full.
    KitSession kit(c.terminal);
    bx_control.bx_full_attrib = c.full;
    for (const auto &step : c.steps) {
      bx_set_attrib(step.attribute);
      // received() hands back what reached the caller since the last call, so each step is checked
      // against its own bytes only.
      EXPECT_EQ(kit.received(), step.sent) << "attribute " << step.attribute;
    }
  }
}

// A plain terminal refuses attributes with BX_ERR_NOGRAPHICS and sends nothing. Text written
// afterwards keeps the default 0x07 in the local copy, and bx_cur_attrib stays at -1.
TEST(SetAttrib, PlainTerminalRefusesAndKeepsTheLocalAttribute) {
  KitSession kit(Terminal::Plain);
  bx_set_attrib(0x1F);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_NOGRAPHICS);
  EXPECT_EQ(kit.received(), "");
  bx_disp_str("x");
  EXPECT_EQ(qbtest::LocalAttribute(1, 1), 0x07);
  EXPECT_EQ(bx_control.bx_cur_attrib, -1);
}

TEST(SetAttrib, LocalScreenTakesTheAttribute) {
  KitSession kit;
  bx_set_attrib(0x1E);
  bx_disp_str("A");
  EXPECT_EQ(qbtest::LocalChar(1, 1), 'A');
  // The local copy stores the current attribute with each character as it is written.
  EXPECT_EQ(qbtest::LocalAttribute(1, 1), 0x1E);
}

TEST(SetColor, CombinesForegroundAndBackground) {
  KitSession kit;
  // Foreground 14 in the low nibble and background 1 in the high nibble give 0x1E. Because 14 is
  // bright (8) plus yellow (6), the sequence carries bold 1, 33 and background 44.
  bx_set_color(14, 1);
  EXPECT_EQ(bx_control.bx_cur_attrib, 0x1E);
  EXPECT_EQ(kit.received(), ESC + "[0;1;33;44m");
}

// ---- text, repeat, clear ---------------------------------------------------------

TEST(Output, TextGoesToTheCallerAndTheLocalCopy) {
  KitSession kit;
  bx_disp_str("Hello");
  bx_disp(", world", 7, false);  // caller only
  bx_putch('!');
  EXPECT_EQ(kit.received(), "Hello, world!");
  // ", world" was sent with the last argument false and never reached the local copy, so '!' lands
  // in column 6, straight after "Hello".
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 7), "Hello! ");
}

TEST(Output, RepeatUsesTheAvatarCodeButShowsEveryCopyLocally) {
  {
    KitSession kit(Terminal::Avatar);
    // A zero count sends nothing and leaves the local cell blank.
    bx_repeat('-', 0);
    EXPECT_EQ(kit.received(), "");
    EXPECT_EQ(qbtest::LocalChar(1, 1), ' ');
    bx_repeat('-', 10);
    // On Avatar, ten copies travel as one three-byte code, yet the local copy below holds all ten
    // dashes.
    EXPECT_EQ(kit.received(), std::string("\x19-\x0a", 3));
    EXPECT_EQ(qbtest::LocalRow(1).substr(0, 11), "---------- ");
  }
  {
    KitSession kit(Terminal::Ansi);
    bx_repeat('=', 5);
    // ANSI has no repeat code, so each copy is sent as its own character.
    EXPECT_EQ(kit.received(), "=====");
  }
}

TEST(Output, ClearScreenThenTheAttributeInFull) {
  KitSession kit;
  bx_set_attrib(0x1F);
  // Drains the attribute and text bytes so that only the clear's output is compared.
  kit.received();
  bx_disp_str("junk");
  kit.received();
  bx_clr_scr();
  // After clearing, the kit homes the cursor and resends the attribute in full, even though it has
  // not changed since the last call.
  EXPECT_EQ(kit.received(), ESC + "[2J" + ESC + "[1;1H" + ESC + "[0;1;37;44m");
  EXPECT_EQ(qbtest::LocalChar(1, 1), ' ');
  // Cleared cells take the current attribute 0x1F, not the default grey.
  EXPECT_EQ(qbtest::LocalAttribute(1, 1), 0x1F);
}

TEST(Output, ClearScreenForRipAndPlainCallers) {
  {
    qbtest::KitOptions options;
    options.rip = true;
    KitSession kit(options);
    bx_clr_scr();
    EXPECT_EQ(kit.received(), "!|*!|w0000270M12" + ESC + "[2J" + ESC + "[1;1H");
    // With bx_rip_keep_window set, the longer RIP prefix is dropped and only "!|*" comes before
    // the ANSI clear.
    bx_control.bx_rip_keep_window = true;
    bx_clr_scr();
    EXPECT_EQ(kit.received(), "!|*" + ESC + "[2J" + ESC + "[1;1H");
  }
  {
    KitSession kit(Terminal::Plain);
    bx_clr_scr();
    // A plain terminal is cleared with a single form feed.
    EXPECT_EQ(kit.received(), "\x0c");
  }
}

TEST(Output, ClearScreenHonoursTheCallersChoiceOnlyWhenTheDropFileGaveOne) {
  KitSession kit;
  // With bx_clear_always off, the clear depends on bit 0x02 of user_attribute, but only after
  // info_is_exitinfo marks that value as coming from the drop file.
  bx_control.bx_clear_always = false;
  bx_control.user_attribute = 0;
  bx_clr_scr();  // no drop-file choice: still clears
  EXPECT_NE(kit.received(), "");
  bx_control.info_is_exitinfo = true;
  bx_clr_scr();  // the caller said no
  EXPECT_EQ(kit.received(), "");
  bx_control.user_attribute = 0x02;
  bx_clr_scr();
  EXPECT_NE(kit.received(), "");
}

TEST(Output, CarrierAndDtrNeedARemoteCaller) {
  KitSession kit;
  EXPECT_TRUE(bx_carrier());
  // A baud of 0 makes the session local: carrier reads false with BX_ERR_NOREMOTE, DTR changes are
  // refused, and output goes only to the local copy.
  bx_control.baud = 0;
  bx_control.bx_error = 0;
  EXPECT_FALSE(bx_carrier());
  EXPECT_EQ(bx_control.bx_error, BX_ERR_NOREMOTE);
  bx_control.bx_error = 0;
  bx_set_dtr(true);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_NOREMOTE);
  bx_disp_str("local only");
  EXPECT_EQ(kit.received(), "");
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 10), "local only");
  bx_control.baud = 1;
}

TEST(Output, DroppingDtrOnASocketHangsTheCallerUp) {
  KitSession kit;
  bx_set_dtr(false);
  // Passes only if the caller's end of the socket sees it closed within two seconds of DTR
  // dropping.
  EXPECT_TRUE(qbtest::PeerClosed(kit.callerFd(), std::chrono::seconds(2)));
}

// ---- colour names in formatted output -----------------------------------------

TEST(ColorConfig, ReadsColourWords) {
  KitSession kit;
  struct {
    const char *text;
    uint8_t attribute;
  } cases[] = {
      {"bright white", 0x0F}, {"white blue", 0x17},    {"bright yellow blue", 0x1E},
      {"flashing red", 0x84}, {"blue bright white", 0x79}, {"gray", 0x07},
      {"", 0x07},             {"  \tGREEN\t ", 0x02},  {"brown grey", 0x76},
      {"red green blue", 0x14}, {"Bright  Cyan", 0x0B},
  };
  // The first colour word sets the foreground and any later word replaces the background, so "red
  // green blue" gives 0x14. "bright" adds 0x08 wherever it stands ("blue bright white" is 0x79),
  // and "flashing" adds 0x80. Case and surrounding whitespace are ignored, and empty text yields
  // grey 0x07.
  for (const auto &c : cases) EXPECT_EQ(bx_color_config(c.text), c.attribute) << '"' << c.text << '"';
}

struct PrintfCase {
  const char *name;
  std::function<void()> call;
  std::string sent;
};

// Text between backtick marks is read as colour words and sent as an attribute change, never as
// text. The empty group "``" returns to grey, which sends nothing when grey is already current. A
// lone mark hides everything after it, and any colour words found there still take effect.
TEST(Printf, ColourGroupsBecomeAttributeChangesBetweenRuns) {
  const PrintfCase cases[] = {
      {"welcome", [] { bx_printf("`bright white`Welcome to %s!``", "Quibbit"); },
       ESC + "[0;1;37;40mWelcome to Quibbit!" + ESC + "[0;37;40m"},
      {"no marks", [] { bx_printf("plain %d", 42); }, "plain 42"},
      {"empty", [] { bx_printf("%s", ""); }, ""},
      {"trailing single mark", [] { bx_printf("abc`"); }, "abc"},
      {"gray is no colour", [] { bx_printf("`gray`OFFLINE``"); }, ESC + "[0;37;40mOFFLINE"},
      {"two groups in a row", [] { bx_printf("`red``blue`x"); }, ESC + "[0;31;40m" + ESC + "[34mx"},
      {"unclosed group hides the rest", [] { bx_printf("a`red and more"); }, "a" + ESC + "[0;31;40m"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    KitSession kit;
    c.call();
    EXPECT_EQ(kit.received(), c.sent);
  }
}

TEST(Printf, RawAttributeBytesWhenSwitchedOn) {
  KitSession kit;
  // With a byte mark set, the byte that follows each mark is taken as a raw attribute. 0x1F sends
  // bold white on blue, while 0xFF sends nothing and shows no text.
  bx_control.bx_byte_colour_mark = '\x01';
  bx_printf("a\x01\x1f" "b\x01\xff" "c");
  EXPECT_EQ(kit.received(), "a" + ESC + "[0;1;37;44mbc");
}

TEST(Printf, LongOutputGrowsTheWorkBufferAndShowsLocally) {
  KitSession kit;
  std::string big(2000, 'x');
  bx_printf("%s", big.c_str());
  // 2000 characters arrive whole, so formatted output is not cut at any smaller buffer size.
  EXPECT_EQ(kit.received().size(), 2000u);
  bx_printf("`red`%s``", "short");
  // Closing the red group sends only 37, because neither bold nor blink has to be switched off.
  EXPECT_EQ(kit.received(), ESC + "[0;31;40mshort" + ESC + "[37m");
  bx_set_cursor(1, 1);
  kit.received();
  // The 2000 x's wrap across rows in the local copy, so row 1 ends with an 'x' in column 80.
  EXPECT_EQ(qbtest::LocalChar(1, 80), 'x');
}

// ---- cursor and lines --------------------------------------------------------

TEST(Cursor, MovesAndRefusals) {
  KitSession kit;
  bx_set_cursor(24, 1);
  EXPECT_EQ(kit.received(), ESC + "[24;1H");
  int row = 0, column = 0;
  bx_get_cursor(&row, &column);
  EXPECT_EQ(row, 24);
  EXPECT_EQ(column, 1);

  bx_control.bx_error = 0;
  // The accepted range is rows 1 to 25 and columns 1 to 80. Row 26 or column 81 fails with
  // BX_ERR_PARAMETER, and the check below confirms nothing was sent.
  bx_set_cursor(26, 1);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  bx_control.bx_error = 0;
  bx_set_cursor(5, 81);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  EXPECT_EQ(kit.received(), "");

  row = -1;
  column = -1;
  bx_set_cursor(3, 7);
  // Either output pointer may be null, and only the non-null one is written; column keeps its -1.
  bx_get_cursor(&row, nullptr);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(column, -1);
  bx_control.bx_error = 0;
  // Passing both pointers as null is refused with BX_ERR_PARAMETER.
  bx_get_cursor(nullptr, nullptr);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
}

// Row 0 is refused before any terminal-specific handling, so even a plain terminal reports
// BX_ERR_PARAMETER rather than BX_ERR_NOGRAPHICS.
TEST(Cursor, BelowOneIsRefusedForEveryTerminal) {
  for (Terminal terminal : {Terminal::Plain, Terminal::Ansi, Terminal::Avatar}) {
    KitSession kit(terminal);
    bx_control.bx_error = 0;
    bx_set_cursor(0, 5);
    EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
    EXPECT_EQ(kit.received(), "");
  }
}

TEST(Cursor, AvatarAndPlainTerminals) {
  {
    KitSession kit(Terminal::Avatar);
    bx_set_cursor(10, 20);
    EXPECT_EQ(kit.received(), std::string("\x16\x08\x0a\x14", 4));
  }
  {
    KitSession kit(Terminal::Plain);
    bx_set_cursor(10, 20);
    // A plain terminal cannot place the cursor, so the move fails and nothing is sent.
    EXPECT_EQ(bx_control.bx_error, BX_ERR_NOGRAPHICS);
    EXPECT_EQ(kit.received(), "");
  }
}

TEST(ClearLine, AnsiSendsOneSequenceWhileTheCopyGetsBlanks) {
  KitSession kit;
  bx_disp_str(std::string(79, '#').c_str());
  bx_set_cursor(1, 1);
  kit.received();
  // ANSI erases to the end of the line with ESC[K, while the local copy is blanked cell by cell.
  bx_clr_line();
  EXPECT_EQ(kit.received(), ESC + "[K");
  EXPECT_EQ(qbtest::LocalRow(1), std::string(80, ' '));
  int row = 0, column = 0;
  bx_get_cursor(&row, &column);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(column, 1);
  // Row 2 must stay blank, which shows that writing the blanks into the local copy did not wrap
  // onto the next row.
  EXPECT_EQ(qbtest::LocalRow(2), std::string(80, ' ')) << "clearing must not scroll or wrap";
}

TEST(ClearLine, PlainTerminalGetsBlanksAndBackspaces) {
  KitSession kit(Terminal::Plain);
  bx_disp_str(std::string(69, '.').c_str());  // cursor to column 70
  kit.received();
  bx_clr_line();
  // Plain terminals are cleared by sending 80 minus the cursor column blanks, then the same number
  // of backspaces: from column 70 that is 10 and 10.
  EXPECT_EQ(kit.received(), std::string(10, ' ') + std::string(10, '\b'));

  bx_disp_str(std::string(10, '.').c_str());  // cursor to column 80
  kit.received();
  bx_clr_line();
  // At column 80 the count is 80 - 80 = 0, so nothing is sent.
  EXPECT_EQ(kit.received(), "");
}

TEST(ClearLine, AvatarSequence) {
  KitSession kit(Terminal::Avatar);
  bx_clr_line();
  // Avatar clears the line with a two-byte code.
  EXPECT_EQ(kit.received(), std::string("\x16\x07", 2));
}

// ---- the local copy against a real terminal ---------------------------------

// Runs the same output through the kit and, as bytes on the wire, through
// libvterm; the kit's local screen must show what the terminal shows.
TEST(CrossCheck, LocalCopyMatchesARealTerminal) {
  struct Step {
    const char *name;
    std::function<void()> call;
  };
  const Step steps[] = {
      {"colour names", [] { bx_printf("`bright yellow blue`Title``  `red`red`` grey\r\n"); }},
      {"attributes", [] {
         for (int a : {0x07, 0x0F, 0x1E, 0x70, 0x4F, 0x8C, 0x0C, 0x02, 0x07}) {
           bx_set_attrib(a);
           bx_disp_str("Ab");
         }
         bx_disp_str("\r\n");
       }},
      {"cursor moves", [] {
         bx_set_cursor(10, 30);
         bx_printf("`cyan`at 10,30``");
         bx_set_cursor(1, 75);
         bx_disp_str("end");
       }},
      {"line clear", [] {
         bx_set_cursor(5, 1);
         bx_set_attrib(0x1F);
         bx_disp_str("to be partly cleared................");
         bx_set_cursor(5, 10);
         bx_set_attrib(0x07);
         bx_clr_line();
       }},
      {"wrap at column 80", [] {
         bx_set_cursor(12, 75);
         bx_set_attrib(0x0A);
         bx_disp_str("0123456789wrapped");
       }},
      {"tabs and backspace", [] {
         bx_set_cursor(14, 1);
         bx_disp_str("a\tb\tc\bX");
       }},
      {"scroll at the bottom", [] {
         bx_set_cursor(25, 1);
         bx_set_attrib(0x0E);
         bx_disp_str("bottom line\r\nscrolled once\r\n");
       }},
      {"repeat", [] {
         bx_set_cursor(20, 5);
         bx_repeat('=', 30);
       }},
      {"clear screen keeps the attribute", [] {
         bx_set_attrib(0x17);
         bx_clr_scr();
         bx_disp_str("after clear");
       }},
  };

  KitSession kit;
  // The emulated terminal reads bytes as CP437, so single-byte characters compare directly with
  // the local copy.
  qbtest::VTermScreen term(25, 80, qbtest::VTermScreen::Encoding::Cp437);
  for (const auto &step : steps) {
    step.call();
    // Only the bytes from this step are fed in, so both screens move forward step by step
    // together.
    term.feed(kit.received());
    for (int row = 1; row <= 25; ++row) {
      for (int column = 1; column <= 80; ++column) {
        qbtest::ScreenCell cell = term.cell(row - 1, column - 1);
        // Cells the emulator never wrote hold NUL, which the local copy keeps as a blank.
        char expected = static_cast<char>(cell.ch() == U'\0' ? ' ' : cell.ch());
        ASSERT_EQ(qbtest::LocalChar(row, column), expected)
            << step.name << " at row " << row << " column " << column << "\n" << term.dump();
        // Blank cells that were never written may carry the terminal's
        // default colours; compare colours where there is a character or
        // an explicit background.
        if (expected != ' ' || !cell.bg_default) {
          ASSERT_EQ(qbtest::LocalAttribute(row, column), cell.pc_attribute())
              << step.name << " at row " << row << " column " << column;
        }
      }
    }
    int row = 0, column = 0;
    bx_get_cursor(&row, &column);
    qbtest::CursorPos cursor = term.cursor();
    // The kit reports 1-based positions, while the emulator's cursor is 0-based.
    EXPECT_EQ(row - 1, cursor.row) << step.name;
    EXPECT_EQ(column - 1, cursor.col) << step.name;
  }
}

// ---- the frame around output calls ------------------------------------------

TEST(OutputFrame, CallsAfterTheKitEndedAreRefused) {
  {
    KitSession kit;
    // With bx_noexit set, bx_exit returns here. The kit then counts as ended, and each later call
    // fails with BX_ERR_FAILED.
    bx_control.bx_noexit = true;
    bx_exit(0, false);
    bx_control.bx_error = 0;
    bx_disp_str("too late");
    EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
    bx_control.bx_error = 0;
    bx_printf("too late");
    EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
    bx_control.bx_error = 0;
    // Once the kit has ended, colour parsing yields 0, not the grey that empty text gives.
    EXPECT_EQ(bx_color_config("red"), 0);
    EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
    // The control block is no longer handed out after the kit ends.
    EXPECT_EQ(bx_control_get(), nullptr);
  }
}

}  // namespace
