// quibbit-bridge, run for real in a directory of its own with its own
// "kalo.cfg" and a free port, and spoken to over loopback TCP exactly as a
// door speaks to it: seven '~'-terminated fields and a line feed per packet.
//
// Where a test shows that something was NOT delivered, the sender follows it
// with a marker packet: the bridge handles one door's packets in order and
// queues each door's output in order, so when the marker arrives, anything
// the earlier packet produced would have arrived before it.
#include <gtest/gtest.h>

#include <regex>

#include "bridge_harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace qbtest::bridge;

// ---------------------------------------------------------------------------
// Where it listens.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, ListensOnTheLoopbackAddressesOnly) {
  // Each test starts a real bridge, either through the BridgeTest fixture (startWith and bridge_)
  // or through a local Bridge. Doors are seated with the fixture's door() helper, or built by hand
  // as Door objects and kept in doors_ or on the stack. Checks read what each door receives. As
  // used here, Door::find yields one matching packet, and Door::until yields the run of packets
  // that ends with the match. That run lets a test check order, and check that something was
  // absent before a marker arrived. Start-up tests use runToEnd and look at the exit status and
  // the printed message. Log checks use logShows and log().
  startWith();
  qbtest::UniqueFd v4(connectTo(AF_INET, "127.0.0.1", bridge_.port()));
  EXPECT_TRUE(v4.valid()) << "127.0.0.1";
  // ::1 is tried only where ipv6Loopback() reports it, so the test still runs on hosts with IPv4
  // only.
  if (ipv6Loopback()) {
    qbtest::UniqueFd v6(connectTo(AF_INET6, "::1", bridge_.port()));
    EXPECT_TRUE(v6.valid()) << "::1";
  }
  // A listener on every address would take this one too (all of 127/8 is
  // the loopback interface on Linux).
  qbtest::UniqueFd other(connectTo(AF_INET, "127.0.0.2", bridge_.port()));
  EXPECT_FALSE(other.valid()) << "reachable on 127.0.0.2";
}

TEST_F(BridgeTest, DoorsOverIpv6AndIpv4ChatTogether) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  startWith();
  Door &alice = door("alice", "lobby");
  // Door::Adopt takes a socket that is already connected, here one over IPv6. The same chat path
  // as the IPv4 doors is then exercised from ::1.
  Door bob(Door::Adopt{connectTo(AF_INET6, "::1", bridge_.port())});
  ASSERT_TRUE(bob.connected());
  ASSERT_TRUE(bob.enter("bob", "lobby"));
  ASSERT_TRUE(bob.say("over six"));
  EXPECT_TRUE(alice.find(bodyIs("over six"))) << alice.lastSeen();
}

TEST_F(BridgeTest, PortOptionWinsOverTheConfiguredPort) {
  const int configured = freePort();
  ASSERT_TRUE(bridge_.writeConfig(std::to_string(configured)));
  const int given = freePort();
  // Two distinct free ports are needed; if freePort returned the same number twice, the two
  // connection checks below would prove nothing.
  ASSERT_NE(given, configured);
  ASSERT_TRUE(bridge_.start({"--port", std::to_string(given)}, false));
  qbtest::UniqueFd a(connectTo(AF_INET, "127.0.0.1", given));
  EXPECT_TRUE(a.valid());
  // Connecting to the configured port must fail, which shows the bridge did not listen on both
  // ports.
  qbtest::UniqueFd b(connectTo(AF_INET, "127.0.0.1", configured));
  EXPECT_FALSE(b.valid());
}

TEST_F(BridgeTest, WorkingDirectoryOptionHoldsTheConfigurationAndTheFiles) {
  Bridge elsewhere;  // only for its directory
  const int port = freePort();
  ASSERT_TRUE(elsewhere.writeConfig(std::to_string(port)));
  // bridge_ is the one started, but with --dir naming the other Bridge's directory. The port it
  // serves can then only come from that directory's kalo.cfg.
  ASSERT_TRUE(bridge_.start({"--dir", elsewhere.dir().string()}, false));
  Door d(port);
  ASSERT_TRUE(d.connected());
  ASSERT_TRUE(d.enter("alice", "lobby"));
  // The statistics file and the log appear in the --dir directory, and not in bridge_'s own.
  EXPECT_TRUE(fs::exists(elsewhere.dir() / "kalostats.dat"));
  EXPECT_TRUE(fs::exists(elsewhere.dir() / "quibbit.log"));
  EXPECT_FALSE(fs::exists(bridge_.dir() / "kalostats.dat"));
}

TEST(BridgeStartup, RefusesBadSettingsWithAMessage) {
  struct Case {
    const char *what;
    const char *configPort;  // null: no kalo.cfg
    std::vector<std::string> args;
    const char *message;
  };
  // Each case pairs a bad setting with text the message must hold. A null configPort leaves
  // kalo.cfg out entirely, while "" writes the file with an empty port. The 60000 ms and 100-byte
  // cases lie outside the ranges the bridge accepts.
  const Case cases[] = {
      {"no kalo.cfg and no --port", nullptr, {}, "kalo.cfg"},
      {"port in kalo.cfg not a number", "50x1", {}, "no valid port"},
      {"port in kalo.cfg empty", "", {}, "no valid port"},
      {"port in kalo.cfg zero", "0", {}, "no valid port"},
      {"--port out of range", "5000", {"--port", "70000"}, "--port"},
      {"--port not a number", "5000", {"--port", "12ab"}, "--port"},
      {"statistics period over 30 s", "5000", {"--stats-interval", "60000"}, "--stats-interval"},
      {"queue too small for a packet", "5000", {"--queue-limit", "100"}, "--queue-limit"},
      {"unknown option", "5000", {"--frobnicate"}, "unknown option"},
      {"option without its value", "5000", {"--motd"}, "needs a value"},
      {"missing motd file", "5000", {"--motd", "no-such-file"}, "no-such-file"},
      {"stray argument", "5000", {"extra"}, "unexpected argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bridge b;
    if (c.configPort != nullptr) {
      ASSERT_TRUE(b.writeConfig(c.configPort));
    }
    // Any non-zero status passes here. The absence of kalostats.dat shows the bridge refused
    // before it began serving.
    EXPECT_NE(b.runToEnd(c.args), 0);
    EXPECT_NE(b.output().find(c.message), std::string::npos) << b.output();
    EXPECT_FALSE(fs::exists(b.dir() / "kalostats.dat"));
  }
}

TEST(BridgeStartup, APortInUseIsAnErrorNotASilentSuccess) {
  qbtest::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr *>(&a), &len);
  Bridge b;
  ASSERT_TRUE(b.writeConfig(std::to_string(ntohs(a.sin_port))));
  // Status 1 is expected here, unlike the status 2 that the configuration-file tests expect.
  EXPECT_EQ(b.runToEnd({}), 1);
  EXPECT_NE(b.output().find("cannot listen"), std::string::npos) << b.output();
}

// ---------------------------------------------------------------------------
// The door's handshake and the server commands it sends.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, AnswersADoorsHandshakeInOrder) {
  const fs::path motd = bridge_.dir() / "motd.txt";
  // The message of the day has two lines. Each becomes its own BANNER packet, in file order, with
  // the colour codes passed through unchanged.
  std::ofstream(motd) << "|14Welcome to the test\nSecond line\n";
  startWith({"--motd", motd.string()});
  Door d(bridge_.port());
  ASSERT_TRUE(d.connected());
  d.setName("alice");
  d.setRoom("lobby");
  // The whole handshake of a door, as it sends it.
  ASSERT_TRUE(d.command("IAMHERE"));
  ASSERT_TRUE(d.command("motd"));
  ASSERT_TRUE(d.command("TERMSIZE:80x24"));
  ASSERT_TRUE(d.command("BBSMETA: SecLevel(100) SysOp(Joe)"));
  ASSERT_TRUE(d.command("USERIP:192.0.2.7"));
  ASSERT_TRUE(d.announce("|07- |11alice |03has arrived."));
  ASSERT_TRUE(d.command("NEWROOM::lobby"));
  ASSERT_TRUE(d.command("USERLIST"));

  // The handshake draws two lists for the user: one comes from NEWROOM, the other from the
  // explicit USERLIST. lists counts them, so the run ends at the second list and holds the whole
  // answer sequence.
  int lists = 0;
  // ++lists runs only when the body matches, because && skips its second operand when the first is
  // false. The predicate therefore becomes true on the second matching list and on no other
  // packet.
  auto seen = d.until([&](const Packet &p) { return p.body == "USERLIST:alice" && ++lists == 2; });
  ASSERT_TRUE(seen) << d.lastSeen();
  // TERMSIZE, BBSMETA, USERIP and an announcement to a room nobody is in
  // get no answer at all.
  const std::vector<std::string> expected = {
      "BANNER:|14Welcome to the test",
      "BANNER:Second line",
      "USERROOM:lobby",
      "ROOMTOPIC:lobby:No topic set",
      "USERLIST:alice",
      "NOTIFY:alice (Test_BBS) is Joining lobby",
      "USERLIST:alice",
  };
  EXPECT_EQ(bodies(*seen), expected);
  for (const Packet &p : *seen) {
    EXPECT_EQ(p.fromUser, "SERVER") << p;
    EXPECT_EQ(p.extension, "") << p;
    // A door takes a notice only for its own room or for none.
    EXPECT_TRUE(p.toRoom.empty() || p.toRoom == "lobby") << p;
    // QB_PACKET_MAX bounds every raw packet the bridge writes. The malformed-packet test below
    // shows the limit as 512 bytes.
    EXPECT_LE(p.raw.size(), QB_PACKET_MAX) << p;
  }
}

TEST_F(BridgeTest, ServerCommandsOfTheDoorsUsers) {
  startWith();
  // The site names differ, so the lists below show which site each user came from.
  Door &alice = door("alice", "lobby", "Alpha_BBS");
  Door &bob = door("bob", "lobby", "Beta_BBS");
  door("carol", "games", "Alpha_BBS");

  ASSERT_TRUE(alice.command("motd"));
  auto banner = alice.find(fromServer("BANNER:"));
  ASSERT_TRUE(banner) << alice.lastSeen();
  // No --motd was given, so the bridge sends its built-in one-line welcome.
  EXPECT_EQ(banner->body, "BANNER:Welcome to Quibbit chat.");

  ASSERT_TRUE(alice.command("help"));
  // The help arrives as many NOTIFY packets. until stops at the one that mentions /motd, and the
  // whole run is then searched for the /join entry.
  auto help = alice.until(bodyHas("/motd"));
  ASSERT_TRUE(help) << alice.lastSeen();
  EXPECT_TRUE(anyHas(*help, "NOTIFY:/join room"));

  // "list" is what /rooms sends; LIST what /list sends.
  for (const char *cmd : {"list", "LIST"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(alice.command(cmd));
    auto rooms = alice.until(bodyHas("lobby - "));
    ASSERT_TRUE(rooms) << alice.lastSeen();
    // The run is cut at the lobby line, which the test expects to be the last; the room count and
    // the games line come before it.
    EXPECT_EQ(rooms->back().body, "NOTIFY:lobby - 2 users - No topic set");
    EXPECT_TRUE(anyHas(*rooms, "NOTIFY:Rooms: 2"));
    EXPECT_TRUE(anyHas(*rooms, "NOTIFY:games - 1 user - No topic set"));
  }

  // Presence shows in the lists of who is online.
  ASSERT_TRUE(bob.command("IAMHERE:AWAY"));
  ASSERT_TRUE(bob.command("USERS"));
  auto users = bob.until(bodyHas("NOTIFY:bob "));
  ASSERT_TRUE(users) << bob.lastSeen();
  EXPECT_TRUE(anyHas(*users, "NOTIFY:In lobby: 2"));
  // The trailing '~' is the field separator in the raw packet. The match therefore requires this
  // entry to end right after the site, with no presence word.
  EXPECT_TRUE(anyHas(*users, "NOTIFY:alice (Alpha_BBS)~"));
  EXPECT_EQ(users->back().body, "NOTIFY:bob (Beta_BBS) away");
  for (const char *cmd : {"WHOON", "CHATTERS"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(alice.command(cmd));
    auto who = alice.until(bodyHas("NOTIFY:carol "));
    ASSERT_TRUE(who) << alice.lastSeen();
    EXPECT_TRUE(anyHas(*who, "NOTIFY:Online: 3"));
    EXPECT_TRUE(anyHas(*who, "NOTIFY:bob (Beta_BBS) in lobby away~"));
    EXPECT_EQ(who->back().body, "NOTIFY:carol (Alpha_BBS) in games");
  }
  ASSERT_TRUE(bob.command("IAMHERE:ACTIVE"));
  ASSERT_TRUE(bob.command("USERLIST"));  // answered once the presence is in
  ASSERT_TRUE(bob.find(fromServer("USERLIST:")));
  ASSERT_TRUE(alice.command("WHOON"));
  auto who = alice.until(bodyHas("NOTIFY:carol "));
  ASSERT_TRUE(who);
  // bob's entry again ends at the site, so IAMHERE:ACTIVE cleared the away mark.
  EXPECT_TRUE(anyHas(*who, "NOTIFY:bob (Beta_BBS) in lobby~"));
}

TEST_F(BridgeTest, UnknownServerCommandsAreAnsweredWithTheKeywordOnly) {
  startWith();
  Door &alice = door("alice", "lobby");
  struct Case {
    const char *body;
    const char *answer;
  };
  // Each body puts secret words after its keyword. The answer holds only the keyword, upper-cased
  // as the roompass case shows, so nothing after it is echoed back.
  const Case cases[] = {
      {"FROBNICATE", "NOTIFY:Unknown command: FROBNICATE"},
      {"IDENTIFY hunter2", "NOTIFY:Unknown command: IDENTIFY"},
      {"roompass lobby hunter2", "NOTIFY:Unknown command: ROOMPASS"},
      {"SETMODE:hunter2", "NOTIFY:Unknown command: SETMODE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(alice.command(c.body));
    auto answer = alice.find(fromServer("NOTIFY:Unknown"));
    ASSERT_TRUE(answer) << alice.lastSeen();
    EXPECT_EQ(answer->body, c.answer);
    // The answer is addressed to the asking user alone.
    EXPECT_EQ(answer->toUser, "alice");
  }
}

// ---------------------------------------------------------------------------
// Rooms.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, RoomChatReachesTheRoomAndComesBackToTheSender) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &carol = door("carol", "games");

  ASSERT_TRUE(alice.say("|15alice |07hello lobby"));
  // The sender gets its own line back, with every field set as a room line: the sender's name,
  // site and room, an empty to-user, and the room as to-room.
  for (Door *d : {&alice, &bob}) {
    auto p = d->find(bodyIs("|15alice |07hello lobby"));
    ASSERT_TRUE(p) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(p->fromUser, "alice");
    EXPECT_EQ(p->fromSite, "Test_BBS");
    EXPECT_EQ(p->fromRoom, "lobby");
    EXPECT_EQ(p->toUser, "");
    EXPECT_EQ(p->toRoom, "lobby");
  }
  // carol sits in games and serves as the witness. A broadcast marker reaches every room, so carol
  // getting it without the lobby line shows the line never went to games.
  ASSERT_TRUE(alice.broadcast("marker"));
  auto seen = carol.until(bodyIs("marker"));
  ASSERT_TRUE(seen) << carol.lastSeen();
  EXPECT_FALSE(anyHas(*seen, "hello lobby"));

  // A line for a room the sender is not in goes nowhere.
  ASSERT_TRUE(alice.send("alice", "lobby", "", "games", "sneaking in"));
  ASSERT_TRUE(alice.broadcast("marker2"));
  seen = carol.until(bodyIs("marker2"));
  ASSERT_TRUE(seen) << carol.lastSeen();
  EXPECT_FALSE(anyHas(*seen, "sneaking in"));
  // The sender is told why, in a NOTIFY that names the room.
  EXPECT_TRUE(alice.find(bodyIs("NOTIFY:You are not in games.")));
}

TEST_F(BridgeTest, ChangingRoomsAnswersTheMoverAndTellsBothRooms) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &carol = door("carol", "games");
  // Waiting for bob's join notice at alice ensures both doors are seated in lobby before the move.
  ASSERT_TRUE(alice.find(bodyHas("bob (")));

  // What /join sends: NEWROOM:old:new.
  ASSERT_TRUE(bob.command("NEWROOM:lobby:games"));
  // The mover's answer is exactly three packets: the new room, its topic, and the member list with
  // the newcomer last.
  auto answer = bob.until(fromServer("USERLIST:"));
  ASSERT_TRUE(answer) << bob.lastSeen();
  const std::vector<std::string> expected = {"USERROOM:games", "ROOMTOPIC:games:No topic set", "USERLIST:carol,bob"};
  EXPECT_EQ(bodies(*answer), expected);

  // The old room hears a Leaving notice and the new room a Joining notice carrying the site. Each
  // notice is addressed to its own room only.
  auto left = alice.find(bodyHas("Leaving"));
  ASSERT_TRUE(left) << alice.lastSeen();
  EXPECT_EQ(left->body, "NOTIFY:bob is Leaving lobby");
  EXPECT_EQ(left->fromUser, "SERVER");
  EXPECT_EQ(left->toRoom, "lobby");
  auto joined = carol.find(bodyHas("bob ("));
  ASSERT_TRUE(joined) << carol.lastSeen();
  EXPECT_EQ(joined->body, "NOTIFY:bob (Test_BBS) is Joining games");
  EXPECT_EQ(joined->toRoom, "games");

  // The lists the doors then ask for.
  ASSERT_TRUE(alice.command("USERLIST"));
  EXPECT_TRUE(alice.find(bodyIs("USERLIST:alice"))) << alice.lastSeen();
  // setRoom changes the room fields the Door puts in its own packets, so say() now posts to games.
  bob.setRoom("games");
  ASSERT_TRUE(bob.say("hi games"));
  EXPECT_TRUE(carol.find(bodyIs("hi games")));

  // Rooms are one whatever the spelling; the door is told the room's own.
  ASSERT_TRUE(alice.command("NEWROOM:lobby:GAMES"));
  auto moved = alice.until(fromServer("USERLIST:"));
  ASSERT_TRUE(moved) << alice.lastSeen();
  EXPECT_EQ(moved->front().body, "USERROOM:games");
  // alice joins last and is listed last, after the two already in games.
  EXPECT_EQ(moved->back().body, "USERLIST:carol,bob,alice");

  // The empty lobby is gone.
  ASSERT_TRUE(alice.command("list"));
  auto rooms = alice.until(bodyHas("games - "));
  ASSERT_TRUE(rooms);
  EXPECT_TRUE(anyHas(*rooms, "NOTIFY:Rooms: 1"));
}

TEST_F(BridgeTest, ARoomThatCannotBeUsedPutsTheDoorBackInItsRoom) {
  startWith();
  Door &alice = door("alice", "lobby");
  struct Case {
    std::string body;
    std::string refusal;
  };
  // The refusal repeats the name as given, the empty name and the control byte included.
  const Case cases[] = {
      {"NEWROOM:lobby:a:b", "NOTIFY:Cannot join a:b: room names cannot hold ':'."},
      {"NEWROOM:lobby:ctcp_echo_channel", "NOTIFY:Cannot join ctcp_echo_channel: that name is reserved."},
      {"NEWROOM:lobby:", "NOTIFY:Cannot join : no room name given."},
      {"NEWROOM:lobby:bad\x01room", "NOTIFY:Cannot join bad\x01room: the name holds a character rooms cannot have."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(alice.command(c.body));
    auto answer = alice.until(fromServer("USERLIST:"));
    ASSERT_TRUE(answer) << alice.lastSeen();
    // A refusal is four packets: the refusal itself, then USERROOM naming lobby again and two more
    // packets ending in the member list. The door is thus put back in the room the bridge still
    // has it in.
    ASSERT_EQ(answer->size(), 4u) << alice.lastSeen();
    EXPECT_EQ((*answer)[0].body, c.refusal);
    EXPECT_EQ((*answer)[1].body, "USERROOM:lobby");
  }
  // A name longer than a door holds is shortened, and the door told so.
  ASSERT_TRUE(alice.command("NEWROOM:lobby:" + std::string(40, 'r')));
  auto moved = alice.find(fromServer("USERROOM:"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->body, "USERROOM:" + std::string(29, 'r'));
}

TEST_F(BridgeTest, TopicsBelongToTheRoom) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &carol = door("carol", "games");

  // What /topic sends; the topic may hold ':'.
  ASSERT_TRUE(alice.command("NEWTOPIC:lobby:Tea: and biscuits"));
  for (Door *d : {&alice, &bob}) {
    auto t = d->find(fromServer("ROOMTOPIC:"));
    ASSERT_TRUE(t) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(t->body, "ROOMTOPIC:lobby:Tea: and biscuits");
    EXPECT_EQ(t->toRoom, "lobby");
    // Each member also gets a NOTIFY naming who set the topic.
    EXPECT_TRUE(d->find(bodyIs("NOTIFY:alice set the topic of lobby: Tea: and biscuits")));
  }
  ASSERT_TRUE(alice.broadcast("marker"));
  auto seen = carol.until(bodyIs("marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "biscuits"));

  // A newcomer gets it on joining.
  Door &dave = *doors_.emplace_back(std::make_unique<Door>(bridge_.port()));
  dave.setName("dave");
  ASSERT_TRUE(dave.command("IAMHERE"));
  ASSERT_TRUE(dave.command("NEWROOM::lobby"));
  EXPECT_TRUE(dave.find(bodyIs("ROOMTOPIC:lobby:Tea: and biscuits"))) << dave.lastSeen();

  // Only a member sets a room's topic, and a topic is never longer than a
  // door can show.
  ASSERT_TRUE(carol.command("NEWTOPIC:lobby:hijacked"));
  EXPECT_TRUE(carol.find(bodyIs("NOTIFY:You are not in lobby.")));
  // An empty topic is refused with a notice instead of clearing the current one.
  ASSERT_TRUE(alice.command("NEWTOPIC:lobby:"));
  EXPECT_TRUE(alice.find(bodyIs("NOTIFY:No topic given.")));
  ASSERT_TRUE(alice.command("NEWTOPIC:lobby:" + std::string(60, 't')));
  auto t = alice.find(fromServer("ROOMTOPIC:"));
  ASSERT_TRUE(t);
  // A 60-character topic is kept as its first 54 characters.
  EXPECT_EQ(t->body, "ROOMTOPIC:lobby:" + std::string(54, 't'));
}

// ---------------------------------------------------------------------------
// Relaying.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, DirectMessagesReachTheirAddresseeOnly) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "games");
  Door &carol = door("carol", "lobby");

  // Names are matched the way doors match them: ignoring case.
  ASSERT_TRUE(alice.tell("BOB", "psst"));
  auto dm = bob.find(bodyIs("psst"));
  ASSERT_TRUE(dm) << bob.lastSeen();
  EXPECT_EQ(dm->fromUser, "alice");
  EXPECT_EQ(dm->toUser, "bob");
  // A direct message carries the addressee's stored spelling as to-user and an empty to-room.
  EXPECT_EQ(dm->toRoom, "");

  // alice is the sender and carol shares the sender's room. Both see the marker without the
  // message, so it went to neither.
  ASSERT_TRUE(alice.broadcast("marker"));
  for (Door *d : {&alice, &carol}) {
    auto seen = d->until(bodyIs("marker"));
    ASSERT_TRUE(seen) << d->name();
    EXPECT_FALSE(anyHas(*seen, "psst")) << d->name();
  }

  ASSERT_TRUE(alice.tell("nobody", "hello?"));
  auto refusal = alice.find(fromServer("NOTIFY:No such"));
  ASSERT_TRUE(refusal);
  // An unknown addressee is refused to the sender, naming the user as it was given.
  EXPECT_EQ(refusal->body, "NOTIFY:No such user: nobody");
}

TEST_F(BridgeTest, BroadcastsReachEveryRoomAndTheSender) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "games");
  Door &carol = door("carol", "lobby");
  ASSERT_TRUE(alice.broadcast("|15* everyone"));
  for (Door *d : {&alice, &bob, &carol}) {
    auto p = d->find(bodyIs("|15* everyone"));
    ASSERT_TRUE(p) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(p->fromUser, "alice");
    EXPECT_EQ(p->toUser, "");
    // A broadcast has empty to-user and to-room, and the sender gets its own copy too.
    EXPECT_EQ(p->toRoom, "");
  }
}

TEST_F(BridgeTest, AnnouncementsGoToTheSendersRoomButNotToTheSender) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &carol = door("carol", "games");

  ASSERT_TRUE(alice.announce("|07- |12alice |04has left chat."));
  auto p = bob.find(bodyHas("has left chat"));
  ASSERT_TRUE(p) << bob.lastSeen();
  EXPECT_EQ(p->fromUser, "alice");
  // The announcement is delivered with NOTME as to-user and the sender's room as to-room.
  EXPECT_EQ(p->toUser, "NOTME");
  EXPECT_EQ(p->fromRoom, "lobby");
  EXPECT_EQ(p->toRoom, "lobby");
  ASSERT_TRUE(alice.broadcast("marker"));
  // Neither the sender nor a door in another room gets it.
  for (Door *d : {&alice, &carol}) {
    auto seen = d->until(bodyIs("marker"));
    ASSERT_TRUE(seen) << d->name();
    EXPECT_FALSE(anyHas(*seen, "has left chat")) << d->name();
  }

  // A door announces its arrival before it asks for its room: the
  // announcement reaches the room once the door is in it, not before.
  Door &dave = *doors_.emplace_back(std::make_unique<Door>(bridge_.port()));
  dave.setName("dave");
  dave.setRoom("lobby");
  ASSERT_TRUE(dave.command("IAMHERE"));
  // The announcement is sent while dave has given IAMHERE but has not yet asked for a room.
  ASSERT_TRUE(dave.announce("|07- |11dave |03has arrived."));
  ASSERT_TRUE(alice.broadcast("before dave joins"));
  for (Door *d : {&alice, &bob}) {
    auto seen = d->until(bodyIs("before dave joins"));
    ASSERT_TRUE(seen) << d->name();
    EXPECT_FALSE(anyHas(*seen, "dave |03has arrived")) << d->name();
  }
  ASSERT_TRUE(dave.command("NEWROOM::lobby"));
  // After NEWROOM, the held announcement arrives after the Joining notice: the run ends with
  // dave's announcement and has the join notice earlier in it.
  for (Door *d : {&alice, &bob}) {
    auto seen = d->until(bodyHas("dave |03has arrived"));
    ASSERT_TRUE(seen) << d->name() << ": " << d->lastSeen();
    EXPECT_TRUE(anyHas(*seen, "dave (Test_BBS) is Joining lobby")) << d->name();
    EXPECT_EQ(seen->back().fromUser, "dave");
    EXPECT_EQ(seen->back().toRoom, "lobby");
  }
}

// A registered client in no room cannot post into a room by naming it in
// an announcement; a held announcement for one room is not posted when the
// client goes to another.
TEST_F(BridgeTest, ARoomlessAnnouncementIsNotPostedToTheRoomItNames) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &carol = door("carol", "games");
  // mallory is driven by hand with IAMHERE only, so it is registered but in no room.
  Door mallory(bridge_.port());
  ASSERT_TRUE(mallory.connected());
  mallory.setName("mallory");
  mallory.setRoom("lobby");
  ASSERT_TRUE(mallory.command("IAMHERE"));
  ASSERT_TRUE(mallory.announce("spoofed into lobby"));
  // This announcement names games in both room fields, with NOTME as to-user, although mallory is
  // in no room.
  ASSERT_TRUE(mallory.send("mallory", "games", "NOTME", "games", "spoofed into games"));
  // One marker covers both announcements, since they went earlier on the same connection.
  ASSERT_TRUE(mallory.broadcast("marker one"));
  for (Door *d : {&alice, &carol}) {
    auto seen = d->until(bodyIs("marker one"));
    ASSERT_TRUE(seen) << d->name();
    EXPECT_FALSE(anyHas(*seen, "spoofed")) << d->name();
  }
  // It joins lobby: the announcement it held was for games, the room it
  // did not join; neither room hears it.
  ASSERT_TRUE(mallory.command("NEWROOM::lobby"));
  ASSERT_TRUE(alice.find(bodyHas("mallory (Test_BBS) is Joining lobby")));
  ASSERT_TRUE(mallory.broadcast("marker two"));
  for (Door *d : {&alice, &carol}) {
    auto seen = d->until(bodyIs("marker two"));
    ASSERT_TRUE(seen) << d->name();
    EXPECT_FALSE(anyHas(*seen, "spoofed")) << d->name();
  }
}

TEST_F(BridgeTest, CtcpGoesToItsTargetOrToEveryoneElse) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "games");
  Door &carol = door("carol", "lobby");

  // What /ctcp bob VERSION sends, and the reply bob's door sends back.
  ASSERT_TRUE(alice.ctcp("bob", "[CTCP] alice bob VERSION"));
  auto request = bob.find(bodyIs("[CTCP] alice bob VERSION"));
  ASSERT_TRUE(request) << bob.lastSeen();
  EXPECT_EQ(request->fromUser, "alice");
  // kCtcp fills both room fields of the request and of the reply alike, and to-user names the
  // target.
  EXPECT_EQ(request->fromRoom, kCtcp);
  EXPECT_EQ(request->toUser, "bob");
  EXPECT_EQ(request->toRoom, kCtcp);
  ASSERT_TRUE(bob.ctcp("alice", "[CTCP-REPLY] bob VERSION Quibbit(f) v1.3.107"));
  auto reply = alice.find(bodyHas("[CTCP-REPLY]"));
  ASSERT_TRUE(reply) << alice.lastSeen();
  EXPECT_EQ(reply->fromUser, "bob");
  EXPECT_EQ(reply->toUser, "alice");
  EXPECT_EQ(reply->fromRoom, kCtcp);
  EXPECT_EQ(reply->toRoom, kCtcp);
  // carol shares alice's room yet sees no part of the exchange.
  ASSERT_TRUE(alice.broadcast("marker"));
  auto seen = carol.until(bodyIs("marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "CTCP"));

  // What /ctcp * PING sends: every other door, whatever its room.
  ASSERT_TRUE(alice.ctcp("", "[CTCP] alice * PING 42"));
  for (Door *d : {&bob, &carol}) {
    auto p = d->find(bodyIs("[CTCP] alice * PING 42"));
    ASSERT_TRUE(p) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(p->toUser, "");
  }
  // The sender gets no copy of its own ctcp to everyone, unlike a broadcast.
  ASSERT_TRUE(alice.broadcast("marker2"));
  seen = alice.until(bodyIs("marker2"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "PING 42"));
}

// ---------------------------------------------------------------------------
// Checking the peers.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, APacketUnderSomeoneElsesNameIsDroppedAndLogged) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");

  ASSERT_TRUE(alice.send("bob", "lobby", "", "lobby", "I am bob, really"));
  // Doors act on any packet from SERVER: a door must never be able to send one.
  ASSERT_TRUE(alice.send("SERVER", "lobby", "", "lobby", "USERROOM:hacked"));
  ASSERT_TRUE(alice.send("SERVER", "lobby", "", "", "TERMINATE:bye"));
  // One marker under alice's own name follows all three forged packets. bob's run must end with
  // that marker, from alice, and hold none of the forged bodies.
  ASSERT_TRUE(alice.say("marker"));
  auto seen = bob.until(bodyIs("marker"));
  ASSERT_TRUE(seen) << bob.lastSeen();
  EXPECT_FALSE(anyHas(*seen, "really"));
  EXPECT_FALSE(anyHas(*seen, "hacked"));
  EXPECT_FALSE(anyHas(*seen, "TERMINATE"));
  EXPECT_EQ(seen->back().fromUser, "alice");
  // The log names the connection number and address the packet came in on, then the name the
  // packet claimed.
  EXPECT_TRUE(bridge_.logShows("user=alice dropped a packet from connection 1 (127.0.0.1:"));
  EXPECT_TRUE(bridge_.logShows("it claims to be from 'bob'"));
  EXPECT_TRUE(bridge_.logShows("it claims to be from 'SERVER'"));
}

TEST_F(BridgeTest, PacketsBeforeIamhereAreDroppedAndLogged) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door stranger(bridge_.port());
  ASSERT_TRUE(stranger.connected());
  // This door is connected but never sent IAMHERE, so both its room line and its broadcast must
  // vanish.
  ASSERT_TRUE(stranger.send("eve", "lobby", "", "lobby", "unannounced"));
  ASSERT_TRUE(stranger.send("eve", "lobby", "", "", "unannounced broadcast"));
  // Ordering holds only within one connection, and the marker comes from another door. Waiting for
  // the log line first ensures the bridge has read the stranger's packets before the marker is
  // sent.
  ASSERT_TRUE(bridge_.logShows("sent before IAMHERE"));
  ASSERT_TRUE(alice.say("marker"));
  auto seen = alice.until(bodyIs("marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "unannounced"));
}

TEST_F(BridgeTest, ANameInUseGetsAFreeVariantAndTheDoorIsTold) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");

  // The second door asks for BOB. Names match with case ignored, so BOB collides with bob and the
  // door is offered BOB2.
  Door &second = *doors_.emplace_back(std::make_unique<Door>(bridge_.port()));
  second.setName("BOB");
  second.setRoom("lobby");
  ASSERT_TRUE(second.command("IAMHERE"));
  auto nick = second.find(fromServer("USERNICK:"));
  ASSERT_TRUE(nick) << second.lastSeen();
  EXPECT_EQ(nick->body, "USERNICK:BOB2");
  // Connection 3 is this door's, after the first two doors.
  EXPECT_TRUE(bridge_.logShows("told connection 3"));

  // Until it has taken the new name the door still sends under the old
  // one; that is its own, and goes out under the new name.
  ASSERT_TRUE(second.command("NEWROOM::lobby"));
  ASSERT_TRUE(second.say("still BOB here"));
  auto p = alice.find(bodyIs("still BOB here"));
  ASSERT_TRUE(p) << alice.lastSeen();
  // A packet still sent under BOB goes out under BOB2.
  EXPECT_EQ(p->fromUser, "BOB2");

  // What the door sends once it has taken the name; after that the old one
  // is bob's alone.
  second.setName("BOB2");
  // NICKCHANGED confirms the rename. After it, a packet from this door under BOB counts as
  // claiming another user's name and is dropped.
  ASSERT_TRUE(second.command("NICKCHANGED:BOB2"));
  ASSERT_TRUE(second.send("BOB", "lobby", "", "lobby", "posing as bob"));
  ASSERT_TRUE(second.say("marker"));
  auto seen = alice.until(bodyIs("marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "posing"));
  EXPECT_EQ(seen->back().fromUser, "BOB2");

  // The first bob is untouched.
  ASSERT_TRUE(bob.say("the real bob"));
  p = alice.find(bodyIs("the real bob"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fromUser, "bob");
  ASSERT_TRUE(alice.command("USERLIST"));
  // The list shows both names side by side, in the order they registered.
  EXPECT_TRUE(alice.find(bodyIs("USERLIST:alice,bob,BOB2"))) << alice.lastSeen();
}

TEST_F(BridgeTest, NamesADoorCannotUseAreReplaced) {
  startWith();
  door("bob", "lobby");
  struct Case {
    std::string requested;
    std::string given;
  };
  const Case cases[] = {
      {"SERVER", "SERVER2"},                         // would make its lines notices
      {"notme", "notme2"},                           // would make its lines announcements
      {"CLIENT", "CLIENT2"},                         // the door's own stand-in name
      {"Client", "Client2"},                         //
      {"ann,bob", "ann_bob"},                        // would split in user lists
      {"", "guest"},                                 //
      {std::string(40, 'x'), std::string(35, 'x')},  // longer than a door holds
      {"bob", "bob2"},                               //
  };
  // Each case uses a fresh Door that registers alone and checks only the name it is told to use.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.requested);
    Door d(bridge_.port());
    ASSERT_TRUE(d.connected());
    d.setName(c.requested);
    ASSERT_TRUE(d.command("IAMHERE"));
    auto nick = d.find(fromServer("USERNICK:"));
    ASSERT_TRUE(nick) << d.lastSeen();
    EXPECT_EQ(nick->body, "USERNICK:" + c.given);
  }
  // A long name that is taken keeps within the limit too.
  Door first(bridge_.port()), second(bridge_.port());
  // Both doors ask for the same 35-character name, which fits as given.
  first.setName(std::string(35, 'y'));
  second.setName(std::string(35, 'y'));
  ASSERT_TRUE(first.command("IAMHERE"));
  // Waiting for the log line keeps the second IAMHERE from racing the first.
  ASSERT_TRUE(bridge_.logShows("registered as " + std::string(35, 'y')));
  ASSERT_TRUE(second.command("IAMHERE"));
  auto nick = second.find(fromServer("USERNICK:"));
  ASSERT_TRUE(nick);
  // The second door needs a suffix, and one 'y' is dropped to make room: 34 y's and "2" keep the
  // name at 35 characters.
  EXPECT_EQ(nick->body, "USERNICK:" + std::string(34, 'y') + "2");
}

TEST_F(BridgeTest, MalformedAndOversizedPacketsAreDropped) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");

  // line() builds a full seven-field packet from alice in lobby around a body, so each case
  // departs from a good packet only where it means to.
  auto line = [](const std::string &body) { return "alice~Test_BBS~lobby~~~lobby~" + body + "~\n"; };
  // overhead is 31 bytes: "alice~Test_BBS~lobby~~~lobby~" is 29, plus the closing '~' and the line
  // feed. The 512-byte case therefore carries "fits" and 477 'a' for 31 + 481 = 512, and the
  // 513-byte case has one byte more.
  const std::size_t overhead = line("").size();
  struct Case {
    const char *what;
    std::vector<std::string> writes;
    bool delivered;
  };
  const Case cases[] = {
      {"exactly 512 bytes", {line("fits" + std::string(512 - overhead - 4, 'a'))}, true},
      {"513 bytes", {line("long" + std::string(513 - overhead - 4, 'a'))}, false},
      {"600 bytes", {line("long" + std::string(600 - overhead - 4, 'b'))}, false},
      {"2000 bytes in pieces, no line feed for a long time",
       {line("long" + std::string(700, 'c')).substr(0, 500), std::string(700, 'c'), std::string(700, 'c') + "~\n"},
       false},
      {"fewer than seven fields", {"alice~Test_BBS~lobby~~~long~\n"}, false},
      {"no fields at all", {"long\n"}, false},
      {"a NUL byte", {std::string("alice~Test_BBS~lobby~~~lobby~lo\0ng~\n", 36)}, false},
      {"ended by CR LF", {"alice~Test_BBS~lobby~~~lobby~fits crlf~\r\n"}, true},
      {"a body with a tilde: the first seven fields count", {"alice~Test_BBS~lobby~~~lobby~fits~tilde~\n"}, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &w : c.writes) {
      ASSERT_TRUE(alice.raw(w));
      std::this_thread::sleep_for(5ms);  // separate reads on the bridge's side
    }
    const std::string marker = "marker " + std::to_string(++n);
    ASSERT_TRUE(alice.say(marker));
    auto seen = bob.until(bodyIs(marker));
    ASSERT_TRUE(seen) << bob.lastSeen();
    // Every rejected case carries "long" and every accepted one "fits", so one run checks both
    // outcomes.
    EXPECT_FALSE(anyHas(*seen, "long")) << bob.lastSeen();
    EXPECT_EQ(anyHas(*seen, "fits"), c.delivered);
    for (const Packet &p : *seen) {
      EXPECT_LE(p.raw.size(), QB_PACKET_MAX);
      // Every packet bob gets ends with a line feed.
      EXPECT_EQ(p.raw.back(), '\n');
    }
  }
  EXPECT_TRUE(bridge_.logShows("over the limit of 512"));
  EXPECT_TRUE(bridge_.logShows("fewer than seven"));
  EXPECT_TRUE(bridge_.logShows("NUL byte"));
}

TEST_F(BridgeTest, ADoorThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  // With the queue limit at 16384 bytes, a door that never reads should be dropped within a few
  // rounds.
  startWith({"--queue-limit", "16384", "--packet-rate", "0"});
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  doors_.push_back(std::make_unique<Door>(bridge_.port(), "Test_BBS", 4096));
  Door &stuck = *doors_.back();
  ASSERT_TRUE(stuck.enter("stuck", "lobby"));
  ASSERT_TRUE(bob.find(bodyHas("stuck (")));

  // alice talks in rounds; bob reads each round, stuck never reads again.
  const std::string filler(300, 'x');
  bool gone = false;
  int next = 0;
  for (int round = 0; round < 500 && !gone; ++round) {
    const int first = next;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(alice.say(std::to_string(next++) + " " + filler));
    for (int i = first; i < next; ++i) {
      const std::string want = std::to_string(i) + " " + filler;
      // Each until waits for alice's next line. The packets before it in the run are where the
      // Leaving notice for stuck shows up.
      auto seen = bob.until([&](const Packet &p) { return p.fromUser == "alice"; });
      ASSERT_TRUE(seen) << "bob stopped getting alice's lines at " << i;
      // Every line, in order, none lost.
      ASSERT_EQ(seen->back().body, want);
      if (anyHas(*seen, "NOTIFY:stuck is Leaving lobby (connection lost)")) gone = true;
    }
    // alice's echo of the round's last line shows she too gets every line. Her run can also carry
    // the Leaving notice.
    auto echo = alice.until(bodyIs(std::to_string(next - 1) + " " + filler));
    ASSERT_TRUE(echo);
    if (anyHas(*echo, "NOTIFY:stuck is Leaving lobby")) gone = true;
  }
  EXPECT_TRUE(gone) << "the door that does not read was never dropped";
  EXPECT_TRUE(bridge_.logShows("user=stuck connection 3"));
  EXPECT_TRUE(bridge_.logShows("closed: not reading: more than 16384 bytes waiting for it"));
  EXPECT_TRUE(stuck.closedByBridge());

  ASSERT_TRUE(alice.command("USERLIST"));
  // stuck is gone from the room's list.
  EXPECT_TRUE(alice.find(bodyIs("USERLIST:alice,bob")));
}

TEST_F(BridgeTest, ADoorThatVanishesLeavesItsRoom) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &carol = door("carol", "lobby");
  // close() drops the connection without LOGOFF, so the room is told the connection was lost.
  carol.close();
  auto left = alice.find(bodyHas("Leaving"));
  ASSERT_TRUE(left) << alice.lastSeen();
  EXPECT_EQ(left->body, "NOTIFY:carol is Leaving lobby (connection lost)");
  ASSERT_TRUE(alice.command("USERLIST"));
  EXPECT_TRUE(alice.find(bodyIs("USERLIST:alice")));
  EXPECT_TRUE(bridge_.logShows("user=carol connection 2 (127.0.0.1:"));
  EXPECT_TRUE(bridge_.logShows("closed: the door closed the connection"));

  // The name is free again.
  Door again(bridge_.port());
  again.setName("carol");
  again.setRoom("lobby");
  ASSERT_TRUE(again.command("IAMHERE"));
  ASSERT_TRUE(again.command("NEWROOM::lobby"));
  auto answer = again.until(fromServer("USERLIST:"));
  ASSERT_TRUE(answer) << again.lastSeen();
  // No USERNICK in the answer means the name carol was free again.
  EXPECT_FALSE(anyHas(*answer, "USERNICK"));
}

TEST_F(BridgeTest, LogoffTellsTheRoomClosesTheConnectionAndFreesTheName) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  // What /quit sends.
  ASSERT_TRUE(bob.announce("|07- |12bob |04has left chat."));
  // LOGOFF goes with SERVER as to-user and an empty to-room, after the leaving announcement.
  ASSERT_TRUE(bob.send("bob", "lobby", "SERVER", "", "LOGOFF"));
  auto seen = alice.until(bodyHas("Leaving"));
  ASSERT_TRUE(seen) << alice.lastSeen();
  EXPECT_TRUE(anyHas(*seen, "bob |04has left chat."));
  // The announcement arrives first, and the run ends with the Leaving notice marked "(logged
  // off)".
  EXPECT_EQ(seen->back().body, "NOTIFY:bob is Leaving lobby (logged off)");
  EXPECT_TRUE(bob.closedByBridge());
  EXPECT_TRUE(bridge_.logShows("logged off"));

  Door again(bridge_.port());
  again.setName("bob");
  again.setRoom("lobby");
  ASSERT_TRUE(again.command("IAMHERE"));
  ASSERT_TRUE(again.command("NEWROOM::lobby"));
  auto answer = again.until(fromServer("USERLIST:"));
  ASSERT_TRUE(answer) << again.lastSeen();
  EXPECT_FALSE(anyHas(*answer, "USERNICK"));
  // The reused name registers without a suffix and joins the list after alice.
  EXPECT_EQ(answer->back().body, "USERLIST:alice,bob");
}

// ---------------------------------------------------------------------------
// Periodic notices and the statistics file.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, LatencyAndStatsNoticesArrivePeriodically) {
  // A 50 ms notice interval lets both notices arrive quickly.
  startWith({"--notice-interval", "50"});
  Door &alice = door("alice", "lobby", "Alpha_BBS");
  auto latency = alice.find(fromServer("LATENCY:"), 10s, true);
  ASSERT_TRUE(latency) << alice.lastSeen();
  // The latency is one to five digits, sent to no room.
  EXPECT_TRUE(std::regex_match(latency->body, std::regex("LATENCY:[0-9]{1,5}"))) << latency->body;
  EXPECT_EQ(latency->toRoom, "");
  auto stats = alice.find(fromServer("STATS:"), 10s, true);
  ASSERT_TRUE(stats) << alice.lastSeen();
  EXPECT_EQ(stats->body, "STATS:1 1 1 0");

  door("bob", "games", "Beta_BBS");
  ASSERT_TRUE(alice.say("something"));
  // A second door from another site and room, plus one line of chat, must move the figures from 1
  // 1 1 0 to 2 2 2 1.
  EXPECT_TRUE(alice.find(bodyIs("STATS:2 2 2 1"), 10s, true)) << alice.lastSeen();
}

TEST_F(BridgeTest, TheStatisticsFileIsReplacedWholeEveryTime) {
  startWith({"--stats-interval", "10"});
  const fs::path file = bridge_.dir() / "kalostats.dat";
  // Written at start, so the doors see the network at once.
  EXPECT_EQ(readFile(file), "0 0 0 0\n");

  door("alice", "lobby", "Alpha_BBS");
  door("bob", "lobby", "Beta_BBS");
  door("carol", "games", "alpha_bbs");

  // A reader in a tight loop never sees an empty or half-written file.
  const std::regex form("[0-9]{1,5} [0-9]{1,5} [0-9]{1,5} [0-3]\n");
  bool reached = false;
  int reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loop keeps reading until the final line has been seen and 3000 reads have been made, or
  // until 10 s pass. Torn reads are thus also looked for after the last change.
  while (std::chrono::steady_clock::now() < deadline && (!reached || reads < 3000)) {
    const std::string text = readFile(file);
    ++reads;
    ASSERT_TRUE(std::regex_match(text, form)) << "read " << reads << ": '" << text << "'";
    ASSERT_LE(text.size(), 29u + 1);
    // This is the line the file must reach once the three doors are in. Two of the sites differ
    // only in case.
    if (text == "2 2 3 0\n") reached = true;
  }
  EXPECT_TRUE(reached) << readFile(file);
  EXPECT_EQ(bridge_.stop(), 0);
  // After stop, no file named kalostats.dat. followed by anything may remain in the directory.
  for (const auto &entry : fs::directory_iterator(bridge_.dir())) {
    EXPECT_EQ(entry.path().filename().string().find("kalostats.dat."), std::string::npos) << entry.path();
  }
}

// ---------------------------------------------------------------------------
// The log, stopping, and the event loop.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, TheLogShowsWhatHappenedButNeverAPassword) {
  startWith();
  Door &alice = door("alice", "lobby");
  // Each command carries the password after its keyword.
  for (const char *cmd : {"IDENTIFY hunter2", "REGISTER alice hunter2 alice@example.org", "ROOMPASS lobby hunter2",
                          "UPDATE PASSWORD hunter2", "ROOMCONFIG lobby PASSWORD hunter2"}) {
    ASSERT_TRUE(alice.command(cmd));
  }
  // A spoofed packet, an oversized one and one with too few fields all carry the password too. The
  // password must stay out of the log even for packets that are dropped and logged.
  ASSERT_TRUE(alice.send("bob", "lobby", "SERVER", "", "IDENTIFY hunter2"));  // spoofed
  ASSERT_TRUE(alice.raw("alice~Test_BBS~lobby~SERVER~~~IDENTIFY hunter2" + std::string(600, ' ') + "~\n"));
  ASSERT_TRUE(alice.raw("alice~IDENTIFY hunter2~\n"));
  // Waiting for LOGOFF to close the door ensures the bridge has handled every packet before it is
  // stopped and its log read.
  ASSERT_TRUE(alice.command("LOGOFF"));
  ASSERT_TRUE(alice.closedByBridge());
  ASSERT_EQ(bridge_.stop(), 0);

  const std::string log = bridge_.log();
  EXPECT_NE(log.find("source=quibbit-bridge user=alice connection 1 (127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("registered as alice from Test_BBS"), std::string::npos) << log;
  EXPECT_NE(log.find("claims to be from 'bob'"), std::string::npos) << log;
  EXPECT_NE(log.find("over the limit"), std::string::npos) << log;
  EXPECT_NE(log.find("fewer than seven"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(bridge_.output().find("hunter2"), std::string::npos);
  // Every line carries its time stamp.
  std::istringstream lines(log);
  std::string l;
  // Each line must open with a bracketed date and time, then the source field.
  const std::regex stamp(R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] source=quibbit-bridge )");
  while (std::getline(lines, l)) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
}

TEST_F(BridgeTest, StoppingClosesEveryDoorsConnection) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "games");
  // idle is connected but never registered.
  Door idle(bridge_.port());  // never registered
  ASSERT_TRUE(idle.connected());
  // Waiting for the log's "connection 3" ensures the bridge accepted the idle connection before it
  // is stopped.
  ASSERT_TRUE(bridge_.logShows("connection 3"));
  ASSERT_EQ(bridge_.stop(), 0);
  for (Door *d : {&alice, &bob}) {
    EXPECT_TRUE(d->find(bodyIs("NOTIFY:The chat server is shutting down."))) << d->name();
    EXPECT_TRUE(d->closedByBridge()) << d->name();
  }
  // The unregistered connection is closed as well; no notice is checked for it.
  EXPECT_TRUE(idle.closedByBridge());
}

TEST_F(BridgeTest, OneThreadServesEveryDoor) {
  startWith();
  // The thread count is taken before any door connects and must not grow with 30 doors in two
  // rooms.
  const int before = bridge_.threads();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 30; ++i) door("door" + std::to_string(i), i % 2 ? "odd" : "even");
  EXPECT_EQ(bridge_.threads(), before);
  // And all of them are served.
  ASSERT_TRUE(doors_.front()->broadcast("to all"));
  // The first door's broadcast reaching the last door shows the single thread serves them all.
  EXPECT_TRUE(doors_.back()->find(bodyIs("to all")));
}

}  // namespace
