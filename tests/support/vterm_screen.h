// A terminal screen for tests, built on libvterm: feed it what a program
// sent to its terminal and read back the text, colours and cursor that a
// caller would see.
//
//   qbtest::VTermScreen screen(25, 80);
//   screen.feed(pty.take_new_output());
//   EXPECT_EQ(screen.row_text(0), "hi") << screen.dump();
//   auto c = screen.cell(0, 0);
//   EXPECT_EQ(c.fg, qbtest::kAnsiRed);  EXPECT_TRUE(c.bold);
//   EXPECT_EQ(c.pc_attribute(), 0x0C);  // bright red on black
//
// Rows and columns are 0-based.  Colours are reported as libvterm holds
// them, with bold kept apart from the colour (libvterm is told not to turn
// bold into bright colours): `fg`/`bg` are indexes 0-7 in ANSI order, `bold`
// is the SGR 1 flag, and pc_attribute() builds the kit's PC attribute byte
// (bits 0-2 foreground in PC order, bit 3 bright, bits 4-6 background in PC
// order, bit 7 blink).
#ifndef QBTEST_VTERM_SCREEN_H
#define QBTEST_VTERM_SCREEN_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Only VTerm is named here: libvterm's own VTermScreen type stays out of
// the way of qbtest::VTermScreen (tests may say `using qbtest::VTermScreen`).
struct VTerm;

namespace qbtest {

// ANSI colour order (SGR 30-37 / 40-47).
enum AnsiColour {
  kAnsiBlack = 0,
  kAnsiRed = 1,
  kAnsiGreen = 2,
  kAnsiYellow = 3,  // brown when not bright
  kAnsiBlue = 4,
  kAnsiMagenta = 5,
  kAnsiCyan = 6,
  kAnsiWhite = 7,  // grey when not bright
};

// PC text-mode colour order (the kit's attribute byte).
enum PcColour {
  kPcBlack = 0,
  kPcBlue = 1,
  kPcGreen = 2,
  kPcCyan = 3,
  kPcRed = 4,
  kPcMagenta = 5,
  kPcBrown = 6,
  kPcGrey = 7,
};

// Colour index conversions (low three bits only; the table is its own
// inverse).
int ansi_to_pc_colour(int ansi);
int pc_to_ansi_colour(int pc);
// The kit's attribute byte from ANSI colour indexes and flags.
uint8_t make_pc_attribute(int ansi_fg, int ansi_bg, bool bright, bool blink);

// Code page 437.  cp437_to_unicode maps bytes 0x80-0xFF always, and bytes
// below 0x20 and 0x7F to their glyphs (smileys, arrows, house) only when
// `glyph_controls` is set; other bytes map to themselves.
char32_t cp437_to_unicode(uint8_t byte, bool glyph_controls = false);
// The CP437 byte showing `ch`, or nullopt.  Accepts the glyphs of the
// control range too.
std::optional<uint8_t> unicode_to_cp437(char32_t ch);
std::string cp437_to_utf8(std::string_view bytes, bool glyph_controls = false);
std::string utf8_encode(std::u32string_view text);
std::u32string utf8_decode(std::string_view text);

struct ScreenCell {
  // The character and any combining characters.  U" " for a cell never
  // written or erased; empty for the right half of a double-width character.
  std::u32string chars;
  int width = 1;
  // Colour indexes in ANSI order 0-7, or -1 when the colour is not one of
  // the 16 (256-colour index >= 16, or RGB).  A default colour reads as 7
  // (fg) / 0 (bg) with the *_default flag set.
  int fg = kAnsiWhite;
  int bg = kAnsiBlack;
  bool fg_default = true;
  bool bg_default = true;
  // The colour was given as one of the high eight (SGR 90-97 / 100-107 or
  // 38;5;8-15); fg/bg then hold the index less 8.
  bool fg_high = false;
  bool bg_high = false;
  bool bold = false;
  bool underline = false;
  bool italic = false;
  bool blink = false;
  bool reverse = false;  // reported only: pc_attribute() does not swap
  bool strike = false;

  std::string utf8() const { return utf8_encode(chars); }
  char32_t ch() const { return chars.empty() ? U'\0' : chars[0]; }
  // Bold or a high colour index: the PC "bright" bit.
  bool bright() const { return bold || fg_high; }
  // PC colour index 0-15 of the foreground (bright included), 0-7 of the
  // background; -1 when the colour is not one of the 16.
  int pc_fg() const;
  int pc_bg() const;
  // The kit's attribute byte; a colour that is not one of the 16 counts as
  // grey (fg) / black (bg).
  uint8_t pc_attribute() const;
};

struct CursorPos {
  int row = 0;
  int col = 0;
  bool operator==(const CursorPos &) const = default;
};

class VTermScreen {
 public:
  enum class Encoding {
    Utf8,    // bytes are UTF-8 (the kit's CP437-to-UTF-8 output)
    Cp437,   // bytes 0x80-0xFF are CP437 and shown as their Unicode glyphs
    Latin1,  // libvterm's own 8-bit mode (0x80-0x9F are C1 controls)
  };

  VTermScreen(int rows, int cols, Encoding encoding = Encoding::Utf8);
  ~VTermScreen();
  VTermScreen(const VTermScreen &) = delete;
  VTermScreen &operator=(const VTermScreen &) = delete;

  void set_encoding(Encoding encoding);
  Encoding encoding() const { return encoding_; }

  // Interprets the bytes.  Escape sequences and (in UTF-8) characters may
  // be split across calls.
  void feed(std::string_view bytes);
  // Clears the screen, the pen and the modes.
  void reset();

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Text of one row; blank cells read as spaces.  Out-of-range rows give "".
  std::string row_text(int row, bool trim_trailing = true) const;
  std::u32string row_u32(int row, bool trim_trailing = true) const;
  // `count` cells from (row, col), as UTF-8, untrimmed.
  std::string text_at(int row, int col, int count) const;
  // All rows.
  std::vector<std::string> lines(bool trim_trailing = true) const;
  // Position of the first occurrence of `text` (UTF-8) in a row.
  std::optional<CursorPos> find(std::string_view text) const;
  bool contains(std::string_view text) const { return find(text).has_value(); }

  // The cell; out-of-range positions give a blank default cell.
  ScreenCell cell(int row, int col) const;

  CursorPos cursor() const;
  bool cursor_visible() const { return cursor_visible_; }

  // Bytes the terminal sent back (answers to cursor-position and device
  // queries), since the last call; write them to the program to answer.
  std::string take_replies();

  // The whole screen for a failure message: size, cursor, then each row
  // between '|' marks.
  std::string dump() const;

  ::VTerm *vterm() { return vt_; }

 private:
  friend struct ScreenHooks;

  int rows_;
  int cols_;
  Encoding encoding_;
  ::VTerm *vt_ = nullptr;
  std::string replies_;
  std::string pending_utf8_;  // an incomplete UTF-8 character held back
  bool cursor_visible_ = true;
};

}  // namespace qbtest

#endif
