// Arbitrary bytes from the bridge through the door's packet dispatcher: the
// filter rules, server notices, CTCP queries and the display of whatever is
// shown must never crash, overrun a buffer or leave the door's texts
// unterminated.
//
// Input: one selector byte, then the bridge's bytes, cut into lines at line
// feeds as the receive thread cuts them.  Selector bit 0 turns the caller's
// chat sounds on, bit 1 pauses the chat display (lines then only go to the
// scrollback), bit 2 gives the caller a twit list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door.h"
#include "kit_fuzz_session.h"

namespace {

int gBridge = -1;

void requireTerminated(const char *text, size_t size) {
  if (strnlen(text, size) >= size) __builtin_trap();
}

// The same caller, room and texts before every input.
void resetChat(uint8_t selector) {
  memset(&user, 0, sizeof user);
  safe_strcpy_s(user.chatterName, sizeof user.chatterName, "joe");
  user.nameFg = 11;
  user.nameBg = 16;
  user.textColor = 7;
  user.prefixFg = 8;
  user.prefixBg = 16;
  user.prefixChar = '<';
  safe_strcpy_s(user.suffix, sizeof user.suffix, "|08>");
  safe_strcpy_s(user.defaultRoom, sizeof user.defaultRoom, "lobby");
  user.chatSounds = selector & 1;
  buildDisplayName();
  safe_strcpy_s(gRoom, sizeof gRoom, "lobby");
  gTopic[0] = '\0';
  {
    std::lock_guard<std::mutex> lock(gScrollLock);
    free(gScrollBack);
    free(gMentions);
    gScrollBack = strdup("|15 * * * TOP OF SCROLLBACK * * *|07\n");
    gMentions = strdup("|15 * * * MENTIONS * * *|07\n");
  }
  gMentionCount = 0;
  gIsChatPaused = (selector & 2) != 0;
  char **twits = nullptr;
  int count = (selector & 4) ? split("bob\nEve\n", '\n', &twits) : 0;
  swapInSplitList(&gTwits, &gTwitCount, twits, count);
  unlink("quibbit.log");
}

// What the input loop does with a line the receive thread hands over.
void showQueued() {
  char text[512];
  bool isMention = false;
  if (takeQueuedMessage(text, sizeof text, &isMention)) displayMessage(text, isMention);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qbfuzz::EnterWorkDir("qbpacket");
  qbfuzz::StartKit(false);
  int door = -1;
  qbfuzz::SocketPair(&gBridge, &door);
  qbfuzz::DrainForever(gBridge);
  kaloSock = door;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  resetChat(data[0]);
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;
  size_t start = 0;
  while (start < length) {
    const void *end = memchr(bytes + start, '\n', length - start);
    const size_t stop = end ? static_cast<size_t>(static_cast<const char *>(end) - bytes) : length;
    // The receive thread drops NUL bytes and cuts a line at 512 bytes.
    std::string line;
    for (size_t i = start; i < stop && line.size() < QB_PACKET_MAX; ++i)
      if (bytes[i] != '\0') line.push_back(bytes[i]);
    // A notice that waits for an empty mailbox would wait for ever in a
    // single thread: outside chat a full mailbox turns a line away, so each
    // packet gets the slot to itself and the loop shows it.
    gIsInChat = false;
    processPacket(line.c_str());
    showQueued();
    start = stop + 1;
  }
  requireTerminated(gRoom, sizeof gRoom);
  requireTerminated(gTopic, sizeof gTopic);
  requireTerminated(gLatency, sizeof gLatency);
  requireTerminated(gLastDirectMsgFrom, sizeof gLastDirectMsgFrom);
  requireTerminated(user.chatterName, sizeof user.chatterName);
  requireTerminated(gDisplayChatterName, sizeof gDisplayChatterName);
  return 0;
}
