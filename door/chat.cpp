// Entering chat: connect to the bridge, announce the caller, run the chat
// loop, and tear the connection down in an order that leaves no thread
// touching what is freed.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "door.h"

std::atomic<int> kaloSock{-1};
std::atomic<bool> gIsInChat{false};
std::atomic<bool> gIsChatPaused{false};
char gRoom[30];
char gTopic[55];
char *gScrollBack = nullptr;
char *gMentions = nullptr;
std::atomic<int> gMentionCount{0};
std::atomic<std::time_t> gLastActTm{0};
std::mutex gStateLock;
std::mutex gScrollLock;
std::mutex gSendLock;

namespace {

// The receive thread of the chat in progress.
std::thread gReceiveThread;

const char *const kScrollBackTitle = "|15 * * * TOP OF SCROLLBACK * * *|07\n";
const char *const kMentionsTitle = "|15 * * * MENTIONS * * *|07\n";

// The sysop's name as the network sees it: letters and digits only.
void networkSysopName(char *out, size_t size) {
  const char *name = bx_control.sysop_name;
  if (name[0] == '\0' || strcasecmp(name, "sysop") == 0) name = cfg.sysopName;
  char buffer[50];
  safe_strncpy_s(buffer, sizeof buffer, name, 49);
  stripPipeCodes(buffer);
  removeNonAlphanumeric(buffer);
  safe_strcpy_s(out, size, buffer);
}

char *newText(const char *first) {
  size_t length = strlen(first);
  char *text = static_cast<char *>(malloc(length + 1));
  if (text) memcpy(text, first, length + 1);
  return text;
}

void pause20() { bx_sleep(20); }

// Connects to the bridge on this machine; the socket, or -1.
int connectToBridge() {
  struct addrinfo hints {};
  hints.ai_flags = 0;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *addresses = nullptr;
  if (getaddrinfo("localhost", cfg.port, &hints, &addresses) != 0) {
    displayMessage("getaddrinfo failed", false);
    logActivity("getaddrinfo failed");
    doPause();
    return -2;
  }
  int sock = -1;
  for (struct addrinfo *a = addresses; a; a = a->ai_next) {
    sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (sock < 0) {
      freeaddrinfo(addresses);
      doPause();
      return -2;
    }
    if (connect(sock, a->ai_addr, a->ai_addrlen) == 0) break;
    close(sock);
    sock = -1;
  }
  freeaddrinfo(addresses);
  if (sock < 0) {
    displayMessage("Unable to connect to bridge", false);
    logActivity("Unable to connect to bridge");
    doPause();
  }
  return sock;
}

void freeChatTexts() {
  std::lock_guard<std::mutex> lock(gScrollLock);
  free(gScrollBack);
  free(gMentions);
  gScrollBack = nullptr;
  gMentions = nullptr;
}

// Splits "/word arguments" into the command word (at most 14 characters)
// and its arguments (at most 280).  True when the caller asked to leave.
bool runCommand(const char *line) {
  char word[15] = "";
  char arguments[281] = "";
  const char *text = line + 1;
  const char *space = strchr(text, ' ');
  if (space) {
    safe_strncpy_s(word, sizeof word, text, static_cast<size_t>(space - text));
    safe_strcpy_s(arguments, sizeof arguments, space + 1);
  } else {
    safe_strcpy_s(word, sizeof word, text);
  }
  processUserCommand(word, arguments);
  return strcasecmp(word, "quit") == 0 || strcasecmp(word, "q") == 0;
}

}  // namespace

void leaveChatAtExit() {
  const int sock = kaloSock;
  if (!gIsInChat.exchange(false) || sock < 0) return;
  sendMsgPacket(sock, "NOTME", "", "", user.exitMessage);
  sendMsgPacket(sock, "SERVER", "", "", "LOGOFF");
  shutdown(sock, SHUT_RDWR);  // ends the receive thread's wait
  // The process ends now: the thread finishes on its own instead of being
  // joined (this may even be that thread, ending the door on carrier loss).
  if (gReceiveThread.joinable()) gReceiveThread.detach();
  storeUserRecord();  // as the menu does when chat ends
}

void currentRoom(char *out, size_t size) {
  std::lock_guard<std::mutex> lock(gStateLock);
  safe_strcpy_s(out, size, gRoom);
}

int enterChat() {
  // Preparation.
  if (user.themeFile[0] == '\0') safe_strcpy_s(user.themeFile, sizeof user.themeFile, "default.ans");
  loadTheme();
  loadTwits();
  bx_disp_emu("\x1b[?25l", true);
  bx_clr_scr();
  char sysop[50];
  networkSysopName(sysop, sizeof sysop);
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strcpy_s(gRoom, sizeof gRoom, user.defaultRoom);
  }
  {
    std::lock_guard<std::mutex> lock(gScrollLock);
    gScrollBack = newText(kScrollBackTitle);
    gMentions = newText(kMentionsTitle);
  }
  drawStatusBar();
  displayMessage("Starting up...", false);

  int sock = connectToBridge();
  if (sock < 0) {
    freeChatTexts();
    bx_disp_emu("\x1b[?25h", true);
    return 0;
  }
  kaloSock = sock;

  // The handshake, in the order the bridge expects.
  char room[30];
  currentRoom(room, sizeof room);
  const bool connected = sendCmdPacket(sock, "IAMHERE", "");
  if (connected) {
    gIsInChat = true;
    pause20();
  }
  if (gIsInChat) gReceiveThread = std::thread(handleIncomingMessages, nullptr);
  gLastActTm = time(nullptr);
  for (int i = 0; i < bx_control.user_screen_length - 3; ++i) addToScrollBack(" ", 0);
  sendCmdPacket(sock, "motd", "");
  pause20();
  char text[160];
  _snprintf_s(text, sizeof text, SIZE_MAX, "TERMSIZE:%dx%d", bx_control.user_screenwidth, bx_control.user_screen_length);
  sendCmdPacket(sock, text, "");
  pause20();
  if (sysop[0] != '\0' && bx_control.user_security != 0) {
    _snprintf_s(text, sizeof text, SIZE_MAX, "BBSMETA: SecLevel(%d) SysOp(%s)", bx_control.user_security, sysop);
    sendCmdPacket(sock, text, "");
    pause20();
  }
  if (gUserIP[0] != '\0' && strcmp(gUserIP, "127.0.0.1") != 0) {
    _snprintf_s(text, sizeof text, SIZE_MAX, "USERIP:%s", gUserIP);
    sendCmdPacket(sock, text, "");
    pause20();
  }
  sendMsgPacket(sock, "NOTME", "", "", user.joinMessage);
  pause20();
  _snprintf_s(text, sizeof text, SIZE_MAX, "NEWROOM::%s", room);
  sendCmdPacket(sock, text, "");
  pause20();

  // The chat loop.  It runs at least once when the caller got in, even if
  // the connection dropped during the handshake: the editor then shows the
  // notice that is waiting and pauses, so the caller learns why.
  char line[281] = "";
  char lastLine[281] = "";
  while (connected) {
    line[0] = '\0';
    updateBuffer(0);
    resetInputLine();
    drawCursorBlock();
    const bool submitted = doChatRoutines(line, lastLine);
    safe_strcpy_s(lastLine, sizeof lastLine, line);
    bool callerLeft = false;
    if (line[0] == '/') {
      callerLeft = runCommand(line);
    } else if (line[0] != '\0') {
      char prefix[80];
      {
        std::lock_guard<std::mutex> lock(gStateLock);
        _snprintf_s(prefix, sizeof prefix, SIZE_MAX, "%s |%02d", gDisplayChatterName, user.textColor);
      }
      currentRoom(room, sizeof room);
      sendChatMessage("", "", room, prefix, line);
    }
    if (!gIsInChat) {
      // The connection ended while the line was being sent (a long one
      // goes out in pieces with pauses between): the caller still learns
      // why before leaving.
      if (submitted && !callerLeft) showEndOfChat();
      break;
    }
  }

  // Ending: the receive thread must be gone before the socket number can be
  // reused or the texts it appends to are freed.
  displayMessage("Exiting...", false);
  gIsInChat = false;
  shutdown(sock, SHUT_RDWR);
  if (gReceiveThread.joinable()) gReceiveThread.join();
  {
    std::lock_guard<std::mutex> lock(gSendLock);
    close(sock);
    kaloSock = -1;
  }
  freeChatTexts();
  // A line nobody took (chat ended with it waiting) is not for the next chat.
  char stale[sizeof mq.text];
  takeQueuedMessage(stale, sizeof stale, nullptr);
  gMentionCount = 0;
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    gRoom[0] = '\0';
    gTopic[0] = '\0';
  }
  bx_disp_emu("\x1b[?25h", true);
  return 1;
}
