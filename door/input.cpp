// The chat input loop: between key presses it shows what the receive
// thread queued and redraws the status fields that changed; on key presses
// it edits the input row.  It sleeps in the kit's input wait, which the
// receive thread cuts short when it has something to show, so an idle
// caller costs next to nothing and a line still appears at once.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "door.h"

namespace {

// A wait for keys long enough to cost nothing: the receive thread wakes it
// for every line and change, so this only bounds how late a lost wake-up
// (there should be none) would show a line.
constexpr uint32_t kIdleWaitMs = 10000;
constexpr int kMaxLine = 280;
constexpr int kLinesPerUpdate = 24;

// The kit refuses its control block once it has stopped running (the
// caller hung up or the time ran out while the program lives on).
bool kitRunning() { return bx_control_get() != nullptr; }

int inputRow() { return bx_control.user_screen_length; }
int screenWidth() { return bx_control.user_screenwidth; }
// Characters of the line shown on the row; the rest scrolls off the left.
int visibleWidth() { return screenWidth() - 3 > 1 ? screenWidth() - 3 : 1; }

void drawPiped(const char *format, int value) {
  char text[16];
  _snprintf_s(text, sizeof text, SIZE_MAX, format, value);
  dispEmuPipe(text, true);
}

void setTextColour() { drawPiped("|%02d", user.textColor); }

// Writes raw characters (never interpreted as colour codes or formats).
void writeRaw(const char *text, size_t length) {
  if (length > 0) bx_disp(text, length, true);
}

bool startsWithIgnoringCase(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Lines that carry a password are echoed as asterisks while typed.
bool shouldMask(const char *line) {
  static const char *const kSecret[] = {"/identify ", "/roompass ", "/update password ", "/roomconfig password "};
  for (const char *prefix : kSecret)
    if (startsWithIgnoringCase(line, prefix)) return true;
  return startsWithIgnoringCase(line, "/register ") && countOfChars(line, ' ') < 2;
}

struct Editor {
  char *line;
  char *lastLine;
  char shown[kMaxLine + 1];  // what the row shows for each character (the echo)
  bool masked = false;
  bool completing = false;
  size_t cut = 0;
  char prefix[140] = "";
  int lastOffered = -1;
  size_t lastCompletionLength = 0;

  size_t length() const { return strlen(line); }
  int firstVisible() const {
    int n = static_cast<int>(length());
    return n < visibleWidth() ? 0 : n - visibleWidth();
  }
  int endColumn() const { return static_cast<int>(length()) - firstVisible() + 1; }

  // The cursor block after the text and the length counter; only what
  // changed on the caller's screen is sent.
  void cursorBlock() {
    int colour = user.textColor;
    if (colour < 0 || colour > 15) colour = 7;
    const std::string block = std::string("flashing ") + CURSOR_COLORS[colour];
    drawField(inputRow(), endColumn(), {{block.c_str(), "\xB2"}, {"bright black", "\xFA"}});
    updateBuffer(static_cast<int>(length()));
  }

  void writeTail() {
    bx_set_cursor(inputRow(), 1);
    setTextColour();
    int first = firstVisible();
    writeRaw(shown + first, length() - static_cast<size_t>(first));
  }

  // A full redraw shows the plain text.
  void redraw() {
    safe_strcpy_s(shown, sizeof shown, line);
    resetInputLine();
    writeTail();
    cursorBlock();
  }

  void clearLine() {
    line[0] = '\0';
    shown[0] = '\0';
    resetInputLine();
    masked = false;
    cursorBlock();
  }

  void endCompletion() { completing = false; }

  void addCharacter(char ch) {
    size_t n = length();
    if (n >= static_cast<size_t>(kMaxLine)) return;
    line[n] = ch;
    line[n + 1] = '\0';
    char echo = ch;
    if (shouldMask(line) && ch != ' ') {
      echo = '*';
      masked = true;
    } else {
      masked = false;
    }
    shown[n] = echo;
    shown[n + 1] = '\0';
    if (static_cast<int>(n + 1) >= visibleWidth()) {
      writeTail();
    } else {
      bx_set_cursor(inputRow(), static_cast<int>(n) + 1);
      setTextColour();
      writeRaw(&echo, 1);
    }
    cursorBlock();
  }

  void backspace() {
    size_t n = length();
    if (n == 0) return;
    line[n - 1] = '\0';
    shown[n - 1] = '\0';
    if (static_cast<int>(n - 1) >= visibleWidth()) {
      writeTail();
    } else if (n - 1 == 0) {
      bx_set_cursor(inputRow(), 1);
    } else {
      bx_set_cursor(inputRow(), static_cast<int>(n));
      dispEmuPipe("|08|16", true);
      writeRaw(" \b.\b", 4);
    }
    cursorBlock();
  }

  void recall() {
    if (lastLine[0] == '\0') return;
    if (line[0] != '\0') resetInputLine();
    safe_strcpy_s(line, kMaxLine + 1, lastLine);
    redraw();
  }

  void changeColour(int step) {
    if (masked) return;
    int colour = user.textColor + step;
    if (colour < 1) colour = 15;
    if (colour > 15) colour = 1;
    user.textColor = colour;
    redraw();
  }

  void complete() {
    if (!completing) {
      const char *space = strrchr(line, ' ');
      cut = space ? static_cast<size_t>(space - line) + 1 : 0;
      safe_strncpy_s(prefix, sizeof prefix, line + cut, 139);
      lastOffered = -1;
      lastCompletionLength = 0;
    }
    char completion[31] = "";
    int found = -1;
    {
      char self[36];
      {
        std::lock_guard<std::mutex> state(gStateLock);
        safe_strcpy_s(self, sizeof self, user.chatterName);
      }
      std::lock_guard<std::mutex> lock(gChattersLock);
      size_t prefixLength = strlen(prefix);
      for (int step = 1; step <= gChatterCount; ++step) {
        int index = (lastOffered + step) % gChatterCount;
        if (index < 0) index += gChatterCount;
        const char *name = gChattersInRoom[index];
        if (!name || strncasecmp(name, prefix, prefixLength) != 0 || strcasecmp(name, self) == 0) continue;
        safe_strcpy_s(completion, sizeof completion, name);
        found = index;
        break;
      }
    }
    if (found < 0) {
      completing = false;
      return;
    }
    completing = true;
    lastOffered = found;
    line[cut] = '\0';
    safe_strcat_s(line, kMaxLine + 1, completion);
    safe_strcpy_s(shown, sizeof shown, line);
    size_t completionLength = strlen(completion);
    if (static_cast<int>(length()) >= visibleWidth()) {
      writeTail();
    } else {
      bx_set_cursor(inputRow(), static_cast<int>(cut) + 1);
      setTextColour();
      writeRaw(completion, completionLength);
      if (completionLength < lastCompletionLength) {
        // Dim dots over what a longer earlier completion left behind.
        dispEmuPipe("|08|16", true);
        for (size_t i = 0; i < lastCompletionLength - completionLength + 1; ++i) writeRaw("\xFA", 1);
      }
    }
    lastCompletionLength = completionLength;
    cursorBlock();
  }
};

// Shows the queued line and redraws what the receive thread changed, then
// puts the drawing position back at the end of the input line.  One hold:
// the whole update reaches the caller in one write.
void catchUp(Editor &editor) {
  KitHold hold;
  bool drew = false;
  char text[512];
  bool isMention = false;
  // Lines that keep coming while one is drawn (a burst) join the same
  // update, up to a screenful, so a key typed meanwhile is not kept waiting.
  for (int shown = 0; shown < kLinesPerUpdate && takeQueuedMessage(text, sizeof text, &isMention); ++shown) {
    displayMessage(text, isMention);
    drew = true;
  }
  auto redrawIfChanged = [&drew](std::atomic<bool> &changed, void (*redraw)()) {
    if (!changed.exchange(false)) return;
    redraw();
    drew = true;
  };
  redrawIfChanged(gRoomTopicChanged, drawStatusBar);
  redrawIfChanged(gLatencyChanged, updateLatency);
  redrawIfChanged(gUserCountChanged, updateUserCount);
  redrawIfChanged(gMentionCountChanged, updateMentions);
  redrawIfChanged(gServerStatsChanged, updateServerStats);
  if (!drew) return;
  // A whole status bar redraw reset the counter; a line drew nothing on the
  // input row.  The caller's cursor goes back to the end of the text.
  editor.cursorBlock();
  bx_set_cursor(inputRow(), std::min(editor.endColumn(), screenWidth()));
}

void handleExtendedKey(Editor &editor, uint8_t key) {
  editor.endCompletion();
  const bool hasText = editor.line[0] != '\0';
  switch (key) {
    case BX_KEY_PGUP:
    case 0x0E:
      enterScrollBack(bx_control.user_screen_length - 3, false);
      if (hasText) editor.redraw();
      break;
    case BX_KEY_UP:
      enterScrollBack(0, true);
      if (hasText) editor.redraw();
      gMentionCount = 0;
      updateMentions();
      editor.cursorBlock();
      break;
    case BX_KEY_F3:
      editor.recall();
      break;
    case BX_KEY_LEFT:
      editor.changeColour(-1);
      break;
    case BX_KEY_RIGHT:
      editor.changeColour(+1);
      break;
    case BX_KEY_END:
      editor.clearLine();
      break;
    case BX_KEY_DELETE:
      editor.backspace();
      break;
    default:
      break;
  }
}

}  // namespace

void drawCursorBlock() {
  int colour = user.textColor;
  if (colour < 0 || colour > 15) colour = 7;
  bx_printf("`flashing %s`\xB2`bright black`\xFA``", CURSOR_COLORS[colour]);
}

void resetInputLine() {
  updateBuffer(0);
  bx_set_cursor(inputRow(), 1);
  bx_clr_line();
  bx_printf("`bright black`");
  int dots = screenWidth() - 2;
  for (int left = dots; left > 0; left -= 255) bx_repeat('\xFA', static_cast<uint8_t>(left > 255 ? 255 : left));
  bx_set_cursor(inputRow(), 1);
}

void showEndOfChat() {
  char text[512];
  bool isMention = false;
  if (takeQueuedMessage(text, sizeof text, &isMention)) displayMessage(text, isMention);
  doPause();
}

bool doChatRoutines(char *line, char *lastLine) {
  Editor editor;
  editor.line = line;
  editor.lastLine = lastLine;
  safe_strcpy_s(editor.shown, sizeof editor.shown, line);
  for (;;) {
    catchUp(editor);
    if (!gIsInChat && !mq.full.load(std::memory_order_acquire)) {
      // Chat ended and its last notice is on the screen: the caller's next
      // key is the one the pause waits for, not one read here first.
      doPause();
      line[0] = '\0';
      return false;
    }
    BXInputEvent event;
    if (!bx_get_input(&event, kIdleWaitMs, BX_GETIN_NORMAL)) {
      if (!kitRunning()) {
        gIsInChat = false;
        line[0] = '\0';
        return false;
      }
      if (!gIsInChat) {
        // The connection ended while the caller was idle: the notice is on
        // the screen; one key takes the caller back to the menu.
        catchUp(editor);
        doPause();
        line[0] = '\0';
        return false;
      }
      continue;
    }
    if (!gIsInChat) {
      // Chat ended while this key was on its way. A notice that arrived
      // after the last look at the mailbox is shown, and the pause lets the
      // caller read it; one that was already on the screen is what the
      // caller answered with this key, which takes them back to the menu
      // as the key after the pause would.
      const bool unseen = mq.full.load(std::memory_order_acquire);
      catchUp(editor);
      if (unseen) doPause();
      line[0] = '\0';
      return false;
    }
    gLastActTm = time(nullptr);

    // Each key's echo (character, cursor block, counter) is one update and
    // goes out in one write.  Waits inside (the viewers) let go of the hold.
    KitHold hold;
    if (event.event_type == BX_EVENT_EXTENDED_KEY) {
      handleExtendedKey(editor, event.key_press);
      continue;
    }
    const uint8_t ch = event.key_press;
    if (ch != '\t') editor.endCompletion();
    switch (ch) {
      case '\r':
      case '\n':
        resetInputLine();
        editor.masked = false;
        return true;
      case 18:  // Ctrl-R
        editor.recall();
        break;
      case '\b':
        editor.backspace();
        break;
      case 27:
        editor.clearLine();
        break;
      case '\t':
        if (line[0] != '\0') editor.complete();
        break;
      default:
        if (ch >= 32 && ch <= 125) editor.addCharacter(static_cast<char>(ch));
        break;
    }
  }
}

void getInputString(char *buffer, int size, int lowest, int highest) {
  for (int i = 0; i < size; ++i) dispEmuPipe("|17 ", true);
  for (int i = 0; i < size; ++i) bx_disp_str("\b");
  bx_disp(buffer, strlen(buffer), true);
  for (;;) {
    BXInputEvent event;
    if (!bx_get_input(&event, BX_NO_TIMEOUT, BX_GETIN_NORMAL)) {
      if (!kitRunning()) return;
      continue;
    }
    size_t n = strlen(buffer);
    const bool erase = (event.event_type == BX_EVENT_EXTENDED_KEY && event.key_press == BX_KEY_DELETE) ||
                       (event.event_type == BX_EVENT_CHARACTER && event.key_press == '\b');
    if (erase) {
      if (n > 0) {
        buffer[n - 1] = '\0';
        bx_disp_str("\b \b");
      }
      continue;
    }
    if (event.event_type != BX_EVENT_CHARACTER) continue;
    const signed char ch = static_cast<signed char>(event.key_press);
    if (ch == '\r' || ch == '\n') {
      dispEmuPipe("|16", true);
      return;
    }
    // Compared as signed bytes: bytes above 127 are never taken.
    if (ch >= lowest && ch <= highest && static_cast<int>(n) < size - 1) {
      buffer[n] = static_cast<char>(ch);
      buffer[n + 1] = '\0';
      bx_disp(&buffer[n], 1, true);
    }
  }
}
