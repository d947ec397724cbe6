/*
 * Wraps POSIX sockets, poll and read/write for tests. UniqueFd owns each descriptor, so every
 * early return closes whatever was already opened. ListenOnLoopback is the base for both
 * FreeLoopbackPort and MakeTcpPair. The read helpers work against a steady-clock deadline through
 * MillisLeft, so retries after signals never wait past the timeout. Failures come back as an
 * invalid descriptor, false or a short byte vector, and SetWhy can add the errno text as a reason.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qbtest {

namespace {

using Clock = std::chrono::steady_clock;

// Must run right after the failing call, before anything else can change errno.
void SetWhy(std::string *why, const char *what) {
  if (why) *why = std::string(what) + ": " + strerror(errno);
}

void SetCloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// The clamp matters because poll treats a negative timeout as wait forever. A deadline that has
// already passed becomes a 0 ms poll, which only checks and returns.
int MillisLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what is readable into `out` once `fd` is readable before `until`.
// Returns >0 bytes read, 0 at end of file, -1 on timeout or error.
long ReadSome(int fd, Clock::time_point until, Bytes *out) {
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = poll(&pfd, 1, MillisLeft(until));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return -1;
    uint8_t buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read that finds nothing even though poll reported data goes back to poll, with the same
    // deadline.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return -1;
    out->insert(out->end(), buf, buf + got);
    return got;
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  // If `fd` is the descriptor already held, it stays open and is not closed.
  if (fd_ >= 0 && fd_ != fd) close(fd_);
  fd_ = fd;
}

UniqueFd ListenOnLoopback(int backlog, int *port, std::string *why) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return SetWhy(why, "socket"), UniqueFd();
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port, and getsockname below reads back the one it chose.
  addr.sin_port = 0;
  if (bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    return SetWhy(why, "bind"), UniqueFd();
  if (listen(listener.get(), backlog) != 0) return SetWhy(why, "listen"), UniqueFd();
  socklen_t len = sizeof addr;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return SetWhy(why, "getsockname"), UniqueFd();
  if (port) *port = ntohs(addr.sin_port);
  return listener;
}

int FreeLoopbackPort() {
  int port = 0;
  UniqueFd listener = ListenOnLoopback(1, &port);
  // The listener closes when this function returns, which frees the port for the caller's program.
  // Another process may still take the port before then.
  return listener ? port : 0;
}

bool MakeTcpPair(FdPair *out, std::string *why) {
  int port = 0;
  UniqueFd listener = ListenOnLoopback(1, &port, why);
  if (!listener) return false;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return SetWhy(why, "socket"), false;
  int rc;
  do {
    // A blocking connect completes against the listen backlog, so the accept below returns at once
    // without a second thread.
    rc = connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SetWhy(why, "connect"), false;

  int server;
  do {
    server = accept(listener.get(), nullptr, nullptr);
  } while (server < 0 && errno == EINTR);
  if (server < 0) return SetWhy(why, "accept"), false;
  // accept does not take SOCK_CLOEXEC, so the accepted end gets close-on-exec here.
  SetCloexec(server);
  out->a = std::move(client);
  out->b.reset(server);
  return true;
}

bool MakeSocketPair(FdPair *out, int type, std::string *why) {
  int fds[2];
  // A type of 0 selects SOCK_STREAM, and close-on-exec is added to any type given.
  if (socketpair(AF_UNIX, (type ? type : SOCK_STREAM) | SOCK_CLOEXEC, 0, fds) != 0)
    return SetWhy(why, "socketpair"), false;
  out->a.reset(fds[0]);
  out->b.reset(fds[1]);
  return true;
}

Bytes ReadExactly(int fd, size_t want, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  Bytes out;
  while (out.size() < want) {
    // Read no more than asked for, so the rest stays for a later read.
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = poll(&pfd, 1, MillisLeft(until));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    uint8_t buf[4096];
    // Asking for no more than is still wanted leaves later bytes in the socket. For example, with
    // want = 10 and 6 bytes read so far, this asks for 4.
    size_t ask = want - out.size();
    if (ask > sizeof buf) ask = sizeof buf;
    ssize_t got = read(fd, buf, ask);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A read of 0 is end of file: the peer closed, and the short result is returned.
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Bytes ReadUntilQuiet(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  Bytes out;
  for (;;) {
    auto until = Clock::now() + quiet;
    // Each round waits at most `quiet` for more data, cut to the overall end. The first round with
    // no data (ReadSome gives -1) or with end of file (0) stops the loop.
    if (until > end) until = end;
    if (ReadSome(fd, until, &out) <= 0) break;
    if (Clock::now() >= end) break;
  }
  return out;
}

bool WriteAll(int fd, const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  // Starts with send. On ENOTSOCK this call switches to write, so pipes and files work too.
  bool is_socket = true;
  while (length > 0) {
    ssize_t wrote = is_socket ? send(fd, p, length, MSG_NOSIGNAL) : write(fd, p, length);
    if (wrote < 0 && is_socket && errno == ENOTSOCK) {
      is_socket = false;
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor with a full buffer waits up to 100 ms for room and then tries
      // again. There is no overall time limit.
      struct pollfd pfd = {fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
      continue;
    }
    if (wrote <= 0) return false;
    p += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) { return WriteAll(fd, data.data(), data.size()); }

bool WriteAll(int fd, const Bytes &data) { return WriteAll(fd, data.data(), data.size()); }

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = poll(&pfd, 1, MillisLeft(until));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

bool PeerClosed(int fd, std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd, timeout)) return false;
  uint8_t byte;
  ssize_t got;
  do {
    // The peek leaves any pending byte for the test to read. recv returns 0 only at end of file,
    // so a readable socket that still holds data is not reported as closed.
    got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

std::string AsString(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string HexDump(const Bytes &bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // buf holds two hex digits and the terminator; for example {0x0d, 0x0a} becomes "0d 0a".
    snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace qbtest
