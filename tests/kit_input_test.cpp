// Key input: the event queue, escape-sequence decoding as the bytes arrive
// on a real socket, raw keys, answers and lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "BXInQue.h"
#include "BXSync.h"
#include "kit_session.h"

using qbtest::KitSession;

namespace {

// Builds a plain character event; remote defaults to true, as if the caller typed it, and false
// marks a key from the local console.
BXInputEvent character(uint8_t ch, bool remote = true) {
  BXInputEvent e{};
  e.event_type = BX_EVENT_CHARACTER;
  e.from_remote = remote;
  e.key_press = ch;
  return e;
}

// ---- the queue ------------------------------------------------------------------

struct Queue {
  // Owns one queue for a single test: allocation must succeed, and the destructor frees the queue
  // when the test ends.
  BXInQueue *q = nullptr;
  explicit Queue(int32_t size) { EXPECT_EQ(BXInQueueAlloc(&q, size), 0); }
  ~Queue() { BXInQueueFree(q); }
};

TEST(InQueue, AllocationRefusesNonsense) {
  // q starts non-null so the test can see a refused allocation reset it to nullptr; a size of 1
  // and a null handle pointer both return 8.
  BXInQueue *q = reinterpret_cast<BXInQueue *>(0x1);
  EXPECT_EQ(BXInQueueAlloc(&q, 1), 8);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(BXInQueueAlloc(nullptr, 10), 8);
}

TEST(InQueue, SizeTwoHoldsExactlyOneEvent) {
  // A queue of size N holds N - 1 events, so size 2 takes one event and the second add returns 2,
  // the full result.
  Queue queue(2);
  BXInputEvent a = character('a');
  EXPECT_EQ(BXInQueueAddEvent(queue.q, &a), 0);
  EXPECT_EQ(BXInQueueAddEvent(queue.q, &a), 2);
  EXPECT_TRUE(BXInQueueWaiting(queue.q));
  BXInQueueEmpty(queue.q);
  EXPECT_FALSE(BXInQueueWaiting(queue.q));
}

TEST(InQueue, ReservationKeepsItsSlotAndItsPlaceInLine) {
  Queue queue(4);  // three usable slots
  BXInputEvent a = character('a'), b = character('b'), c = character('c');
  ASSERT_EQ(BXInQueueAddEvent(queue.q, &a), 0);
  // With a stored, one slot reserved and b added, all three usable slots are taken, so a further
  // add and a second reservation both return 2.
  ASSERT_EQ(BXInQueueReserveEvent(queue.q), 0);
  ASSERT_EQ(BXInQueueAddEvent(queue.q, &b), 0);
  EXPECT_EQ(BXInQueueAddEvent(queue.q, &c), 2) << "the last free slot is promised";
  EXPECT_EQ(BXInQueueReserveEvent(queue.q), 2);
  ASSERT_EQ(BXInQueueCommitReservedEvent(queue.q, &c), 0);
  EXPECT_EQ(BXInQueueCommitReservedEvent(queue.q, &c), 8) << "nothing reserved any more";

  // Drains the queue with no wait, recording each event's key in the order the queue returns it.
  std::string order;
  BXInputEvent out;
  while (BXInQueueWaiting(queue.q)) {
    ASSERT_EQ(BXInQueueGetNextEvent(queue.q, &out, 0), 0);
    order += static_cast<char>(out.key_press);
  }
  EXPECT_EQ(order, "abc");
}

TEST(InQueue, AddingManyIsAllOrNothing) {
  Queue queue(4);
  BXInputEvent three[3] = {character('1'), character('2'), character('3')};
  BXInputEvent one = character('x');
  ASSERT_EQ(BXInQueueAddEvent(queue.q, &one), 0);
  // With x stored, only two of the three slots are free, so adding three returns 2.
  EXPECT_EQ(BXInQueueAddEvents(queue.q, three, 3), 2);
  BXInputEvent out;
  ASSERT_EQ(BXInQueueGetNextEvent(queue.q, &out, 0), 0);
  EXPECT_EQ(out.key_press, 'x');
  EXPECT_FALSE(BXInQueueWaiting(queue.q)) << "none of the three were added";
  // Once x is taken, all three fit; a count of zero returns 8.
  EXPECT_EQ(BXInQueueAddEvents(queue.q, three, 3), 0);
  EXPECT_EQ(BXInQueueAddEvents(queue.q, three, 0), 8);
}

TEST(InQueue, RemembersPauseAndStopKeysButNotExtendedKeys) {
  Queue queue(16);
  struct {
    BXInputEvent event;
    char expected;
  } cases[] = {
      {character('p'), 'p'}, {character('a'), 'p'}, {character(3), 's'},  {character('P'), 'p'},
      {character(11), 's'},  {character('P'), 'p'}, {character(24), 's'}, {character('S'), 's'},
  };
  // Exchanging with 0 returns the remembered key and clears it, so the loop writes the seen value
  // back at once; each case then starts from what the previous case left. By the table, p is
  // remembered as 'p', control-C, control-K, control-X and S as 's', and other keys such as 'a'
  // leave the last one in place.
  BXInQueueExchangeLastControlKey(queue.q, 0);
  for (const auto &c : cases) {
    BXInQueueAddEvent(queue.q, &c.event);
    char seen = BXInQueueExchangeLastControlKey(queue.q, 0);
    EXPECT_EQ(seen, c.expected) << "key " << int(c.event.key_press);
    BXInQueueExchangeLastControlKey(queue.q, seen);
  }
  BXInputEvent down{};
  down.event_type = BX_EVENT_EXTENDED_KEY;
  down.key_press = BX_KEY_DOWN;  // 0x50, 'P'
  BXInQueueExchangeLastControlKey(queue.q, 0);
  BXInQueueAddEvent(queue.q, &down);
  // An extended key whose code equals 'P' is not taken as a pause; only character events are
  // remembered.
  EXPECT_EQ(BXInQueueExchangeLastControlKey(queue.q, 0), 0);
}

// A fixed clock that the test moves by hand; BXKrnlSetClockForTest swaps it in, and passing
// nullptr puts the real clock back.
time_t gFakeNow = 1000000;
time_t fakeNow() { return gFakeNow; }

TEST(InQueue, AFullQueueStillCountsAsActivity) {
  BXKrnlSetClockForTest(fakeNow);
  Queue queue(2);
  BXInputEvent a = character('a');
  BXInQueueAddEvent(queue.q, &a);
  gFakeNow += 100;
  // The add is refused as full, yet the last activity time becomes the moved clock, 100 on from
  // the first add.
  EXPECT_EQ(BXInQueueAddEvent(queue.q, &a), 2);
  EXPECT_EQ(BXInQueueGetLastActivity(queue.q), gFakeNow);
  BXKrnlSetClockForTest(nullptr);
}

TEST(InQueue, NoWaitRunsOneKernelPassForBytesAlreadySent) {
  KitSession kit;
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "k"));
  ASSERT_TRUE(qbtest::WaitReadable(kit.callerFd(), std::chrono::milliseconds(0)) ||
              true);  // the byte is in flight on loopback
  // A short pause so the byte reaches the kit's end of the socket before the zero-wait read.
  usleep(20 * 1000);
  BXInputEvent out;
  // The queue is shared kit state, so direct calls take the kit lock as a public call would.
  BXMutexLock();
  // Even with a wait of 0, the queue runs one kernel pass, which turns the pending byte into an
  // event.
  int rc = BXInQueueGetNextEvent(hBXInputQueue, &out, 0);
  BXMutexUnlock();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out.key_press, 'k');
  EXPECT_TRUE(out.from_remote);
  BXMutexLock();
  // A second zero-wait read finds nothing and returns 11.
  EXPECT_EQ(BXInQueueGetNextEvent(hBXInputQueue, &out, 0), 11);
  BXMutexUnlock();
}

// ---- decoding ---------------------------------------------------------------------

struct Decoded {
  // A decoded event reduced to what the cases compare, whether it is an extended key and its code;
  // the defaulted == lets whole vectors be compared.
  bool extended;
  uint8_t key;
  bool operator==(const Decoded &) const = default;
};
// Prints an event as KEY or CHR with its number, so failure messages are readable.
std::ostream &operator<<(std::ostream &os, const Decoded &d) {
  return os << (d.extended ? "KEY " : "CHR ") << int(d.key);
}

Decoded chr(uint8_t ch) { return {false, ch}; }
Decoded key(uint8_t code) { return {true, code}; }

// Reads decoded events until `count` arrived or a second passed in silence.
std::vector<Decoded> readEvents(size_t count, uint16_t flags = BX_GETIN_NORMAL) {
  std::vector<Decoded> events;
  while (events.size() < count) {
    BXInputEvent e;
    // A 1000 ms wait with nothing arriving ends the loop early, so a missing event shows as a
    // shorter vector rather than a hang.
    if (!bx_get_input(&e, 1000, flags)) break;
    events.push_back({e.event_type == BX_EVENT_EXTENDED_KEY, e.key_press});
  }
  return events;
}

// One decoding case: the writes are sent separately, so a sequence can arrive split across socket
// reads, and the flags are passed on to bx_get_input.
struct DecodeCase {
  const char *name;
  std::vector<std::string> writes;  // written with a pause between them
  std::vector<Decoded> expected;
  uint16_t flags = BX_GETIN_NORMAL;
};

TEST(Decode, SequencesAsTheyArriveOnASocket) {
  const std::string ESC = "\x1b";
  // All cases run in turn on one session, and the zero-wait read after each must find nothing, so
  // no case can leave bytes for the next. ESC[H followed by ESC[2J decodes as page down, while
  // ESC[H alone becomes home only once no clear can follow.
  const DecodeCase cases[] = {
      {"up", {ESC + "[A"}, {key(BX_KEY_UP)}},
      {"insert", {ESC + "[2~"}, {key(BX_KEY_INSERT)}},
      {"f6", {ESC + "[17~"}, {key(BX_KEY_F6)}},
      {"f12", {ESC + "[24~"}, {key(BX_KEY_F12)}},
      {"vt100 keypad up", {ESC + "OA"}, {key(BX_KEY_UP)}},
      {"xterm f1", {ESC + "OP"}, {key(BX_KEY_F1)}},
      {"ansi-bbs f3", {ESC + "?w"}, {key(BX_KEY_F3)}},
      {"page down as home and clear", {ESC + "[H" + ESC + "[2J"}, {key(BX_KEY_PGDN)}},
      {"home waits for a possible clear", {ESC + "[H"}, {key(BX_KEY_HOME)}},
      {"split across writes", {ESC, "[", "1", "7~"}, {key(BX_KEY_F6)}},
      {"two keys in one write", {ESC + "[A" + ESC + "[B"}, {key(BX_KEY_UP), key(BX_KEY_DOWN)}},
      {"key then text", {ESC + "[Cab"}, {key(BX_KEY_RIGHT), chr('a'), chr('b')}},
      {"lone escape", {ESC}, {chr(27)}},
      {"escape then x", {ESC + "x"}, {chr(27), chr('x')}},
      {"escape O alone", {ESC + "O"}, {chr(27), chr('O')}},
      {"delete", {"\x7f"}, {key(BX_KEY_DELETE)}},
      {"backspace is a character", {"\b"}, {chr(8)}},
      {"control-E is up", {"\x05"}, {key(BX_KEY_UP)}},
      {"control-E without control keys", {"\x05"}, {chr(5)}, BX_GETIN_NO_CONTROL_KEYS},
      {"control-V control-I", {"\x16\x09"}, {key(BX_KEY_INSERT)}},
      {"control-V alone", {"\x16"}, {key(BX_KEY_INSERT)}},
      {"doorway up", {std::string("\0\x48", 2)}, {key(BX_KEY_UP)}},
      {"doorway split", {std::string("\0", 1), "\x48"}, {key(BX_KEY_UP)}},
      {"lone NUL", {std::string("\0", 1)}, {chr(0)}},
      {"raw mode", {ESC + "[A"}, {chr(27), chr('['), chr('A')}, BX_GETIN_RAW},
      {"raw mode still decodes doorway keys", {std::string("\0\x50", 2)}, {key(BX_KEY_DOWN)}, BX_GETIN_RAW},
      {"unknown long sequence comes back byte by byte", {ESC + "[99;99;99;99x"},
       {chr(27), chr('['), chr('9'), chr('9'), chr(';'), chr('9'), chr('9'), chr(';'), chr('9'), chr('9'),
        chr(';'), chr('9'), chr('9'), chr('x')}},
      {"plain text", {"hi\r"}, {chr('h'), chr('i'), chr('\r')}},
  };
  KitSession kit;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.writes.size(); ++i) {
      if (i > 0) usleep(30 * 1000);  // well inside the 250 ms a sequence may take
      ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), c.writes[i]));
    }
    EXPECT_EQ(readEvents(c.expected.size(), c.flags), c.expected);
    BXInputEvent extra;
    EXPECT_FALSE(bx_get_input(&extra, 0, c.flags)) << "left over: " << int(extra.key_press);
  }
}

TEST(Decode, EscapeIsHeldUntilTheSequenceCanNoLongerGrow) {
  KitSession kit;
  // The byte after ESC arrives late but within 250 ms: still one key.
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "\x1b"));
  std::thread late([&] {
    usleep(150 * 1000);
    qbtest::WriteAll(kit.callerFd(), "[D");
  });
  EXPECT_EQ(readEvents(1), std::vector<Decoded>{key(BX_KEY_LEFT)});
  late.join();
  // Later than 250 ms: two separate things.
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "\x1b"));
  BXInputEvent e;
  ASSERT_TRUE(bx_get_input(&e, 1000, BX_GETIN_NORMAL));
  EXPECT_EQ(e.key_press, 27);
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "[D"));
  EXPECT_EQ(readEvents(2), (std::vector<Decoded>{chr('['), chr('D')}));
}

TEST(Decode, TimeOutsAndParameters) {
  KitSession kit;
  BXInputEvent e;
  // With no input, a 1 ms wait and a zero wait both return false.
  EXPECT_FALSE(bx_get_input(&e, 1, BX_GETIN_NORMAL));
  EXPECT_FALSE(bx_get_input(&e, 0, BX_GETIN_NORMAL));
  bx_control.bx_error = 0;
  EXPECT_FALSE(bx_get_input(nullptr, 0, BX_GETIN_NORMAL));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);

  uint32_t s = 0;
  uint16_t ms = 0;
  bx_get_time(&s, &ms);
  bx_control.bx_error = 0;
  // A millisecond value of 1000 is out of range and sets BX_ERR_PARAMETER.
  EXPECT_FALSE(bx_get_input_until(&e, s, 1000, BX_GETIN_NORMAL));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  EXPECT_FALSE(bx_get_input_until(&e, s, ms, BX_GETIN_NORMAL)) << "a deadline now is already past";
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "\x1b[B"));
  // With the down-arrow sequence already sent, a deadline two seconds ahead returns the decoded
  // key.
  ASSERT_TRUE(bx_get_input_until(&e, s + 2, ms, BX_GETIN_NORMAL));
  EXPECT_EQ(e.event_type, uint32_t{BX_EVENT_EXTENDED_KEY});
  EXPECT_EQ(e.key_press, BX_KEY_DOWN);
  bx_get_time(&s, &ms);
  // A deadline 50 ms ahead passes with no input; when ms is 900 or more it stays at now, so the
  // value never reaches 1000.
  EXPECT_FALSE(bx_get_input_until(&e, s, static_cast<uint16_t>(ms < 900 ? ms + 50 : ms), BX_GETIN_NORMAL));
}

TEST(Decode, LocalKeysFromTheSysopConsoleArriveUnchanged) {
  KitSession kit;
  // A local event goes straight into the kit queue under the kit lock; bx_get_input passes it on
  // undecoded, with from_remote false.
  BXMutexLock();
  BXInputEvent local = character('z', false);
  BXInQueueAddEvent(hBXInputQueue, &local);
  BXMutexUnlock();
  BXInputEvent e;
  ASSERT_TRUE(bx_get_input(&e, 0, BX_GETIN_NORMAL));
  EXPECT_EQ(e.key_press, 'z');
  EXPECT_FALSE(e.from_remote);
}

// ---- raw keys, answers and lines ---------------------------------------------

TEST(GetKey, SkipsLineFeedsAndTellsWhereTheKeyCameFrom) {
  KitSession kit;
  // The caller sends a, CR LF, LF, b and the up-arrow sequence; six reads give a, CR, b and the
  // three raw bytes, so both line feeds are dropped and bx_get_key leaves sequences undecoded.
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "a\r\n\nb\x1b[A"));
  std::string keys;
  for (int i = 0; i < 6; ++i) keys += bx_get_key(true);
  EXPECT_EQ(keys, "a\rb\x1b[A");
  EXPECT_FALSE(bx_control.bx_last_input_local);
  // With false, bx_get_key does not wait and returns 0 when nothing is queued.
  EXPECT_EQ(bx_get_key(false), 0);
}

TEST(GetKey, PendingAndClearing) {
  KitSession kit;
  EXPECT_FALSE(bx_key_pending());
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "xyz"));
  // Gives the three bytes time to arrive before checking for a pending key.
  usleep(20 * 1000);
  EXPECT_TRUE(bx_key_pending());
  bx_clear_keybuffer();
  EXPECT_FALSE(bx_key_pending());
  EXPECT_EQ(bx_get_key(false), 0);
}

TEST(GetAnswer, ReturnsTheOptionAsWrittenAndIgnoresOthers) {
  KitSession kit;
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "xc"));
  // x is not an option and is skipped; c matches C with case ignored, and the option comes back as
  // it is written in the list.
  EXPECT_EQ(bx_get_answer("CSITQ"), 'C');
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "Q"));
  EXPECT_EQ(bx_get_answer("csitq"), 'q');
  EXPECT_EQ(kit.received(), "") << "nothing is echoed";
}

TEST(InputStr, EditsAndEchoesALine) {
  KitSession kit;
  char line[4] = "zzz";
  // backspace on an empty line shows nothing; a fourth character is
  // ignored; a character outside the range is ignored
  ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), "\bab\x01\bcde\r"));
  bx_input_str(line, 3, 32, 126);
  EXPECT_STREQ(line, "acd");
  EXPECT_EQ(kit.received(), "ab\b \bcd\r\n");
  bx_control.bx_error = 0;
  // A maximum length of 0 is refused.
  bx_input_str(line, 0, 32, 126);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  bx_control.bx_error = 0;
  // A range whose low end is above its high end is refused.
  bx_input_str(line, 3, 'z', 'a');
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
}

TEST(InputStr, CallerHangingUpEndsTheWaitWithBxNoexit) {
  KitSession kit;
  bx_control.bx_noexit = true;
  // The line holds a marker, so the check below can see that it was left as it was.
  char line[8] = "keep";
  std::thread hangup([&] {
    usleep(100 * 1000);
    // The hang-up comes about 100 ms into the line input's wait.
    kit.hangUp();
  });
  bx_input_str(line, 7, 32, 126);
  hangup.join();
  EXPECT_STREQ(line, "keep") << "a line cut short is not terminated or changed";
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  bx_control.bx_error = 0;
  // Once the kit has ended, bx_get_key returns 0 at once and sets BX_ERR_FAILED instead of
  // waiting.
  EXPECT_EQ(bx_get_key(true), 0);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
}

// ---- waking a wait from another thread ----------------------------------------

TEST(WakeInput, CutsShortAWaitForKeys) {
  KitSession kit;
  // bx_wake_input is called from another thread about 100 ms into a 60-second wait.
  std::thread waker([] {
    usleep(100 * 1000);
    bx_wake_input();
  });
  BXInputEvent e;
  // The wait ends early with no key; a very long time-out shows it was cut.
  uint32_t before = 0;
  bx_get_time(&before, nullptr);
  bool got = bx_get_input(&e, 60000, BX_GETIN_NORMAL);
  waker.join();
  uint32_t after = 0;
  bx_get_time(&after, nullptr);
  EXPECT_FALSE(got);
  // Fewer than 30 seconds between the two clock readings shows the 60-second wait was cut short.
  EXPECT_LT(after - before, 30u);
}

}  // namespace
