/*
 * Drives an in-memory libvterm terminal for tests and reads its grid back. feed() converts or
 * holds back incoming bytes according to the encoding before libvterm parses them. cell() turns
 * each libvterm cell into a ScreenCell with colour indices, attributes and code points, and the
 * row, text, search and dump helpers are built on it. Bytes that libvterm sends back to the host
 * collect in replies_ through ScreenHooks until take_replies() hands them out. Free helpers
 * convert between PC and ANSI colour order, between CP437 bytes and Unicode, and between UTF-8 and
 * UTF-32.
 */
#include "vterm_screen.h"

#include <vterm.h>

#include <cstdio>

namespace qbtest {

namespace {

// ANSI index -> PC index; the mapping is its own inverse.
constexpr int kAnsiPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Indexed by the byte itself for 0x01-0x1F, and used only when control bytes are drawn as glyphs;
// entry 0 is never returned.
constexpr char16_t kCp437Low[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// Indexed by byte - 0x80 for every byte from 0x80 up, whatever glyph_controls says.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Encodes one code point in one to four bytes: U+00E9 gives 0xC3 0xA9, and every value from
// 0x10000 up takes the four-byte form.
void append_utf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads one libvterm colour into an index 0-7 plus "high" flag.
void read_colour(const VTermColor &c, bool is_fg, int *index, bool *high, bool *is_default) {
  *high = false;
  *is_default = is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c);
  // Default colours still get a concrete index, white for the foreground and black for the
  // background, and is_default tells them apart.
  if (*is_default) {
    *index = is_fg ? kAnsiWhite : kAnsiBlack;
    return;
  }
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    int idx = c.indexed.idx;
    // Palette entries 8-15 fold onto 0-7 with the high flag, so 12 gives index 4, high; 16 and
    // above give -1, as RGB does.
    if (idx < 8) {
      *index = idx;
    } else if (idx < 16) {
      *index = idx - 8;
      *high = true;
    } else {
      *index = -1;
    }
    return;
  }
  *index = -1;  // RGB
}

}  // namespace

// Bridges libvterm's C callbacks to the class.
struct ScreenHooks {
  static void output(const char *s, size_t len, void *user) {
    // Holds the bytes libvterm answers with, so a test can pass them back to the program.
    static_cast<VTermScreen *>(user)->replies_.append(s, len);
  }
  static int settermprop(VTermProp prop, VTermValue *val, void *user) {
    if (prop == VTERM_PROP_CURSORVISIBLE)
      static_cast<VTermScreen *>(user)->cursor_visible_ = val->boolean != 0;
    // Returns 1 for every property, accepting it; only cursor visibility is recorded.
    return 1;
  }
};

namespace {
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,                    // damage
    nullptr,                    // moverect
    nullptr,                    // movecursor
    ScreenHooks::settermprop,   // settermprop
    nullptr,                    // bell
    nullptr,                    // resize
    nullptr,                    // sb_pushline
    nullptr,                    // sb_popline
};
}  // namespace

// Because the table is its own inverse, both directions use it; & 7 keeps any input in 0-7 and
// drops a bright bit, so ANSI 1 gives PC 4 and PC 12 gives ANSI 1.
int ansi_to_pc_colour(int ansi) { return kAnsiPc[ansi & 7]; }
int pc_to_ansi_colour(int pc) { return kAnsiPc[pc & 7]; }

// Foreground goes in bits 0-2, bright in bit 3, background in bits 4-6 and blink in bit 7; ANSI fg
// 1, ANSI bg 4 with bright gives 0x04|0x08|0x10 = 0x1C.
uint8_t make_pc_attribute(int ansi_fg, int ansi_bg, bool bright, bool blink) {
  return static_cast<uint8_t>(ansi_to_pc_colour(ansi_fg) | (bright ? 0x08 : 0) |
                              (ansi_to_pc_colour(ansi_bg) << 4) | (blink ? 0x80 : 0));
}

char32_t cp437_to_unicode(uint8_t byte, bool glyph_controls) {
  // Bytes from 0x80 up always go through the table; below that, control bytes and 0x7F become
  // symbols only with glyph_controls, and 0 always stays 0.
  if (byte >= 0x80) return kCp437High[byte - 0x80];
  if (glyph_controls) {
    if (byte < 0x20 && byte != 0) return kCp437Low[byte];
    if (byte == 0x7F) return 0x2302;
  }
  return byte;
}

std::optional<uint8_t> unicode_to_cp437(char32_t ch) {
  // ASCII maps to itself, so control characters come back as their own bytes; the high table is
  // searched before the low one, and the first match wins.
  if (ch < 0x80) return static_cast<uint8_t>(ch);
  for (int i = 0; i < 128; ++i)
    if (kCp437High[i] == ch) return static_cast<uint8_t>(0x80 + i);
  for (int i = 1; i < 32; ++i)
    if (kCp437Low[i] == ch) return static_cast<uint8_t>(i);
  if (ch == 0x2302) return static_cast<uint8_t>(0x7F);
  return std::nullopt;
}

std::string cp437_to_utf8(std::string_view bytes, bool glyph_controls) {
  std::string out;
  out.reserve(bytes.size());
  // Each byte becomes exactly one code point, so ASCII keeps its length and the reservation fits
  // it.
  for (char b : bytes) append_utf8(out, cp437_to_unicode(static_cast<uint8_t>(b), glyph_controls));
  return out;
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// Decodes leniently: a bad lead byte, a truncated sequence or a non-continuation byte each give
// one U+FFFD and advance by a single byte, so the bytes after it are read again.
std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
      ++i;
      continue;
    }
    size_t extra;
    char32_t c;
    if ((b & 0xE0) == 0xC0) {
      extra = 1;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      c = b & 0x07;
    } else {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // i + extra is the index of the last continuation byte, which must lie inside the text.
    bool ok = i + extra < n;
    for (size_t k = 1; ok && k <= extra; ++k) {
      auto cb = static_cast<uint8_t>(text[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
      } else {
        c = (c << 6) | (cb & 0x3F);
      }
    }
    if (!ok) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += c;
    i += extra + 1;
  }
  return out;
}

int ScreenCell::pc_fg() const {
  if (fg < 0) return -1;
  // Bright adds 8 to the PC index, so ANSI 1 with bright() gives 4 | 8 = 12; -1 stands for an RGB
  // or out-of-palette colour.
  return ansi_to_pc_colour(fg) | (bright() ? 8 : 0);
}

int ScreenCell::pc_bg() const {
  if (bg < 0) return -1;
  return ansi_to_pc_colour(bg);
}

uint8_t ScreenCell::pc_attribute() const {
  // Colours without a palette index fall back to white on black, so the attribute byte is always
  // defined.
  return make_pc_attribute(fg < 0 ? kAnsiWhite : fg, bg < 0 ? kAnsiBlack : bg, bright(), blink);
}

VTermScreen::VTermScreen(int rows, int cols, Encoding encoding)
    : rows_(rows), cols_(cols), encoding_(encoding) {
  vt_ = vterm_new(rows, cols);
  // Latin-1 turns libvterm's UTF-8 decoding off; Cp437 keeps it on because feed() converts to
  // UTF-8 first.
  vterm_set_utf8(vt_, encoding_ == Encoding::Latin1 ? 0 : 1);
  vterm_output_set_callback(vt_, &ScreenHooks::output, this);
  vterm_screen_set_callbacks(vterm_obtain_screen(vt_), &kScreenCallbacks, this);
  vterm_screen_reset(vterm_obtain_screen(vt_), 1);
  // Keep bold apart from the colour index (set after the reset, which
  // does not touch it, and before any text).
  vterm_state_set_bold_highbright(vterm_obtain_state(vt_), 0);
}

VTermScreen::~VTermScreen() {
  if (vt_ != nullptr) vterm_free(vt_);
}

void VTermScreen::set_encoding(Encoding encoding) {
  // Bytes held back belong to the old encoding and are dropped.
  pending_utf8_.clear();
  encoding_ = encoding;
  vterm_set_utf8(vt_, encoding_ == Encoding::Latin1 ? 0 : 1);
}

void VTermScreen::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (encoding_ == Encoding::Cp437) {
    // Control bytes are not turned into glyphs, so escape sequences and line feeds still act; each
    // CP437 byte maps to a whole UTF-8 character, so no tail needs holding back.
    std::string converted = cp437_to_utf8(bytes, false);
    vterm_input_write(vt_, converted.data(), converted.size());
    return;
  }
  if (encoding_ == Encoding::Latin1) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    return;
  }
  // libvterm does not carry an incomplete UTF-8 character from one write to
  // the next (it shows U+FFFD), and a pty read may end in the middle of
  // one: hold such a tail back until the rest arrives.
  std::string data = std::move(pending_utf8_);
  // A moved-from string has unspecified contents, so it is cleared before reuse.
  pending_utf8_.clear();
  data.append(bytes);
  size_t keep = 0;
  // Looks through the last three bytes at most for a lead byte, and keeps the tail if the
  // character it starts needs more bytes than are there: data ending 0xE2 0x94 gives back 2, need
  // 3, keep 2; a complete last character or ASCII leaves keep at 0.
  for (size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    auto b = static_cast<uint8_t>(data[data.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (need > back) keep = back;
    break;
  }
  pending_utf8_ = data.substr(data.size() - keep);
  vterm_input_write(vt_, data.data(), data.size() - keep);
}

void VTermScreen::reset() {
  pending_utf8_.clear();
  vterm_screen_reset(vterm_obtain_screen(vt_), 1);
  // Reapplies the constructor's bold setting after the reset, and marks the cursor visible again.
  vterm_state_set_bold_highbright(vterm_obtain_state(vt_), 0);
  cursor_visible_ = true;
}

ScreenCell VTermScreen::cell(int row, int col) const {
  ScreenCell out;
  out.chars = U" ";
  // An out-of-range position or a failed lookup gives a single space with the ScreenCell defaults.
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return out;
  VTermScreenCell c{};
  VTermPos pos{row, col};
  if (!vterm_screen_get_cell(vterm_obtain_screen(vt_), pos, &c)) return out;
  out.chars.clear();
  // libvterm marks the second column of a wide character with chars[0] of -1; it gives no text and
  // width 0, so joined row text does not double the character.
  if (c.chars[0] == static_cast<uint32_t>(-1)) {
    out.width = 0;  // right half of a wide character
  } else if (c.chars[0] == 0) {
    out.chars = U" ";
    out.width = 1;
  } else {
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
      out.chars += static_cast<char32_t>(c.chars[i]);
    out.width = c.width;
  }
  read_colour(c.fg, true, &out.fg, &out.fg_high, &out.fg_default);
  read_colour(c.bg, false, &out.bg, &out.bg_high, &out.bg_default);
  out.bold = c.attrs.bold != 0;
  out.underline = c.attrs.underline != 0;
  out.italic = c.attrs.italic != 0;
  out.blink = c.attrs.blink != 0;
  out.reverse = c.attrs.reverse != 0;
  out.strike = c.attrs.strike != 0;
  return out;
}

std::u32string VTermScreen::row_u32(int row, bool trim_trailing) const {
  std::u32string out;
  if (row < 0 || row >= rows_) return out;
  // Joins the text of each cell; a wide character gives one entry for two columns, so the result
  // may be shorter than cols_.
  for (int col = 0; col < cols_; ++col) out += cell(row, col).chars;
  if (trim_trailing) {
    size_t end = out.find_last_not_of(U' ');
    // An all-blank row trims to empty.
    out.erase(end == std::u32string::npos ? 0 : end + 1);
  }
  return out;
}

std::string VTermScreen::row_text(int row, bool trim_trailing) const {
  return utf8_encode(row_u32(row, trim_trailing));
}

std::string VTermScreen::text_at(int row, int col, int count) const {
  std::u32string out;
  // Stops at the right edge; a bad row or a negative column yields spaces from cell().
  for (int i = 0; i < count && col + i < cols_; ++i) out += cell(row, col + i).chars;
  return utf8_encode(out);
}

std::vector<std::string> VTermScreen::lines(bool trim_trailing) const {
  std::vector<std::string> out;
  for (int r = 0; r < rows_; ++r) out.push_back(row_text(r, trim_trailing));
  return out;
}

std::optional<CursorPos> VTermScreen::find(std::string_view text) const {
  std::u32string wanted = utf8_decode(text);
  for (int r = 0; r < rows_; ++r) {
    // Search cell by cell so that the column is a cell column even with
    // wide characters about.
    std::u32string line;
    // column_of[k] is the cell column of code point k of line, so a match maps back to a column
    // even past combining characters or a wide character's empty half.
    std::vector<int> column_of;
    for (int c = 0; c < cols_; ++c) {
      ScreenCell cell_here = cell(r, c);
      for (char32_t ch : cell_here.chars) {
        line += ch;
        column_of.push_back(c);
      }
    }
    size_t at = line.find(wanted);
    // The first row with a match wins, reporting the column of the cell where the match starts.
    if (at != std::u32string::npos) return CursorPos{r, at < column_of.size() ? column_of[at] : 0};
  }
  return std::nullopt;
}

CursorPos VTermScreen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return CursorPos{pos.row, pos.col};
}

std::string VTermScreen::take_replies() {
  std::string out;
  // Swapping leaves replies_ empty, so each reply is handed out only once.
  out.swap(replies_);
  return out;
}

std::string VTermScreen::dump() const {
  CursorPos cur = cursor();
  char head[96];
  // The header reads like "screen 25x80, cursor row 0 col 0", and each row then follows between
  // '|' marks with trailing blanks trimmed.
  std::snprintf(head, sizeof head, "screen %dx%d, cursor row %d col %d%s\n", rows_, cols_,
                cur.row, cur.col, cursor_visible_ ? "" : " (hidden)");
  std::string out = head;
  for (int r = 0; r < rows_; ++r) {
    char num[16];
    std::snprintf(num, sizeof num, "%2d|", r);
    out += num;
    out += row_text(r, true);
    out += "|\n";
  }
  return out;
}

}  // namespace qbtest
