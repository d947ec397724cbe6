// Socket helpers for tests: an owning descriptor, a connected TCP pair on
// 127.0.0.1, a socket pair, reads with a deadline and complete writes.
//
//   qbtest::FdPair tcp;
//   std::string why;
//   ASSERT_TRUE(qbtest::MakeTcpPair(&tcp, &why)) << why;
//   ASSERT_TRUE(qbtest::WriteAll(tcp.b.get(), "hello"));
//   auto got = qbtest::ReadExactly(tcp.a.get(), 5, std::chrono::seconds(2));
//   EXPECT_EQ(qbtest::AsString(got), "hello");
//
// Nothing here asserts: failures are reported through return values (and a
// reason string where one is useful), so the helpers can be used from a
// forked child or a helper thread too.
#ifndef QBTEST_NET_H
#define QBTEST_NET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qbtest {

using Bytes = std::vector<uint8_t>;

// Owns one descriptor and closes it on destruction.  Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Two connected ends.  For MakeTcpPair `a` is the connecting (client) side
// and `b` the accepted (server) side.
struct FdPair {
  UniqueFd a;
  UniqueFd b;
};

// A connected TCP pair on 127.0.0.1: listens on port 0, connects, accepts;
// the listening socket is closed again.  Both ends are blocking and
// close-on-exec.
bool MakeTcpPair(FdPair *out, std::string *why = nullptr);

// A socket listening on 127.0.0.1 on a port the system picked (reusable
// address, close-on-exec); the port is stored in `*port`.  An invalid
// descriptor when any step fails.
UniqueFd ListenOnLoopback(int backlog, int *port, std::string *why = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago, for a program that
// must listen on it itself; 0 when none could be had.
int FreeLoopbackPort();

// socketpair(AF_UNIX, type); both ends blocking and close-on-exec.
bool MakeSocketPair(FdPair *out, int type = 0 /* SOCK_STREAM */, std::string *why = nullptr);

// Reads what arrives until `want` bytes have been read, the peer closes or
// the deadline passes; returns what was read (possibly less than `want`).
Bytes ReadExactly(int fd, size_t want, std::chrono::milliseconds timeout);

// Reads until nothing has arrived for `quiet` (or the peer closes), at most
// `timeout` in all; returns everything read.
Bytes ReadUntilQuiet(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

// Writes every byte (repeating short and interrupted writes); false on an
// error.  Uses send(MSG_NOSIGNAL) on sockets, so a closed peer is an error
// and not a SIGPIPE.
bool WriteAll(int fd, const void *data, size_t length);
bool WriteAll(int fd, std::string_view data);
bool WriteAll(int fd, const Bytes &data);

// Waits until `fd` is readable (or hung up); false when the timeout passed.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

// The peer of `fd` has closed: readable, and a peek sees end of file.
bool PeerClosed(int fd, std::chrono::milliseconds timeout);

// Readable forms for test messages.
std::string AsString(const Bytes &bytes);
std::string HexDump(const Bytes &bytes);  // "0d 0a ff"
Bytes ToBytes(std::string_view text);

}  // namespace qbtest

#endif
