// What the link reads from the caller, whatever carries it: every form of
// Enter gives one Enter at once, a telnet subnegotiation that never ends
// does not take the keyboard with it, a telnet client's window report is
// kept, and the end of the connection (end of file, EIO, a hang-up) reads
// as carrier loss on every kind of descriptor, without a hang-up signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

class LinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(BXMutexInitialize(), 0); }
};

[[maybe_unused]] ::testing::Environment *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LinkEnvironment);

// A link on one descriptor of a connected pair; `caller` is the far end.
struct Link {
  tBXComHandle link = nullptr;
  qbtest::UniqueFd caller;
  qbtest::UniqueFd own;  // the link's end when the link does not own it
  ~Link() {
    if (link) {
      BXComClose(link);
      BXComFree(link);
    }
  }
};

enum class Kind { Telnet, RawSocket, Stdio };

const char *Name(Kind kind) {
  switch (kind) {
    case Kind::Telnet:
      return "telnet socket";
    case Kind::RawSocket:
      return "raw socket";
    case Kind::Stdio:
      return "stdio socketpair";
  }
  return "?";
}

std::unique_ptr<Link> Open(Kind kind) {
  auto l = std::make_unique<Link>();
  qbtest::FdPair pair;
  if (kind == Kind::Stdio ? !qbtest::MakeSocketPair(&pair) : !qbtest::MakeTcpPair(&pair)) return nullptr;
  if (BXComAlloc(&l->link) != BX_COM_OK) return nullptr;
  BXComSetPreferredMethod(l->link, kind == Kind::Telnet ? 7 : kind == Kind::RawSocket ? 5 : 6);
  int fd = kind == Kind::Stdio ? pair.a.get() : pair.a.release();
  if (BXComOpenFromExistingHandle(l->link, fd) != BX_COM_OK) return nullptr;
  if (kind == Kind::Stdio) l->own = std::move(pair.a);
  l->caller = std::move(pair.b);
  return l;
}

// Everything the link hands out within `quiet` of the last byte.
Bytes Drain(tBXComHandle link, uint32_t limit_ms = 60) {
  nBXComMaxWaitMs = limit_ms;
  Bytes out;
  uint8_t b = 0;
  while (BXComGetByte(link, &b, false) == BX_COM_OK) out.push_back(b);
  return out;
}

bool Carrier(tBXComHandle link) {
  bool carrier = false;
  EXPECT_EQ(BXComCarrier(link, &carrier), BX_COM_OK);
  return carrier;
}

// ---- Enter --------------------------------------------------------------------

struct EnterCase {
  const char *name;
  std::vector<Bytes> writes;  // read in between, so a split stays split
  Bytes expected;
};

const EnterCase kEnterCases[] = {
    {"bare CR", {{'a', 13}}, {'a', 13}},
    {"CR LF", {{'a', 13, 10, 'b'}}, {'a', 13, 'b'}},
    {"CR NUL", {{'a', 13, 0, 'b'}}, {'a', 13, 'b'}},
    {"LF alone", {{'a', 10, 'b'}}, {'a', 10, 'b'}},
    {"CR then LF in a later read", {{'a', 13}, {10, 'b'}}, {'a', 13, 'b'}},
    {"CR then NUL in a later read", {{'a', 13}, {0, 'x'}}, {'a', 13, 'x'}},
    {"two Enters as CR LF CR LF", {{13, 10, 13, 10}}, {13, 13}},
    {"CR CR", {{13, 13}}, {13, 13}},
    {"NUL not after CR stays (a doorway key)", {{'a', 0, 0x48}}, {'a', 0, 0x48}},
    {"LF LF after CR: the second is a key", {{13, 10, 10}}, {13, 10}},
};

TEST(LinkInput, EveryEnterFormIsOneEnterOnEveryLink) {
  for (Kind kind : {Kind::Telnet, Kind::RawSocket, Kind::Stdio}) {
    for (const auto &c : kEnterCases) {
      SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
      auto l = Open(kind);
      ASSERT_TRUE(l);
      Bytes got;
      for (const Bytes &chunk : c.writes) {
        ASSERT_TRUE(qbtest::WriteAll(l->caller.get(), chunk));
        Bytes part = Drain(l->link);
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(HexDump(got), HexDump(c.expected));
    }
  }
}

TEST(LinkInput, ABareCrIsHandedOutWithoutWaitingForTheNextByte) {
  for (Kind kind : {Kind::Telnet, Kind::RawSocket, Kind::Stdio}) {
    SCOPED_TRACE(Name(kind));
    auto l = Open(kind);
    ASSERT_TRUE(l);
    ASSERT_TRUE(qbtest::WriteAll(l->caller.get(), Bytes{13}));
    // A waiting read: it would block for good if the CR were held back
    // until another byte came.
    std::thread guard([&] {
      std::this_thread::sleep_for(3s);
      qbtest::WriteAll(l->caller.get(), "!");
    });
    uint8_t b = 0;
    const auto start = Clock::now();
    EXPECT_EQ(BXComGetByte(l->link, &b, true), BX_COM_OK);
    EXPECT_EQ(b, 13);
    EXPECT_LT(Clock::now() - start, 2s) << "the CR waited for the next key";
    guard.join();
  }
}

// ---- telnet ---------------------------------------------------------------------

TEST(LinkInput, AnEndlessSubnegotiationGivesTheKeyboardBack) {
  auto l = Open(Kind::Telnet);
  ASSERT_TRUE(l);
  // IAC SB TTYPE and then never IAC SE: a broken or hostile client.
  Bytes junk = {255, 250, 24};
  junk.insert(junk.end(), 700, 'x');
  ASSERT_TRUE(qbtest::WriteAll(l->caller.get(), junk));
  Drain(l->link);
  ASSERT_TRUE(qbtest::WriteAll(l->caller.get(), "hello\r"));
  EXPECT_EQ(qbtest::AsString(Drain(l->link)), "hello\r");
}

TEST(LinkInput, ASubnegotiationWithinTheLimitStillEndsAtIacSe) {
  auto l = Open(Kind::Telnet);
  ASSERT_TRUE(l);
  Bytes sub = {255, 250, 24, 0};
  sub.insert(sub.end(), 400, 'v');
  sub.insert(sub.end(), {255, 240, 'o', 'k'});
  ASSERT_TRUE(qbtest::WriteAll(l->caller.get(), sub));
  EXPECT_EQ(qbtest::AsString(Drain(l->link)), "ok");
}

TEST(LinkInput, TheClientsWindowSizeIsAskedForAndKept) {
  auto l = Open(Kind::Telnet);
  ASSERT_TRUE(l);
  uint16_t rows = 0, cols = 0;
  uint32_t reports = 0;
  EXPECT_FALSE(BXComGetWindowSize(l->link, &rows, &cols, &reports)) << "nothing reported yet";
  ASSERT_EQ(BXComRequestWindowSize(l->link), BX_COM_OK);
  EXPECT_EQ(HexDump(qbtest::ReadExactly(l->caller.get(), 3, 2s)), "ff fd 1f");

  struct Report {
    Bytes bytes;
    uint16_t rows, cols;
  } reports_sent[] = {
      {{255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240}, 24, 80},
      // 255 columns: the 255 is doubled inside the subnegotiation.
      {{255, 250, 31, 0, 255, 255, 0, 50, 255, 240}, 50, 255},
      {{255, 250, 31, 0, 132, 0, 43, 255, 240}, 43, 132},
  };
  uint32_t last = 0;
  for (const auto &r : reports_sent) {
    SCOPED_TRACE(r.rows);
    Bytes bytes = r.bytes;
    bytes.push_back('k');
    ASSERT_TRUE(qbtest::WriteAll(l->caller.get(), bytes));
    EXPECT_EQ(qbtest::AsString(Drain(l->link)), "k") << "the report is not data";
    ASSERT_TRUE(BXComGetWindowSize(l->link, &rows, &cols, &reports));
    EXPECT_EQ(rows, r.rows);
    EXPECT_EQ(cols, r.cols);
    EXPECT_NE(reports, last) << "a new report is told apart";
    last = reports;
  }
  // A report of 0 x 0 says nothing.
  ASSERT_TRUE(qbtest::WriteAll(l->caller.get(), Bytes{255, 250, 31, 0, 0, 0, 0, 255, 240}));
  Drain(l->link);
  ASSERT_TRUE(BXComGetWindowSize(l->link, &rows, &cols, &reports));
  EXPECT_EQ(rows, 43);
  EXPECT_EQ(reports, last);
}

TEST(LinkInput, OnlyATelnetSocketAsksForTheWindow) {
  for (Kind kind : {Kind::RawSocket, Kind::Stdio}) {
    SCOPED_TRACE(Name(kind));
    auto l = Open(kind);
    ASSERT_TRUE(l);
    EXPECT_EQ(BXComRequestWindowSize(l->link), BX_COM_UNSUPPORTED);
    EXPECT_TRUE(qbtest::ReadUntilQuiet(l->caller.get(), 30ms, 200ms).empty());
  }
}

// ---- carrier on the stdio link ------------------------------------------------------

// One end of something a host may hand over as standard input and output,
// and a way to hang it up from the host's side.
struct Carried {
  const char *name;
  std::function<bool(int *door_fd, std::function<void()> *hang_up, std::vector<qbtest::UniqueFd> *keep)> make;
};

// A connected pair made by `make`: the door gets one end, the host closes
// the other.
auto PairOf(bool (*make)(qbtest::FdPair *)) {
  return [make](int *door, std::function<void()> *hang_up, std::vector<qbtest::UniqueFd> *keep) {
    auto pair = std::make_shared<qbtest::FdPair>();
    if (!make(pair.get())) return false;
    *door = pair->a.get();
    *hang_up = [pair] { pair->b.reset(); };
    keep->push_back(std::move(pair->a));
    return true;
  };
}

bool SocketPair(qbtest::FdPair *pair) { return qbtest::MakeSocketPair(pair); }
bool TcpPair(qbtest::FdPair *pair) { return qbtest::MakeTcpPair(pair); }

const Carried kCarried[] = {
    {"socketpair", PairOf(SocketPair)},
    {"TCP socket", PairOf(TcpPair)},
    {"pipe",
     [](int *door, std::function<void()> *hang_up, std::vector<qbtest::UniqueFd> *keep) {
       int fds[2];
       if (pipe(fds) != 0) return false;
       *door = fds[0];
       keep->emplace_back(fds[0]);
       auto writer = std::make_shared<qbtest::UniqueFd>(fds[1]);
       *hang_up = [writer] { writer->reset(); };
       return true;
     }},
    {"pseudo-terminal (no hang-up signal: not the controlling terminal)",
     [](int *door, std::function<void()> *hang_up, std::vector<qbtest::UniqueFd> *keep) {
       int master = posix_openpt(O_RDWR | O_NOCTTY);
       if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
       int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
       if (slave < 0) return false;
       *door = slave;
       keep->emplace_back(slave);
       auto m = std::make_shared<qbtest::UniqueFd>(master);
       *hang_up = [m] { m->reset(); };
       return true;
     }},
};

TEST(LinkInput, TheEndOfAnyStdioDescriptorIsCarrierLoss) {
  for (const auto &c : kCarried) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    std::function<void()> hang_up;
    std::vector<qbtest::UniqueFd> keep;
    ASSERT_TRUE(c.make(&fd, &hang_up, &keep));
    tBXComHandle link = nullptr;
    ASSERT_EQ(BXComAlloc(&link), BX_COM_OK);
    BXComSetPreferredMethod(link, 6);
    ASSERT_EQ(BXComOpenFromExistingHandle(link, fd), BX_COM_OK);
    EXPECT_TRUE(Carrier(link)) << "a live connection";
    nBXComMaxWaitMs = 20;
    uint8_t b = 0;
    EXPECT_EQ(BXComGetByte(link, &b, false), BX_COM_TIMEOUT) << "nothing typed yet";

    hang_up();
    // A waiting read returns at once (it does not wait for a key that can
    // never come), and the carrier is gone from then on.
    const auto start = Clock::now();
    EXPECT_EQ(BXComGetByte(link, &b, true), BX_COM_FAIL);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(Carrier(link));
    EXPECT_FALSE(Carrier(link));
    // Asking again does not spin: each read waits out its limit.
    nBXComMaxWaitMs = 50;
    const auto again = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(BXComGetByte(link, &b, false), BX_COM_FAIL);
    EXPECT_GE(Clock::now() - again, 100ms);
    BXComClose(link);
    BXComFree(link);
  }
}

TEST(LinkInput, BytesTypedBeforeTheHangUpAreStillRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  qbtest::UniqueFd reader(fds[0]);
  qbtest::UniqueFd writer(fds[1]);
  tBXComHandle link = nullptr;
  ASSERT_EQ(BXComAlloc(&link), BX_COM_OK);
  BXComSetPreferredMethod(link, 6);
  ASSERT_EQ(BXComOpenFromExistingHandle(link, reader.get()), BX_COM_OK);
  ASSERT_TRUE(qbtest::WriteAll(writer.get(), "bye\r"));
  writer.reset();
  EXPECT_TRUE(Carrier(link)) << "bytes are still waiting";
  EXPECT_EQ(qbtest::AsString(Drain(link)), "bye\r");
  EXPECT_FALSE(Carrier(link));
  BXComClose(link);
  BXComFree(link);
}

}  // namespace
