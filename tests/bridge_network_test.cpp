// quibbit-bridge linked into a chat network: real nats-server nodes on
// loopback ports (a cluster of three unless a test needs otherwise), two or
// three real bridges on different nodes, and raw protocol clients that speak
// to their own bridge exactly as doors do.
//
// The feature tests share one cluster when they run in one process (each
// uses names and rooms of its own); the tests that kill or stop nodes start
// their own.
//
// Where a test shows that something was NOT delivered it follows with a
// marker published after it: events reach a bridge in the order they were
// published (the test publishes its own with an id, as bridges do, so they
// travel the same ways), so anything the earlier event produced would have
// come first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "bridge_harness.h"
#include "nats_cluster.h"

using namespace qbtest::bridge;
using qbtest::NatsCluster;

namespace {

// Publishes one message with the plain NATS protocol, as a bridge (or an
// intruder) could: INFO, CONNECT, HPUB with the event id a bridge gives its
// events, then PING/PONG so it has been taken. What the server answered;
// "PONG" in it when the server got that far. Without an id of its own the
// message gets a new one, so that it travels both ways a bridge's events
// travel (as published, and through the stream).
std::string natsPublishAs(int port, const std::string &user, const std::string &password, const std::string &subject,
                          const std::string &payload, std::string id = {}) {
  static int published = 0;
  if (id.empty()) id = "test-" + std::to_string(::getpid()) + "-" + std::to_string(++published);
  qbtest::UniqueFd fd(connectTo(AF_INET, "127.0.0.1", port));
  if (!fd) return "cannot connect to NATS";
  const std::string auth = user.empty() ? "" : ",\"user\":\"" + user + "\",\"pass\":\"" + password + "\"";
  const std::string headers = "NATS/1.0\r\nNats-Msg-Id: " + id + "\r\n\r\n";
  const std::string out = "CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true" + auth + "}\r\nHPUB " +
                          subject + " " + std::to_string(headers.size()) + " " +
                          std::to_string(headers.size() + payload.size()) + "\r\n" + headers + payload + "\r\nPING\r\n";
  if (!qbtest::WriteAll(fd.get(), out)) return "cannot write to NATS";
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (in.find("PONG") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const std::string got = qbtest::AsString(qbtest::ReadUntilQuiet(fd.get(), 50ms, 500ms));
    if (got.empty() && qbtest::PeerClosed(fd.get(), 0ms)) break;
    in += got;
  }
  return in;
}

testing::AssertionResult natsPublish(int port, const std::string &subject, const std::string &payload,
                                     const std::string &id = {}) {
  const std::string answer = natsPublishAs(port, "", "", subject, payload, id);
  if (answer.find("PONG") == std::string::npos) return testing::AssertionFailure() << "no PONG: " << answer;
  return testing::AssertionSuccess();
}

Pred chatLine(std::string from, std::string body) {
  return [from, body](const Packet &p) { return p.fromUser == from && p.body == body; };
}

// A bridge of the network: its name, its node first in its list of nodes.
struct NetBridge {
  std::string name;
  std::unique_ptr<Bridge> process = std::make_unique<Bridge>();
};

std::vector<std::string> networkArgs(const NatsCluster &nats, int node, const std::string &name,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--network",   nats.urls(node), "--network-name",       name,
                                "--stats-interval", "200",     "--heartbeat-interval", "300",
                                "--presence-timeout", "3000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

testing::AssertionResult startOnNetwork(Bridge &b, const NatsCluster &nats, int node, const std::string &name,
                                        std::vector<std::string> extra = {}) {
  testing::AssertionResult started = b.start(networkArgs(nats, node, name, std::move(extra)));
  if (!started) return started;
  // A cluster that has just started elects its JetStream leaders first.
  if (!b.logShows("network: up as bridge " + name, 40s))
    return testing::AssertionFailure() << "bridge " << name << " did not join the network: " << b.log();
  return testing::AssertionSuccess();
}

class NetworkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    nats_ = new NatsCluster;
    if (!nats_->start(3)) error_ = nats_->error();
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  Bridge &bridge(const std::string &name, int node) {
    bridges_.push_back(std::make_unique<Bridge>());
    Bridge &b = *bridges_.back();
    EXPECT_TRUE(startOnNetwork(b, *nats_, node, name));
    return b;
  }
  Door &door(Bridge &b, const std::string &name, const std::string &room, const std::string &site) {
    doors_.push_back(std::make_unique<Door>(b.port(), site));
    Door &d = *doors_.back();
    EXPECT_TRUE(d.connected());
    EXPECT_TRUE(d.enter(name, room));
    return d;
  }

  // Bridges `first` (node 0) and `second` (node 1), a caller of each in
  // `room`, the first caller told the second has joined.
  struct TwoBridges {
    Bridge &first, &second;
    Door &here, &there;
  };
  TwoBridges twoBridgesInRoom(const std::string &first, const std::string &second, const std::string &here,
                              const std::string &there, const std::string &room) {
    Bridge &a = bridge(first, 0);
    Bridge &b = bridge(second, 1);
    Door &d = door(a, here, room, "BBS_" + first);
    Door &e = door(b, there, room, "BBS_" + second);
    EXPECT_TRUE(d.find(bodyIs("NOTIFY:" + there + " (BBS_" + second + ") is Joining " + room)));
    return {a, b, d, e};
  }

  static NatsCluster *nats_;
  static std::string error_;
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<std::unique_ptr<Door>> doors_;
};

NatsCluster *NetworkTest::nats_ = nullptr;
std::string NetworkTest::error_;

TEST_F(NetworkTest, RoomChatNoticesListsAndStatisticsSpanThreeBridges) {
  Bridge &a = bridge("alpha", 0);
  Bridge &b = bridge("beta", 1);
  Bridge &c = bridge("gamma", 2);
  Door &ann = door(a, "ann", "plaza", "BBS_A");
  Door &bob = door(b, "bob", "plaza", "BBS_B");
  ASSERT_TRUE(ann.find(bodyIs("NOTIFY:bob (BBS_B) is Joining plaza"))) << ann.lastSeen();
  Door &cid = door(c, "cid", "plaza", "BBS_C");
  ASSERT_TRUE(ann.find(bodyIs("NOTIFY:cid (BBS_C) is Joining plaza"))) << ann.lastSeen();
  ASSERT_TRUE(bob.find(bodyIs("NOTIFY:cid (BBS_C) is Joining plaza"))) << bob.lastSeen();

  // The user list holds every bridge's callers; /users shows each one's BBS.
  ASSERT_TRUE(cid.command("USERLIST"));
  auto list = cid.find(fromServer("USERLIST:"));
  ASSERT_TRUE(list);
  std::set<std::string> names;
  {
    std::string v = list->body.substr(9);
    for (std::size_t pos = 0; pos <= v.size();) {
      const std::size_t comma = std::min(v.find(',', pos), v.size());
      names.insert(v.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"ann", "bob", "cid"}));
  ASSERT_TRUE(bob.command("USERS"));
  auto users = bob.until(bodyIs("NOTIFY:cid (BBS_C)"));
  ASSERT_TRUE(users) << bob.lastSeen();
  EXPECT_TRUE(anyHas(*users, "NOTIFY:In plaza: 3"));
  EXPECT_TRUE(anyHas(*users, "NOTIFY:ann (BBS_A)"));

  // A line reaches every bridge's callers once, with the sender's BBS.
  ASSERT_TRUE(ann.say("|07hello, network"));
  for (Door *d : {&ann, &bob, &cid}) {
    auto got = d->find(chatLine("ann", "|07hello, network"));
    ASSERT_TRUE(got) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(got->fromSite, "BBS_A");
    EXPECT_EQ(got->toRoom, "plaza");
  }
  ASSERT_TRUE(cid.say("marker"));
  auto rest = bob.until(chatLine("cid", "marker"));
  ASSERT_TRUE(rest);
  EXPECT_FALSE(anyHas(*rest, "hello, network")) << "a line came twice";

  // Network-wide statistics: three BBSes, one room, three users.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = readFile(b.dir() / "kalostats.dat");
    if (stats.rfind("3 1 3 ", 0) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(stats.substr(0, 6), "3 1 3 ") << stats;

  // Moving and leaving are told to the other bridges' callers.
  cid.setRoom("attic");
  ASSERT_TRUE(cid.command("NEWROOM:plaza:attic"));
  EXPECT_TRUE(ann.find(bodyIs("NOTIFY:cid is Leaving plaza"))) << ann.lastSeen();
  EXPECT_TRUE(bob.find(bodyIs("NOTIFY:cid is Leaving plaza"))) << bob.lastSeen();
  ASSERT_TRUE(ann.command("LIST"));
  auto rooms = ann.until(bodyHas("attic - 1 user - No topic set"));
  ASSERT_TRUE(rooms) << ann.lastSeen();
  EXPECT_TRUE(anyHas(*rooms, "NOTIFY:Rooms: 2"));
  ASSERT_TRUE(bob.command("WHOON"));
  auto online = bob.until(bodyHas("cid (BBS_C) in attic"));
  ASSERT_TRUE(online) << bob.lastSeen();
  EXPECT_TRUE(anyHas(*online, "NOTIFY:Online: 3"));

  ASSERT_TRUE(ann.command("LOGOFF"));
  EXPECT_TRUE(bob.find(bodyIs("NOTIFY:ann is Leaving plaza (logged off)"))) << bob.lastSeen();
  ASSERT_TRUE(bob.command("USERLIST"));
  EXPECT_TRUE(bob.find(bodyIs("USERLIST:bob")));
}

TEST_F(NetworkTest, DirectMessagesBroadcastsTopicsAnnouncementsAndCtcpCrossBridges) {
  Bridge &a = bridge("delta", 0);
  Bridge &b = bridge("epsilon", 1);
  Door &dee = door(a, "dee", "den", "BBS_D");
  Door &eve = door(b, "eve", "hall", "BBS_E");
  Door &fay = door(b, "fay", "den", "BBS_E");
  ASSERT_TRUE(dee.find(bodyIs("NOTIFY:fay (BBS_E) is Joining den"))) << dee.lastSeen();

  // Direct messages both ways, between rooms.
  ASSERT_TRUE(dee.tell("eve", "psst"));
  auto dm = eve.find(chatLine("dee", "psst"));
  ASSERT_TRUE(dm) << eve.lastSeen();
  EXPECT_EQ(dm->toUser, "eve");
  EXPECT_EQ(dm->toRoom, "");
  EXPECT_EQ(dm->fromSite, "BBS_D");
  ASSERT_TRUE(eve.tell("DEE", "back at you"));
  auto reply = dee.find(chatLine("eve", "back at you"));
  ASSERT_TRUE(reply) << dee.lastSeen();
  EXPECT_EQ(reply->toUser, "dee");
  ASSERT_TRUE(dee.tell("nobody", "hello?"));
  EXPECT_TRUE(dee.find(bodyIs("NOTIFY:No such user: nobody")));

  // A broadcast reaches every room of every bridge.
  ASSERT_TRUE(eve.broadcast("all hands"));
  for (Door *d : {&dee, &fay, &eve}) EXPECT_TRUE(d->find(chatLine("eve", "all hands"))) << d->name();

  // A topic is the room's on every bridge.
  ASSERT_TRUE(dee.command("NEWTOPIC:den:Cakes"));
  EXPECT_TRUE(fay.find(bodyIs("ROOMTOPIC:den:Cakes"))) << fay.lastSeen();
  EXPECT_TRUE(fay.find(bodyIs("NOTIFY:dee set the topic of den: Cakes"))) << fay.lastSeen();

  // Join announcements reach the room on the other bridge, not other rooms.
  ASSERT_TRUE(fay.announce("fay waves"));
  auto ann = dee.find(chatLine("fay", "fay waves"));
  ASSERT_TRUE(ann) << dee.lastSeen();
  EXPECT_EQ(ann->toUser, "NOTME");

  // CTCP: a query to one caller elsewhere and the answer back; a query to
  // everyone reaches everyone but the asker.
  ASSERT_TRUE(dee.ctcp("eve", "[CTCP] dee eve PING 123"));
  auto q = eve.find(bodyIs("[CTCP] dee eve PING 123"));
  ASSERT_TRUE(q) << eve.lastSeen();
  EXPECT_EQ(q->fromRoom, kCtcp);
  EXPECT_EQ(q->toRoom, kCtcp);
  EXPECT_EQ(q->toUser, "eve");
  ASSERT_TRUE(eve.ctcp("dee", "[CTCP-REPLY] eve PING 123"));
  auto answer = dee.find(bodyIs("[CTCP-REPLY] eve PING 123"));
  ASSERT_TRUE(answer) << dee.lastSeen();
  EXPECT_EQ(answer->fromUser, "eve");
  ASSERT_TRUE(eve.ctcp("", "[CTCP] eve * VERSION"));
  EXPECT_TRUE(dee.find(bodyIs("[CTCP] eve * VERSION"))) << dee.lastSeen();
  EXPECT_TRUE(fay.find(bodyIs("[CTCP] eve * VERSION"))) << fay.lastSeen();
  ASSERT_TRUE(eve.say("marker"));
  auto own = eve.until(chatLine("eve", "marker"));
  ASSERT_TRUE(own);
  EXPECT_FALSE(anyHas(*own, "VERSION")) << "the asker got its own query";
}

TEST_F(NetworkTest, ANameHeldOnAnotherBridgeGetsAFreeVariantAndIsFreedAtLogoff) {
  Bridge &a = bridge("zeta", 0);
  Bridge &b = bridge("eta", 1);
  Door &gus = door(a, "gus", "yard", "BBS_Z");
  Door &wit = door(b, "wit", "yard", "BBS_H");

  struct Case {
    std::string asked, given;
  };
  for (const Case &c : {Case{"gus", "gus2"}, Case{"GUS", "GUS2"}}) {
    Door other(b.port(), "BBS_H");
    other.setName(c.asked);
    other.setRoom("yard");
    ASSERT_TRUE(other.command("IAMHERE"));
    auto nick = other.find(fromServer("USERNICK:"));
    ASSERT_TRUE(nick) << c.asked << ": " << other.lastSeen();
    EXPECT_EQ(nick->body, "USERNICK:" + c.given);
    EXPECT_EQ(nick->toUser, c.asked);
  }

  ASSERT_TRUE(gus.command("LOGOFF"));
  ASSERT_TRUE(gus.closedByBridge());
  // Free everywhere once the other bridge has heard of it.
  ASSERT_TRUE(wit.find(bodyIs("NOTIFY:gus is Leaving yard (logged off)"))) << wit.lastSeen();
  Door again(b.port(), "BBS_H");
  again.setName("gus");
  again.setRoom("yard");
  ASSERT_TRUE(again.command("IAMHERE") && again.command("NEWROOM::yard"));
  auto got = again.until(bodyIs("NOTIFY:gus (BBS_H) is Joining yard"));
  ASSERT_TRUE(got) << again.lastSeen();
  EXPECT_FALSE(anyHas(*got, "USERNICK"));
}

TEST_F(NetworkTest, ForgedSendersAreRefused) {
  auto [a, b, hal, ivy] = twoBridgesInRoom("theta", "iota", "hal", "ivy", "vault");
  ASSERT_FALSE(HasFailure());

  // Another bridge speaking for hal, and a bridge nobody registered.
  const int port = nats_->clientPort(1);
  ASSERT_TRUE(natsPublish(port, "qb.ev.iota", "L~hal~BBS_theta~vault~forged by iota"));
  ASSERT_TRUE(natsPublish(port, "qb.ev.mallory", "J~hal~BBS_M~vault"));
  ASSERT_TRUE(natsPublish(port, "qb.ev.mallory", "L~mal~BBS_M~vault~forged by mallory"));
  // A bridge that first rewrites the name store, where every bridge may
  // write, to make another bridge's caller its own (the key is "u" and the
  // name's bytes in hex).
  ASSERT_TRUE(natsPublish(port, "$KV.qb_names.u697679", "mallory~BBS_M"));
  ASSERT_TRUE(natsPublish(port, "qb.ev.mallory", "L~ivy~BBS_M~vault~forged through the name store"));
  // A door cannot send as another bridge's caller either.
  ASSERT_TRUE(ivy.send("hal", "vault", "", "vault", "forged by a door"));
  // Nor make its text a server notice on the other bridge.
  ASSERT_TRUE(ivy.say("USERNICK:owned"));
  auto seen = hal.until(chatLine("ivy", "USERNICK:owned"));
  ASSERT_TRUE(seen) << hal.lastSeen();
  EXPECT_FALSE(anyHas(*seen, "forged")) << hal.lastSeen();
  EXPECT_FALSE(anyHas(*seen, "hal is Leaving"));
  EXPECT_EQ(seen->back().fromUser, "ivy");
  EXPECT_TRUE(a.logShows("dropped an event from bridge iota"));
  EXPECT_TRUE(a.logShows("from bridge mallory"));
  EXPECT_TRUE(a.logShows("'ivy' is a caller of bridge iota"));
}

TEST_F(NetworkTest, AnEventPublishedAgainIsShownOnce) {
  auto [a, b, una, vin] = twoBridgesInRoom("lambda2", "mu2", "una", "vin", "echo");
  ASSERT_FALSE(HasFailure());
  // What bridge mu2 does when the acknowledgement of an event is lost: it
  // publishes the same event, with the same id, again. Una reads it once,
  // whichever way each copy reaches her bridge.
  for (int node : {1, 2, 0}) ASSERT_TRUE(natsPublish(nats_->clientPort(node), "qb.ev.mu2", "L~vin~BBS_mu2~echo~only once", "mu2-again-1"));
  ASSERT_TRUE(vin.say("marker"));
  auto seen = una.until(chatLine("vin", "marker"));
  ASSERT_TRUE(seen) << una.lastSeen();
  EXPECT_EQ(std::count_if(seen->begin(), seen->end(), chatLine("vin", "only once")), 1) << una.lastSeen();
  // A copy that comes after the marker would come right behind it.
  EXPECT_FALSE(una.find(chatLine("vin", "only once"), 1s));
}

TEST_F(NetworkTest, ACallerJoiningARoomGetsItsLastTwentyLines) {
  Bridge &a = bridge("kappa", 0);
  Bridge &b = bridge("lambda", 1);
  Door &jon = door(a, "jon", "saga", "BBS_K");
  Door &lee = door(b, "lee", "saga", "BBS_L");
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(jon.say("line " + std::to_string(i)));
  ASSERT_TRUE(lee.find(chatLine("jon", "line 25"))) << lee.lastSeen();

  auto expectHistory = [](Door &d) {
    auto got = d.until(bodyHas(d.name() + " ("));
    ASSERT_TRUE(got) << d.lastSeen();
    std::vector<std::string> lines;
    bool inside = false, closed = false;
    for (const Packet &p : *got) {
      if (p.body == "NOTIFY:Earlier lines in saga:") inside = true;
      else if (p.body == "NOTIFY:End of the earlier lines in saga.") {
        closed = true;
        inside = false;
      } else if (inside) {
        lines.push_back(p.body);
        EXPECT_EQ(p.fromUser, "jon");
        EXPECT_EQ(p.toRoom, "saga");
      }
    }
    EXPECT_TRUE(closed) << d.lastSeen();
    std::vector<std::string> want;
    for (int i = 6; i <= 25; ++i) want.push_back("line " + std::to_string(i));
    EXPECT_EQ(lines, want);
  };
  Door kim(b.port(), "BBS_L");
  kim.setName("kim");
  kim.setRoom("saga");
  ASSERT_TRUE(kim.command("IAMHERE") && kim.command("NEWROOM::saga"));
  expectHistory(kim);

  // A bridge that starts later reads the lines from the stream.
  Bridge &c = bridge("mu", 2);
  Door mia(c.port(), "BBS_M");
  mia.setName("mia");
  mia.setRoom("saga");
  ASSERT_TRUE(mia.command("IAMHERE") && mia.command("NEWROOM::saga"));
  expectHistory(mia);
}

TEST_F(NetworkTest, ACallerOfAKilledBridgeTimesOutEverywhereAndComesBackWithIt) {
  Bridge &a = bridge("nu", 0);
  auto b = std::make_unique<Bridge>();
  ASSERT_TRUE(startOnNetwork(*b, *nats_, 1, "xi"));
  Door &nan = door(a, "nan", "dock", "BBS_N");
  {
    Door oz(b->port(), "BBS_X");
    ASSERT_TRUE(oz.enter("oz", "dock"));
    ASSERT_TRUE(nan.find(bodyIs("NOTIFY:oz (BBS_X) is Joining dock")));
    ::kill(b->pid(), SIGKILL);
    b->waitForExit();
  }
  // The presence time of this test is 3 s.
  ASSERT_TRUE(nan.find(bodyIs("NOTIFY:oz is Leaving dock (Timeout)"), 15s)) << nan.lastSeen();

  // The bridge comes back under its name; its caller keeps the name.
  b = std::make_unique<Bridge>();
  ASSERT_TRUE(startOnNetwork(*b, *nats_, 1, "xi"));
  Door oz(b->port(), "BBS_X");
  ASSERT_TRUE(oz.enter("oz", "dock"));
  ASSERT_TRUE(nan.find(bodyIs("NOTIFY:oz (BBS_X) is Joining dock"))) << nan.lastSeen();
  ASSERT_TRUE(oz.say("I'm back"));
  EXPECT_TRUE(nan.find(chatLine("oz", "I'm back")));
}

// ---------------------------------------------------------------------------
// Faults of the network itself.
// ---------------------------------------------------------------------------

TEST(NetworkFaults, ANodeFailureLosesAndRepeatsNoLine) {
  NatsCluster nats;
  ASSERT_TRUE(nats.start(3)) << nats.error();
  // The talker's bridge and one listener's bridge on the node that fails.
  Bridge a, b, c;
  // pat talks at 50 lines a second, beyond a caller's packet limit. The
  // failover of a loaded machine may outlast the short presence time the
  // other tests use; this one is about the stream, so callers keep theirs.
  const std::string presence = "30000";
  ASSERT_TRUE(startOnNetwork(a, nats, 0, "pa", {"--packet-rate", "0", "--presence-timeout", presence}));
  ASSERT_TRUE(startOnNetwork(b, nats, 0, "pb", {"--presence-timeout", presence}));
  ASSERT_TRUE(startOnNetwork(c, nats, 1, "pc", {"--presence-timeout", presence}));
  Door pat(a.port(), "BBS_PA"), quinn(b.port(), "BBS_PB"), rae(c.port(), "BBS_PC");
  ASSERT_TRUE(quinn.enter("quinn", "relay"));
  ASSERT_TRUE(rae.enter("rae", "relay"));
  ASSERT_TRUE(pat.enter("pat", "relay"));
  ASSERT_TRUE(quinn.find(bodyIs("NOTIFY:pat (BBS_PA) is Joining relay")));
  ASSERT_TRUE(rae.find(bodyIs("NOTIFY:pat (BBS_PA) is Joining relay")));

  constexpr int kLines = 120;
  for (int i = 1; i <= kLines; ++i) {
    if (i == 40) nats.kill(0);
    ASSERT_TRUE(pat.say("n " + std::to_string(i)));
    std::this_thread::sleep_for(20ms);
  }
  for (Door *d : {&quinn, &rae}) {
    std::map<std::string, int> count;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (count.size() < kLines && std::chrono::steady_clock::now() < deadline) {
      auto p = d->find([](const Packet &p) { return p.fromUser == "pat"; }, 2s);
      if (p) ++count[p->body];
    }
    // Anything repeated would come right behind; look a little longer.
    while (auto p = d->find([](const Packet &p) { return p.fromUser == "pat"; }, 500ms)) ++count[p->body];
    EXPECT_EQ(count.size(), static_cast<std::size_t>(kLines)) << d->name() << " lost lines";
    for (const auto &[body, n] : count) EXPECT_EQ(n, 1) << d->name() << ": " << body;
  }
}

TEST(NetworkFaults, ABridgeWithoutItsNetworkServesItsDoorsAndSaysSoOnce) {
  NatsCluster nats;
  ASSERT_TRUE(nats.start(1)) << nats.error();
  Bridge a, b;
  ASSERT_TRUE(startOnNetwork(a, nats, 0, "sa"));
  ASSERT_TRUE(startOnNetwork(b, nats, 0, "sb"));
  Door sam(a.port(), "BBS_SA"), tia(a.port(), "BBS_SA"), uma(b.port(), "BBS_SB");
  ASSERT_TRUE(uma.enter("uma", "porch"));
  ASSERT_TRUE(sam.enter("sam", "porch"));
  ASSERT_TRUE(tia.enter("tia", "porch"));

  nats.kill(0);
  const std::string down = "NOTIFY:Chat network unavailable - you are chatting with this BBS only for now.";
  ASSERT_TRUE(sam.find(bodyIs(down), 20s)) << sam.lastSeen();
  ASSERT_TRUE(tia.say("still here"));
  auto local = sam.until(chatLine("tia", "still here"));
  ASSERT_TRUE(local) << sam.lastSeen();
  ASSERT_TRUE(sam.command("USERLIST"));
  auto list = sam.find(fromServer("USERLIST:"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body.find("uma"), std::string::npos) << "a caller out of reach is still listed";

  ASSERT_TRUE(nats.restart(0)) << nats.error();
  auto back = sam.until(fromServer("RECONNECT"), 30s);
  ASSERT_TRUE(back) << sam.lastSeen();
  EXPECT_FALSE(anyHas(*back, "unavailable")) << "told more than once";
  // The door answers RECONNECT by announcing itself again.
  ASSERT_TRUE(sam.command("IAMHERE"));
  ASSERT_TRUE(sam.command("NEWROOM::porch"));
  ASSERT_TRUE(uma.find(bodyHas("sam (BBS_SA) is Joining porch"), 20s)) << uma.lastSeen();
  ASSERT_TRUE(sam.say("back again"));
  EXPECT_TRUE(uma.find(chatLine("sam", "back again"))) << uma.lastSeen();
}

TEST(NetworkFaults, ABridgeStartedWhileItsNetworkIsAwayServesItsDoorsAndJoinsLater) {
  NatsCluster nats;
  ASSERT_TRUE(nats.start(1)) << nats.error();
  nats.kill(0);
  Bridge a;
  ASSERT_TRUE(a.start(networkArgs(nats, 0, "wa")));
  Door xan(a.port(), "BBS_WA"), yul(a.port(), "BBS_WA");
  xan.setName("xan");
  xan.setRoom("shed");
  ASSERT_TRUE(xan.command("IAMHERE") && xan.command("NEWROOM::shed"));
  auto greeting = xan.until(bodyIs("NOTIFY:xan (BBS_WA) is Joining shed"));
  ASSERT_TRUE(greeting) << xan.lastSeen();
  EXPECT_EQ(std::count_if(greeting->begin(), greeting->end(),
                          [](const Packet &p) { return p.body.find("network unavailable") != std::string::npos; }),
            1);
  ASSERT_TRUE(yul.enter("yul", "shed"));
  ASSERT_TRUE(yul.say("local"));
  ASSERT_TRUE(xan.find(chatLine("yul", "local")));

  ASSERT_TRUE(nats.restart(0)) << nats.error();
  ASSERT_TRUE(a.logShows("network: up as bridge wa", 40s)) << a.log();
  ASSERT_TRUE(xan.find(fromServer("RECONNECT"), 20s)) << xan.lastSeen();
  Bridge b;
  ASSERT_TRUE(startOnNetwork(b, nats, 0, "wb"));
  Door zoe(b.port(), "BBS_WB");
  ASSERT_TRUE(zoe.enter("zoe", "shed"));
  ASSERT_TRUE(xan.find(bodyIs("NOTIFY:zoe (BBS_WB) is Joining shed"))) << xan.lastSeen();
  ASSERT_TRUE(zoe.command("USERLIST"));
  auto list = zoe.find(fromServer("USERLIST:"));
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("xan"), std::string::npos) << list->body;
  EXPECT_NE(list->body.find("yul"), std::string::npos) << list->body;
}

// The example authorization of the source tree, as a sysop would use it.
TEST(NetworkSecurity, TheExampleAuthorizationLetsEachBridgeWorkAndPublishOnlyAsItself) {
  const std::string authorization = readFile(QB_NATS_AUTH_EXAMPLE);
  ASSERT_NE(authorization.find("authorization"), std::string::npos);
  NatsCluster nats;
  ASSERT_TRUE(nats.start(1, authorization)) << nats.error();
  qbtest::TempDir secrets("qbsecret");
  const std::string alphaPass = secrets.write("alpha", "alpha-password-change-me\n");
  const std::string betaPass = secrets.write("beta", "beta-password-change-me\n");
  Bridge a, b;
  ASSERT_TRUE(startOnNetwork(a, nats, 0, "alpha", {"--network-user", "alpha", "--network-password-file", alphaPass}));
  ASSERT_TRUE(startOnNetwork(b, nats, 0, "beta", {"--network-user", "beta", "--network-password-file", betaPass}));
  Door vic(a.port(), "BBS_V"), wes(b.port(), "BBS_W");
  ASSERT_TRUE(vic.enter("vic", "lock"));
  ASSERT_TRUE(wes.enter("wes", "lock"));
  ASSERT_TRUE(vic.find(bodyIs("NOTIFY:wes (BBS_W) is Joining lock"))) << vic.lastSeen();
  ASSERT_TRUE(wes.say("allowed"));
  EXPECT_TRUE(vic.find(chatLine("wes", "allowed"))) << vic.lastSeen();

  // Bridge alpha's user cannot publish on beta's subject.
  const std::string answer =
      natsPublishAs(nats.clientPort(0), "alpha", "alpha-password-change-me", "qb.ev.beta", "L~wes~BBS_W~lock~forged");
  EXPECT_NE(answer.find("Permissions Violation"), std::string::npos) << answer;
  // Without a user nothing gets in.
  EXPECT_NE(natsPublishAs(nats.clientPort(0), "", "", "qb.ev.beta", "x").find("Authorization"), std::string::npos);
  ASSERT_TRUE(wes.say("marker"));
  auto seen = vic.until(chatLine("wes", "marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "forged"));
  // The password is in neither bridge's log nor output.
  for (Bridge *br : {&a, &b}) {
    EXPECT_EQ(br->log().find("password-change-me"), std::string::npos);
    EXPECT_EQ(br->output().find("password-change-me"), std::string::npos);
  }
}

TEST(NetworkStop, ABridgeStoppedWhileEventsPourInEndsCleanly) {
  NatsCluster nats;
  ASSERT_TRUE(nats.start(1)) << nats.error();
  Bridge source;
  ASSERT_TRUE(startOnNetwork(source, nats, 0, "flood", {"--packet-rate", "0"}));
  Door talker(source.port(), "BBS_F");
  ASSERT_TRUE(talker.enter("tor", "flow"));
  // Thousands of lines a second while `pouring`. The talker reads what its
  // bridge sends back (its own lines among them), as a door does, or the
  // bridge would drop it for not reading.
  std::atomic<bool> talking{true}, pouring{false};
  std::thread talk([&] {
    char scratch[65536];
    for (int i = 0; talking; ++i) {
      if (!pouring) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (!talker.say("line " + std::to_string(i))) break;
      while (::recv(talker.fd(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
      }
      if (i % 20 == 0) std::this_thread::sleep_for(2ms);
    }
  });
  struct Join {
    std::atomic<bool> &talking;
    std::thread &talk;
    ~Join() {
      talking = false;
      talk.join();
    }
  } join{talking, talk};
  // Events arrive both ways all the time a bridge stops; a stop that waits
  // on the network client for good leaves the BBS without its bridge. (The
  // lines pause while each bridge starts, so that a loaded machine still
  // lets the door in.)
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bridge b;
    ASSERT_TRUE(startOnNetwork(b, nats, 0, "sink" + std::to_string(round)));
    Door d(b.port(), "BBS_S");
    ASSERT_TRUE(d.enter("sue" + std::to_string(round), "flow"));
    pouring = true;
    EXPECT_TRUE(d.find([](const Packet &p) { return p.fromUser == "tor"; }, 10s)) << d.lastSeen();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(b.stop(), 0) << b.log();
    pouring = false;
  }
}

TEST(NetworkSetUp, AMissingNatsServerFailsClearly) {
  NatsCluster nats("/nonexistent/nats-server");
  EXPECT_FALSE(nats.start(1));
  EXPECT_NE(nats.error().find("nats-server is not installed"), std::string::npos) << nats.error();
}

}  // namespace
