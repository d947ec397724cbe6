// The receive thread: cutting the bridge's stream into packets, deciding
// which of them this caller sees, mentions and the bell, presence packets,
// and what happens when the connection goes away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BXInQue.h"
#include "door_wire.h"
#include "vterm_screen.h"

using qbtest::DoorWire;
using qbtest::Packet;
using qbtest::ShownLine;

namespace {

// A line every caller in the room sees; used to know that everything sent
// before it has been handled.
std::string Marker(int n) { return Packet("zz", "S", "lobby", "", "", "", "END " + std::to_string(n)); }

// One row of the table. sounds is the chatSounds setting fed in for the case. shown means exactly
// one line reaches the mailbox. mention means that line is flagged, gMentionCount rises by one and
// gMentionCountChanged is set. bell means a '\a' was written to the caller. userList means the
// receiver sent back a USERLIST request.
struct FilterCase {
  const char *name;
  std::string packet;
  bool sounds;
  bool shown;
  bool mention;
  bool bell;
  bool userList;
  // Expected content of gLastDirectMsgFrom after the case, or empty when the packet is not a
  // direct message to the caller.
  const char *lastDirectFrom;
  // What is shown, when it is not simply the packet's body.
  const char *shownText = nullptr;
};

// Returns the seventh '~'-separated field, which is the packet body, or "" when there are fewer
// than seven fields. For example, "ann~S~lobby~~~lobby\n" has six fields and gives "". The split
// result is released with the count that split returned.
std::string BodyOf(const std::string &packet) {
  char **fields = nullptr;
  int count = split(packet.c_str(), '~', &fields);
  std::string body = count >= 7 ? fields[6] : "";
  freeSplitResult(fields, count);
  return body;
}

// Adds nothing to DoorWire; it only names the suite.
class ReceiveThread : public DoorWire {};

// Each case sends its packet and a numbered marker in one write, then takes every shown line
// through that marker and drops the marker. What remains is what the caller saw for that one
// packet. The mention counter, bell, user-list requests and last direct sender are checked against
// the row.
TEST_F(ReceiveThread, FilterRulesDecideWhatTheCallerSees) {
  const std::string longName(40, 'a');
  // Some rows are worth reading together. "joey" counts as naming joe. A line from "JOE" is not a
  // mention of himself. A chat line's room must match exactly ("Lobby" fails), while an
  // announcement's room matches ignoring case ("LOBBY"). Only "Joining" and "Unlink", with that
  // case, trigger the user-list request. A server notice for another chatter is hidden yet still
  // triggers it.
  const std::vector<FilterCase> cases = {
      {"a chatter in the room names the caller", Packet("ann", "S", "lobby", "", "", "lobby", "hi Joe!"), true,
       true, true, true, false, ""},
      {"the name inside a longer word counts", Packet("ann", "S", "lobby", "", "", "lobby", "joey is here"), false,
       true, true, false, false, ""},
      {"the caller's own line naming himself", Packet("JOE", "S", "lobby", "", "", "lobby", "joe says hi"), true,
       true, false, false, false, ""},
      {"a line without the name", Packet("ann", "S", "lobby", "", "", "lobby", "hello room"), true, true, false,
       false, false, ""},
      {"addressed to another chatter", Packet("ann", "S", "lobby", "bob", "", "", "psst bob"), true, false, false,
       false, false, ""},
      {"a broadcast reaches every room", Packet("ann", "S", "games", "", "", "", "hello all"), true, true, false,
       false, false, ""},
      {"a line for another room", Packet("ann", "S", "games", "", "", "games", "in games"), true, false, false,
       false, false, ""},
      {"the room of a chat line is compared exactly", Packet("ann", "S", "Lobby", "", "", "Lobby", "wrong case"),
       true, false, false, false, false, ""},
      {"a twit is not shown", Packet("troll", "S", "lobby", "", "", "lobby", "joe joe joe"), true, false, false,
       false, false, ""},
      {"a twit's direct message is not shown", Packet("troll", "S", "", "joe", "", "", "hey joe"), true, false,
       false, false, false, ""},
      {"a direct message", Packet("ann", "S", "games", "JOE", "", "", "psst"), true, true, true, true, false,
       "ann"},
      {"a direct message with sounds off", Packet("bob", "S", "lobby", "joe", "", "", "psst"), false, true, true,
       false, false, "bob"},
      {"a direct message from a long name", Packet(longName, "S", "", "joe", "", "", "hi"), false, true, true,
       false, false, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"an announcement for this room", Packet("ann", "S", "LOBBY", "NOTME", "", "", "|07- ann has arrived."), true,
       true, false, false, true, ""},
      {"an announcement from another room", Packet("ann", "S", "games", "NOTME", "", "", "- ann has arrived."),
       true, false, false, false, false, ""},
      {"an announcement for another room", Packet("ann", "S", "", "NOTME", "", "games", "- ann has arrived."),
       true, false, false, false, false, ""},
      {"a server notice of a join", Packet("SERVER", "S", "", "", "", "", "bob Joining lobby"), true, true, false,
       false, true, ""},
      {"a server notice for this room", Packet("SERVER", "S", "lobby", "", "", "lobby", "Unlink of hub2"), true,
       true, false, false, true, ""},
      {"a server notice for another room", Packet("SERVER", "S", "games", "", "", "games", "bob Joining games"),
       true, false, false, false, false, ""},
      {"a server announcement is shown once", Packet("SERVER", "S", "", "NOTME", "", "", "Linked to hub"), true,
       true, false, false, true, ""},
      {"a server notice for another chatter", Packet("SERVER", "S", "", "bob", "", "", "Timeout for bob"), true,
       false, false, false, true, ""},
      {"the change words are case-sensitive", Packet("SERVER", "S", "", "", "", "", "bob joining"), true, true,
       false, false, false, ""},
      {"six fields", "ann~S~lobby~~~lobby\n", true, false, false, false, false, ""},
      {"a line without a tilde", "joe joe joe\n", true, false, false, false, false, ""},
      {"a banner", Packet("SERVER", "S", "", "", "", "", "BANNER:Welcome"), true, true, false, false, false, "",
       "|14* |13<|15#|13> |15Welcome"},
  };

  // Lines from either name are dropped, even when they name the caller or are addressed to him
  // directly.
  qbtest::SetTwits("troll\nmallory");
  startReceiver();
  // Markers are numbered so each case waits for its own and cannot take lines left over from the
  // case before.
  int n = 0;
  for (const FilterCase &c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Set before sending, because the receiver reads it while handling the packet; the bell
    // depends on it.
    user.chatSounds = c.sounds ? 1 : 0;
    {
      // The receive thread writes this name, so it is cleared under the same lock.
      std::lock_guard<std::mutex> lock(gStateLock);
      gLastDirectMsgFrom[0] = '\0';
    }
    gMentionCountChanged = false;
    // gMentionCount accumulates across cases, so only the change per case is compared.
    int mentionsBefore = gMentionCount;

    send(c.packet + Marker(n));
    // Collects shown lines up to and including the one whose text is the marker.
    std::vector<ShownLine> lines = takeThrough("END " + std::to_string(n));
    ASSERT_FALSE(lines.empty());
    // Removes the marker itself.
    lines.pop_back();

    if (c.shown) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, c.shownText ? c.shownText : BodyOf(c.packet));
      EXPECT_EQ(lines[0].isMention, c.mention);
    } else {
      // The streamed text is evaluated only when the check fails, that is, when lines has at least
      // one entry.
      EXPECT_TRUE(lines.empty()) << lines[0].text;
    }
    EXPECT_EQ(gMentionCount - mentionsBefore, c.mention ? 1 : 0);
    EXPECT_EQ(gMentionCountChanged.load(), c.mention);
    // received() holds the bytes written to the caller's side since the last call.
    EXPECT_EQ(received().find('\a') != std::string::npos, c.bell);
    // Bodies of packets the receiver wrote back to the bridge while handling this case.
    std::vector<std::string> bodies = sentBodies();
    if (c.userList) {
      EXPECT_EQ(bodies, std::vector<std::string>{"USERLIST"});
    } else {
      // As above, bodies[0] is read only when the list is not empty.
      EXPECT_TRUE(bodies.empty()) << bodies[0];
    }
    // Held until the end of the iteration, because the receiver may still write the field.
    std::lock_guard<std::mutex> lock(gStateLock);
    EXPECT_STREQ(gLastDirectMsgFrom, c.lastDirectFrom);
  }
}

// An announcement for this room is shown and also makes the receiver ask the server for the user
// list. The whole wire form is checked: sender, board, room, SERVER as recipient, body, the
// trailing '~' and the newline.
TEST_F(ReceiveThread, TheUserListRequestIsAWholeServerPacket) {
  startReceiver();
  send(Packet("ann", "S", "lobby", "NOTME", "", "", "- ann has arrived."));
  // The announcement is taken first; the request packet comes after it.
  ASSERT_TRUE(take());
  EXPECT_EQ(nextPacket(), "joe~Test_BBS~lobby~SERVER~~~USERLIST~\n");
}

// Twenty packets in a single write must all be cut out of one receive buffer and posted in order,
// one at a time.
TEST_F(ReceiveThread, TwentyPacketsInOneReceiveAreShownInOrder) {
  std::string burst;
  for (int i = 1; i <= 20; ++i) burst += Packet("ann", "S", "lobby", "", "", "lobby", "line " + std::to_string(i));
  startReceiver();
  send(burst);
  for (int i = 1; i <= 20; ++i) {
    auto line = take();
    ASSERT_TRUE(line) << "line " << i << " never came";
    EXPECT_EQ(line->text, "line " + std::to_string(i));
  }
}

// The mailbox holds one line. The receiver must wait until the input loop takes it before posting
// the next one.
TEST_F(ReceiveThread, TheMailboxHoldsOneLineUntilTheInputLoopTakesIt) {
  startReceiver();
  send(Packet("ann", "S", "lobby", "", "", "lobby", "first") + Packet("ann", "S", "lobby", "", "", "lobby", "second"));
  // Wait until the first line is posted, then give the thread ample room to
  // (wrongly) overwrite it before taking it.
  while (!mq.full.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the receiver 50 ms in which it could replace "first" if it did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "first");
  auto second = take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "second");
}

// The head is 20 bytes and the body 578, so the packet is 600 bytes with "~\n". Cut at 512 bytes,
// the body keeps 512 - 20 = 492 'b's. It also loses its closing '~', and the rest is discarded
// rather than shown as a second line, which is why exactly two lines arrive.
TEST_F(ReceiveThread, ALongLineIsCutTo512BytesBeforeDispatch) {
  const std::string head = "ann~S~lobby~~~lobby~";
  const std::string body(600 - head.size() - 2, 'b');
  startReceiver();
  send(head + body + "~\n" + Marker(1));
  std::vector<ShownLine> lines = takeThrough("END 1");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, body.substr(0, 512 - head.size()));
}

TEST_F(ReceiveThread, APacketSplitAcrossTwoWritesArrivesAsOneLine) {
  const std::string packet = Packet("ann", "S", "lobby", "", "", "lobby", "one whole line");
  const std::size_t cut = packet.find("whole");
  startReceiver();
  // The marker goes first, so that seeing it proves the partial packet behind it was received and
  // held back.
  send(Marker(1) + packet.substr(0, cut));
  // The first write has been received and handled once its marker shows.
  ASSERT_EQ(take()->text, "END 1");
  // The rest of the packet, ending in the newline, completes the held part into one line.
  send(packet.substr(cut) + Marker(2));
  std::vector<ShownLine> lines = takeThrough("END 2");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "one whole line");
}

// The packet is 20 + 700 + 2 = 722 bytes. The first write carries 400 of them, all inside the body
// with no newline, and the second carries 322. The joined line is still cut at 512 bytes, leaving
// 492 'c's.
TEST_F(ReceiveThread, ALongLineSplitAcrossWritesIsJoinedAndCut) {
  const std::string head = "ann~S~lobby~~~lobby~";
  const std::string body(700, 'c');
  const std::string packet = head + body + "~\n";
  startReceiver();
  send(Marker(1) + packet.substr(0, 400));
  ASSERT_EQ(take()->text, "END 1");
  send(packet.substr(400) + Marker(2));
  std::vector<ShownLine> lines = takeThrough("END 2");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, body.substr(0, 512 - head.size()));
}

// Expected result of stripping: ESC, '\a', '\r', DEL, 0x16, 0x01 and the NUL are removed. "[2J",
// the space, the CP437 bytes 0xb0 0xdb, '!' and the 'x' after the NUL stay. The NUL counts as a
// control byte rather than ending the line. "lob\x1b" "by" is split into two literals so the hex
// escape does not swallow the following 'b'.
TEST_F(ReceiveThread, ControlBytesFromTheNetworkAreRemoved) {
  startReceiver();
  // Colour codes and CP437 characters stay; escape sequences, bells,
  // carriage returns, NUL and DEL go, also in the fields that are acted on.
  send(Packet("ann", "S", "lobby", "", "", "lobby",
              std::string("|12hi \x1b[2J\x1b[31mthere\a\r \xb0\xdb\x7f!\x16\x01") + std::string(1, '\0') + "x") +
       Packet("bob", "S", "lob\x1b" "by", "j\x01oe", "", "", "direct"));
  // The first packet's body after stripping.
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "|12hi [2J[31mthere \xb0\xdb!x");
  // In the second packet, stripping turns the room into "lobby" and the recipient into "joe". That
  // makes it a direct message to this caller, so it is shown and flagged as a mention.
  auto second = take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "direct");
  EXPECT_TRUE(second->isMention);
}

// Puts "KEEP" on row 10 first. Then a line containing a clear-screen and cursor-home sequence is
// displayed. KEEP surviving, with the sequence appearing as literal text, shows that the escape
// byte never reached the terminal.
TEST_F(ReceiveThread, AnEscapeSequenceReachesTheScreenAsPlainText) {
  qbtest::VTermScreen screen(24, 80);
  bx_set_cursor(10, 1);
  bx_disp_str("KEEP");
  // Feeds the bytes written so far so the screen starts with KEEP on it.
  screen.feed(received());
  ASSERT_TRUE(screen.contains("KEEP"));

  startReceiver();
  send(Packet("ann", "S", "lobby", "", "", "lobby", "look \x1b[2J\x1b[1;1Hhere"));
  auto line = take();
  ASSERT_TRUE(line);
  displayMessage(line->text.c_str(), line->isMention);  // as the input loop does
  std::string bytes = received();
  EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
  screen.feed(bytes);
  EXPECT_TRUE(screen.contains("look [2J[1;1Hhere")) << screen.dump();
  EXPECT_TRUE(screen.contains("KEEP")) << screen.dump();
}

// With chat paused, lines are appended to gScrollBack instead of being posted or written. The
// mailbox stays empty and the caller receives nothing. A line naming the caller is also added to
// gMentions.
TEST_F(ReceiveThread, WhileChatIsPausedLinesGoToTheScrollbackOnly) {
  {
    // The buffers are heap strings under gScrollLock because the receive thread appends to them;
    // they are freed at the end.
    std::lock_guard<std::mutex> lock(gScrollLock);
    gScrollBack = strdup("TOP\n");
    gMentions = strdup("MENTIONS\n");
  }
  gIsChatPaused = true;
  startReceiver();
  send(Packet("ann", "S", "lobby", "", "", "lobby", "while you read") +
       Packet("ann", "S", "lobby", "", "", "lobby", "joe: look"));
  auto recorded = [] {
    std::lock_guard<std::mutex> lock(gScrollLock);
    return std::string(gScrollBack);
  };
  // Waits up to about 5 s for the second line, which arrives after the first.
  for (int i = 0; i < 5000 && recorded().find("joe: look") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string scrollBack = recorded();
  EXPECT_NE(scrollBack.find("while you read"), std::string::npos) << scrollBack;
  EXPECT_NE(scrollBack.find("joe: look"), std::string::npos) << scrollBack;
  EXPECT_FALSE(mq.full.load());
  EXPECT_EQ(received().find("while you read"), std::string::npos);
  // The thread is stopped before gMentions is read without racing it, and before the buffers are
  // freed.
  stopReceiver();
  gIsChatPaused = false;
  std::lock_guard<std::mutex> lock(gScrollLock);
  EXPECT_NE(std::string(gMentions).find("joe: look"), std::string::npos);
  free(gScrollBack);
  free(gMentions);
  gScrollBack = gMentions = nullptr;
}

// Each case's input is stripped in place and compared with its expected output. Tab, newline, CR,
// DEL and other bytes below 0x20 go, while ESC is removed but the "[1;31m" after it stays. Bytes
// 0x80 and above, such as CP437 box characters, are kept. An empty string stays empty.
TEST(RemoveControlBytes, KeepsPrintableAndHighBytes) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b[1;31mred", "[1;31mred"},
      {"a\tb\nc\rd", "abcd"},
      {"\x7f\x1f\x01", ""},
      {"|07\xc9\xcd\xbb \x80\xff", "|07\xc9\xcd\xbb \x80\xff"},
      {"", ""},
  };
  for (auto &c : cases) {
    std::string buffer = c.in;
    removeControlBytes(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.out.c_str());
  }
  // A null pointer is accepted; the test passes only if this call returns.
  removeControlBytes(nullptr);
}

// Closing the bridge end gives the receiver end of stream. It posts a notice flagged as a mention,
// clears gIsInChat, writes one log line tagged with source and user, and exits within 5 s.
TEST_F(ReceiveThread, TheBridgeClosingEndsChatWithANotice) {
  startReceiver();
  bridge_.reset();
  auto line = take();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "|12* |14Connection closed");
  EXPECT_TRUE(line->isMention);
  EXPECT_TRUE(receiverJoinedWithin(std::chrono::seconds(5)));
  EXPECT_FALSE(gIsInChat);
  EXPECT_EQ(logLines(), std::vector<std::string>{"source=quibbit-client user=JoeH Connection closed"});
}

// Both ends use a real TCP pair so that the peer can reset the connection.
TEST_F(ReceiveThread, AFailedReceiveEndsChatWithItsErrorNumber) {
  // A TCP connection reset by the peer makes the receive fail.
  qbtest::FdPair tcp;
  std::string why;
  ASSERT_TRUE(qbtest::MakeTcpPair(&tcp, &why)) << why;
  // The receiver reads from kaloSock, so it is pointed at the TCP end before starting.
  kaloSock = tcp.a.get();
  startReceiver();
  // Linger on with a zero timeout makes the close below send a reset instead of a normal shutdown,
  // so the receiver's recv fails with ECONNRESET rather than seeing end of stream.
  struct linger abort {};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  ASSERT_EQ(setsockopt(tcp.b.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  tcp.b.reset();

  auto line = take();
  ASSERT_TRUE(line);
  // The notice and the log line carry the numeric error, so the expected text is built from
  // ECONNRESET's value.
  const std::string error = std::to_string(ECONNRESET);
  EXPECT_EQ(line->text, "|12* |14recv failed with error: " + error);
  EXPECT_TRUE(line->isMention);
  EXPECT_TRUE(receiverJoinedWithin(std::chrono::seconds(5)));
  EXPECT_FALSE(gIsInChat);
  EXPECT_EQ(logLines(), std::vector<std::string>{"source=quibbit-client user=JoeH * recv failed with error: " + error});
}

// A deliberate stop posts nothing more and logs nothing, unlike a lost connection.
TEST_F(ReceiveThread, EndingChatStopsTheThreadQuietly) {
  startReceiver();
  send(Marker(1));
  ASSERT_TRUE(take());
  stopReceiver();
  EXPECT_FALSE(take(std::chrono::milliseconds(50)));
  EXPECT_TRUE(logLines().empty());
}

// Three markers are sent so that the receiver is holding more lines while the first one waits in
// the mailbox.
TEST_F(ReceiveThread, EndingChatWhileALineWaitsInTheMailboxDoesNotHang) {
  startReceiver();
  send(Marker(1) + Marker(2) + Marker(3));
  while (!mq.full.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The input loop has stopped taking lines; the chat loop ends chat.
  gIsInChat = false;
  // Shutting down the door's end of the socket ends any receive the thread is blocked in.
  shutdown(doorEnd_.get(), SHUT_RDWR);
  // The receiver must notice that chat has ended and stop, rather than wait forever for the
  // mailbox to empty.
  bool ended = receiverJoinedWithin(std::chrono::seconds(5));
  EXPECT_TRUE(ended) << "the receive thread still waits for the mailbox";
  // If it did not stop, the mailbox is drained until the thread finishes so that teardown does not
  // hang.
  if (!ended)
    while (!finished_) take(std::chrono::milliseconds(10));
}

// Atomic because the receive thread reads it through FakeNow while the test moves it.
std::atomic<std::time_t> gFakeNow{0};
std::time_t FakeNow() { return gFakeNow.load(); }

// Replaces the kernel clock with gFakeNow for each test, starting at the real time, and removes
// the hook after the base teardown.
class Presence : public DoorWire {
 protected:
  void SetUp() override {
    DoorWire::SetUp();
    gFakeNow = std::time(nullptr);
    BXKrnlSetClockForTest(FakeNow);
  }
  void TearDown() override {
    DoorWire::TearDown();
    BXKrnlSetClockForTest(nullptr);
  }
};

// Presence goes out on a receive only once more than 58 s have passed since the last one. At +58
// nothing is sent after two markers. At +59, with the last activity 600 s ago, it sends ACTIVE. At
// +118, which is 59 s later, with activity 601 s ago, it sends AWAY.
TEST_F(Presence, SentAfterAReceiveOnceMoreThan58SecondsHavePassed) {
  const std::time_t start = gFakeNow;
  // gLastActTm is the caller's last activity, which decides between ACTIVE and AWAY.
  gLastActTm = start;
  startReceiver();
  // The thread has started (and noted the time) once it passes a line on.
  send(Marker(0));
  ASSERT_TRUE(take());

  gFakeNow = start + 58;
  send(Marker(1));
  ASSERT_TRUE(take());
  send(Marker(2));
  ASSERT_TRUE(take());
  // Waits 20 ms for any packet the receiver might have sent.
  EXPECT_TRUE(sentPackets(std::chrono::milliseconds(20)).empty()) << "presence sent after 58 seconds";

  gFakeNow = start + 59;
  gLastActTm = start + 59 - 600;
  send(Marker(3));
  ASSERT_TRUE(take());
  EXPECT_EQ(nextPacket(), "joe~Test_BBS~lobby~SERVER~~~IAMHERE:ACTIVE~\n");

  gFakeNow = start + 118;
  gLastActTm = start + 118 - 601;
  send(Marker(4));
  ASSERT_TRUE(take());
  EXPECT_EQ(nextPacket(), "joe~Test_BBS~lobby~SERVER~~~IAMHERE:AWAY~\n");
}

}  // namespace
