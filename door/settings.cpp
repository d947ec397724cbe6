// Chatter settings: the settings menu, the display-name editor, the random
// display name of a new caller and the colour prompts they share.
//
// While the caller is in chat (/set, /nick) the receive thread may rebuild
// the display name after a server rename and reads the chat-sound flag, so
// the fields it reads are changed under gStateLock, and what is typed into
// them is edited in a local copy first.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "door.h"

const char *const DEFAULT_BRACKETS[28] = {
    "<>", "{}", "[]", "()", "@@", "!!", ":)", "//", "==", "--", "++", "%%", "^^", "##",
    "$$", "**", "::", "..", "][", ">>", "(>", "[>", "{>", "@>", "#>", "%>", "&>", "}-",
};

namespace {

constexpr std::size_t kCut = static_cast<std::size_t>(-1);

// The symbols a prefix may be; '~' is left out because it ends a packet field.
constexpr const char *kPrefixSymbols = "!@#$%^&*()_+-=/*-+[]\\;',./{}|:<>?";

// Text fields typed on these screens end up in packets (room, join and exit
// messages, the suffix inside the display name), where '~' separates the
// fields and DEL has no business; so they take the same characters as the
// chat line editor, space to '}'.
constexpr int kTextLowest = 32;
constexpr int kTextHighest = 125;

std::string chatNameCopy() {
  std::lock_guard<std::mutex> lock(gStateLock);
  return user.chatterName;
}

std::string displayNameCopy() {
  std::lock_guard<std::mutex> lock(gStateLock);
  return gDisplayChatterName;
}

void showPiped(const char *format, int a, int b) {
  char text[64];
  _snprintf_s(text, sizeof text, kCut, format, a, b);
  dispEmuPipe(text, true);
}

// Shows a text typed by the caller (room, theme name) as it is: colour
// names between backticks are only for the door's own prompts.
void showPlain(const char *text) { bx_disp_str(text); }

void drawThemePreview() {
  char room[40];
  if (gIsInChat.load())
    currentRoom(room, sizeof room);
  else
    safe_strcpy_s(room, sizeof room, user.defaultRoom);
  const int length = bx_control.user_screen_length;
  bx_set_cursor(length - 2, 6);
  bx_printf("`%s %s`#`%s %s`", gTopicFg2, gTopicBg2, gTopicFg1, gTopicBg1);
  showPlain(room);
  bx_printf("`%s %s`:`%s %s`%s ", gTopicFg3, gTopicBg3, gTopicFg1, gTopicBg1, "Theme Preview of");
  showPlain(user.themeFile);
}

void drawSettingsMenu(const char *returnTo) {
  // The whole screen goes to the caller in one piece.
  KitHold hold;
  bx_clr_scr();
  drawStatusBar();
  drawThemePreview();

  bx_set_cursor(1, 1);
  bx_printf("`bright white`Chatter Settings``\r\n");
  printDivider();
  bx_printf("``\r\n");

  bx_printf(" `bright magenta`1`bright white`) `white`Display name:  ");
  dispEmuPipe(displayNameCopy().c_str(), true);
  bx_printf("``\r\n");

  bx_printf(" `bright magenta`2`bright white`) `white`Default room:  `bright white`");
  showPlain(user.defaultRoom);
  bx_printf("\r\n");

  bx_printf(" `bright magenta`3`bright white`) `white`Text color:    ");
  showPiped("|%02dSample text using color #%d...", user.textColor, user.textColor);
  bx_printf("``\r\n");

  bx_printf(" `bright magenta`4`bright white`) `white`Chat sounds:   %s\r\n",
            user.chatSounds ? "`bright white`ON" : "`bright black`OFF");

  bx_printf(" `bright magenta`5`bright white`) `white`Join message:  ");
  dispEmuPipe(user.joinMessage, true);
  bx_printf("``\r\n");

  bx_printf(" `bright magenta`6`bright white`) `white`Exit message:  ");
  dispEmuPipe(user.exitMessage, true);
  bx_printf("``\r\n");

  bx_printf(" `bright magenta`7`bright white`) `white`Theme:         `bright white`");
  showPlain(user.themeFile);
  bx_printf("\r\n");

  bx_printf("``\r\n");
  bx_printf(" `bright green`Q`bright white`) `white`Quit to %s", returnTo);
  bx_printf("``\r\n\r\n> ");
}

void editDefaultRoom() {
  bx_clr_scr();
  bx_printf("`bright white`Default Room``\r\n\r\n");
  bx_printf(
      "Enter a new default room (suggestions: `bright green`lobby, `bright magenta` ddial``)\r\n\r\n`bright "
      "white`> ");
  getInputString(user.defaultRoom, sizeof user.defaultRoom, kTextLowest, kTextHighest);
  // Stripped before the empty test, so a room typed as colour codes alone
  // still ends up as a room that exists.
  stripPipeCodes(user.defaultRoom);
  if (user.defaultRoom[0] == '\0') safe_strcpy_s(user.defaultRoom, sizeof user.defaultRoom, "lobby");
}

void editAnnouncement(char *message, std::size_t size, const char *heading, const char *when,
                      const char *fallback) {
  bx_clr_scr();
  bx_printf("`bright white`%s``\r\n\r\n", heading);
  bx_printf("Enter a message you'd like to announce you when you %s chat:\r\n\r\n `bright black`(pipe colors "
            "allowed)\r\n\r\n",
            when);
  showPipeColors(1, 23);
  bx_printf("\r\n\r\n`bright white`> ");
  getInputString(message, static_cast<int>(size), kTextLowest, kTextHighest);
  if (message[0] == '\0') _snprintf_s(message, size, kCut, fallback, chatNameCopy().c_str());
}

}  // namespace

bool toggleChatSounds() {
  // The receive thread reads the setting for every mention while this
  // thread may change it.
  std::atomic_ref<std::uint8_t> sounds(user.chatSounds);
  const std::uint8_t now = sounds.load() ? 0 : 1;
  sounds.store(now);
  return now != 0;
}

void defaultDisplayName() {
  std::srand(static_cast<unsigned>(std::clock()));
  const int nameFg = 2 + std::rand() % 11;
  const char *pair = DEFAULT_BRACKETS[std::rand() % 28];
  int prefixFg;
  do {
    prefixFg = 2 + std::rand() % 11;
  } while (prefixFg == nameFg);

  std::lock_guard<std::mutex> lock(gStateLock);
  user.nameFg = static_cast<std::uint32_t>(nameFg);
  user.prefixFg = static_cast<std::uint8_t>(prefixFg);
  user.prefixChar = pair[0];
  _snprintf_s(user.suffix, sizeof user.suffix, kCut, "|%02d%c|16", prefixFg, pair[1]);
}

void showPipeColors(int lowest, int highest) {
  for (int n = lowest; n <= highest; ++n) {
    if (n <= 16)
      showPiped("|%02d%02d ", n, n);
    else
      showPiped("|00|%02d%02d ", n, n);
  }
}

int colorPrompt(int lowest, int highest) {
  showPipeColors(lowest, highest);
  for (;;) {
    bx_printf("``\r\n\r\nPick a color (%d-%d): ", lowest, highest);
    char number[3] = "";
    getInputString(number, sizeof number, '0', '9');
    // Once the kit has stopped (the caller hung up and the program lives
    // on) no number will ever come.
    if (bx_control_get() == nullptr) return lowest;
    const int picked = std::atoi(number);
    if (picked >= lowest && picked <= highest) return picked;
  }
}

int editDisplayName(const char *returnTo) {
  int changes = 0;
  for (;;) {
    buildDisplayName();
    char prefix[16];
    _snprintf_s(prefix, sizeof prefix, kCut, "|%02d|%02d%c", user.prefixFg, user.prefixBg, user.prefixChar);
    const std::string name = chatNameCopy();
    char namePreview[48];
    _snprintf_s(namePreview, sizeof namePreview, kCut, "|%02d%s", user.nameFg, name.c_str());

    bx_clr_scr();
    bx_printf("`bright white`Display Name (aka Nick) Settings for `bright cyan`");
    showPlain(name.c_str());
    bx_printf("``\r\n");
    printDivider();
    bx_printf("``\r\n");
    bx_printf("``Preview: ");
    dispEmuPipe(displayNameCopy().c_str(), true);
    bx_printf("\r\n");
    bx_printf("``\r\n `bright magenta`P`bright white`) `white`Edit prefix`bright black`:           ``");
    dispEmuPipe(prefix, true);
    bx_printf("``\r\n `bright magenta`C`bright white`) `white`Edit name color`bright black`:       ``");
    dispEmuPipe(namePreview, true);
    bx_printf("``\r\n `bright magenta`S`bright white`) `white`Edit suffix`bright black`:           ``");
    dispEmuPipe(user.suffix, true);
    bx_printf("``\r\n\r\n");
    bx_printf(" `cyan`R`bright white`) `white`Randomize!");
    bx_printf("``\r\n\r\n");
    bx_printf(" `bright green`Q`bright white`) `white`Quit to %s", returnTo);
    bx_printf("``\r\n\r\n> ");

    switch (bx_get_answer("PCSRQ")) {
      case 'P': {
        bx_printf("\r\n``Type a single, symbol character to use as your prefix (except `bright white`~``): ``\r\n > ");
        const char symbol = bx_get_answer(kPrefixSymbols);
        if (symbol == 0) return changes;  // the caller is gone
        bx_printf("\r\n``Choose a `bright white`foreground color`` for this prefix: ``\r\n");
        const int fg = colorPrompt(1, 15);
        bx_printf("\r\n``Choose a `bright white`background color`` for this prefix: ``\r\n");
        const int bg = colorPrompt(16, 23);
        std::lock_guard<std::mutex> lock(gStateLock);
        user.prefixChar = symbol;
        user.prefixFg = static_cast<std::uint8_t>(fg);
        user.prefixBg = static_cast<std::uint8_t>(bg);
        ++changes;
        break;
      }
      case 'C': {
        bx_printf("\r\n``Choose a `bright white`foreground color`` for your username: ``\r\n");
        const int fg = colorPrompt(1, 15);
        bx_printf("\r\n``Choose a `bright white`background color`` for your username: ``\r\n");
        const int bg = colorPrompt(16, 23);
        std::lock_guard<std::mutex> lock(gStateLock);
        user.nameFg = static_cast<std::uint32_t>(fg);
        user.nameBg = static_cast<std::uint32_t>(bg);
        ++changes;
        break;
      }
      case 'S': {
        bx_clr_scr();
        bx_printf("`bright white`Suffix``\r\n\r\n");
        bx_printf("Enter a suffix to add to your username:\r\n\r\n `bright black`(pipe colors allowed)\r\n\r\n");
        showPipeColors(1, 23);
        bx_printf("\r\n\r\n`bright white`> ");
        char suffix[sizeof user.suffix];
        safe_strcpy_s(suffix, sizeof suffix, user.suffix);
        getInputString(suffix, 30, kTextLowest, kTextHighest);
        std::lock_guard<std::mutex> lock(gStateLock);
        safe_strcpy_s(user.suffix, sizeof user.suffix, suffix);
        ++changes;
        break;
      }
      case 'R':
        defaultDisplayName();
        ++changes;
        break;
      default:  // Q, or no answer because the caller is gone
        return changes;
    }
  }
}

void enterChatterSettings(const char *returnTo) {
  if (user.themeFile[0] == '\0') safe_strcpy_s(user.themeFile, sizeof user.themeFile, "default.ans");
  loadTheme();

  // The theme picked on this visit of the menu; empty until one is picked.
  char picked[20] = "";
  bool changed = false;
  for (bool done = false; !done;) {
    drawSettingsMenu(returnTo);
    switch (bx_get_answer("1234567Q")) {
      case '1':
        if (editDisplayName("settings menu") > 0) changed = true;
        break;
      case '2':
        editDefaultRoom();
        changed = true;
        break;
      case '3':
        bx_clr_scr();
        bx_printf("`bright white`Text Color``\r\n\r\n");
        user.textColor = colorPrompt(1, 15);
        changed = true;
        break;
      case '4': {
        const bool on = toggleChatSounds();
        bx_printf("`bright white`Chat sounds are now `bright yellow`%s``", on ? "ON" : "OFF");
        doPause();
        changed = true;
        break;
      }
      case '5':
        editAnnouncement(user.joinMessage, sizeof user.joinMessage, "Join Message", "JOIN",
                         "|07- |11%s |03has arrived.");
        changed = true;
        break;
      case '6':
        editAnnouncement(user.exitMessage, sizeof user.exitMessage, "Exit Message", "EXIT",
                         "|07- |12%s |04has left chat.");
        changed = true;
        break;
      case '7':
        bx_clr_scr();
        pickTheme(picked);
        safe_strcpy_s(user.themeFile, 20, picked);
        loadTheme();
        changed = true;
        break;
      default:  // Q, or no answer because the caller is gone
        done = true;
        break;
    }
  }

  if (!changed) return;
  // A save that did not happen is said so: the caller would otherwise
  // believe the choices outlast this visit.
  if (storeUserRecord())
    bx_printf("\r\n`bright white`Changes saved!``");
  else
    bx_printf("\r\n`bright red`%s``", kNotSaved);
  doPause();
}
