// Everything the door sends to the bridge: server commands, CTCP packets,
// addressed messages, and chat text split into pieces the network accepts.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "door.h"

namespace {

// The network takes at most this many characters of text per message.
constexpr std::size_t kPieceMax = 140;
// Pause between the pieces of one long message.
constexpr std::uint32_t kPiecePauseMs = 750;

// Writes the whole packet.  Both threads send, so the lock keeps each packet
// in one piece on the connection.  Returns 0, or the system error number.
int writePacket(int socket, const char *packet, std::size_t length) {
  std::lock_guard<std::mutex> lock(gSendLock);
  std::size_t sent = 0;
  while (sent < length) {
    // No SIGPIPE when the bridge has gone: the failure is only logged.
    ssize_t n = send(socket, packet + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WSAGetLastError();
    }
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

// Builds a packet from this caller and sends it; logs a failure as
// "<who> failed with error: <number>".  True when it went out.
bool sendPacket(const char *who, int socket, const char *fromRoom, const char *toUser, const char *extension,
                const char *toRoom, const char *body) {
  char me[36];
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strcpy_s(me, sizeof me, user.chatterName);
  }
  char packet[QB_PACKET_MAX + 1];
  char *built = createPacket(me, gFromSite, fromRoom, toUser, extension, toRoom, body);
  safe_strcpy_s(packet, sizeof packet, built);
  free(built);

  int error = writePacket(socket, packet, strlen(packet));
  if (error == 0) return true;
  char text[80];
  _snprintf_s(text, sizeof text, SIZE_MAX, "%s failed with error: %d", who, error);
  logActivity(text);
  return false;
}

const char *orEmpty(const char *text) { return text ? text : ""; }

}  // namespace

bool sendCmdPacket(int socket, const char *command, const char *arguments) {
  command = orEmpty(command);
  arguments = orEmpty(arguments);
  char body[kPieceMax + 1];
  if (arguments[0] == '\0')
    safe_strcpy_s(body, sizeof body, command);
  else if (strchr(command, ':'))
    _snprintf_s(body, sizeof body, SIZE_MAX, "%s%s", command, arguments);
  else
    _snprintf_s(body, sizeof body, SIZE_MAX, "%s %s", command, arguments);
  char room[30];
  currentRoom(room, sizeof room);
  return sendPacket("sendCmdPacket", socket, room, "SERVER", "", "", body);
}

void sendCtcpPacket(int socket, const char *target, const char *kind, const char *text) {
  char me[36];
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strcpy_s(me, sizeof me, user.chatterName);
  }
  char body[kPieceMax + 1];
  _snprintf_s(body, sizeof body, SIZE_MAX, "%s %s %s", orEmpty(kind), me, orEmpty(text));
  sendPacket("sendCtcpPacket", socket, "ctcp_echo_channel", orEmpty(target), "", "ctcp_echo_channel", body);
}

void sendMsgPacket(int socket, const char *toUser, const char *extension, const char *toRoom, const char *body) {
  char room[30];
  currentRoom(room, sizeof room);
  sendPacket("sendMsgPacket", socket, room, orEmpty(toUser), orEmpty(extension), orEmpty(toRoom), orEmpty(body));
}

void sendChatMessage(const char *toUser, const char *extension, const char *toRoom, const char *prefix,
                     const char *text) {
  prefix = orEmpty(prefix);
  text = orEmpty(text);
  const std::size_t length = strlen(text);
  std::size_t position = 0;
  for (;;) {
    std::size_t remaining = length - position;
    std::size_t piece = std::min(kPieceMax, remaining);
    if (piece < remaining) {
      // Break before the last space that still fits; a word longer than a
      // whole piece is cut.
      for (std::size_t k = piece; k >= 1; --k) {
        if (text[position + k - 1] == ' ') {
          piece = k - 1;
          break;
        }
      }
    }
    char body[QB_PACKET_MAX + 1];
    _snprintf_s(body, sizeof body, SIZE_MAX, "%s%.*s", prefix, static_cast<int>(piece), text + position);
    sendMsgPacket(kaloSock, toUser, extension, toRoom, body);

    position += piece;
    while (text[position] == ' ') ++position;
    if (position >= length) break;
    bx_sleep(kPiecePauseMs);
  }
}
