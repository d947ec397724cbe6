// The remote link: telnet receive and send over real TCP sockets
// on 127.0.0.1, CP437 to UTF-8 output, carrier, the inherited stdio
// descriptor, waking a waiting read from another thread, and the stdio link
// on a pseudo-terminal (raw mode, hang-up) in forked children.
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BXCom.h"
#include "BXSync.h"
#include "brannix.h"
#include "net.h"

using namespace std::chrono_literals;
using qbtest::Bytes;
using qbtest::HexDump;

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's start-up blocks the hang-up signal for the process; these
// tests do it themselves, before any thread exists, so every thread
// (and every forked child) inherits the mask.
class BlockHangUpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    ASSERT_EQ(BXMutexInitialize(), 0);
  }
};

[[maybe_unused]] ::testing::Environment *const kBlockHangUp =
    ::testing::AddGlobalTestEnvironment(new BlockHangUpEnvironment);

// Restores the kit-wide settings the tests change.
class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nBXComMaxWaitMs = 1;
    bx_control.cp437_utf8 = false;
    bx_control.bx_error = BX_ERR_NONE;
  }
  void TearDown() override {
    nBXComMaxWaitMs = 1;
    bx_control.cp437_utf8 = false;
  }

  // Opens `*link` on the inherited stdio descriptor (method 6) over a
  // socket pair: `pair->a` is the link's end (the link does not own it),
  // `pair->b` the caller's.
  void openStdioLink(qbtest::FdPair *pair, tBXComHandle *link) {
    std::string why;
    ASSERT_TRUE(qbtest::MakeSocketPair(pair, 0, &why)) << why;
    ASSERT_EQ(BXComAlloc(link), BX_COM_OK);
    ASSERT_EQ(BXComSetPreferredMethod(*link, 6), BX_COM_OK);
    ASSERT_EQ(BXComOpenFromExistingHandle(*link, pair->a.get()), BX_COM_OK);
  }
};

// A link opened on one end of a real TCP connection; `peer` is the
// caller's end.  The link owns its socket and closes it on BXComClose.
struct SocketLink {
  tBXComHandle link = nullptr;
  int fd = -1;  // the link's socket (owned by the link)
  qbtest::UniqueFd peer;

  SocketLink() = default;
  SocketLink(const SocketLink &) = delete;
  SocketLink &operator=(const SocketLink &) = delete;
  ~SocketLink() {
    if (link) {
      BXComClose(link);
      BXComFree(link);
    }
  }
};

// Opens a socket link (method 7 when telnet, else 5) over TCP on 127.0.0.1.
std::unique_ptr<SocketLink> OpenSocketLink(bool telnet, std::string *why) {
  auto s = std::make_unique<SocketLink>();
  qbtest::FdPair pair;
  if (!qbtest::MakeTcpPair(&pair, why)) return nullptr;
  if (BXComAlloc(&s->link) != BX_COM_OK) {
    *why = "BXComAlloc failed";
    return nullptr;
  }
  if (BXComSetPreferredMethod(s->link, telnet ? 7 : 5) != BX_COM_OK) {
    *why = "BXComSetPreferredMethod failed";
    return nullptr;
  }
  s->fd = pair.a.release();
  int rc = BXComOpenFromExistingHandle(s->link, s->fd);
  if (rc != BX_COM_OK) {
    close(s->fd);
    *why = "BXComOpenFromExistingHandle returned " + std::to_string(rc);
    return nullptr;
  }
  s->peer = std::move(pair.b);
  return s;
}

// Reads bytes from the link without waiting beyond `limit_ms` per byte,
// until `sentinel` arrives (not included) or `timeout` passes.  *done tells
// whether the sentinel arrived.
Bytes ReadLinkUntil(tBXComHandle link, uint8_t sentinel, bool *done,
                    std::chrono::milliseconds timeout = 3s, uint32_t limit_ms = 50) {
  nBXComMaxWaitMs = limit_ms;
  Bytes out;
  *done = false;
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    uint8_t b = 0;
    int rc = BXComGetByte(link, &b, false);
    if (rc == BX_COM_OK) {
      if (b == sentinel) {
        *done = true;
        break;
      }
      out.push_back(b);
    } else if (rc != BX_COM_TIMEOUT) {
      ADD_FAILURE() << "BXComGetByte returned " << rc;
      break;
    }
  }
  return out;
}

// Reads what the link delivers until a read times out.
Bytes DrainLink(tBXComHandle link, uint32_t limit_ms = 50) {
  nBXComMaxWaitMs = limit_ms;
  Bytes out;
  uint8_t b = 0;
  int rc;
  while ((rc = BXComGetByte(link, &b, false)) == BX_COM_OK) out.push_back(b);
  EXPECT_EQ(rc, BX_COM_TIMEOUT);
  return out;
}

// Waits until the link reports `count` bytes waiting (or the time passes).
bool WaitInbound(tBXComHandle link, int count, std::chrono::milliseconds timeout = 2s) {
  const auto end = Clock::now() + timeout;
  int n = 0;
  while (Clock::now() < end) {
    BXComInbound(link, &n);
    if (n >= count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

bool Carrier(tBXComHandle link) {
  bool carrier = false;
  EXPECT_EQ(BXComCarrier(link, &carrier), BX_COM_OK);
  return carrier;
}

// Checks that exactly `expected` arrives at `fd` and nothing after it.
void ExpectWire(int fd, const Bytes &expected) {
  Bytes got = qbtest::ReadExactly(fd, expected.size(), 2s);
  EXPECT_EQ(HexDump(got), HexDump(expected));
  Bytes extra = qbtest::ReadUntilQuiet(fd, 50ms, 500ms);
  EXPECT_TRUE(extra.empty()) << "unexpected bytes: " << HexDump(extra);
}

// ---- object and method bookkeeping ------------------------------------------

TEST_F(ComTest, AllocStartsWithoutMethodAndRefusesSerialMethods) {
  tBXComHandle link = nullptr;
  ASSERT_EQ(BXComAlloc(&link), BX_COM_OK);
  uint32_t method = 99;
  EXPECT_EQ(BXComGetMethod(link, &method), BX_COM_OK);
  EXPECT_EQ(method, 0u);

  // Serial settings are only stored.
  EXPECT_EQ(BXComSetPort(link, 1), BX_COM_OK);
  EXPECT_EQ(BXComSetSpeed(link, 38400), BX_COM_OK);
  EXPECT_EQ(BXComSetPortAddress(link, 0x3F8), BX_COM_OK);
  EXPECT_EQ(BXComSetIRQ(link, 4), BX_COM_OK);
  EXPECT_EQ(BXComSetWordFormat(link, 3), BX_COM_OK);
  EXPECT_EQ(BXComSetRXBuf(link, 2048), BX_COM_OK);
  EXPECT_EQ(BXComSetTXBuf(link, 2048), BX_COM_OK);
  EXPECT_EQ(BXComSetFIFO(link, 0x81), BX_COM_OK);
  EXPECT_EQ(BXComSetFlowControl(link, 0x80), BX_COM_OK);
  EXPECT_EQ(BXComSetIdleFunction(link, nullptr), BX_COM_OK);

  // A serial method cannot be opened either way.
  EXPECT_EQ(BXComSetPreferredMethod(link, 2), BX_COM_OK);
  EXPECT_EQ(BXComOpen(link), BX_COM_FAIL);
  EXPECT_EQ(BXComOpenFromExistingHandle(link, 0), BX_COM_WRONG_METHOD);
  // Nor a socket through BXComOpen, nor "no preference" from a handle.
  EXPECT_EQ(BXComSetPreferredMethod(link, 5), BX_COM_OK);
  EXPECT_EQ(BXComOpen(link), BX_COM_FAIL);
  EXPECT_EQ(BXComSetPreferredMethod(link, 0), BX_COM_OK);
  EXPECT_EQ(BXComOpenFromExistingHandle(link, 0), BX_COM_WRONG_METHOD);

  // The telnet preference is stored as the socket method.
  EXPECT_EQ(BXComSetPreferredMethod(link, 7), BX_COM_OK);
  EXPECT_EQ(BXComGetMethod(link, &method), BX_COM_OK);
  EXPECT_EQ(method, 5u);
  EXPECT_EQ(BXComFree(link), BX_COM_OK);
}

TEST_F(ComTest, SocketQueueQueriesAreUnsupported) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  int count = 42;
  EXPECT_EQ(BXComOutbound(s->link, &count), BX_COM_UNSUPPORTED);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(BXComClearOutbound(s->link), BX_COM_UNSUPPORTED);
  EXPECT_EQ(BXComClearInbound(s->link), BX_COM_UNSUPPORTED);
  EXPECT_EQ(BXComSetDTR(s->link, true), BX_COM_UNSUPPORTED);

  count = 42;
  EXPECT_EQ(BXComInbound(s->link, &count), BX_COM_OK);
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), "abc"));
  EXPECT_TRUE(WaitInbound(s->link, 3));
}

// ---- telnet receive ------------------------------------------------------------

struct TelnetReceiveCase {
  const char *name;
  std::vector<Bytes> writes;  // written one after another, read in between
  Bytes expected;
};

const TelnetReceiveCase kTelnetReceiveCases[] = {
    {"IAC IAC is one 255", {{255, 255}}, {255}},
    {"IAC IAC split", {{255}, {255}}, {255}},
    {"IAC DO 1 is nothing", {{255, 253, 1}}, {}},
    {"IAC WILL/WONT/DONT are nothing", {{255, 251, 3, 255, 252, 34, 255, 254, 31}}, {}},
    {"IAC DO 1 split after IAC", {{255}, {253, 1}}, {}},
    {"IAC DO 1 split before option", {{255, 253}, {1}}, {}},
    {"subnegotiation is nothing", {{255, 250, 24, 0, 'x', 't', 'e', 'r', 'm', 255, 240}}, {}},
    {"subnegotiation with IAC IAC inside", {{255, 250, 1, 255, 255, 2, 255, 240}}, {}},
    {"subnegotiation split", {{255, 250, 24}, {1, 255}, {240}}, {}},
    {"other command is nothing", {{255, 241}}, {}},
    {"CR LF is one CR", {{13, 10}}, {13}},
    {"CR NUL is one CR", {{13, 0}}, {13}},
    {"CR LF split", {{13}, {10}}, {13}},
    {"CR NUL split", {{13}, {0}}, {13}},
    {"CR a is CR then a", {{13, 'a'}}, {13, 'a'}},
    {"CR a split", {{13}, {'a'}}, {13, 'a'}},
    {"CR CR LF is two CRs", {{13, 13, 10}}, {13, 13}},
    {"CR IAC IAC", {{13, 255, 255}}, {13, 255}},
    {"data around commands",
     {{'a', 'b', 255, 253, 1, 'c', 13, 10, 'd'}},
     {'a', 'b', 'c', 13, 'd'}},
    {"plain bytes pass", {{0, 1, 10, 27, 127, 128, 200, 254}}, {0, 1, 10, 27, 127, 128, 200, 254}},
};

TEST_F(ComTest, TelnetReceiveTable) {
  for (const auto &c : kTelnetReceiveCases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto s = OpenSocketLink(true, &why);
    ASSERT_TRUE(s) << why;
    Bytes got;
    for (const Bytes &chunk : c.writes) {
      ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), chunk));
      // Read what the chunk gives before the next one arrives, so a
      // sequence split across writes is also split across reads.
      Bytes part = DrainLink(s->link);
      got.insert(got.end(), part.begin(), part.end());
    }
    // A final sentinel: everything before it has been delivered.
    ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), "Z"));
    bool done = false;
    Bytes rest = ReadLinkUntil(s->link, 'Z', &done);
    EXPECT_TRUE(done);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(HexDump(got), HexDump(c.expected));
  }
}

TEST_F(ComTest, TelnetWaitingReadGetsByteAfterNegotiation) {
  std::string why;
  auto s = OpenSocketLink(true, &why);
  ASSERT_TRUE(s) << why;
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    qbtest::WriteAll(s->peer.get(), Bytes{255, 251, 1, 255, 250, 5, 255, 240});
    std::this_thread::sleep_for(50ms);
    qbtest::WriteAll(s->peer.get(), "q");
  });
  uint8_t b = 0;
  EXPECT_EQ(BXComGetByte(s->link, &b, true), BX_COM_OK);
  EXPECT_EQ(b, 'q');
  writer.join();
}

TEST_F(ComTest, TelnetGetBufferDecodes) {
  std::string why;
  auto s = OpenSocketLink(true, &why);
  ASSERT_TRUE(s) << why;
  ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), Bytes{'a', 255, 255, 13, 10, 255, 253, 1, 'b'}));
  ASSERT_TRUE(WaitInbound(s->link, 9));
  nBXComMaxWaitMs = 20;
  uint8_t buf[16];
  int count = -1;
  EXPECT_EQ(BXComGetBuffer(s->link, buf, sizeof buf, &count), BX_COM_OK);
  EXPECT_EQ(HexDump(Bytes(buf, buf + (count > 0 ? count : 0))), HexDump(Bytes{'a', 255, 13, 'b'}));
}

// ---- telnet send --------------------------------------------------------------

struct TelnetSendCase {
  const char *name;
  Bytes data;
  Bytes wire;
};

const TelnetSendCase kTelnetSendCases[] = {
    {"255 is doubled", {255}, {255, 255}},
    {"CR LF stays", {13, 10}, {13, 10}},
    {"CR at end gets NUL", {'a', 13}, {'a', 13, 0}},
    {"CR before other byte gets NUL", {13, 'x'}, {13, 0, 'x'}},
    {"CR CR LF", {13, 13, 10}, {13, 0, 13, 10}},
    {"lone LF stays", {10}, {10}},
    {"255 then CR", {255, 13}, {255, 255, 13, 0}},
    {"plain text", {'h', 'i', 0, 27}, {'h', 'i', 0, 27}},
};

TEST_F(ComTest, TelnetSendTable) {
  std::string why;
  auto s = OpenSocketLink(true, &why);
  ASSERT_TRUE(s) << why;
  for (const auto &c : kTelnetSendCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BXComSendBuffer(s->link, c.data.data(), static_cast<int>(c.data.size())), BX_COM_OK);
    ExpectWire(s->peer.get(), c.wire);
  }
}

TEST_F(ComTest, TelnetSendByte) {
  std::string why;
  auto s = OpenSocketLink(true, &why);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(BXComSendByte(s->link, 255), BX_COM_OK);
  ExpectWire(s->peer.get(), {255, 255});
  // A single carriage return is a carriage return at the end of a buffer.
  EXPECT_EQ(BXComSendByte(s->link, 13), BX_COM_OK);
  ExpectWire(s->peer.get(), {13, 0});
  EXPECT_EQ(BXComSendByte(s->link, 'k'), BX_COM_OK);
  ExpectWire(s->peer.get(), {'k'});
}

TEST_F(ComTest, PlainSocketSendsBytesUnchanged) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  const Bytes data = {255, 13, 'x', 13, 0xB3};
  EXPECT_EQ(BXComSendBuffer(s->link, data.data(), static_cast<int>(data.size())), BX_COM_OK);
  ExpectWire(s->peer.get(), data);
  EXPECT_EQ(BXComSendByte(s->link, 255), BX_COM_OK);
  ExpectWire(s->peer.get(), {255});
  EXPECT_EQ(BXComSendBuffer(s->link, data.data(), 0), BX_COM_OK);
  EXPECT_EQ(BXComSendBuffer(s->link, data.data(), -1), BX_COM_FAIL);
}

TEST_F(ComTest, PlainSocketLargeBufferArrivesWhole) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  Bytes data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Bytes got;
  std::thread reader([&] { got = qbtest::ReadExactly(s->peer.get(), data.size(), 10s); });
  EXPECT_EQ(BXComSendBuffer(s->link, data.data(), static_cast<int>(data.size())), BX_COM_OK);
  reader.join();
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

// ---- CP437 to UTF-8 on the wire ----------------------------------------------------

TEST_F(ComTest, Cp437Utf8SendByte) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  bx_control.cp437_utf8 = true;
  EXPECT_EQ(BXComSendByte(s->link, 0xB3), BX_COM_OK);
  ExpectWire(s->peer.get(), {0xE2, 0x94, 0x82});
  EXPECT_EQ(BXComSendByte(s->link, 0x41), BX_COM_OK);
  ExpectWire(s->peer.get(), {0x41});
  EXPECT_EQ(BXComSendByte(s->link, 0x1B), BX_COM_OK);
  ExpectWire(s->peer.get(), {0x1B});
  const Bytes mixed = {'A', 0xB3, 0x1B, 0x82};
  EXPECT_EQ(BXComSendBuffer(s->link, mixed.data(), 4), BX_COM_OK);
  ExpectWire(s->peer.get(), {'A', 0xE2, 0x94, 0x82, 0x1B, 0xC3, 0xA9});
}

TEST_F(ComTest, Cp437Utf8OnTelnetSocket) {
  std::string why;
  auto s = OpenSocketLink(true, &why);
  ASSERT_TRUE(s) << why;
  bx_control.cp437_utf8 = true;
  // 0xFF is U+00A0: no IAC on the wire after conversion.
  EXPECT_EQ(BXComSendByte(s->link, 0xFF), BX_COM_OK);
  ExpectWire(s->peer.get(), {0xC2, 0xA0});
  const Bytes line = {0xB3, 13, 10, 13};
  EXPECT_EQ(BXComSendBuffer(s->link, line.data(), 4), BX_COM_OK);
  ExpectWire(s->peer.get(), {0xE2, 0x94, 0x82, 13, 10, 13, 0});
}

// The whole table against the C library's own converter.
TEST_F(ComTest, Cp437TableMatchesIconv) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "IBM437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "no CP437 converter in the C library";
  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE("byte " + std::to_string(v));
    char in = static_cast<char>(v);
    char outbuf[8];
    char *inp = &in;
    char *outp = outbuf;
    size_t inleft = 1;
    size_t outleft = sizeof outbuf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<size_t>(-1)) << strerror(errno);
    Bytes expected(outbuf, outp);
    if (v < 0x80) {
      ASSERT_EQ(HexDump(expected), HexDump(Bytes{static_cast<uint8_t>(v)}));
    }

    const uint8_t byte = static_cast<uint8_t>(v);
    int length = 1;
    uint8_t *ours = BXComCP437ToUnicode(&byte, &length);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(HexDump(Bytes(ours, ours + length)), HexDump(expected));
    free(ours);

    size_t size = 0;
    EXPECT_TRUE(BXComCP437ToUnicodeLen(&byte, 1, &size));
    EXPECT_EQ(size, expected.size());
  }
  iconv_close(cd);
}

TEST_F(ComTest, Cp437ConversionLengthsAndLimits) {
  Bytes all(256);
  for (int v = 0; v < 256; ++v) all[v] = static_cast<uint8_t>(v);
  size_t size = 0;
  ASSERT_TRUE(BXComCP437ToUnicodeLen(all.data(), 256, &size));
  int length = 256;
  uint8_t *out = BXComCP437ToUnicode(all.data(), &length);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(static_cast<size_t>(length), size);
  free(out);

  // Empty input: a (one-byte) allocation and length 0.
  length = 0;
  out = BXComCP437ToUnicode(all.data(), &length);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(length, 0);
  free(out);
  EXPECT_TRUE(BXComCP437ToUnicodeLen(all.data(), 0, &size));
  EXPECT_EQ(size, 0u);

  // Bad arguments.
  EXPECT_FALSE(BXComCP437ToUnicodeLen(all.data(), -1, &size));
  EXPECT_FALSE(BXComCP437ToUnicodeLen(nullptr, 1, &size));
  EXPECT_FALSE(BXComCP437ToUnicodeLen(all.data(), 1, nullptr));
  bx_control.bx_error = BX_ERR_NONE;
  length = -1;
  EXPECT_EQ(BXComCP437ToUnicode(all.data(), &length), nullptr);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_LIMIT);
  bx_control.bx_error = BX_ERR_NONE;
  length = 1;
  EXPECT_EQ(BXComCP437ToUnicode(nullptr, &length), nullptr);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_LIMIT);
  bx_control.bx_error = BX_ERR_NONE;
  EXPECT_EQ(BXComCP437ToUnicode(all.data(), nullptr), nullptr);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_LIMIT);
}

// ---- carrier ------------------------------------------------------------------

TEST_F(ComTest, SocketCarrier) {
  for (bool telnet : {false, true}) {
    SCOPED_TRACE(telnet ? "telnet" : "plain");
    std::string why;
    auto s = OpenSocketLink(telnet, &why);
    ASSERT_TRUE(s) << why;

    // Healthy and idle.
    EXPECT_TRUE(Carrier(s->link));

    // Unread data is peeked at, not taken.
    ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), "x"));
    ASSERT_TRUE(WaitInbound(s->link, 1));
    EXPECT_TRUE(Carrier(s->link));
    EXPECT_TRUE(Carrier(s->link));
    nBXComMaxWaitMs = 100;
    uint8_t b = 0;
    EXPECT_EQ(BXComGetByte(s->link, &b, false), BX_COM_OK);
    EXPECT_EQ(b, 'x');
    EXPECT_TRUE(Carrier(s->link));

    // The peer goes away.
    s->peer.reset();
    const auto end = Clock::now() + 2s;
    bool carrier = true;
    while (carrier && Clock::now() < end) {
      carrier = Carrier(s->link);
      if (carrier) std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(carrier);
    // A read on a closed connection finds no byte.
    EXPECT_EQ(BXComGetByte(s->link, &b, false), BX_COM_TIMEOUT);
  }
}

TEST_F(ComTest, SocketCarrierWithDataLeftAfterPeerClosed) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), "y"));
  ASSERT_TRUE(WaitInbound(s->link, 1));
  s->peer.reset();
  // A byte is still there to be read: the peek sees it.
  EXPECT_TRUE(Carrier(s->link));
  nBXComMaxWaitMs = 100;
  uint8_t b = 0;
  EXPECT_EQ(BXComGetByte(s->link, &b, false), BX_COM_OK);
  EXPECT_EQ(b, 'y');
  EXPECT_FALSE(Carrier(s->link));
}

TEST_F(ComTest, SendToVanishedSocketPeerFailsWithoutSigpipe) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  s->peer.reset();
  // The first send may still be taken by the system; the reset that the
  // closed peer answers with makes a later one fail.
  int rc = BX_COM_OK;
  for (int i = 0; i < 50 && rc == BX_COM_OK; ++i) {
    rc = BXComSendBuffer(s->link, reinterpret_cast<const uint8_t *>("data"), 4);
    if (rc == BX_COM_OK) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rc, BX_COM_FAIL);
}

TEST_F(ComTest, DropDtrClosesSocket) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(BXComSetDTR(s->link, false), BX_COM_OK);
  EXPECT_TRUE(qbtest::PeerClosed(s->peer.get(), 2s));
  EXPECT_FALSE(Carrier(s->link));
  EXPECT_EQ(BXComSendByte(s->link, 'a'), BX_COM_FAIL);
  EXPECT_EQ(BXComClose(s->link), BX_COM_OK);
}

// ---- plain socket receive ------------------------------------------------------

TEST_F(ComTest, PlainSocketGetByteAndGetBuffer) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  uint8_t buf[64];
  int count = -1;

  // Nothing there: nothing read.
  EXPECT_EQ(BXComGetBuffer(s->link, buf, sizeof buf, &count), BX_COM_OK);
  EXPECT_EQ(count, 0);
  nBXComMaxWaitMs = 5;
  uint8_t b = 0;
  EXPECT_EQ(BXComGetByte(s->link, &b, false), BX_COM_TIMEOUT);

  // Bytes are not interpreted on a plain socket, except that Enter sent
  // as CR LF is one CR there as on every link.
  ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), Bytes{255, 253, 1, 13, 10}));
  ASSERT_TRUE(WaitInbound(s->link, 5));
  EXPECT_EQ(BXComGetBuffer(s->link, buf, sizeof buf, &count), BX_COM_OK);
  EXPECT_EQ(HexDump(Bytes(buf, buf + count)), "ff fd 01 0d");

  // At most the buffer size; the rest stays for the next read.
  ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), "hello world"));
  ASSERT_TRUE(WaitInbound(s->link, 11));
  EXPECT_EQ(BXComGetBuffer(s->link, buf, 4, &count), BX_COM_OK);
  EXPECT_EQ(std::string(buf, buf + count), "hell");
  EXPECT_EQ(BXComGetByte(s->link, &b, false), BX_COM_OK);
  EXPECT_EQ(b, 'o');
  EXPECT_EQ(BXComGetBuffer(s->link, buf, sizeof buf, &count), BX_COM_OK);
  EXPECT_EQ(std::string(buf, buf + count), " world");
}

TEST_F(ComTest, ReceiveWaitIsCappedAt200Ms) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  nBXComMaxWaitMs = 5000;
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_EQ(BXComGetByte(s->link, &b, false), BX_COM_TIMEOUT);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

// ---- closing -------------------------------------------------------------------

TEST_F(ComTest, CloseRestoresNoDelayAndClosesSocket) {
  qbtest::FdPair pair;
  std::string why;
  ASSERT_TRUE(qbtest::MakeTcpPair(&pair, &why)) << why;
  const int fd = pair.a.get();
  int on = 1;
  ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);

  tBXComHandle link = nullptr;
  ASSERT_EQ(BXComAlloc(&link), BX_COM_OK);
  ASSERT_EQ(BXComSetPreferredMethod(link, 5), BX_COM_OK);
  ASSERT_EQ(BXComOpenFromExistingHandle(link, fd), BX_COM_OK);
  pair.a.release();  // the link owns it now

  int value = -1;
  socklen_t len = sizeof value;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_EQ(value, 0) << "no-delay is switched off while the link is open";

  // A second descriptor of the same socket shows the option after closing.
  qbtest::UniqueFd twin(dup(fd));
  ASSERT_TRUE(twin);
  EXPECT_EQ(BXComClose(link), BX_COM_OK);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF) << "the link closes its socket";
  value = -1;
  len = sizeof value;
  ASSERT_EQ(getsockopt(twin.get(), IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_NE(value, 0) << "no-delay is restored on close";

  // Closing again does nothing (and closes no other descriptor).
  EXPECT_EQ(BXComClose(link), BX_COM_OK);
  EXPECT_NE(fcntl(twin.get(), F_GETFD), -1);
  EXPECT_EQ(BXComFree(link), BX_COM_OK);
}

// ---- the inherited stdio descriptor ----------------------------------------------

TEST_F(ComTest, InheritedStdioDescriptor) {
  qbtest::FdPair pair;
  tBXComHandle link = nullptr;
  ASSERT_NO_FATAL_FAILURE(openStdioLink(&pair, &link));
  uint32_t method = 0;
  BXComGetMethod(link, &method);
  EXPECT_EQ(method, 6u);

  // The stdio carrier: no hang-up signal pending.
  EXPECT_TRUE(Carrier(link));
  EXPECT_EQ(BXComSetDTR(link, false), BX_COM_UNSUPPORTED);
  int count = 7;
  EXPECT_EQ(BXComOutbound(link, &count), BX_COM_UNSUPPORTED);
  EXPECT_EQ(count, 0);

  // Bytes both ways, untouched (no telnet on stdio).
  const Bytes out = {'o', 'k', 255, 13};
  EXPECT_EQ(BXComSendBuffer(link, out.data(), 4), BX_COM_OK);
  EXPECT_EQ(BXComSendByte(link, '!'), BX_COM_OK);
  ExpectWire(pair.b.get(), {'o', 'k', 255, 13, '!'});

  ASSERT_TRUE(qbtest::WriteAll(pair.b.get(), Bytes{255, 13, 'z'}));
  ASSERT_TRUE(WaitInbound(link, 3));
  nBXComMaxWaitMs = 50;
  uint8_t b = 0;
  EXPECT_EQ(BXComGetByte(link, &b, false), BX_COM_OK);
  EXPECT_EQ(b, 255);
  uint8_t buf[8];
  EXPECT_EQ(BXComGetBuffer(link, buf, sizeof buf, &count), BX_COM_OK);
  EXPECT_EQ(HexDump(Bytes(buf, buf + count)), "0d 7a");
  EXPECT_EQ(BXComGetByte(link, &b, false), BX_COM_TIMEOUT);

  // Closing leaves the inherited descriptor alone.
  EXPECT_EQ(BXComClose(link), BX_COM_OK);
  EXPECT_NE(fcntl(pair.a.get(), F_GETFD), -1);
  EXPECT_TRUE(qbtest::WriteAll(pair.a.get(), "still"));
  EXPECT_EQ(BXComFree(link), BX_COM_OK);
}

TEST_F(ComTest, InheritedStdioSocketWhosePeerVanishedFailsWithoutSigpipe) {
  qbtest::FdPair pair;
  tBXComHandle link = nullptr;
  ASSERT_NO_FATAL_FAILURE(openStdioLink(&pair, &link));
  pair.b.reset();
  // SIGPIPE is not ignored here: a write with it would end the test.
  const uint8_t data[] = {'x', 'y'};
  EXPECT_EQ(BXComSendBuffer(link, data, 2), BX_COM_FAIL);
  EXPECT_EQ(BXComSendByte(link, 'z'), BX_COM_FAIL);
  uint8_t b = 0;
  nBXComMaxWaitMs = 20;
  EXPECT_EQ(BXComGetByte(link, &b, false), BX_COM_FAIL) << "end of file is a failed read";
  BXComClose(link);
  BXComFree(link);
}

// ---- waking a waiting read -------------------------------------------------------

// Takes any wake left over from earlier, so a test sees only its own.
void ClearStaleWake(tBXComHandle link) {
  nBXComMaxWaitMs = 0;
  uint8_t b;
  BXComGetByte(link, &b, false);
}

TEST_F(ComTest, WakeWaiterCutsShortUnboundedWaitFromAnotherThread) {
  std::string why;
  auto s = OpenSocketLink(false, &why);
  ASSERT_TRUE(s) << why;
  ClearStaleWake(s->link);

  std::atomic<bool> woken{false};
  std::thread waker([&] {
    std::this_thread::sleep_for(150ms);
    woken = true;
    BXComWakeWaiter();
  });
  const auto start = Clock::now();
  uint8_t b = 0;
  int rc = BXComGetByte(s->link, &b, true);
  const auto took = Clock::now() - start;
  const bool was_woken = woken.load();
  waker.join();
  EXPECT_EQ(rc, BX_COM_TIMEOUT);
  EXPECT_TRUE(was_woken) << "returned before the wake";
  EXPECT_GE(took, 100ms);

  // The wake was used up: the next bounded read waits its time again, and
  // bytes are read as usual.
  nBXComMaxWaitMs = 100;
  const auto again = Clock::now();
  EXPECT_EQ(BXComGetByte(s->link, &b, false), BX_COM_TIMEOUT);
  EXPECT_GE(Clock::now() - again, 80ms);
  ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), "k"));
  EXPECT_EQ(BXComGetByte(s->link, &b, true), BX_COM_OK);
  EXPECT_EQ(b, 'k');
}

TEST_F(ComTest, WakeBeforeTheWaitIsNotLost) {
  std::string why;
  auto s = OpenSocketLink(true, &why);
  ASSERT_TRUE(s) << why;
  ClearStaleWake(s->link);
  BXComWakeWaiter();
  BXComWakeWaiter();  // wakes coalesce into one
  uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_EQ(BXComGetByte(s->link, &b, true), BX_COM_TIMEOUT);
  EXPECT_LT(Clock::now() - start, 1s);
  nBXComMaxWaitMs = 60;
  const auto again = Clock::now();
  EXPECT_EQ(BXComGetByte(s->link, &b, false), BX_COM_TIMEOUT);
  EXPECT_GE(Clock::now() - again, 40ms);
}

TEST_F(ComTest, WakeLeavesTelnetStateAlone) {
  std::string why;
  auto s = OpenSocketLink(true, &why);
  ASSERT_TRUE(s) << why;
  ClearStaleWake(s->link);
  ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), Bytes{255}));  // IAC, then nothing
  std::thread waker([] {
    std::this_thread::sleep_for(100ms);
    BXComWakeWaiter();
  });
  uint8_t b = 0;
  EXPECT_EQ(BXComGetByte(s->link, &b, true), BX_COM_TIMEOUT);
  waker.join();
  ASSERT_TRUE(qbtest::WriteAll(s->peer.get(), Bytes{255}));
  EXPECT_EQ(BXComGetByte(s->link, &b, true), BX_COM_OK);
  EXPECT_EQ(b, 255);
}

// The waiting thread holds the kit lock; another thread must get into the
// kit during the wait (and wake it).
TEST_F(ComTest, WaitLetsGoOfTheKitLock) {
  qbtest::FdPair pair;
  tBXComHandle link = nullptr;
  ASSERT_NO_FATAL_FAILURE(openStdioLink(&pair, &link));
  ClearStaleWake(link);

  std::atomic<bool> returned{false};
  std::atomic<bool> locked_during_wait{false};
  std::thread other([&] {
    std::this_thread::sleep_for(100ms);
    BXMutexLock();
    locked_during_wait = !returned.load();
    BXMutexUnlock();
    BXComWakeWaiter();
  });
  // Should the lock not be let go of, the waiting read is still ended
  // (and the other thread let in) instead of hanging the test.
  std::thread watchdog([&] {
    const auto end = Clock::now() + 5s;
    while (!returned.load() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    if (!returned.load()) BXComWakeWaiter();
  });

  BXMutexLock();
  uint8_t b = 0;
  int rc = BXComGetByte(link, &b, true);
  const bool held_after = BXMutexHeldByMe();
  returned = true;
  BXMutexUnlock();
  other.join();
  watchdog.join();

  EXPECT_EQ(rc, BX_COM_TIMEOUT);
  EXPECT_TRUE(locked_during_wait);
  EXPECT_TRUE(held_after) << "the lock is taken back after the wait";
  EXPECT_FALSE(BXMutexHeldByMe());
  BXComClose(link);
  BXComFree(link);
}

// ---- the stdio link on a pseudo-terminal (forked children) ---------------------------

// Child exit codes.
enum : int {
  kChildOk = 0,
  kChildSetupFailed = 10,
  kChildOpenFailed = 11,
  kChildNoCarrierBeforeHangUp = 12,
  kChildCarrierAfterHangUp = 13,
  kChildNotCooked = 14,
  kChildNotRaw = 15,
  kChildNoByte = 16,
  kChildSendFailed = 17,
  kChildNotRestored = 18,
  kChildSyncFailed = 19,
};

// A child in its own session with the pty's slave side as its controlling
// terminal and as standard input and output (standard error is kept for
// diagnostics); SIGHUP blocked.  `ready` is the child's end of a pipe that
// tells the parent how far it got; `go` is the child's end of a pipe on
// which the parent lets it go on.
struct PtyChild {
  pid_t pid = -1;
  qbtest::UniqueFd master;
  qbtest::UniqueFd ready;  // parent reads
  qbtest::UniqueFd go;     // parent writes
};

bool ChildSetUpTerminal(int slave) {
  if (setsid() < 0) return false;
  if (ioctl(slave, TIOCSCTTY, 0) != 0) return false;
  if (dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0) return false;
  if (slave > STDERR_FILENO) close(slave);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool ChildSignal(int fd, char what) { return write(fd, &what, 1) == 1; }

bool ChildWaitGo(int fd) {
  char c;
  ssize_t got;
  do {
    got = read(fd, &c, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// Forks a child that runs body(ready_fd, go_fd) and _exits with its result.
template <typename Body>
bool StartPtyChild(PtyChild *child, Body body, std::string *why) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    *why = std::string("openpty: ") + strerror(errno);
    return false;
  }
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    close(master);
    close(ready[0]);
    close(go[1]);
    if (!ChildSetUpTerminal(slave)) _exit(kChildSetupFailed);
    _exit(body(ready[1], go[0]));
  }
  close(slave);
  close(ready[1]);
  close(go[0]);
  child->pid = pid;
  child->master.reset(master);
  child->ready.reset(ready[0]);
  child->go.reset(go[1]);
  return true;
}

// Waits for the child's next report; 0 when none came in time.
char WaitChildReport(PtyChild *child, std::chrono::milliseconds timeout = 5s) {
  Bytes got = qbtest::ReadExactly(child->ready.get(), 1, timeout);
  return got.empty() ? 0 : static_cast<char>(got[0]);
}

// Reaps the child, killing it after `timeout`; the wait status, or -1.
int ReapChild(PtyChild *child, std::chrono::milliseconds timeout = 10s) {
  const auto end = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= end) {
      kill(child->pid, SIGKILL);
      waitpid(child->pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  child->pid = -1;
  return status;
}

std::string DescribeStatus(int status) {
  if (status == -1) return "did not end in time";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

TEST_F(ComTest, StdioPtyHangUpMeansNoCarrierAndProcessSurvives) {
  PtyChild child;
  std::string why;
  ASSERT_TRUE(StartPtyChild(
      &child,
      [](int ready, int) {
        tBXComHandle link = nullptr;
        if (BXComAlloc(&link) != BX_COM_OK || BXComOpen(link) != BX_COM_OK) return kChildOpenFailed;
        bool carrier = false;
        BXComCarrier(link, &carrier);
        if (!carrier) return kChildNoCarrierBeforeHangUp;
        if (!ChildSignal(ready, 'R')) return kChildSyncFailed;
        // The parent now closes the master side.
        const auto end = Clock::now() + 5s;
        while (carrier && Clock::now() < end) {
          BXComCarrier(link, &carrier);
          if (carrier) usleep(5000);
        }
        if (carrier) return kChildCarrierAfterHangUp;
        BXComClose(link);
        BXComFree(link);
        return kChildOk;
      },
      &why))
      << why;
  char report = WaitChildReport(&child);
  EXPECT_EQ(report, 'R');
  child.master.reset();  // hang up
  int status = ReapChild(&child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildOk) << DescribeStatus(status);
}

TEST_F(ComTest, StdioPtyRawModeAndRestore) {
  PtyChild child;
  std::string why;
  ASSERT_TRUE(StartPtyChild(
      &child,
      [](int ready, int go) {
        struct termios before;
        if (tcgetattr(STDIN_FILENO, &before) != 0) return kChildSetupFailed;
        if (!(before.c_lflag & ICANON) || !(before.c_lflag & ECHO)) return kChildNotCooked;

        tBXComHandle link = nullptr;
        if (BXComAlloc(&link) != BX_COM_OK || BXComOpen(link) != BX_COM_OK) return kChildOpenFailed;
        uint32_t method = 0;
        BXComGetMethod(link, &method);
        struct termios raw;
        if (tcgetattr(STDIN_FILENO, &raw) != 0) return kChildSetupFailed;
        const bool is_raw =
            method == 6 && !(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) &&
            !(raw.c_iflag & (BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON | INPCK)) &&
            !(raw.c_oflag & OPOST) && (raw.c_cflag & CSIZE) == CS8 && !(raw.c_cflag & PARENB) &&
            raw.c_cc[VMIN] == 1 && raw.c_cc[VTIME] == 0;
        if (!is_raw) return kChildNotRaw;
        if (!ChildSignal(ready, 'R')) return kChildSyncFailed;

        // One key, no line end: it arrives at once in raw mode.
        uint8_t b = 0;
        int rc = BX_COM_TIMEOUT;
        const auto end = Clock::now() + 5s;
        nBXComMaxWaitMs = 200;
        while (rc == BX_COM_TIMEOUT && Clock::now() < end) rc = BXComGetByte(link, &b, false);
        if (rc != BX_COM_OK || b != 'q') return kChildNoByte;
        // Output goes out unprocessed: no CR added before the LF.
        const uint8_t text[] = {'A', '\n', 'B'};
        if (BXComSendBuffer(link, text, 3) != BX_COM_OK) return kChildSendFailed;
        if (BXComSendByte(link, '\n') != BX_COM_OK) return kChildSendFailed;
        if (!ChildWaitGo(go)) return kChildSyncFailed;

        BXComClose(link);
        BXComFree(link);
        struct termios after;
        if (tcgetattr(STDIN_FILENO, &after) != 0) return kChildSetupFailed;
        const bool restored = after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag &&
                              after.c_cflag == before.c_cflag && after.c_lflag == before.c_lflag &&
                              memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) == 0;
        return restored ? kChildOk : kChildNotRestored;
      },
      &why))
      << why;
  ASSERT_EQ(WaitChildReport(&child), 'R');
  ASSERT_TRUE(qbtest::WriteAll(child.master.get(), "q"));
  // Nothing echoed; exactly what the child sent.
  Bytes got = qbtest::ReadExactly(child.master.get(), 4, 5s);
  EXPECT_EQ(HexDump(got), HexDump(Bytes{'A', '\n', 'B', '\n'}));
  ASSERT_TRUE(qbtest::WriteAll(child.go.get(), "g"));
  int status = ReapChild(&child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildOk) << DescribeStatus(status);
}

}  // namespace
