// Notices from the Kalo server and CTCP traffic, both handled on the
// receive thread.  Notices update the door's view of the room, the caller's
// name, the chatter list and the network figures; CTCP requests from other
// users are answered without showing anything.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "door.h"

// Handles notices and CTCP packets that reach this caller. processServerMessage splits a notice
// body at its first colon into a keyword and a value, then picks a helper for that keyword. Most
// helpers write shared state under gStateLock, or swap in a new chatter list, then call flagChange
// so the input loop wakes and redraws. processCtcpCommand strips the CTCP tag, then either answers
// a request with sendCtcpPacket or shows a reply addressed to this caller. Text to show goes
// through queueIncomingMessage.
char **gChattersInRoom = nullptr;
int gChatterCount = 0;
// Holds at most five characters; setLatency cuts longer values to fit.
char gLatency[6];

namespace {

constexpr const char *kCtcpPlatform = "xw";
constexpr char kCtcpPlatformLetter = 'f';

bool startsWith(const char *text, const char *start) { return strncmp(text, start, strlen(start)) == 0; }

bool startsWithIgnoreCase(const char *text, const char *start) {
  return strncasecmp(text, start, strlen(start)) == 0;
}

void showNotice(const char *format, const char *value) {
  char text[512];
  _snprintf_s(text, sizeof text, SIZE_MAX, format, value);
  queueIncomingMessage(text, false);
}

void setRoomTopic(const char *value) {
  const char *colon = strchr(value, ':');
  // The topic is what follows the first colon of the value: "alice:Hello there" gives "Hello
  // there", cut to 54 characters. A value with no colon, or nothing after it, leaves the topic as
  // it was.
  if (!colon || colon[1] == '\0') return;
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strncpy_s(gTopic, sizeof gTopic, colon + 1, 54);
  }
  // Flagged after the lock is released, so the input loop does not wait on gStateLock when it
  // wakes.
  flagChange(gRoomTopicChanged);
}

void setRoom(const char *value) {
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strncpy_s(gRoom, sizeof gRoom, value, 29);
  }
  flagChange(gRoomTopicChanged);
}

// The server renamed the caller.  This display-name form ends in "|16" so
// the chat text after it starts on a black background.
void renameCaller(const char *value) {
  char name[36];
  safe_strncpy_s(name, sizeof name, value, 35);
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strcpy_s(user.chatterName, sizeof user.chatterName, name);
    // Built under the same lock as the name, so the receive thread never sees a new chatterName
    // paired with an old display name.
    _snprintf_s(gDisplayChatterName, sizeof gDisplayChatterName, SIZE_MAX, "|%02d|%02d%c|%02d|%02d%s%s|16",
                user.prefixFg, user.prefixBg, user.prefixChar, static_cast<int>(user.nameFg),
                static_cast<int>(user.nameBg), name, user.suffix);
  }
  char text[141];
  _snprintf_s(text, sizeof text, SIZE_MAX,
              "|15* |08(|14Notice|08) |07The Kalo server has updated your name to |15%s|07.", name);
  queueIncomingMessage(text, true);
  // The coloured line is queued first, and only then are the pipe codes stripped for the log. This
  // works because queueIncomingMessage copies the text or shows it at once.
  stripPipeCodes(text);
  logActivity(text);
  // Confirms the new name back to the server.
  sendCmdPacket(kaloSock, "NICKCHANGED:", name);
}

void terminate(const char *reason) {
  queueIncomingMessage(reason, true);
  logActivity("User was terminated by the server");
  logActivity(reason);
  // Clearing gIsInChat ends the receive loop. The wake call makes the input loop notice that chat
  // is over.
  gIsInChat = false;
  bx_wake_input();
}

// The new list is built and sorted before the lock is taken, so the input
// loop waits only for the swap.
void replaceChatters(const char *value) {
  char **names = nullptr;
  int count = split(value, ',', &names);
  // An empty list keeps the previous chatters.
  if (count == 0) return;
  qsort(names, static_cast<std::size_t>(count), sizeof names[0], compareStringsIgnoreCase);
  // The old list is freed after the swap, outside gChattersLock.
  swapInSplitList(&gChattersInRoom, &gChatterCount, names, count);
  flagChange(gUserCountChanged);
}

void setLatency(const char *value) {
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strncpy_s(gLatency, sizeof gLatency, value, 5);
  }
  flagChange(gLatencyChanged);
}

void rejoinAfterReconnect() {
  queueIncomingMessage("|15* |08(|14Notice|08) |07Kalo host connection re-established!", false);
  char room[30];
  currentRoom(room, sizeof room);
  // Re-announces presence, then rejoins the room the caller was in before the connection dropped.
  sendCmdPacket(kaloSock, "IAMHERE", "");
  sendCmdPacket(kaloSock, "NEWROOM::", room);
  logActivity("Kalo host connection re-established");
}

// "bbses rooms users activity", separated by spaces.
void setServerStats(const char *value) {
  char **fields = nullptr;
  int count = split(value, ' ', &fields);
  // With fewer than four fields the figures stay as they were. "3 12 40 7" sets 3 BBSes, 12 rooms,
  // 40 users and activity 7. The split result is freed in both cases.
  if (count >= 4) {
    gBBSes = atoi(fields[0]);
    gRooms = atoi(fields[1]);
    gUsers = atoi(fields[2]);
    gActivity = atoi(fields[3]);
    flagChange(gServerStatsChanged);
  }
  freeSplitResult(fields, count);
}

void answerCtcpRequest(const char *request, const char *toUser, const char *fromUser) {
  char me[36];
  copyChatterName(me, sizeof me);
  // A request with an empty target is answered. One aimed at another chatter is ignored.
  if (toUser[0] != '\0' && strcasecmp(toUser, me) != 0) return;

  // "<requester> <target> <command>"
  const char *space = strchr(request, ' ');
  if (!space) return;
  // For "bob alice PING 123" the second space follows "alice", so the command becomes "PING 123".
  space = strchr(space + 1, ' ');
  if (!space || space[1] == '\0') return;
  char command[80];
  safe_strncpy_s(command, sizeof command, space + 1, 79);

  char reply[80];
  if (startsWithIgnoreCase(command, "VERSION")) {
    _snprintf_s(reply, sizeof reply, SIZE_MAX, "VERSION %s(%c) v%s.%s %s [%s]", kProgramName, kCtcpPlatformLetter,
                kProtocolVersion, kBuild, kBuildDate, kCtcpPlatform);
  } else if (startsWithIgnoreCase(command, "TIME")) {
    char *now = getCtcpDatetimeAt(bx_now());
    _snprintf_s(reply, sizeof reply, SIZE_MAX, "TIME %s ", now ? now : "");
    free(now);
  } else if (startsWithIgnoreCase(command, "PING")) {
    // Echoes whatever follows "PING ". "PING 123" is 8 characters long, so command+5 gives "123".
    // A bare "PING" gets "PING " back.
    _snprintf_s(reply, sizeof reply, SIZE_MAX, "PING %s", strlen(command) < 6 ? "" : command + 5);
  } else if (startsWithIgnoreCase(command, "CLIENTINFO")) {
    safe_strcpy_s(reply, sizeof reply, "CLIENTINFO VERSION TIME PING CLIENTINFO");
  } else {
    _snprintf_s(reply, sizeof reply, SIZE_MAX, "Unsupported CTCP command: '%s'", command);
  }
  // The reply goes to the sender of the request.
  sendCtcpPacket(kaloSock, fromUser, "[CTCP-REPLY]", reply);
}

void showCtcpReply(const char *answer, const char *toUser, const char *fromUser) {
  char me[36];
  copyChatterName(me, sizeof me);
  // Unlike a request, a reply with an empty target is not shown.
  if (strcasecmp(toUser, me) != 0) return;
  // "<replier> <reply text>"
  const char *space = strchr(answer, ' ');
  char text[200];
  // For the answer "bob TIME 12:00", everything after the first space is shown as "TIME 12:00".
  _snprintf_s(text, sizeof text, SIZE_MAX, "* |14[CTCP-REPLY] |10%s |15%s", fromUser, space ? space + 1 : "");
  queueIncomingMessage(text, false);
  bx_sleep(20);
}

}  // namespace

void processServerMessage(const char *body, const char *toUser) {
  if (!body || body[0] == '\0') return;
  if (!toUser) toUser = "";
  char keyword[512];
  const char *value = body;
  if (const char *colon = strchr(body, ':')) {
    // "USERNICK:Bob" gives the keyword "USERNICK" and the value "Bob". A body without a colon,
    // such as "RECONNECT", becomes the keyword itself, and the value is then the whole body.
    safe_strncpy_s(keyword, sizeof keyword, body, static_cast<std::size_t>(colon - body));
    value = colon + 1;
  } else {
    safe_strcpy_s(keyword, sizeof keyword, body);
  }

  if (strcmp(keyword, "BANNER") == 0) {
    showNotice("|14* |13<|15#|13> |15%s", value);
  } else if (strcmp(keyword, "NOTIFY") == 0) {
    showNotice("|14* |14<|15!|14> |15%s", value);
  } else if (strcmp(keyword, "ROOMTOPIC") == 0) {
    setRoomTopic(value);
  } else if (strcmp(keyword, "USERROOM") == 0) {
    setRoom(value);
  } else if (strcmp(keyword, "USERNICK") == 0) {
    renameCaller(value);
  } else if (strcmp(keyword, "TERMINATE") == 0) {
    terminate(value);
  } else if (strcmp(keyword, "USERLIST") == 0) {
    replaceChatters(value);
  } else if (strcmp(keyword, "LATENCY") == 0) {
    setLatency(value);
  } else if (strcmp(keyword, "RECONNECT") == 0) {
    rejoinAfterReconnect();
  } else if (strcmp(keyword, "STATS") == 0) {
    setServerStats(value);
  } else {
    char me[36];
    copyChatterName(me, sizeof me);
    // An unrecognised notice is shown only when it is addressed to nobody or to this caller.
    if (toUser[0] != '\0' && strcasecmp(toUser, me) != 0) return;
    queueIncomingMessage(body, false);
  }
}

void processCtcpCommand(const char *body, const char *toUser, const char *fromUser) {
  if (!body) return;
  if (!toUser) toUser = "";
  if (!fromUser) fromUser = "";
  // The prefixes include their trailing space. A body with neither prefix is ignored.
  if (startsWith(body, "[CTCP] ")) {
    answerCtcpRequest(body + strlen("[CTCP] "), toUser, fromUser);
  } else if (startsWith(body, "[CTCP-REPLY] ")) {
    showCtcpReply(body + strlen("[CTCP-REPLY] "), toUser, fromUser);
  }
}
