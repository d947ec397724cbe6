// The chat area: every chat line is stamped, wrapped to the caller's
// screen, recorded in the scrollback (and the mentions list) and scrolled
// in at the bottom.  Also the full-screen viewer over both lists.
//
// Screen rows: 1 .. length-3 chat area, length-2 and length-1 status bar,
// length the input line (length = the caller's screen length).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "door.h"

namespace {

constexpr std::size_t kLineSize = 512;  // a display line holds at most 511 characters
constexpr const char *kReset = "\x1b[0m";
// A wrapped row starts below the time stamp, marked with a corner.
constexpr const char *kWrapBreak = "\r\n      \xC0";
constexpr const char *kLongWordBreak = "\r\n      \xC0 ";

// A chat line is a scroll, a cursor move and a write; the receive thread
// may draw too (its connection-loss notice), so each line is drawn under
// KitHold (door.h).  The kit already holds its lock when it calls the door
// back (time warnings), so taking it first cannot invert the order with the
// door's own locks.

int screenWidth() { return bx_control.user_screenwidth; }
int screenLength() { return bx_control.user_screen_length; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Breaks a message into rows that fit the caller's screen; the text is
// replaced by the wrapped form (rows separated by CR LF).
void wrapText(char *text, std::size_t size, int width) {
  const int limit = width - 7;
  const int chunk = std::max(1, width - 9);
  char words[kLineSize];
  safe_strcpy_s(words, sizeof words, text);

  char out[kLineSize];
  std::size_t position = 0;
  out[0] = '\0';
  int count = 0;
  bool first = true;
  char *save = nullptr;
  for (char *word = strtok_r(words, " ", &save); word; word = strtok_r(nullptr, " ", &save)) {
    const int wl = strLenWithoutPipecodes(word);
    if (wl >= limit) {
      // A word wider than a row goes on rows of its own, cut into pieces.
      wrapAppend(out, sizeof out, &position, kLongWordBreak);
      const char *rest = word;
      while (strLenWithoutPipecodes(rest) > chunk) {
        char piece[kLineSize];
        safe_strncpy_s(piece, sizeof piece, rest, static_cast<std::size_t>(chunk));
        wrapAppend(out, sizeof out, &position, piece);
        wrapAppend(out, sizeof out, &position, kLongWordBreak);
        rest += chunk;
      }
      wrapAppend(out, sizeof out, &position, rest);
      // The count is a column count, so pipe codes in the piece take no room.
      count = strLenWithoutPipecodes(rest) + 4;
    } else {
      count += wl + 1;
      if (count >= limit) {
        wrapAppend(out, sizeof out, &position, kWrapBreak);
        count = wl + 4;
      }
      if (!first) wrapAppend(out, sizeof out, &position, " ");
      wrapAppend(out, sizeof out, &position, word);
    }
    first = false;
  }
  safe_strcpy_s(text, size, out);
}

// Draws the viewer's page and blanks the chat rows below the last line.
void drawViewerPage(char **lines, int top, int count, int rows) {
  scrollToScrollbackSection(lines, top, count, rows);
  const int drawn = std::max(0, std::min(rows - 1, count - top));
  for (int row = drawn + 1; row <= rows - 1; ++row) {
    bx_set_cursor(row, 1);
    bx_clr_line();
  }
}

// Waits for the viewer's next key.  False when the kit is no longer
// running (the caller hung up or the time ran out): the viewer must not
// keep asking then.  A wake from the receive thread is not a key.
bool nextViewerEvent(BXInputEvent *event) {
  for (;;) {
    if (bx_get_input(event, BX_NO_TIMEOUT, BX_GETIN_NORMAL)) return true;
    // The kit gives its control block only while it runs.
    if (!bx_control_get()) return false;
  }
}

}  // namespace

void wrapAppend(char *buffer, std::size_t capacity, std::size_t *position, const char *piece) {
  if (!buffer || !position || !piece || capacity == 0) return;
  if (*position >= capacity - 1) return;
  std::size_t room = capacity - 1 - *position;
  std::size_t length = strnlen(piece, room);
  memcpy(buffer + *position, piece, length);
  *position += length;
  buffer[*position] = '\0';
}

void addToScrollBack(const char *text, int which) {
  if (!text) return;
  std::lock_guard<std::mutex> guard(gScrollLock);
  char *&list = which == 1 ? gMentions : gScrollBack;
  // The lists exist only while chat lasts; outside it nothing is recorded.
  if (!list) return;
  const std::size_t oldLength = strlen(list);
  const std::size_t lineLength = strlen(text);
  char *grown = static_cast<char *>(realloc(list, oldLength + lineLength + 2));
  if (!grown) return;  // the line is lost, the list stays as it was
  memcpy(grown + oldLength, text, lineLength);
  grown[oldLength + lineLength] = '\n';
  grown[oldLength + lineLength + 1] = '\0';
  list = grown;
}

void displayMessage(const char *text, bool isMention) {
  if (!text) return;
  const int width = screenWidth();
  const int length = screenLength();

  char prefix[30];
  char *stamp = getTimestamp();
  const char *time = stamp ? stamp : "--:--";
  if (isMention)
    _snprintf_s(prefix, sizeof prefix, static_cast<std::size_t>(-1), "|00|23%s|26\x1b[5m\xFE\x1b[0m|07", time);
  else
    _snprintf_s(prefix, sizeof prefix, static_cast<std::size_t>(-1), "|08%s|07 ", time);
  free(stamp);

  char message[kLineSize];
  safe_strcpy_s(message, sizeof message, text);
  if (strLenWithoutPipecodes(message) >= width - 7) wrapText(message, sizeof message, width);

  // The colour reset always stays whole at the end, even when a long line is
  // cut: half an escape sequence would swallow the next thing drawn.
  const std::size_t resetLength = strlen(kReset);
  char line[kLineSize];
  safe_strcpy_s(line, sizeof line - resetLength, prefix);
  safe_strcat_s(line, sizeof line - resetLength, message);
  safe_strcat_s(line, sizeof line, kReset);

  // Recording and the paused check go together under the kit lock, and the
  // viewer redraws and resumes under the same lock: a line is then either
  // already in the scrollback when the viewer redraws the chat area, or
  // drawn here after chat has resumed, never lost and never drawn twice.
  KitHold hold;
  addToScrollBack(line, 0);
  if (isMention) addToScrollBack(line, 1);
  if (gIsChatPaused.load()) return;

  const int n = countOfChars(line, '\n');
  const int areaBottom = length - 3;
  if (areaBottom >= 1 && width >= 1) bx_scroll(1, 1, width, areaBottom, n + 1, 0);
  bx_set_cursor(std::max(1, length - n - 3), 1);
  dispEmuPipe(line, true);
}

void scrollToScrollbackSection(char **lines, int first, int count, int rows) {
  if (!lines || count <= 0) return;
  if (first < 0) first = 0;

  // A wrapped message's later rows carry no colour of their own: find the
  // colour in effect where the page starts.
  int fg = 7;
  int bg = 16;
  bool found = false;
  for (int index = std::min(first, count - 1); index >= 0 && !found; --index) {
    const char *line = lines[index];
    if (!line) continue;
    const int lineLength = static_cast<int>(strlen(line));
    for (int position = lineLength - 2; position >= 5; --position) {
      if (line[position] != '|' || !isDigit(line[position + 1]) || !isDigit(line[position + 2])) continue;
      const int code = (line[position + 1] - '0') * 10 + (line[position + 2] - '0');
      if (code >= 1 && code <= 15) {
        fg = code;
        found = true;
        break;
      }
      if (code >= 17 && code <= 23) {
        bg = code;
        found = true;
        break;
      }
    }
  }

  int index = first;
  for (int row = 1; row < rows && index < count; ++row, ++index) {
    bx_set_cursor(row, 1);
    bx_clr_line();
    if (index == first) {
      char colours[16];
      _snprintf_s(colours, sizeof colours, static_cast<std::size_t>(-1), "|%02d|%02d", fg, bg);
      dispEmuPipe(colours, true);
    }
    dispEmuPipe(lines[index] ? lines[index] : "", true);
  }
}

void scrollToLatest() {
  const int length = screenLength();
  char *tail = nullptr;
  {
    std::lock_guard<std::mutex> guard(gScrollLock);
    if (!gScrollBack) return;
    tail = strdup(lastNLines(static_cast<const char *>(gScrollBack), length - 1));
  }
  if (!tail) return;
  char **lines = nullptr;
  int count = split(tail, '\n', &lines);
  free(tail);
  scrollToScrollbackSection(lines, 2, count, length - 2);
  freeSplitResult(lines, count);
}

void print_centered(const char *text, int width) {
  if (!text) return;
  const int length = static_cast<int>(strlen(text));
  if (length >= width) {
    bx_printf("%s", text);
    return;
  }
  const int pad = (width - length) / 2;
  bx_printf("%*s%s%*s``", pad, "", text, pad, "");
}

void enterScrollBack(int offset, bool mentions) {
  gIsChatPaused = true;
  const int length = screenLength();
  const int width = screenWidth();
  const int rows = length - 2;

  char **lines = nullptr;
  int count = 0;
  {
    std::lock_guard<std::mutex> guard(gScrollLock);
    count = split(mentions ? gMentions : gScrollBack, '\n', &lines);
  }
  const int maxTop = std::max(0, count - rows);
  int top = std::max(0, maxTop - offset);

  bx_printf("``");
  drawViewerPage(lines, top, count, rows);
  bx_set_cursor(length, 1);
  bx_clr_line();

  bx_set_cursor(length - 2, 1);
  bx_printf("`%s %s`", gTopicFg1, gTopicBg1);
  bx_clr_line();
  bx_printf("` %s %s`%12.12s`%s %s`:          `%s %s`\x18`%s %s`/`%s %s`\x19`%s %s`/`%s %s`PGUP`%s %s`/`%s %s`PGDN"
            "`%s %s`/`%s %s`HOME`%s %s`/`%s %s`END`%s %s`   `%s %s`ENTER`%s %s` to return to chat      ",
            gTopicFg1, gTopicBg1, mentions ? "Mentions" : "Scrollback", gTopicFg2, gTopicBg2, gTopicFg1, gTopicBg1,
            gTopicFg2, gTopicBg2, gTopicFg1, gTopicBg1, gTopicFg2, gTopicBg2, gTopicFg1, gTopicBg1, gTopicFg2,
            gTopicBg2, gTopicFg1, gTopicBg1, gTopicFg2, gTopicBg2, gTopicFg1, gTopicBg1, gTopicFg2, gTopicBg2,
            gTopicFg1, gTopicBg1, gTopicFg2, gTopicBg2, gTopicFg1, gTopicBg1, gTopicFg2, gTopicBg2);

  bx_set_cursor(length - 1, 1);
  bx_clr_line();
  bx_printf("`flashing %s %s`", gTopicFg1, gTopicBg1);
  print_centered("* * * CHAT PAUSED * * *", width - 1);
  bx_printf("``");

  for (;;) {
    bx_set_cursor(length - 2, 18);
    bx_printf("`%s %s`%3.0f`%s %s`%c`%s %s` ``", gTopicFg1, gTopicBg1, top / (maxTop + 0.1) * 100, gTopicFg2,
              gTopicBg2, '%', gTopicFg2, gTopicBg2);
    BXInputEvent event{};
    if (!nextViewerEvent(&event)) break;
    int newTop = top;
    if (event.event_type == BX_EVENT_EXTENDED_KEY) {
      switch (event.key_press) {
        case BX_KEY_UP:
          newTop = top - 1;
          break;
        case BX_KEY_DOWN:
          newTop = top + 1;
          break;
        case BX_KEY_PGUP:
        case 0x10:
          newTop = top - (rows - 1);
          break;
        case BX_KEY_PGDN:
        case 0x0E:
          newTop = top + (rows - 1);
          break;
        case BX_KEY_HOME:
          newTop = 0;
          break;
        case BX_KEY_END:
          newTop = maxTop;
          break;
        default:
          continue;
      }
    } else {
      const int ch = event.key_press;
      if (ch == '\r' || ch == '\n' || ch == 27) break;
      continue;
    }
    newTop = std::clamp(newTop, 0, maxTop);
    // An unchanged page need not travel to the caller again.
    if (newTop != top) {
      top = newTop;
      drawViewerPage(lines, top, count, rows);
    }
  }

  freeSplitResult(lines, count);
  {
    // See displayMessage: redraw and resume as one step.
    KitHold hold;
    scrollToLatest();
    gIsChatPaused = false;
  }
  drawStatusBar();
  resetInputLine();
  drawCursorBlock();
}
