// Sysop paging, sysop chat and the page-pause prompt: the kit's dialogues
// that exchange keys with the caller outside the program's own screens.
#include "BXStand.h"

#include <cctype>
#include <cstring>

#include "BXCore.h"
#include "BXInQue.h"
#include "BXLog.h"
#include "BXPlat.h"
#include "BXSync.h"
#include "brannix.h"

bool bChatted;
bool bShellChatActive;
bool bSysopColor;
int nChatOriginalAttrib;

namespace {

constexpr int kReasonLength = 77;
constexpr uint8_t kRuleCharacter = 0xC4;  // the CP437 horizontal line
constexpr uint32_t kRingMs = 1000;
constexpr uint32_t kRingSliceMs = 50;
constexpr uint32_t kChatKeyWaitMs = 25;
// A chat line wraps after this many characters; a word shorter than the
// word limit is carried over to the next line whole.
constexpr int kChatLineWidth = 75;
constexpr size_t kChatWordLimit = 70;

constexpr char kControlC = 3;
constexpr char kControlK = 11;
constexpr char kControlX = 24;
constexpr char kEscape = 27;

time_t (*clockSource)() = nullptr;

bool running() { return eBXLifecycleState == BX_LIFECYCLE_RUNNING; }

// A dialogue asked for while the kit is not running fails with
// BX_ERR_FAILED and shows nothing.
bool runningOrFailed() {
  if (running()) return true;
  bx_control.bx_error = BX_ERR_FAILED;
  return false;
}

// Colours only exist for ANSI and AVATAR callers; asking for one on a
// plain terminal would leave a "no graphics" error behind a dialogue that
// worked.
bool hasColour() { return bx_control.user_ansi || bx_control.user_avatar; }

void setColour(int index) {
  if (hasColour()) bx_set_attrib(bx_control.colour_table[index]);
}

void restoreAttribute(int attribute) {
  if (attribute != -1 && hasColour()) bx_set_attrib(attribute);
}

void show(const char *text) {
  if (text) bx_disp_str(text);
}

void logStandard(int message) {
  if (pfLogWrite) pfLogWrite(message);
}

// Minute m lies outside the hours from s to e (minutes after midnight);
// hours with s > e run across midnight.
bool outsidePagingHours() {
  const bx_control_t &c = bx_control;
  time_t now = clockSource ? clockSource() : time(nullptr);
  struct tm local;
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) return true;
  const int m = local.tm_hour * 60 + local.tm_min;
  const int s = c.bx_page_start;
  const int e = c.bx_page_end;
  if (s < e) return m < s || m >= e;
  if (s > e) return m < s && m >= e;
  return false;
}

bool pagingAvailable() {
  const uint8_t mode = bx_control.bx_page_mode;
  if (mode == 0) return false;
  if (mode == 1) return true;
  return !outsidePagingHours();
}

void waitForEnter() { bx_get_answer("\r\n"); }

// Rings once a second until the sysop answers (a chat starts) or the rings
// run out.  True when chat started.
bool ring() {
  const bx_control_t &c = bx_control;
  for (int rings = 0; rings < c.bx_page_len && !bChatted && running(); ++rings) {
    BXTimer second{};
    BXTimerStart(&second, kRingMs);
    bx_putch('.');
    if (!bChatted) bx_putch('\a');
    for (;;) {
      bx_kernel();
      if (bChatted || !running()) break;
      uint32_t left = BXTimerLeft(&second);
      if (left == 0) break;
      bx_sleep(left < kRingSliceMs ? left : kRingSliceMs);
    }
  }
  return bChatted;
}

// The next key typed in chat, waiting at most a moment for one.  False
// when none came.
bool takeChatKey(unsigned char *key) {
  if (!hBXInputQueue) {
    bx_sleep(kChatKeyWaitMs);
    return false;
  }
  BXInputEvent event{};
  if (BXInQueueGetNextEvent(hBXInputQueue, &event, kChatKeyWaitMs) != 0) return false;
  bx_control.bx_last_input_local = !event.from_remote;
  // Terminals end lines with CR, CR LF or LF; only the CR counts.
  if (event.key_press == '\n') return false;
  *key = event.key_press;
  return true;
}

void sendRepeated(char ch, size_t count) {
  char run[kChatWordLimit];
  memset(run, ch, count);
  bx_disp(run, count, true);
}

// The built-in chat: both sides type on one screen, each in its colour,
// with the lines wrapped at a word boundary.
void chatLoop() {
  bx_control_t &c = bx_control;
  // The word being typed is kept here rather than in the kit's shared work
  // string: a kernel hook that prints during chat would overwrite that.
  char word[kChatWordLimit];
  size_t wordLength = 0;
  int line = 0;
  int colourInEffect = -1;  // none chosen yet

  while (c.bx_chat_active && running()) {
    unsigned char key = 0;
    if (!takeChatKey(&key)) continue;
    const bool local = c.bx_last_input_local;
    if (colourInEffect != static_cast<int>(local)) {
      setColour(local ? BX_COLOUR_SYSOP : BX_COLOUR_USER);
      colourInEffect = local;
      bSysopColor = local;
    }
    if (key == '\r') {
      bx_disp_str("\r\n");
      line = 0;
      wordLength = 0;
    } else if (key == '\b') {
      bx_disp_str("\b \b");
      if (wordLength > 0) --wordLength;
      if (line > 0) --line;
    } else if (key == kEscape && local) {
      break;
    } else if (key >= ' ' && key != 0x7F) {
      if (line >= kChatLineWidth) {
        if (key != ' ' && wordLength > 0 && wordLength < kChatWordLimit) {
          // Take the unfinished word off this line and start the next
          // line with it.
          sendRepeated('\b', wordLength);
          sendRepeated(' ', wordLength);
          bx_disp_str("\r\n");
          bx_disp(word, wordLength, true);
          line = static_cast<int>(wordLength);
        } else {
          bx_disp_str("\r\n");
          line = 0;
          wordLength = 0;
        }
        // A space that ends a full line is the line break itself.
        if (key == ' ') continue;
      }
      bx_putch(key);
      ++line;
      if (key == ' ')
        wordLength = 0;
      else if (wordLength < kChatWordLimit)
        word[wordLength++] = static_cast<char>(key);
    }
  }
}

}  // namespace

void BXStandSetClockForTest(time_t (*source)()) { clockSource = source; }

void bx_page() {
  BXPublicCall call;
  if (!call.ok() || !runningOrFailed()) return;
  bx_control_t &c = bx_control;
  const int saved = c.bx_cur_attrib;

  bx_clr_scr();
  setColour(BX_COLOUR_SYSOP);
  show(c.text_chat_reason);
  setColour(BX_COLOUR_USER);
  bx_putch('[');
  bx_repeat(hasColour() ? static_cast<char>(kRuleCharacter) : '-', kReasonLength);
  bx_disp_str("]\r\n ");
  // Cleared first: an input cut short by the kit stopping leaves the buffer
  // as it was.
  c.bx_chat_reason[0] = '\0';
  bx_input_str(c.bx_chat_reason, kReasonLength, 32, 255);
  if (!running() || c.bx_chat_reason[0] == '\0') {
    restoreAttribute(saved);
    return;
  }

  c.user_wantchat = true;
  if (!pagingAvailable()) {
    bx_disp_str("\r\n");
    show(c.text_sysop_unavailable);
    show(c.text_press_enter);
    waitForEnter();
  } else {
    bx_kernel();
    logStandard(BX_LOG_PAGING);
    setColour(BX_COLOUR_SYSOP);
    show(c.text_paging);
    ++c.user_numpages;
    bChatted = false;
    if (!ring() && running()) {
      show(c.text_no_response);
      show(c.text_press_enter);
      waitForEnter();
      bx_disp_str("\r\n\r\n");
    }
  }
  restoreAttribute(saved);
}

void bx_chat() {
  BXPublicCall call;
  if (!call.ok() || !runningOrFailed()) return;
  bx_control_t &c = bx_control;
  c.bx_chat_active = true;
  const int saved = c.bx_cur_attrib;
  nChatOriginalAttrib = saved;
  bChatted = true;
  c.user_wantchat = false;
  // Also stops the caller's time from being counted down during chat.
  bx_kernel();

  if (c.bx_before_chat_hook) {
    bShellChatActive = true;
    c.bx_before_chat_hook();
    bShellChatActive = false;
  }
  if (c.bx_chat_active && running()) {
    show(c.text_chat_started);
    logStandard(BX_LOG_CHAT_START);
    chatLoop();
  }

  show(c.text_chat_ended);
  if (c.bx_after_chat_hook) {
    bShellChatActive = true;
    c.bx_after_chat_hook();
    bShellChatActive = false;
  }
  logStandard(BX_LOG_CHAT_END);
  restoreAttribute(saved);
  c.bx_chat_active = false;
}

bool BXPagePrompt(bool *pausing) {
  if (!pausing || !*pausing) return false;
  bx_control_t &c = bx_control;
  const int previous = c.bx_cur_attrib;
  const char *prompt = c.text_continue_prompt ? c.text_continue_prompt : "";
  setColour(BX_COLOUR_PAGE_PROMPT);
  bx_disp_str(prompt);
  restoreAttribute(previous);

  auto is = [](int key, char wanted) {
    return wanted != '\0' && tolower(key) == tolower(static_cast<unsigned char>(wanted));
  };
  const char *keys = c.text_continue_keys;
  bool stop = false;
  for (;;) {
    const int key = static_cast<unsigned char>(bx_get_key(true));
    if (!running()) {
      stop = true;
      break;
    }
    if (is(key, keys[0]) || key == '\r' || key == ' ') break;
    if (is(key, keys[2])) {
      *pausing = false;
      break;
    }
    if (is(key, keys[1]) || key == kControlC || key == kControlK || key == kControlX || key == 's' || key == 'S') {
      stop = true;
      break;
    }
  }
  for (size_t i = strlen(prompt); i > 0; --i) bx_disp_str("\b \b");
  return stop;
}
