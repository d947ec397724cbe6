// Slash commands typed in chat.  The door's own commands run here; every
// word it does not know goes to the Kalo server as a server command, so
// commands the server adds (accounts, room administration) work without a
// new door.
//
// Some of those server commands carry passwords (identify, roompass,
// update password, roomconfig password, register).  Nothing in this file
// writes a command line to the activity log or the scrollback: a command
// only ever reaches the bridge, and what is shown or logged is built from
// fixed texts and the names involved.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "datadir.h"
#include "door.h"

namespace {

// The count passed to _snprintf_s meaning "cut the text to fit the buffer" rather than fail.
constexpr std::size_t kCut = static_cast<std::size_t>(-1);

// Case-insensitive, so "/JOIN" and "/join" pick the same command.
bool is(const char *word, const char *command) { return strcasecmp(word, command) == 0; }

// Local notices go through displayMessage without the mention flag, so they are stamped, wrapped
// and kept in the scrollback but never in the mentions list.
void show(const char *text) { displayMessage(text, false); }

// The receive thread can rename the caller, so the name is copied under gStateLock and used after
// the lock is gone.
std::string chatName() {
  std::lock_guard<std::mutex> lock(gStateLock);
  return user.chatterName;
}

std::string room() {
  char text[sizeof gRoom];
  currentRoom(text, sizeof text);
  return text;
}

// "|15* |13name ", "|15* |08(|15name|08/|14DirectMsg|08) |07" and the like.
std::string namedPrefix(const char *format) {
  // The format takes the chat name as its only %s; a result longer than 99 characters is cut.
  char prefix[100];
  _snprintf_s(prefix, sizeof prefix, kCut, format, chatName().c_str());
  return prefix;
}

// What the settings screens leave behind is redrawn as the chat screen.
void returnToChat() {
  // The cursor is hidden again, then the chat area is rebuilt from the scrollback before chat
  // resumes, followed by the status bar, input line and cursor block.
  bx_disp_emu("\x1b[?25l", true);
  scrollToLatest();
  gIsChatPaused = false;
  drawStatusBar();
  resetInputLine();
  drawCursorBlock();
}

void leaveChatForSettings() {
  // Pausing first means lines arriving while a settings screen owns the display are only recorded;
  // the cursor is shown for editing.
  gIsChatPaused = true;
  bx_disp_emu("\x1b[?25h", true);
}

// The room name is cleaned before sending: "#My Room" loses the '#' and becomes "My_Room"; pipe
// codes are stripped, and nothing left means a notice and no packet.
void joinRoom(const char *arguments) {
  char target[31];
  safe_strcpy_s(target, sizeof target, arguments);
  removeChar(target, '#');
  replaceChar(target, ' ', '_');
  stripPipeCodes(target);
  if (target[0] == '\0') {
    show("|15* |14No room specified|07.");
    return;
  }
  // "NEWROOM:" (8) plus a room of up to 29 characters plus ':' is 38 bytes, within sizeof gRoom +
  // 16 = 46.
  char command[sizeof gRoom + 16];
  _snprintf_s(command, sizeof command, kCut, "NEWROOM:%s:", room().c_str());
  // The packet names the room being left; gRoom is switched right away without waiting for the
  // server, then the user list is asked for.
  sendCmdPacket(kaloSock, command, target);
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strcpy_s(gRoom, sizeof gRoom, target);
  }
  sendCmdPacket(kaloSock, "USERLIST", "");
}

void setTopic(const char *arguments) {
  char text[281];
  safe_strcpy_s(text, sizeof text, arguments);
  stripPipeCodes(text);
  // Room of up to 29 characters plus "NEWTOPIC:" and ':' fits whole, so the
  // server never gets a room name cut short.
  char command[sizeof gRoom + 16];
  _snprintf_s(command, sizeof command, kCut, "NEWTOPIC:%s:", room().c_str());
  sendCmdPacket(kaloSock, command, text);
}

// "name text": the name is the text before the first space.  False when
// there is no space after a non-empty name.
bool splitAddressed(const char *arguments, std::string *name, const char **text) {
  // "bob hi there" gives name "bob" and text "hi there"; "bob " gives an empty text; "bob" and "
  // hi" give false.
  const char *space = std::strchr(arguments, ' ');
  if (space == nullptr || space == arguments) return false;
  name->assign(arguments, static_cast<std::size_t>(space - arguments));
  // 35 characters fit the 36-byte gLastDirectMsgFrom.
  if (name->size() > 35) name->resize(35);
  *text = space + 1;
  return true;
}

void sendDirect(const char *to, const char *text) {
  // The recipient sees the sender's name in the prefix, while the local echo names the recipient
  // instead.
  const std::string prefix = namedPrefix("|15* |08(|15%s|08/|14DirectMsg|08) |07");
  sendChatMessage(to, "", "", prefix.c_str(), text);
  char echo[512];
  _snprintf_s(echo, sizeof echo, kCut, "|15* |08(|14DirectMsg|08->|15%s|08) |07%s", to, text);
  show(echo);
}

void directMessage(const char *arguments) {
  std::string name;
  const char *text;
  // A name with no text after it sends nothing and shows nothing.
  if (!splitAddressed(arguments, &name, &text)) return;
  sendDirect(name.c_str(), text);
}

void reply(const char *arguments) {
  // Copied under gStateLock because the receive thread sets the sender; an empty copy means no
  // direct message has come in, and /r does nothing.
  char to[sizeof gLastDirectMsgFrom];
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strcpy_s(to, sizeof to, gLastDirectMsgFrom);
  }
  if (to[0] == '\0') return;
  sendDirect(to, arguments);
}

void toggleSound() {
  const bool on = toggleChatSounds();
  char text[64];
  _snprintf_s(text, sizeof text, kCut, "|15* |14Chat sounds |15%s|14.", on ? "ON" : "OFF");
  show(text);
}

void ctcp(const char *arguments) {
  std::string target;
  const char *command;
  if (!splitAddressed(arguments, &target, &command)) return;
  char text[50];
  safe_strcpy_s(text, sizeof text, arguments);
  // The target as it stands in the (possibly cut) text: everyone for '*'
  // and for a room name.
  const char *space = std::strchr(text, ' ');
  // The packet is built from the 49-character cut copy, not the parsed target; the target can't be
  // empty because splitAddressed refused a leading space.
  std::string to(text, space ? static_cast<std::size_t>(space - text) : std::strlen(text));
  if (to == "*" || to[0] == '#') to.clear();
  sendCtcpPacket(kaloSock, to.c_str(), "[CTCP]", text);
}

void clearTwits() {
  // The replacement list, one empty string, is built before the lock so the lock covers only the
  // swap; if allocation fails the list becomes null with count 0.
  char **empty = static_cast<char **>(std::malloc(sizeof(char *)));
  if (empty != nullptr) {
    empty[0] = static_cast<char *>(std::calloc(1, 1));
    if (empty[0] == nullptr) {
      std::free(empty);
      empty = nullptr;
    }
  }
  char **old = nullptr;
  int oldCount = 0;
  {
    std::lock_guard<std::mutex> lock(gChattersLock);
    old = gTwits;
    oldCount = gTwitCount;
    gTwits = empty;
    gTwitCount = empty != nullptr ? 1 : 0;
  }
  // The old list is freed after the lock is released, so the receive thread never waits on the
  // freeing.
  freeSplitResult(old, oldCount);
  std::remove(gTwitFile);
  show("|15* |07Twit list cleared|08.");
}

void twitCommand(const char *arguments) {
  char sub[10];
  const char *space = std::strchr(arguments, ' ');
  // The first word, cut to 9 characters, chooses the action.
  safe_strncpy_s(sub, sizeof sub, arguments, space ? static_cast<std::size_t>(space - arguments) : kCut);
  // The name starts at the fifth character, after a three-letter word and its space: "del bob"
  // gives "bob".
  const char *name = std::strlen(arguments) > 4 ? arguments + 4 : "";

  if (is(sub, "add")) {
    // The caller's own chat name, in any case, is never added.
    if (name[0] == '\0' || strcasecmp(name, chatName().c_str()) == 0) return;
    addTwit(name);
  } else if (is(sub, "del")) {
    if (name[0] == '\0') return;
    removeTwit(name);
  } else if (is(sub, "clear")) {
    clearTwits();
  } else if (is(sub, "list")) {
    show("|09___ |15Twit List|09___");
    displayFileInChat(gTwitFile);
  }
}

void help(const char *arguments) {
  char topic[QB_FILENAME_BUFFER];
  safe_strcpy_s(topic, sizeof topic, arguments);
  cleanUpFilename(topic);
  char path[30];
  // "/help twit" gives "screens/helptwit.txt" and an empty topic gives "screens/help.txt"; a topic
  // found nowhere reaches displayFileInChat as a path that shows "Help topic not found".
  _snprintf_s(path, sizeof path, kCut, "screens%chelp%s.txt", '/', topic);
  char where[4096];
  displayFileInChat(findDataFile(path, where, sizeof where));
}

void theme(const char *arguments) {
  if (arguments[0] == '\0') {
    listThemesInChat();
    return;
  }
  char name[130];
  safe_strcpy_s(name, sizeof name, arguments);
  cleanUpFilename(name);
  // The theme file name is cut to 19 characters including ".ans"; the status bar is redrawn
  // because the theme colours it.
  _snprintf_s(user.themeFile, 20, kCut, "%s.ans", name);
  loadTheme();
  drawStatusBar();
}

void clearChatArea() {
  // Paused while blank lines fill the scrollback so none is drawn one by one; one blank per chat
  // row (screen length minus 3) then pushes older lines out of view when the area is redrawn.
  gIsChatPaused = true;
  show("|15 * * * CHAT AREA CLEARED * * * |07");
  const int blankLines = bx_control.user_screen_length - 3;
  for (int i = 0; i < blankLines; ++i) addToScrollBack(" ", 0);
  scrollToLatest();
  gIsChatPaused = false;
  drawStatusBar();
  resetInputLine();
  drawCursorBlock();
}

void passToServer(const char *word, const char *arguments) {
  char command[15];
  // The word is upper-cased and cut to 14 characters; the arguments go as typed.
  safe_strcpy_s(command, sizeof command, word);
  ustr(command);
  sendCmdPacket(kaloSock, command, arguments);
  // After a who-is-on command the chatter list is asked for too, so the local list matches what
  // the server reported.
  if (std::strcmp(command, "USERS") == 0 || std::strcmp(command, "WHOON") == 0 ||
      std::strcmp(command, "CHATTERS") == 0)
    sendCmdPacket(kaloSock, "USERLIST", "");
}

}  // namespace

void processUserCommand(const char *word, const char *arguments) {
  // Null parts count as empty; an empty word still reaches the server through passToServer.
  if (word == nullptr) word = "";
  if (arguments == nullptr) arguments = "";

  if (is(word, "quit") || is(word, "q")) {
    // The exit message goes to the others (NOTME) before the logoff; clearing gIsInChat marks chat
    // as over.
    sendMsgPacket(kaloSock, "NOTME", "", "", user.exitMessage);
    sendMsgPacket(kaloSock, "SERVER", "", "", "LOGOFF");
    gIsInChat = false;
  } else if (is(word, "join") || is(word, "j")) {
    joinRoom(arguments);
  } else if (is(word, "topic")) {
    setTopic(arguments);
  } else if (std::strcmp(word, "?") == 0) {
    sendCmdPacket(kaloSock, "help", "");
  } else if (is(word, "rooms")) {
    sendCmdPacket(kaloSock, "list", "");
  } else if (is(word, "me")) {
    const std::string prefix = namedPrefix("|15* |13%s ");
    sendChatMessage("", "", room().c_str(), prefix.c_str(), arguments);
  } else if (is(word, "t") || is(word, "msg")) {
    directMessage(arguments);
  } else if (is(word, "r")) {
    reply(arguments);
  } else if (is(word, "b")) {
    const std::string prefix = namedPrefix("|15* |08(|15%s|08/|14Broadcast|08) |07");
    sendChatMessage("", "", "", prefix.c_str(), arguments);
  } else if (is(word, "sound")) {
    toggleSound();
  } else if (is(word, "ctcp")) {
    ctcp(arguments);
  } else if (is(word, "nick")) {
    leaveChatForSettings();
    editDisplayName("chat");
    returnToChat();
  } else if (is(word, "set")) {
    leaveChatForSettings();
    enterChatterSettings("chat");
    returnToChat();
  } else if (is(word, "twit")) {
    twitCommand(arguments);
  } else if (is(word, "help")) {
    help(arguments);
  } else if (is(word, "quote")) {
    // The arguments become the command itself, not upper-cased, with no user list request after.
    sendCmdPacket(kaloSock, arguments, "");
  } else if (is(word, "redraw")) {
    drawStatusBar();
    show("|15* |14Status bar redrawn");
  } else if (is(word, "scroll")) {
    enterScrollBack(0, false);
  } else if (is(word, "mentions")) {
    // The count is cleared before the viewer opens and its status field redrawn after.
    gMentionCount = 0;
    enterScrollBack(0, true);
    updateMentions();
  } else if (is(word, "theme")) {
    theme(arguments);
  } else if (is(word, "cls")) {
    clearChatArea();
  } else {
    passToServer(word, arguments);
  }
}

void displayFileInChat(const char *path) {
  FILE *file = path ? std::fopen(path, "r") : nullptr;
  if (file == nullptr) {
    show("|15* |14Help topic not found");
    show("|08__");
    return;
  }
  char line[200];
  // A line longer than 199 characters is read in several pieces, each shown as a line of its own.
  while (std::fgets(line, sizeof line, file) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    show(line);
  }
  std::fclose(file);
  show("|08__");
}

void listThemesInChat() {
  char **themes = nullptr;
  const int count = getThemes(&themes);
  // Sorted without regard to case, then each shown lower-cased without ".ans"; empty names are
  // skipped.
  if (count > 0 && themes != nullptr) std::qsort(themes, static_cast<std::size_t>(count), sizeof(char *),
                                                 compareStringsIgnoreCase);
  show("|15* Pick a theme with |09/theme |10name");
  for (int i = 0; i < count && themes != nullptr; ++i) {
    char name[100];
    safe_strcpy_s(name, sizeof name, themes[i]);
    if (name[0] == '\0') continue;
    lstr(name);
    removeSubstr(name, ".ans");
    char text[128];
    _snprintf_s(text, sizeof text, kCut, "|08* - |07%s", name);
    show(text);
  }
  show("|08__");
  freeSplitResult(themes, count);
}
