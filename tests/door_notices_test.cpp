// Server notices and CTCP: what each notice changes, shows, sends and logs,
// and how CTCP requests are answered and answers shown.
#include <gtest/gtest.h>

#include "scoped_time_zone.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "BXInQue.h"
#include "door_wire.h"

using qbtest::DoorWire;
using qbtest::Packet;

namespace {

using Strings = std::vector<std::string>;

// Fixture helpers that collect what a notice posted and read the shared chatter list, so each test
// can check displayed lines, state, packets and logs separately.
class ServerNotice : public DoorWire {
 protected:
  // Every line the notice posted (the test plays the input loop).
  Strings shown(bool *anyMention = nullptr) {
    Strings lines;
    while (auto line = take(std::chrono::milliseconds(0))) {
      lines.push_back(line->text);
      if (anyMention && line->isMention) *anyMention = true;
    }
    return lines;
  }

  // Joins gChattersInRoom with commas and no trailing comma, holding gChattersLock so the count
  // and the array are read together.
  std::string chatters() {
    std::lock_guard<std::mutex> lock(gChattersLock);
    std::string list;
    for (int i = 0; i < gChatterCount; ++i) list += std::string(i ? "," : "") + gChattersInRoom[i];
    return list;
  }
};

// Only the uppercase BANNER: and NOTIFY: prefixes get the pipe-colour decoration. Only the first
// colon splits, so "a:b" is kept whole. The recipient is matched without regard to case: "JOE" is
// shown, "bob" is hidden. An empty body shows nothing. No case is a mention, sends a packet or
// writes a log line.
TEST_F(ServerNotice, ShownNotices) {
  struct Case {
    const char *body;
    const char *toUser;
    Strings expected;
  };
  const Case cases[] = {
      {"BANNER:Welcome to Kalo", "", {"|14* |13<|15#|13> |15Welcome to Kalo"}},
      {"BANNER:a:b", "", {"|14* |13<|15#|13> |15a:b"}},
      {"NOTIFY:Server restarts soon", "", {"|14* |14<|15!|14> |15Server restarts soon"}},
      {"NOTIFY:", "", {"|14* |14<|15!|14> |15"}},
      {"Something happened", "", {"Something happened"}},
      {"Something happened", "JOE", {"Something happened"}},
      {"Something happened", "bob", {}},
      {"MOTD:line one", "", {"MOTD:line one"}},
      {"banner:lower case is no keyword", "", {"banner:lower case is no keyword"}},
      {"", "", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    processServerMessage(c.body, c.toUser);
    bool mention = false;
    // Draining after every case keeps one case's lines from leaking into the next.
    EXPECT_EQ(shown(&mention), c.expected);
    EXPECT_FALSE(mention);
  }
  EXPECT_TRUE(sentPackets(std::chrono::milliseconds(10)).empty());
  EXPECT_TRUE(logLines().empty());
}

// With 600 characters of banner text, the whole posted line, decoration included, is exactly 511
// characters, so the text was shortened to fit.
TEST_F(ServerNotice, ABannerIsCutTo511Characters) {
  std::string value(600, 'v');
  processServerMessage(("BANNER:" + value).c_str(), "");
  Strings lines = shown();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 511u);
}

// The cases run in order on shared state. An empty or missing topic leaves "Welcome all" in place
// and reports no change. The room name is not compared, and colons after it stay in the topic. The
// 61-digit topic keeps 54 characters: five runs of 0-9 plus "0123".
TEST_F(ServerNotice, RoomTopic) {
  struct Case {
    const char *body;
    const char *topic;
    bool changed;
  };
  const Case cases[] = {
      {"ROOMTOPIC:lobby:Welcome all", "Welcome all", true},
      {"ROOMTOPIC:lobby:", "Welcome all", false},
      {"ROOMTOPIC:lobby", "Welcome all", false},
      {"ROOMTOPIC:games:Other room, same field", "Other room, same field", true},
      {"ROOMTOPIC:lobby:a: b", "a: b", true},
      {"ROOMTOPIC:lobby:0123456789012345678901234567890123456789012345678901234567890",
       "012345678901234567890123456789012345678901234567890123", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    // The flag is cleared before each case so it reflects only that message.
    gRoomTopicChanged = false;
    processServerMessage(c.body, "");
    {
      std::lock_guard<std::mutex> lock(gStateLock);
      EXPECT_STREQ(gTopic, c.topic);
    }
    EXPECT_EQ(gRoomTopicChanged.load(), c.changed);
  }
  EXPECT_TRUE(shown().empty());
}

TEST_F(ServerNotice, UserRoomMovesTheCaller) {
  processServerMessage("USERROOM:games", "");
  EXPECT_TRUE(gRoomTopicChanged);
  char room[30];
  currentRoom(room, sizeof room);
  EXPECT_STREQ(room, "games");
  // Later packets come from the new room.
  sendCmdPacket(kaloSock, "WHO", "");
  EXPECT_EQ(sentPackets(), Strings{"joe~Test_BBS~games~SERVER~~~WHO~\n"});

  // The buffer holds 30 bytes, so the 37-character name keeps 29 characters plus the terminator.
  processServerMessage("USERROOM:a_room_name_longer_than_29_characters", "");
  currentRoom(room, sizeof room);
  EXPECT_STREQ(room, "a_room_name_longer_than_29_ch");
}

// The notice is a mention and is logged under user=JoeH, which does not change. The announcement
// packet already carries Joey as its sender.
TEST_F(ServerNotice, UserNickRenamesTheCaller) {
  processServerMessage("USERNICK:Joey", "");
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    EXPECT_STREQ(user.chatterName, "Joey");
    EXPECT_STREQ(gDisplayChatterName, "|08|16*|07|16Joey|05-x|16");
  }
  bool mention = false;
  EXPECT_EQ(shown(&mention),
            Strings{"|15* |08(|14Notice|08) |07The Kalo server has updated your name to |15Joey|07."});
  EXPECT_TRUE(mention);
  EXPECT_EQ(logLines(),
            Strings{"source=quibbit-client user=JoeH * (Notice) The Kalo server has updated your name to Joey."});
  // The announcement already goes out under the new name.
  EXPECT_EQ(sentPackets(), Strings{"Joey~Test_BBS~lobby~SERVER~~~NICKCHANGED:Joey~\n"});
}

// A 40-character nick is stored as its first 35 characters.
TEST_F(ServerNotice, UserNickKeepsAtMost35Characters) {
  const std::string name(40, 'n');
  processServerMessage(("USERNICK:" + name).c_str(), "");
  std::lock_guard<std::mutex> lock(gStateLock);
  EXPECT_EQ(std::string(user.chatterName), name.substr(0, 35));
}

// The reason is shown as a mention and gIsInChat is cleared. Two log lines are written: the fixed
// message first, then the reason.
TEST_F(ServerNotice, TerminateEndsChat) {
  processServerMessage("TERMINATE:Flooding", "");
  bool mention = false;
  EXPECT_EQ(shown(&mention), Strings{"Flooding"});
  EXPECT_TRUE(mention);
  EXPECT_FALSE(gIsInChat);
  EXPECT_EQ(logLines(), (Strings{"source=quibbit-client user=JoeH User was terminated by the server",
                                 "source=quibbit-client user=JoeH Flooding"}));
}

// Sorting ignores case, giving Amy,bob,zed. "USERLIST:" yields one empty entry, so the count is 1.
// "b,,a" keeps its empty entry, which sorts first. Every case sets gUserCountChanged.
TEST_F(ServerNotice, UserListIsSortedIgnoringCase) {
  struct Case {
    const char *body;
    const char *list;
    int count;
  };
  const Case cases[] = {
      {"USERLIST:zed,Amy,bob", "Amy,bob,zed", 3},
      {"USERLIST:", "", 1},
      {"USERLIST:joe", "joe", 1},
      {"USERLIST:b,,a", ",a,b", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    gUserCountChanged = false;
    processServerMessage(c.body, "");
    EXPECT_EQ(chatters(), c.list);
    {
      std::lock_guard<std::mutex> lock(gChattersLock);
      EXPECT_EQ(gChatterCount, c.count);
    }
    EXPECT_TRUE(gUserCountChanged);
  }
}

// "123456" keeps "12345". An empty value is stored as "" and still counts as a change.
TEST_F(ServerNotice, LatencyKeepsFiveCharacters) {
  const std::pair<const char *, const char *> cases[] = {
      {"LATENCY:42", "42"}, {"LATENCY:1234", "1234"}, {"LATENCY:123456", "12345"}, {"LATENCY:", ""}};
  for (auto [body, latency] : cases) {
    SCOPED_TRACE(body);
    gLatencyChanged = false;
    processServerMessage(body, "");
    {
      std::lock_guard<std::mutex> lock(gStateLock);
      EXPECT_STREQ(gLatency, latency);
    }
    EXPECT_TRUE(gLatencyChanged);
  }
}

// The rejoin sends IAMHERE and then NEWROOM for the current room, in that order. The notice shown
// is not a mention, and one log line is written.
TEST_F(ServerNotice, ReconnectRejoinsTheRoom) {
  processServerMessage("RECONNECT", "");
  bool mention = false;
  EXPECT_EQ(shown(&mention), Strings{"|15* |08(|14Notice|08) |07Kalo host connection re-established!"});
  EXPECT_FALSE(mention);
  EXPECT_EQ(sentPackets(), (Strings{"joe~Test_BBS~lobby~SERVER~~~IAMHERE~\n",
                                    "joe~Test_BBS~lobby~SERVER~~~NEWROOM::lobby~\n"}));
  EXPECT_EQ(logLines(), Strings{"source=quibbit-client user=JoeH Kalo host connection re-established"});
}

// Exactly four leading numbers are needed; a fifth token is ignored. Three numbers, no colon or an
// empty value leave the previous figures and report no change, which is why the later cases expect
// the values of the case before them.
TEST_F(ServerNotice, Stats) {
  struct Case {
    const char *body;
    int bbses, rooms, users, activity;
    bool changed;
  };
  const Case cases[] = {
      {"STATS:3 12 40 2", 3, 12, 40, 2, true},
      {"STATS:3 12 40", 3, 12, 40, 2, false},
      {"STATS:7 8 9 1 extra", 7, 8, 9, 1, true},
      {"STATS", 7, 8, 9, 1, false},
      {"STATS:", 7, 8, 9, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    gServerStatsChanged = false;
    processServerMessage(c.body, "");
    EXPECT_EQ(gBBSes, c.bbses);
    EXPECT_EQ(gRooms, c.rooms);
    EXPECT_EQ(gUsers, c.users);
    EXPECT_EQ(gActivity, c.activity);
    EXPECT_EQ(gServerStatsChanged.load(), c.changed);
  }
  EXPECT_TRUE(shown().empty());
}

// ---- CTCP ----

std::atomic<std::time_t> gFakeNow{0};
// Clock hook for BXKrnlSetClockForTest, so any time in a reply comes from gFakeNow.
std::time_t FakeNow() { return gFakeNow.load(); }

class Ctcp : public ServerNotice {
 protected:
  void SetUp() override {
    ServerNotice::SetUp();
    // 5 March 2026, 07:09 UTC.
    gFakeNow = 1772694540;
    BXKrnlSetClockForTest(FakeNow);
  }
  // The real clock is restored after the base teardown, so tests that run later do not see the
  // fixed time.
  void TearDown() override {
    ServerNotice::TearDown();
    BXKrnlSetClockForTest(nullptr);
  }

 private:
  // Kept for the fixture's whole lifetime together with the fake clock, so the TIME reply formats
  // to the expected 07:09.
  qbtest::ScopedTimeZone utc_;
};

// A request is answered only if its target is the caller (case-insensitive) or "*", and only if
// the recipient is empty or matches. Command words ignore case and keep their arguments. "PINGX"
// still answers as a PING with no arguments, and unknown words get an Unsupported reply. A missing
// command, no space after "[CTCP]" or no brackets get no answer. Answers go back to the sender,
// bob, on ctcp_echo_channel.
TEST_F(Ctcp, RequestsAreAnsweredWithoutShowingAnything) {
  struct Case {
    const char *body;
    const char *toUser;
    const char *reply;  // null: no answer
  };
  const Case cases[] = {
      {"[CTCP] bob joe VERSION", "", "VERSION Quibbit(f) v1.3.107 2026-10-12 [xw]"},
      {"[CTCP] bob joe version please", "joe", "VERSION Quibbit(f) v1.3.107 2026-10-12 [xw]"},
      {"[CTCP] bob joe TIME", "JOE", "TIME 03/05/26 07:09 "},
      {"[CTCP] bob joe PING 1700000000", "", "PING 1700000000"},
      {"[CTCP] bob joe ping abc def", "", "PING abc def"},
      {"[CTCP] bob joe PING", "", "PING "},
      {"[CTCP] bob joe PINGX", "", "PING "},
      {"[CTCP] bob joe CLIENTINFO", "", "CLIENTINFO VERSION TIME PING CLIENTINFO"},
      {"[CTCP] bob joe FINGER", "", "Unsupported CTCP command: 'FINGER'"},
      {"[CTCP] bob * VERSION", "", "VERSION Quibbit(f) v1.3.107 2026-10-12 [xw]"},
      {"[CTCP] bob joe VERSION", "alice", nullptr},
      {"[CTCP] bob", "", nullptr},
      {"[CTCP] bob joe", "", nullptr},
      {"[CTCP] bob joe ", "", nullptr},
      {"[CTCP]bob joe VERSION", "", nullptr},
      {"CTCP bob joe VERSION", "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    processCtcpCommand(c.body, c.toUser, "bob");
    Strings expected;
    if (c.reply)
      expected.push_back("joe~Test_BBS~ctcp_echo_channel~bob~~ctcp_echo_channel~[CTCP-REPLY] joe " +
                         std::string(c.reply) + "~\n");
    // Waits 20 ms for a packet so that an expected "no answer" is actually observed.
    EXPECT_EQ(sentPackets(std::chrono::milliseconds(20)), expected);
  }
  EXPECT_TRUE(shown().empty());
}

// Worked example: "Unsupported CTCP command: '" is 27 characters, so 52 of the 79 kept w's fit in
// the 79-character reply and the closing quote is dropped.
TEST_F(Ctcp, LongCommandsAreCutBeforeTheReplyIsBuilt) {
  const std::string word(100, 'w');
  processCtcpCommand(("[CTCP] bob joe " + word).c_str(), "", "bob");
  // The command keeps 79 characters; the reply itself at most 79.
  const std::string reply = ("Unsupported CTCP command: '" + word.substr(0, 79) + "'").substr(0, 79);
  EXPECT_EQ(sentBodies(), Strings{"[CTCP-REPLY] joe " + reply});
}

// A reply is shown only when addressed to the caller, ignoring case. An empty or other recipient,
// or a body without the reply tag, shows nothing. A reply with no text still shows its prefix.
// None of these send a packet.
TEST_F(Ctcp, RepliesToTheCallerAreShown) {
  struct Case {
    const char *body;
    const char *toUser;
    Strings shown;
  };
  const Case cases[] = {
      {"[CTCP-REPLY] bob PING 12345", "joe", {"* |14[CTCP-REPLY] |10bob |15PING 12345"}},
      {"[CTCP-REPLY] bob VERSION Other(x) v2", "JOE", {"* |14[CTCP-REPLY] |10bob |15VERSION Other(x) v2"}},
      {"[CTCP-REPLY] bob", "joe", {"* |14[CTCP-REPLY] |10bob |15"}},
      {"[CTCP-REPLY] bob PING 1", "", {}},
      {"[CTCP-REPLY] bob PING 1", "alice", {}},
      {"hello", "joe", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    processCtcpCommand(c.body, c.toUser, "bob");
    bool mention = false;
    EXPECT_EQ(shown(&mention), c.shown);
    EXPECT_FALSE(mention);
  }
  EXPECT_TRUE(sentPackets(std::chrono::milliseconds(10)).empty());
}

// bob is on the twits list, yet his PING is still answered. The END packet from zz is queued after
// it so that seeing END proves the receiver has handled bob's packet; the request itself posts no
// line.
TEST_F(Ctcp, ATwitsRequestIsStillAnsweredThroughTheReceiveThread) {
  qbtest::SetTwits("bob");
  startReceiver();
  send(Packet("bob", "S", "ctcp_echo_channel", "joe", "", "ctcp_echo_channel", "[CTCP] bob joe PING 77") +
       Packet("zz", "S", "lobby", "", "", "", "END"));
  ASSERT_EQ(take()->text, "END");
  EXPECT_EQ(nextPacket(), "joe~Test_BBS~ctcp_echo_channel~bob~~ctcp_echo_channel~[CTCP-REPLY] joe PING 77~\n");
}

// The receiver stores the sorted list from USERLIST first. The join line then posts and causes a
// USERLIST request packet for the current room.
TEST_F(ServerNotice, ThroughTheReceiveThreadAJoinIsFollowedByAUserListRequest) {
  startReceiver();
  send(Packet("SERVER", "S", "", "", "", "", "USERLIST:zed,amy") +
       Packet("SERVER", "S", "", "", "", "", "ann Joining lobby"));
  auto line = take();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "ann Joining lobby");
  EXPECT_EQ(nextPacket(), "joe~Test_BBS~lobby~SERVER~~~USERLIST~\n");
  EXPECT_EQ(chatters(), "amy,zed");
}

}  // namespace
