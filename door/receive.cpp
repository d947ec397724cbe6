// The receive thread: reads the bridge connection, cuts the stream into
// packet lines, decides which packets concern this caller and room, and
// hands the lines to show to the input loop through the one-slot mailbox.
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "door.h"

Mailbox mq;
std::mutex gChattersLock;
char gLastDirectMsgFrom[36];

namespace {

// One receive fills at most this many bytes.
constexpr std::size_t kReceiveSize = 12227;
// Longest line handed on; the rest of a longer line is dropped.
constexpr std::size_t kLineMax = QB_PACKET_MAX;
// A presence packet goes out once more than this many seconds have passed.
constexpr std::time_t kPresenceInterval = 58;
// Without a key press for longer than this the caller counts as away.
constexpr std::time_t kAwayAfter = 600;

bool chatSoundsOn() {
  // The caller may toggle the sounds from the input loop while this thread
  // reads the setting.
  return std::atomic_ref<std::uint8_t>(user.chatSounds).load(std::memory_order_relaxed) != 0;
}

void countMention() {
  ++gMentionCount;
  flagChange(gMentionCountChanged);
  if (chatSoundsOn()) bx_putch(7);
}

bool sameRoomOrAny(const char *room, const char *field, bool ignoreCase) {
  if (field[0] == '\0') return true;
  return ignoreCase ? strcasecmp(field, room) == 0 : strcmp(field, room) == 0;
}

bool changesChatterList(const char *body) {
  static const char *const kChanges[] = {"Joining", "Leaving", "Timeout", "Rename", "Linked", "Unlink"};
  for (const char *word : kChanges)
    if (strstr(body, word)) return true;
  return false;
}

void requestUserList() { sendCmdPacket(kaloSock, "USERLIST", ""); }

void sendPresence(std::time_t now) {
  bool active = now - gLastActTm.load() <= kAwayAfter;
  sendCmdPacket(kaloSock, "IAMHERE:", active ? "ACTIVE" : "AWAY");
}

// Connection trouble: shown as a mention line, logged, and chat ends at the
// caller's next key press.
void connectionLost(const char *shown, const char *logged) {
  queueIncomingMessage(shown, true);
  logActivity(logged);
  gIsInChat = false;
  bx_wake_input();
}

// No pause between packets: the mailbox already holds this thread to the
// speed of the display, and a sleep per packet would cap a burst at a few
// thousand lines a second.
void dispatchLine(const std::string &line) {
  if (line.find('~') == std::string::npos) return;
  processPacket(line.c_str());
}

// The mailbox's writer sleeps until the input loop has emptied the slot
// (notified) instead of looking every millisecond.  The time limit only
// bounds how late it notices that chat has ended.
std::mutex gMailboxLock;
std::condition_variable gMailboxEmptied;
constexpr auto kMailboxRecheck = std::chrono::milliseconds(50);

// Cuts received bytes into lines.  The start of a line whose end has not
// arrived yet is kept for the next receive, since the bridge may deliver a
// packet in two pieces.  A line is cut to its first 512 bytes; NUL bytes are
// dropped so they cannot hide the rest of a line.
class LineCutter {
 public:
  template <typename Handle>
  void feed(const char *data, std::size_t length, Handle handle) {
    for (std::size_t i = 0; i < length; ++i) {
      char ch = data[i];
      if (ch == '\n') {
        if (!gIsInChat) return;
        std::string done;
        done.swap(line_);
        handle(done);
      } else if (ch != '\0' && line_.size() < kLineMax) {
        line_.push_back(ch);
      }
    }
  }

 private:
  std::string line_;
};

}  // namespace

int WSAGetLastError() { return errno; }

void flagChange(std::atomic<bool> &flag) {
  flag.store(true);
  bx_wake_input();
}

void copyChatterName(char *out, std::size_t size) {
  std::lock_guard<std::mutex> lock(gStateLock);
  safe_strcpy_s(out, size, user.chatterName);
}

void swapInSplitList(char ***list, int *count, char **fresh, int freshCount) {
  char **old;
  int oldCount;
  {
    std::lock_guard<std::mutex> lock(gChattersLock);
    old = *list;
    oldCount = *count;
    *list = fresh;
    *count = freshCount;
  }
  freeSplitResult(old, oldCount);
}

void removeControlBytes(char *text) {
  if (!text) return;
  char *out = text;
  for (const char *in = text; *in; ++in) {
    unsigned char ch = static_cast<unsigned char>(*in);
    if (ch < 32 || ch == 127) continue;
    *out++ = *in;
  }
  *out = '\0';
}

void queueIncomingMessage(const char *text, bool isMention) {
  if (!text) return;
  if (gIsChatPaused) {
    displayMessage(text, isMention);
    return;
  }
  // An empty line has nothing to show.
  if (text[0] == '\0') return;
  {
    std::unique_lock<std::mutex> lock(gMailboxLock);
    while (mq.full.load(std::memory_order_acquire)) {
      // Once chat has ended nobody empties the slot any more; waiting on
      // would keep the ending chat from joining this thread.
      if (!gIsInChat) return;
      gMailboxEmptied.wait_for(lock, kMailboxRecheck);
    }
  }
  safe_strcpy_s(mq.text, sizeof mq.text, text);
  mq.isMention = isMention;
  mq.full.store(true, std::memory_order_release);
  bx_wake_input();
}

bool takeQueuedMessage(char *text, std::size_t size, bool *isMention) {
  if (!mq.full.load(std::memory_order_acquire)) return false;
  safe_strcpy_s(text, size, mq.text);
  if (isMention) *isMention = mq.isMention;
  mq.text[0] = '\0';
  {
    // Under the lock, so the writer cannot miss the change between its
    // look at the slot and its sleep.
    std::lock_guard<std::mutex> lock(gMailboxLock);
    mq.full.store(false, std::memory_order_release);
  }
  gMailboxEmptied.notify_one();
  return true;
}

void processPacket(const char *line) {
  if (!line) return;
  // Other people's text: control bytes could drive this caller's terminal.
  char clean[kLineMax + 1];
  safe_strcpy_s(clean, sizeof clean, line);
  removeControlBytes(clean);

  char **fields = nullptr;
  int count = split(clean, '~', &fields);
  if (count < 7) {
    freeSplitResult(fields, count);
    return;
  }
  const char *fromUser = fields[0];
  const char *fromRoom = fields[2];
  const char *toUser = fields[3];
  const char *toRoom = fields[5];
  const char *body = fields[6];

  char room[30];
  char me[36];
  currentRoom(room, sizeof room);
  copyChatterName(me, sizeof me);

  if (strcmp(fromUser, "SERVER") == 0 && sameRoomOrAny(room, toRoom, false)) {
    processServerMessage(body, toUser);
    if (changesChatterList(body)) requestUserList();
    // The notice may have moved the caller to another room.
    currentRoom(room, sizeof room);
    if (strcmp(toUser, "NOTME") == 0 && sameRoomOrAny(room, fromRoom, true) && sameRoomOrAny(room, toRoom, true))
      queueIncomingMessage(body, false);
  } else if (strcmp(toRoom, "ctcp_echo_channel") == 0 && strcmp(fromRoom, "ctcp_echo_channel") == 0) {
    processCtcpCommand(body, toUser, fromUser);
  } else if (strcmp(toUser, "NOTME") == 0) {
    if (sameRoomOrAny(room, fromRoom, true) && sameRoomOrAny(room, toRoom, true)) {
      queueIncomingMessage(body, false);
      requestUserList();
    }
  } else if (sameRoomOrAny(room, toRoom, false) && (toUser[0] == '\0' || strcasecmp(toUser, me) == 0) &&
             !checkTwit(fromUser)) {
    if (toUser[0] != '\0' && fromUser[0] != '\0') {
      // Remembered before the line shows, so a /r typed right after seeing
      // it already answers this sender.
      {
        std::lock_guard<std::mutex> lock(gStateLock);
        safe_strncpy_s(gLastDirectMsgFrom, sizeof gLastDirectMsgFrom, fromUser, 35);
      }
      countMention();
      queueIncomingMessage(body, true);
    } else {
      bool mention = strcasecmp(fromUser, me) != 0 && stristr(body, me) != nullptr;
      if (mention) countMention();
      queueIncomingMessage(body, mention);
    }
  }
  freeSplitResult(fields, count);
}

void *handleIncomingMessages(void *) {
  static_assert(kReceiveSize + 1 == 12228);
  auto buffer = std::make_unique<char[]>(kReceiveSize + 1);
  LineCutter cutter;
  std::time_t lastPresence = bx_now();

  while (gIsInChat) {
    const std::time_t now = bx_now();
    if (now - lastPresence > kPresenceInterval) {
      sendPresence(now);
      lastPresence = now;
    }

    ssize_t got;
    do {
      memset(buffer.get(), 0, kReceiveSize + 1);
      got = recv(kaloSock, buffer.get(), kReceiveSize, 0);
    } while (got < 0 && (errno == EINTR || errno == EMSGSIZE) && gIsInChat);
    int error = errno;

    if (!gIsInChat) break;
    if (got == 0) {
      connectionLost("|12* |14Connection closed", "Connection closed");
      break;
    }
    if (got < 0) {
      char shown[50];
      _snprintf_s(shown, sizeof shown, SIZE_MAX, "|12* |14recv failed with error: %d", error);
      char logged[50];
      safe_strcpy_s(logged, sizeof logged, shown);
      stripPipeCodes(logged);
      connectionLost(shown, logged);
      break;
    }
    cutter.feed(buffer.get(), static_cast<std::size_t>(got), dispatchLine);
  }
  return nullptr;
}
