// Outgoing packets: the fields of each kind, how chat text is split into
// pieces, what a failed send leaves in the activity log, and whole packets
// when both threads send at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "door_wire.h"

using qbtest::DoorWire;

namespace {

using Strings = std::vector<std::string>;

// Adds nothing to DoorWire; it only names the suite.
class Send : public DoorWire {};

// The body is the command followed by its arguments, with a space in between unless the command
// ends in ':' or there are no arguments; null arguments count as none. Bodies are capped at 140
// characters: "SAY " plus 136 's'. Each packet goes to SERVER from the caller's room.
TEST_F(Send, ServerCommandBodies) {
  struct Case {
    const char *command;
    const char *arguments;
    std::string body;
  };
  const std::string longArguments(200, 's');
  const Case cases[] = {
      {"NEWROOM:lobby:", "games", "NEWROOM:lobby:games"},
      {"WHO", "x", "WHO x"},
      {"USERLIST", "", "USERLIST"},
      {"USERLIST", nullptr, "USERLIST"},
      {"IAMHERE:", "AWAY", "IAMHERE:AWAY"},
      {"NEWROOM::lobby", "", "NEWROOM::lobby"},
      {"TOPIC", "a new topic: with colon", "TOPIC a new topic: with colon"},
      {"SAY", longArguments.c_str(), "SAY " + std::string(136, 's')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    // Returns true when the whole packet was written.
    EXPECT_TRUE(sendCmdPacket(kaloSock, c.command, c.arguments));
    EXPECT_EQ(sentPackets(), Strings{"joe~Test_BBS~lobby~SERVER~~~" + c.body + "~\n"});
  }
  EXPECT_TRUE(logLines().empty());
}

// CTCP packets use ctcp_echo_channel as both room fields. Their body is the tag, " joe ", then the
// text, cut so that the body is 140 characters. "[CTCP-REPLY] joe " is 17 characters, leaving 123
// 'r's. Message packets put their first argument in the recipient field and keep the room as
// lobby.
TEST_F(Send, CtcpAndMessagePacketFields) {
  sendCtcpPacket(kaloSock, "bob", "[CTCP]", "bob VERSION");
  sendCtcpPacket(kaloSock, "", "[CTCP]", "#lobby PING 1");
  sendCtcpPacket(kaloSock, "bob", "[CTCP-REPLY]", std::string(200, 'r').c_str());
  sendMsgPacket(kaloSock, "NOTME", "", "", "|07- |11joe |03has arrived.");
  sendMsgPacket(kaloSock, "SERVER", "", "", "LOGOFF");
  EXPECT_EQ(sentPackets(),
            (Strings{"joe~Test_BBS~ctcp_echo_channel~bob~~ctcp_echo_channel~[CTCP] joe bob VERSION~\n",
                     "joe~Test_BBS~ctcp_echo_channel~~~ctcp_echo_channel~[CTCP] joe #lobby PING 1~\n",
                     "joe~Test_BBS~ctcp_echo_channel~bob~~ctcp_echo_channel~[CTCP-REPLY] joe " +
                         std::string(140 - 17, 'r') + "~\n",
                     "joe~Test_BBS~lobby~NOTME~~~|07- |11joe |03has arrived.~\n",
                     "joe~Test_BBS~lobby~SERVER~~~LOGOFF~\n"}));
}

// "abcd abcd ... abcd!", 300 characters of four-letter words.
std::string ShortWords() {
  // The first word has no leading space: 4 + 59 × 5 = 299 characters, plus "!" makes 300.
  std::string text;
  for (int i = 0; i < 60; ++i) text += i ? " abcd" : "abcd";
  return text + "!";
}

// Text is cut into pieces of at most 140 characters, not counting the prefix, which is repeated on
// each piece. A cut is made at the last space that fits, and that space is dropped. Text with no
// space is cut hard at 140. Runs of spaces between pieces are skipped. Empty text still sends one
// packet.
TEST_F(Send, ChatTextIsSplitIntoPiecesOfAtMost140) {
  const std::string words = ShortWords();
  ASSERT_EQ(words.size(), 300u);
  const std::string noSpaces(150, 'n');
  const std::string exactly140 = std::string(70, 'e') + " " + std::string(69, 'e');
  std::string spaceAt100(141, 's');
  spaceAt100[100] = ' ';
  const std::string manySpaces = std::string(140, 'x') + "   y";
  struct Case {
    const char *name;
    std::string text;
    Strings pieces;
  };
  const Case cases[] = {
      {"short words", words, {words.substr(0, 139), words.substr(140, 139), words.substr(280)}},
      {"no spaces", noSpaces, {std::string(140, 'n'), std::string(10, 'n')}},
      {"exactly 140", exactly140, {exactly140}},
      {"141 with a space at 100", spaceAt100, {std::string(100, 's'), std::string(40, 's')}},
      {"spaces between pieces are skipped", manySpaces, {std::string(140, 'x'), "y"}},
      {"empty text", "", {""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sendChatMessage("", "", "lobby", "|08*|07joe |07", c.text.c_str());
    Strings expected;
    for (const std::string &piece : c.pieces)
      expected.push_back("joe~Test_BBS~lobby~~~lobby~|08*|07joe |07" + piece + "~\n");
    EXPECT_EQ(sentPackets(), expected);
  }
}

// A direct message puts "bob" in the recipient field and leaves the last field empty. A broadcast
// leaves both empty. The room field still carries the caller's room.
TEST_F(Send, DirectMessagesAndBroadcastsCarryTheirAddress) {
  sendChatMessage("bob", "", "", "|15* |08(|15joe|08/|14DirectMsg|08) |07", "hi bob");
  sendChatMessage("", "", "", "|15* |08(|15joe|08/|14Broadcast|08) |07", "hi all");
  EXPECT_EQ(sentPackets(), (Strings{"joe~Test_BBS~lobby~bob~~~|15* |08(|15joe|08/|14DirectMsg|08) |07hi bob~\n",
                                    "joe~Test_BBS~lobby~~~~|15* |08(|15joe|08/|14Broadcast|08) |07hi all~\n"}));
}

// With the bridge gone, each failed write logs one line naming the function and EPIPE. The
// 300-character text splits into three pieces, so sendMsgPacket logs three lines.
TEST_F(Send, AFailedSendLogsOneLinePerPacket) {
  // The bridge has gone: writing must fail (and not kill the door with
  // SIGPIPE).
  bridge_.reset();
  const std::string error = std::to_string(EPIPE);
  const std::string prefix = "source=quibbit-client user=JoeH ";

  EXPECT_FALSE(sendCmdPacket(kaloSock, "USERLIST", ""));
  sendCtcpPacket(kaloSock, "bob", "[CTCP]", "bob TIME");
  sendChatMessage("", "", "lobby", "|07", ShortWords().c_str());
  EXPECT_EQ(logLines(), (Strings{prefix + "sendCmdPacket failed with error: " + error,
                                 prefix + "sendCtcpPacket failed with error: " + error,
                                 prefix + "sendMsgPacket failed with error: " + error,
                                 prefix + "sendMsgPacket failed with error: " + error,
                                 prefix + "sendMsgPacket failed with error: " + error}));
}

// An fd of -1 fails with EBADF, which is logged the same way.
TEST_F(Send, NoConnectionAtAll) {
  EXPECT_FALSE(sendCmdPacket(-1, "IAMHERE", ""));
  EXPECT_EQ(logLines(),
            Strings{"source=quibbit-client user=JoeH sendCmdPacket failed with error: " + std::to_string(EBADF)});
}

// Two threads each send 300 packets with 450-byte bodies. Every full line is 27 + 450 + 1 = 478
// bytes, plus a newline, so the reader waits for 600 × 479 = 287,400 bytes. Any line that is not
// exactly one whole packet counts as mixed.
TEST_F(Send, PacketsFromTwoThreadsNeverInterleave) {
  // Over TCP with small buffers a long write goes out in parts, which is
  // where two unguarded writers would mix their bytes.
  qbtest::FdPair tcp;
  std::string why;
  ASSERT_TRUE(qbtest::MakeTcpPair(&tcp, &why)) << why;
  int small = 1024;
  setsockopt(tcp.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(tcp.b.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  kaloSock = tcp.a.get();

  const std::string bodyA(450, 'A');
  const std::string bodyB(450, 'B');
  const std::string lineA = "joe~Test_BBS~lobby~~~lobby~" + bodyA + "~";
  const std::string lineB = "joe~Test_BBS~lobby~~~lobby~" + bodyB + "~";
  constexpr int kEach = 300;
  std::string got;
  std::thread reader([&] {
    const std::size_t want = 2 * kEach * (lineA.size() + 1);
    while (got.size() < want) {
      // Small reads keep the sender's buffer full.
      qbtest::Bytes part = qbtest::ReadExactly(tcp.b.get(), 97, std::chrono::seconds(20));
      // An empty read means the 20 s timeout passed; the reader stops, and the counts below then
      // fall short.
      if (part.empty()) break;
      got += qbtest::AsString(part);
    }
  });
  std::thread other([&] {
    for (int i = 0; i < kEach; ++i) sendMsgPacket(kaloSock, "", "", "lobby", bodyB.c_str());
  });
  for (int i = 0; i < kEach; ++i) sendMsgPacket(kaloSock, "", "", "lobby", bodyA.c_str());
  other.join();
  reader.join();
  // Points kaloSock back at the fixture's own socket before the TCP pair is destroyed.
  kaloSock = doorEnd_.get();

  int a = 0, b = 0, mixed = 0;
  std::size_t start = 0;
  while (start < got.size()) {
    std::size_t end = got.find('\n', start);
    if (end == std::string::npos) end = got.size();
    std::string line = got.substr(start, end - start);
    if (line == lineA)
      ++a;
    else if (line == lineB)
      ++b;
    else
      ++mixed;
    start = end + 1;
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(a, kEach);
  EXPECT_EQ(b, kEach);
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
