// The remote link: the caller's connection over standard
// input/output (a pseudo-terminal, usually) or over an inherited TCP socket,
// with telnet handling on the socket and code page 437 to UTF-8 conversion
// of everything sent when the control block asks for it.
//
// Reads wait in the operating system with poll(2).  Every receive wait also
// watches the process-wide wake descriptor, so BXComWakeWaiter() on any
// thread cuts a wait short; a wait of more than a millisecond (or without a
// limit) lets go of the kit lock for its duration (BXUnlockedWait).
//
// Output is written with write(2)/send(2) straight to the descriptor, so no
// byte is ever left in a C library buffer.  What kit calls send collects in
// the link's own buffer and goes out in one write when the kit lock is let
// go of or its owner is about to wait (see BXComFlush).
#include "BXCom.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include "BXPlat.h"
#include "BXSync.h"
#include "brannix.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

tBXComHandle hSerialPort = nullptr;
// At rest it is 0: a kernel pass run outside a wait for input (from output,
// or a checkpoint) only takes what has already arrived, so that a 1 ms
// input wait costs about a millisecond and not one per pass.
uint32_t nBXComMaxWaitMs = 0;

struct BXCom {
  bool open = false;
  bool inherited = false;
  uint8_t flow_control = 0x80;
  uint64_t speed = 0;
  uint8_t port = 0;
  uint32_t port_address = 0;
  uint8_t irq = 0;
  uint8_t word_format = 3;
  uint32_t rx_buffer_size = 1024;
  uint32_t tx_buffer_size = 1024;
  uint8_t fifo = 0x81;
  uint32_t method = 0;
  void (*idle)(void) = nullptr;
  int32_t handle = -1;
  int32_t saved_no_delay = 0;
  bool telnet = false;
  uint32_t telnet_state = 0;
  bool pending = false;
  uint8_t pending_byte = 0;
  // The stdio output descriptor is a socket: written with send(2) so that a
  // vanished caller is a failed write and not a SIGPIPE.
  bool output_is_socket = false;
  // Terminal attributes of standard input as found by BXComOpen.
  bool termios_saved = false;
  struct termios saved_termios {};
  // The read side ended (end of file, EIO, a hang-up): the caller is gone,
  // whatever kind of descriptor carried them.
  bool hung_up = false;
  bool input_is_socket = false;
  // The last byte handed out was a carriage return: a line feed or NUL
  // right after it is the rest of the same Enter, even in a later read.
  bool after_cr = false;
  // The telnet subnegotiation being read: its option, the first data
  // bytes (enough for a window size) and how long it has run.
  uint8_t sub_option = 0;
  uint8_t sub_data[4] = {};
  uint32_t sub_length = 0;
  // The caller's window as telnet NAWS last reported it (0: not known),
  // and a count that changes with every report.
  uint16_t naws_rows = 0;
  uint16_t naws_cols = 0;
  uint32_t naws_reports = 0;

  // Bytes sent by kit calls, already in their wire form, waiting to go out
  // together (BXComFlush).
  uint8_t *outgoing = nullptr;
  size_t outgoing_length = 0;
};

namespace {

constexpr uint32_t kMethodSocket = 5;
constexpr uint32_t kMethodStdio = 6;
constexpr uint32_t kMethodTelnetSocket = 7;
constexpr uint32_t kReceiveCapMs = 200;
// Pause before sending again into a full socket: a single byte, a buffer.
constexpr uint32_t kByteSendRetryMs = 50;
constexpr uint32_t kBufferSendRetryMs = 25;

// Telnet commands and options the receiver acts on.
constexpr uint8_t kTelnetSE = 240;
constexpr uint8_t kTelnetSB = 250;
constexpr uint8_t kTelnetDO = 253;
constexpr uint8_t kTelnetIAC = 255;
constexpr uint8_t kTelnetOptionNaws = 31;
// A subnegotiation longer than this is not one a door needs; a peer that
// never ends it must not swallow the caller's keys for good, so reading
// goes back to data after it.
constexpr uint32_t kSubnegotiationLimit = 512;

enum TelnetState : uint32_t {
  kTelnetData = 0,
  kTelnetIac = 1,
  kTelnetOption = 2,
  kTelnetSub = 3,
  kTelnetSubIac = 4,
  kTelnetCr = 5,
};

// ---- the wake descriptor ----------------------------------------------------
//
// One descriptor for the process, created once and never closed: an eventfd
// where there is one, else the two ends of a non-blocking pipe.  Its read end
// sits in the poll set of every receive wait.

std::once_flag gWakeOnce;
std::atomic<int> gWakeReadFd{-1};
std::atomic<int> gWakeWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the wake must be async-signal-safe");

void CreateWakeDescriptor() {
#ifdef __linux__
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    gWakeWriteFd.store(fd);
    gWakeReadFd.store(fd);
  }
#else
  int fds[2];
  if (pipe(fds) == 0) {
    for (int fd : fds) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    gWakeWriteFd.store(fds[1]);
    gWakeReadFd.store(fds[0]);
  }
#endif
}

int WakeReadFd() {
  int fd = gWakeReadFd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  std::call_once(gWakeOnce, CreateWakeDescriptor);
  return gWakeReadFd.load(std::memory_order_acquire);
}

void DrainWake(int fd) {
  uint64_t buf[8];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---- receive waits ----------------------------------------------------------

enum class Wait { kReady, kTimeout, kWoken, kError };

// Waits until `fd` reports input (or hang-up or error: the read that follows
// tells them apart), the time runs out (timeout_ms < 0: never), or the wake
// descriptor is signalled.  An interrupted wait goes on for the rest of the
// time.  The kit lock is let go of while the thread waits for longer than a
// millisecond: the kernel pass that an output call runs reads with at most
// that, and must not let another thread's output into the middle of it.
Wait WaitReadable(int fd, int timeout_ms, short *revents) {
  const int wake = WakeReadFd();
  const int64_t deadline = timeout_ms > 0 ? MonotonicMs() + timeout_ms : 0;
  int left = timeout_ms;
  for (;;) {
    struct pollfd fds[2];
    fds[0] = {fd, POLLIN, 0};
    fds[1] = {wake, POLLIN, 0};
    const nfds_t count = wake >= 0 ? 2 : 1;
    int rc;
    int err;
    if (left < 0 || left > 1) {
      BXUnlockedWait unlocked;
      rc = poll(fds, count, left);
      err = errno;
    } else {
      rc = poll(fds, count, left);
      err = errno;
    }
    if (rc < 0) {
      if (err != EINTR) return Wait::kError;
      if (timeout_ms > 0) {
        int64_t remaining = deadline - MonotonicMs();
        left = remaining > 0 ? static_cast<int>(remaining) : 0;
      }
      continue;
    }
    if (count == 2 && fds[1].revents != 0) {
      DrainWake(wake);
      return Wait::kWoken;
    }
    if (rc == 0) return Wait::kTimeout;
    *revents = fds[0].revents;
    return Wait::kReady;
  }
}

// What a receive gives for a wait that found no input: a failure for an
// error, a time-out when the time ran out or the wait was woken.
// BX_COM_OK when there is input to read.
int ReceiveWaitResult(Wait wait) {
  switch (wait) {
    case Wait::kError:
      return BX_COM_FAIL;
    case Wait::kTimeout:
    case Wait::kWoken:
      return BX_COM_TIMEOUT;
    case Wait::kReady:
      break;
  }
  return BX_COM_OK;
}

// The time limit of a receive: none when waiting, else the kit-wide
// maximum wait capped at 200 ms.
int ReceiveLimit(bool wait) {
  if (wait) return -1;
  return static_cast<int>(nBXComMaxWaitMs < kReceiveCapMs ? nBXComMaxWaitMs : kReceiveCapMs);
}

bool IsSocket(const BXCom *link) { return link->method == kMethodSocket; }
bool IsStdio(const BXCom *link) { return link->method == kMethodStdio; }

int InputFd(const BXCom *link) { return link->inherited ? link->handle : STDIN_FILENO; }
int OutputFd(const BXCom *link) { return link->inherited ? link->handle : STDOUT_FILENO; }

bool IsSocketFd(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

ssize_t StdioWrite(const BXCom *link, int fd, const void *data, size_t length) {
  if (link->output_is_socket) return send(fd, data, length, MSG_NOSIGNAL);
  return write(fd, data, length);
}

// A link whose caller has gone gives nothing more; it waits out its time
// limit instead of failing at once, so that a caller that keeps asking
// (with carrier detection off) sleeps rather than spins.
int HungUpGetByte(bool wait) {
  short revents = 0;
  const int wake = WakeReadFd();
  int limit = ReceiveLimit(wait);
  if (wake >= 0 && limit != 0) WaitReadable(wake, limit < 0 ? 1000 : limit, &revents);
  return BX_COM_FAIL;
}

int StdioGetByte(BXCom *link, uint8_t *out, bool wait) {
  if (link->hung_up) return HungUpGetByte(wait);
  const int fd = InputFd(link);
  short revents = 0;
  if (int rc = ReceiveWaitResult(WaitReadable(fd, ReceiveLimit(wait), &revents)); rc != BX_COM_OK) return rc;
  if (revents & POLLNVAL) {
    link->hung_up = true;
    return BX_COM_FAIL;
  }
  uint8_t byte;
  ssize_t got;
  do {
    got = read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) {
    *out = byte;
    return BX_COM_OK;
  }
  // End of file or an error of the read itself (EIO from a pty whose other
  // side has closed, ECONNRESET from a socket): the caller has gone.  A
  // descriptor someone made non-blocking merely has nothing yet.
  if (!(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) link->hung_up = true;
  return BX_COM_FAIL;
}

// Polls the socket and receives one byte (both socket variants).  A peer
// that has closed gives 3 with *peer_closed set.
int SocketReceiveOne(BXCom *link, uint8_t *out, bool wait, bool *peer_closed) {
  *peer_closed = false;
  const int limit = ReceiveLimit(wait);
  for (;;) {
    short revents = 0;
    if (int rc = ReceiveWaitResult(WaitReadable(link->handle, limit, &revents)); rc != BX_COM_OK) return rc;
    if (!(revents & POLLIN)) return BX_COM_FAIL;
    for (;;) {
      // Never blocks in the receive itself: the wait above is where the
      // thread waits, and it may have let another thread in meanwhile.
      ssize_t got = recv(link->handle, out, 1, MSG_DONTWAIT);
      if (got == 1) return BX_COM_OK;
      if (got == 0) {
        *peer_closed = true;
        return BX_COM_TIMEOUT;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait) return BX_COM_TIMEOUT;
        BXPlatSleep(50);
        break;  // wait for input again
      }
      return BX_COM_FAIL;
    }
  }
}

void TelnetReset(BXCom *link) {
  link->telnet_state = kTelnetData;
  link->pending = false;
  link->pending_byte = 0;
  link->sub_length = 0;
}

// A subnegotiation ended with IAC SE: a window size (NAWS) is kept.
void TelnetSubnegotiationDone(BXCom *link) {
  if (link->sub_option == kTelnetOptionNaws && link->sub_length >= 5) {
    const uint16_t cols = static_cast<uint16_t>(link->sub_data[0] << 8 | link->sub_data[1]);
    const uint16_t rows = static_cast<uint16_t>(link->sub_data[2] << 8 | link->sub_data[3]);
    if (rows != 0 && cols != 0) {
      link->naws_rows = rows;
      link->naws_cols = cols;
      ++link->naws_reports;
    }
  }
  link->sub_length = 0;
}

// One byte inside a subnegotiation (IAC IAC already made one 255).
void TelnetSubnegotiationByte(BXCom *link, uint8_t byte) {
  if (link->sub_length == 0)
    link->sub_option = byte;
  else if (link->sub_length <= sizeof link->sub_data)
    link->sub_data[link->sub_length - 1] = byte;
  if (++link->sub_length > kSubnegotiationLimit) {
    link->sub_length = 0;
    link->telnet_state = kTelnetData;
  }
}

// Feeds one received byte to the telnet receiver.  True with *out set when
// the byte (or the IAC IAC pair it ends) is data for the caller.  A
// carriage return is data at once: whether a line feed or NUL follows is
// the business of the next read (BXComGetByte), so an Enter that arrives as
// a bare CR never waits for another key.
bool TelnetFeed(BXCom *link, uint8_t byte, uint8_t *out) {
  switch (link->telnet_state) {
    case kTelnetData:
    case kTelnetCr:
    default:
      link->telnet_state = kTelnetData;
      if (byte == kTelnetIAC) {
        link->telnet_state = kTelnetIac;
        return false;
      }
      *out = byte;
      return true;
    case kTelnetIac:
      if (byte == kTelnetIAC) {
        link->telnet_state = kTelnetData;
        *out = kTelnetIAC;
        return true;
      }
      if (byte >= 251 && byte <= 254) {
        link->telnet_state = kTelnetOption;
      } else if (byte == kTelnetSB) {
        link->telnet_state = kTelnetSub;
        link->sub_length = 0;
      } else {
        link->telnet_state = kTelnetData;
      }
      return false;
    case kTelnetOption:
      link->telnet_state = kTelnetData;
      return false;
    case kTelnetSub:
      if (byte == kTelnetIAC)
        link->telnet_state = kTelnetSubIac;
      else
        TelnetSubnegotiationByte(link, byte);
      return false;
    case kTelnetSubIac:
      if (byte == kTelnetSE) {
        link->telnet_state = kTelnetData;
        TelnetSubnegotiationDone(link);
        return false;
      }
      link->telnet_state = kTelnetSub;
      if (byte == kTelnetIAC) TelnetSubnegotiationByte(link, byte);
      return false;
  }
}

int TelnetGetByte(BXCom *link, uint8_t *out, bool wait) {
  for (;;) {
    uint8_t byte;
    if (link->pending) {
      byte = link->pending_byte;
      link->pending = false;
    } else {
      bool peer_closed = false;
      int rc = SocketReceiveOne(link, &byte, wait, &peer_closed);
      if (rc != BX_COM_OK) {
        // A time-out (or a wake) leaves the state as it is; a failure or a
        // closed peer starts the protocol afresh.
        if (rc != BX_COM_TIMEOUT || peer_closed) TelnetReset(link);
        return rc;
      }
    }
    if (TelnetFeed(link, byte, out)) return BX_COM_OK;
  }
}

// The byte as the method's receiver gives it, before Enter is folded.
int MethodGetByte(BXCom *link, uint8_t *out, bool wait) {
  if (IsStdio(link)) {
    if (!link->open) return BX_COM_FAIL;
    return StdioGetByte(link, out, wait);
  }
  if (IsSocket(link)) {
    if (!link->open || link->handle < 0) return BX_COM_FAIL;
    if (link->telnet) return TelnetGetByte(link, out, wait);
    bool peer_closed = false;
    return SocketReceiveOne(link, out, wait, &peer_closed);
  }
  *out = 0;
  return BX_COM_OK;
}

// Enter arrives as CR, CR LF, CR NUL or LF, depending on the terminal, the
// telnet client and the BBS in between.  The CR is handed out at once; a
// line feed or NUL that comes right after it (now or in a later read) is
// the rest of the same Enter and is dropped, so every form is one Enter and
// a NUL after CR is never taken for the start of a doorway key.
int FoldEnter(BXCom *link, uint8_t *buffer, int count) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t byte = buffer[i];
    const bool rest_of_enter = link->after_cr && (byte == 10 || byte == 0);
    link->after_cr = byte == 13;
    if (!rest_of_enter) buffer[kept++] = byte;
  }
  return kept;
}

// ---- sending ----------------------------------------------------------------

enum class WriteWait { kReady, kTimeout, kInterrupted, kError };

WriteWait WaitWritable(int fd, int timeout_ms, short *revents) {
  struct pollfd pfd = {fd, POLLOUT, 0};
  int rc = poll(&pfd, 1, timeout_ms);
  if (rc < 0) return errno == EINTR ? WriteWait::kInterrupted : WriteWait::kError;
  if (rc == 0) return WriteWait::kTimeout;
  *revents = pfd.revents;
  return WriteWait::kReady;
}

int StdioSendByte(BXCom *link, uint8_t byte) {
  const int fd = OutputFd(link);
  int timeouts = 0;
  for (;;) {
    short revents = 0;
    WriteWait w = WaitWritable(fd, 1000, &revents);
    if (w == WriteWait::kReady) {
      if (revents & POLLNVAL) return BX_COM_FAIL;
      break;
    }
    if (w == WriteWait::kInterrupted && timeouts < 9) continue;
    if (w == WriteWait::kTimeout && ++timeouts < 10) continue;
    return BX_COM_FAIL;
  }
  ssize_t wrote;
  do {
    wrote = StdioWrite(link, fd, &byte, 1);
  } while (wrote < 0 && errno == EINTR);
  return wrote == 1 ? BX_COM_OK : BX_COM_FAIL;
}

int StdioSendAll(BXCom *link, const uint8_t *data, size_t length) {
  const int fd = OutputFd(link);
  int timeouts = 0;
  size_t done = 0;
  while (done < length) {
    short revents = 0;
    WriteWait w = WaitWritable(fd, 1000, &revents);
    if (w == WriteWait::kInterrupted) continue;
    if (w == WriteWait::kTimeout) {
      if (++timeouts > 10) return BX_COM_FAIL;
      continue;
    }
    if (w == WriteWait::kError || (revents & POLLNVAL)) return BX_COM_FAIL;
    ssize_t wrote = StdioWrite(link, fd, data + done, length - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return BX_COM_FAIL;
    done += static_cast<size_t>(wrote);
    if (done < length) BXPlatSleep(1);
  }
  return BX_COM_OK;
}

// Sends all of `data`, waiting up to a second at a time for room; a send
// refused because the socket is full is tried again `retry_ms` later.
int SocketSendAll(BXCom *link, const uint8_t *data, size_t length, uint32_t retry_ms) {
  size_t done = 0;
  while (done < length) {
    short revents = 0;
    WriteWait w = WaitWritable(link->handle, 1000, &revents);
    if (w == WriteWait::kInterrupted) continue;
    if (w != WriteWait::kReady || !(revents & POLLOUT)) return BX_COM_FAIL;
    ssize_t sent = send(link->handle, data + done, length - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent == 0) return BX_COM_FAIL;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BXPlatSleep(retry_ms);
      continue;
    }
    return BX_COM_FAIL;
  }
  return BX_COM_OK;
}

// The block for a converted copy of outgoing data (released with free):
// never empty, and null with bx_error set when memory runs out.
uint8_t *AllocateConverted(size_t size) {
  uint8_t *block = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (!block) bx_control.bx_error = BX_ERR_MEMORY;
  return block;
}

// The telnet form of outgoing data: IAC doubled, CR LF kept, any other CR
// followed by NUL.  Null with bx_error set when it cannot be built.
uint8_t *TelnetEscape(const uint8_t *data, size_t length, size_t *out_length) {
  size_t size = 0;
  for (size_t i = 0; i < length; ++i) {
    size_t add = 1;
    if (data[i] == 255) {
      add = 2;
    } else if (data[i] == 13) {
      add = 2;
      if (i + 1 < length && data[i + 1] == 10) ++i;
    }
    if (__builtin_add_overflow(size, add, &size) || size >= (size_t{1} << 31)) {
      bx_control.bx_error = BX_ERR_LIMIT;
      return nullptr;
    }
  }
  uint8_t *copy = AllocateConverted(size);
  if (!copy) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = data[i];
    if (b == 255) {
      copy[o++] = 255;
      copy[o++] = 255;
    } else if (b == 13) {
      copy[o++] = 13;
      if (i + 1 < length && data[i + 1] == 10) {
        copy[o++] = 10;
        ++i;
      } else {
        copy[o++] = 0;
      }
    } else {
      copy[o++] = b;
    }
  }
  *out_length = o;
  return copy;
}

// ---- code page 437 ----------------------------------------------------------

// Unicode code points of code page 437 bytes 0x80 to 0xFF.
constexpr uint16_t kCP437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

size_t Utf8Size(uint8_t byte) {
  if (byte < 0x80) return 1;
  return kCP437High[byte - 0x80] < 0x800 ? 2 : 3;
}

// The descriptor reports a hang-up or an error and has nothing left to
// read: the other side is gone.  (A pipe or pty that still holds bytes is
// read to the end first; the read that then finds nothing ends the call.)
bool DescriptorHungUp(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  if (pfd.revents & POLLNVAL) return true;
  return (pfd.revents & (POLLHUP | POLLERR)) && !(pfd.revents & POLLIN);
}

// Carrier on standard input/output (or the descriptor read as such): no
// hang-up signal pending, and the read side has not ended.  Hosts tell a
// door about a hang-up in different ways: SIGHUP from the terminal, only an
// end of file or EIO on the pty (a door run from a script without exec, or
// under a host that ignores the signal), or only an end of file on a socket
// or pipe that is standard input; each of them means the caller has gone.
bool StdioCarrier(BXCom *link) {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGHUP) == 1) return false;
  if (link->hung_up) return false;
  const int in = InputFd(link);
  if (DescriptorHungUp(in)) {
    link->hung_up = true;
    return false;
  }
  // A socket as standard input reads as ready at end of file: a peek tells.
  if (link->input_is_socket) {
    struct pollfd pfd = {in, POLLIN, 0};
    uint8_t byte;
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) && recv(in, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      link->hung_up = true;
      return false;
    }
  }
  return true;
}

// The settings of a link are stored for a later open; a null link is
// ignored and still succeeds.
template <typename Field, typename Value>
int SetSetting(tBXComHandle link, Field BXCom::*field, Value value) {
  if (link) link->*field = value;
  return BX_COM_OK;
}

}  // namespace

// ---- allocation and settings ------------------------------------------------

int BXComAlloc(tBXComHandle *out) {
  if (!out) return BX_COM_FAIL;
  // The wake descriptor exists from here on, so that a wake from a signal
  // handler never has to create it.
  WakeReadFd();
  BXCom *link = new (std::nothrow) BXCom;
  if (!link) return BX_COM_NOMEM;
  *out = link;
  return BX_COM_OK;
}

int BXComFree(tBXComHandle link) {
  if (link) free(link->outgoing);
  delete link;
  return BX_COM_OK;
}

int BXComSetPort(tBXComHandle link, uint8_t port) { return SetSetting(link, &BXCom::port, port); }

int BXComSetSpeed(tBXComHandle link, uint64_t speed) { return SetSetting(link, &BXCom::speed, speed); }

int BXComSetPortAddress(tBXComHandle link, uint32_t address) { return SetSetting(link, &BXCom::port_address, address); }

int BXComSetIRQ(tBXComHandle link, uint8_t irq) { return SetSetting(link, &BXCom::irq, irq); }

int BXComSetWordFormat(tBXComHandle link, uint8_t format) { return SetSetting(link, &BXCom::word_format, format); }

int BXComSetRXBuf(tBXComHandle link, uint32_t size) { return SetSetting(link, &BXCom::rx_buffer_size, size); }

int BXComSetTXBuf(tBXComHandle link, uint32_t size) { return SetSetting(link, &BXCom::tx_buffer_size, size); }

int BXComSetFIFO(tBXComHandle link, uint8_t fifo) { return SetSetting(link, &BXCom::fifo, fifo); }

int BXComSetFlowControl(tBXComHandle link, uint8_t setting) { return SetSetting(link, &BXCom::flow_control, setting); }

int BXComSetIdleFunction(tBXComHandle link, void (*idle)(void)) { return SetSetting(link, &BXCom::idle, idle); }

int BXComSetPreferredMethod(tBXComHandle link, uint32_t method) {
  if (!link) return BX_COM_FAIL;
  link->telnet = (method == kMethodTelnetSocket);
  TelnetReset(link);
  link->method = link->telnet ? kMethodSocket : method;
  return BX_COM_OK;
}

int BXComGetMethod(tBXComHandle link, uint32_t *method) {
  if (!link || !method) return BX_COM_FAIL;
  *method = link->method;
  return BX_COM_OK;
}

// ---- opening and closing ----------------------------------------------------

int BXComOpen(tBXComHandle link) {
  if (!link) return BX_COM_FAIL;
  if (link->method != 0 && link->method != kMethodStdio) return BX_COM_FAIL;
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &link->saved_termios) == 0) {
    link->termios_saved = true;
    struct termios raw = link->saved_termios;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    // Output goes out with write(2); a stream user of standard output must
    // not hold bytes back either.
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);
  }
  link->inherited = false;
  link->output_is_socket = IsSocketFd(STDOUT_FILENO);
  link->hung_up = false;
  link->after_cr = false;
  link->input_is_socket = IsSocketFd(STDIN_FILENO);
  link->open = true;
  link->method = kMethodStdio;
  return BX_COM_OK;
}

int BXComOpenFromExistingHandle(tBXComHandle link, intptr_t handle) {
  if (!link) return BX_COM_FAIL;
  link->hung_up = false;
  link->after_cr = false;
  if (link->method == kMethodStdio) {
    link->handle = static_cast<int32_t>(handle);
    link->inherited = true;
    link->output_is_socket = IsSocketFd(link->handle);
    link->input_is_socket = link->output_is_socket;
    link->open = true;
    return BX_COM_OK;
  }
  if (link->method == kMethodSocket) {
    link->handle = static_cast<int32_t>(handle);
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(link->handle, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) value = 0;
    link->saved_no_delay = value;
    int off = 0;
    setsockopt(link->handle, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    TelnetReset(link);
    link->inherited = false;
    link->open = true;
    return BX_COM_OK;
  }
  return BX_COM_WRONG_METHOD;
}

int BXComClose(tBXComHandle link) {
  if (!link) return BX_COM_OK;
  BXComFlush(link);
  TelnetReset(link);
  if (!link->open) return BX_COM_OK;
  if (!link->inherited) {
    if (IsStdio(link)) {
      if (link->termios_saved && isatty(STDIN_FILENO))
        tcsetattr(STDIN_FILENO, TCSANOW, &link->saved_termios);
      link->termios_saved = false;
    } else if (IsSocket(link) && link->handle >= 0) {
      int value = link->saved_no_delay;
      setsockopt(link->handle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
      close(link->handle);
      link->handle = -1;
    }
  }
  link->open = false;
  return BX_COM_OK;
}

// ---- carrier and line control -----------------------------------------------

int BXComCarrier(tBXComHandle link, bool *carrier) {
  if (!link || !carrier) return BX_COM_FAIL;
  if (IsStdio(link)) {
    *carrier = StdioCarrier(link);
    return BX_COM_OK;
  }
  if (IsSocket(link)) {
    if (link->handle < 0) {
      *carrier = false;
      return BX_COM_OK;
    }
    struct pollfd pfd = {link->handle, POLLIN, 0};
    int rc;
    do {
      rc = poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      *carrier = false;
    } else if (rc == 0) {
      *carrier = true;
    } else if (pfd.revents & POLLIN) {
      uint8_t byte;
      *carrier = recv(link->handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    } else {
      // Hang-up, error or a descriptor that is no longer valid.
      *carrier = false;
    }
  }
  return BX_COM_OK;
}

int BXComSetDTR(tBXComHandle link, bool on) {
  if (!link) return BX_COM_FAIL;
  if (IsStdio(link)) return BX_COM_UNSUPPORTED;
  if (IsSocket(link)) {
    if (on) return BX_COM_UNSUPPORTED;
    BXComFlush(link);
    if (link->handle >= 0) {
      close(link->handle);
      link->handle = -1;
    }
    return BX_COM_OK;
  }
  return BX_COM_OK;
}

int BXComOutbound(tBXComHandle link, int *count) {
  if (!link) return BX_COM_FAIL;
  if (IsStdio(link) || IsSocket(link)) {
    if (count) *count = 0;
    return BX_COM_UNSUPPORTED;
  }
  return BX_COM_OK;
}

int BXComClearOutbound(tBXComHandle link) {
  if (link && (IsStdio(link) || IsSocket(link))) return BX_COM_UNSUPPORTED;
  return BX_COM_OK;
}

int BXComClearInbound(tBXComHandle link) {
  if (link && (IsStdio(link) || IsSocket(link))) return BX_COM_UNSUPPORTED;
  return BX_COM_OK;
}

int BXComInbound(tBXComHandle link, int *count) {
  if (!count) return BX_COM_OK;
  *count = 0;
  if (!link) return BX_COM_OK;
  int fd = -1;
  if (IsStdio(link)) fd = InputFd(link);
  if (IsSocket(link)) fd = link->handle;
  int waiting = 0;
  if (fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) *count = waiting;
  return BX_COM_OK;
}

// ---- the caller's window size ----------------------------------------------

int BXComRequestWindowSize(tBXComHandle link) {
  if (!link || !IsSocket(link) || !link->telnet) return BX_COM_UNSUPPORTED;
  if (!link->open || link->handle < 0) return BX_COM_FAIL;
  const uint8_t request[3] = {kTelnetIAC, kTelnetDO, kTelnetOptionNaws};
  return SocketSendAll(link, request, sizeof request, kBufferSendRetryMs);
}

bool BXComGetWindowSize(tBXComHandle link, uint16_t *rows, uint16_t *cols, uint32_t *reports) {
  if (!link || !rows || !cols) return false;
  if (IsSocket(link)) {
    if (!link->telnet || link->naws_reports == 0) return false;
    *rows = link->naws_rows;
    *cols = link->naws_cols;
    if (reports) *reports = link->naws_reports;
    return true;
  }
  if (!IsStdio(link)) return false;
  for (int fd : {InputFd(link), OutputFd(link)}) {
    struct winsize size {};
    if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row != 0 && size.ws_col != 0) {
      *rows = size.ws_row;
      *cols = size.ws_col;
      if (reports) *reports = 1;
      return true;
    }
  }
  return false;
}

// ---- receiving ----------------------------------------------------------------

int BXComGetByte(tBXComHandle link, uint8_t *out, bool wait) {
  if (!link || !out) return BX_COM_FAIL;
  if (!IsStdio(link) && !IsSocket(link)) return BX_COM_OK;
  for (;;) {
    int rc = MethodGetByte(link, out, wait);
    if (rc != BX_COM_OK || FoldEnter(link, out, 1) == 1) return rc;
  }
}

int BXComGetBuffer(tBXComHandle link, uint8_t *buffer, int size, int *count) {
  if (count) *count = 0;
  if (!link || !buffer || !count || size <= 0) return BX_COM_OK;
  if (IsStdio(link) || (IsSocket(link) && link->telnet)) {
    int n = 0;
    while (n < size && BXComGetByte(link, &buffer[n], false) == BX_COM_OK) ++n;
    *count = n;
    return BX_COM_OK;
  }
  if (IsSocket(link) && link->open && link->handle >= 0) {
    struct pollfd pfd = {link->handle, POLLIN, 0};
    if (poll(&pfd, 1, 1) > 0 && (pfd.revents & POLLIN)) {
      ssize_t got = recv(link->handle, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
      if (got > 0) *count = FoldEnter(link, buffer, static_cast<int>(got));
    }
  }
  return BX_COM_OK;
}

// ---- sending ------------------------------------------------------------------

// Kit calls run under the kit lock: what they send collects in the link's
// buffer, and the lock's owner flushes it in one write before it lets the
// lock go or waits (BXCoreFlushRemote).  A send made without the lock goes
// out at once, after anything still collected.
namespace {

constexpr size_t kOutgoingCapacity = 16384;

int WriteNow(BXCom *link, const uint8_t *data, size_t length) {
  if (IsStdio(link)) return StdioSendAll(link, data, length);
  return SocketSendAll(link, data, length, kBufferSendRetryMs);
}

bool Writable(const BXCom *link) {
  return link->open && (IsStdio(link) || (IsSocket(link) && link->handle >= 0));
}

int Queue(BXCom *link, const uint8_t *data, size_t length) {
  if (!BXMutexHeldByMe()) {
    int rc = BXComFlush(link);
    return rc == BX_COM_OK ? WriteNow(link, data, length) : rc;
  }
  if (link->outgoing_length + length > kOutgoingCapacity) {
    if (int rc = BXComFlush(link); rc != BX_COM_OK) return rc;
    if (length > kOutgoingCapacity) return WriteNow(link, data, length);
  }
  if (!link->outgoing) {
    link->outgoing = static_cast<uint8_t *>(malloc(kOutgoingCapacity));
    if (!link->outgoing) return WriteNow(link, data, length);
  }
  memcpy(link->outgoing + link->outgoing_length, data, length);
  link->outgoing_length += length;
  return BX_COM_OK;
}

}  // namespace

int BXComFlush(tBXComHandle link) {
  if (!link || link->outgoing_length == 0) return BX_COM_OK;
  const size_t length = link->outgoing_length;
  // Emptied first: a failed write loses these bytes, as a failed direct
  // send would, and the caller's loss is noticed by the carrier check.
  link->outgoing_length = 0;
  if (!Writable(link)) return BX_COM_FAIL;
  return WriteNow(link, link->outgoing, length);
}

int BXComSendByte(tBXComHandle link, uint8_t byte) {
  if (!link) return BX_COM_FAIL;
  if (bx_control.cp437_utf8 || (IsSocket(link) && link->telnet))
    return BXComSendBuffer(link, &byte, 1);
  if (!Writable(link)) return BX_COM_FAIL;
  if (BXMutexHeldByMe()) return Queue(link, &byte, 1);
  if (int rc = BXComFlush(link); rc != BX_COM_OK) return rc;
  if (IsStdio(link)) return StdioSendByte(link, byte);
  return SocketSendAll(link, &byte, 1, kByteSendRetryMs);
}

int BXComSendBuffer(tBXComHandle link, const uint8_t *data, int length) {
  if (!link || length < 0) return BX_COM_FAIL;
  if (length == 0) return BX_COM_OK;
  if (!data) return BX_COM_FAIL;
  if (!Writable(link)) return BX_COM_FAIL;

  uint8_t *converted = nullptr;
  const uint8_t *out = data;
  size_t out_length = static_cast<size_t>(length);
  if (bx_control.cp437_utf8) {
    int n = length;
    converted = BXComCP437ToUnicode(data, &n);
    if (!converted) return BX_COM_FAIL;
    out = converted;
    out_length = static_cast<size_t>(n);
  }
  uint8_t *escaped = nullptr;
  if (IsSocket(link) && link->telnet) {
    size_t escaped_length = 0;
    escaped = TelnetEscape(out, out_length, &escaped_length);
    if (!escaped) {
      free(converted);
      return BX_COM_FAIL;
    }
    out = escaped;
    out_length = escaped_length;
  }
  int rc = Queue(link, out, out_length);
  free(escaped);
  free(converted);
  return rc;
}

// ---- code page 437 to UTF-8 -------------------------------------------------

bool BXComCP437ToUnicodeLen(const uint8_t *data, int length, size_t *size) {
  if (!data || !size || length < 0) return false;
  size_t total = 0;
  for (int i = 0; i < length; ++i) {
    if (__builtin_add_overflow(total, Utf8Size(data[i]), &total)) return false;
  }
  *size = total;
  return true;
}

uint8_t *BXComCP437ToUnicode(const uint8_t *data, int *length) {
  size_t size = 0;
  if (!data || !length || *length < 0 || !BXComCP437ToUnicodeLen(data, *length, &size) ||
      size > static_cast<size_t>(INT_MAX)) {
    bx_control.bx_error = BX_ERR_LIMIT;
    return nullptr;
  }
  uint8_t *out = AllocateConverted(size);
  if (!out) return nullptr;
  size_t o = 0;
  for (int i = 0; i < *length; ++i) {
    uint8_t b = data[i];
    if (b < 0x80) {
      out[o++] = b;
      continue;
    }
    uint16_t cp = kCP437High[b - 0x80];
    if (cp < 0x800) {
      out[o++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      out[o++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    } else {
      out[o++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      out[o++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      out[o++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    }
  }
  *length = static_cast<int>(o);
  return out;
}

// ---- waiting for input without reading it -----------------------------------

int BXComWaitInput(tBXComHandle link, int timeout_ms) {
  // Whatever the waiting thread has sent goes out before it sleeps.
  if (BXMutexHeldByMe()) BXComFlush(hSerialPort);
  int fd = -1;
  // A caller who has gone is noticed by the carrier check: the descriptor,
  // always readable now, is not watched.
  if (link && link->open && !link->hung_up) {
    if (link->pending) return BX_COM_OK;
    if (IsStdio(link)) fd = InputFd(link);
    if (IsSocket(link)) fd = link->handle;
  }
  // Without a descriptor poll(2) skips the entry and only the wake counts.
  short revents = 0;
  switch (WaitReadable(fd, timeout_ms, &revents)) {
    case Wait::kReady:
      return BX_COM_OK;
    case Wait::kError:
      return BX_COM_FAIL;
    case Wait::kTimeout:
    case Wait::kWoken:
      break;
  }
  return BX_COM_TIMEOUT;
}

// ---- waking a waiting receive -------------------------------------------------

void BXComWakeWaiter() {
  // Once the descriptor exists (from the first BXComAlloc on) this is one
  // write(2): safe from any thread and from a signal handler.
  int fd = gWakeWriteFd.load(std::memory_order_acquire);
  if (fd < 0) {
    WakeReadFd();
    fd = gWakeWriteFd.load(std::memory_order_acquire);
    if (fd < 0) return;
  }
  const int saved_errno = errno;
#ifdef __linux__
  uint64_t one = 1;
  ssize_t rc = write(fd, &one, sizeof one);
#else
  uint8_t one = 1;
  ssize_t rc = write(fd, &one, sizeof one);
#endif
  (void)rc;  // a full counter or pipe already means "wake"
  errno = saved_errno;
}
