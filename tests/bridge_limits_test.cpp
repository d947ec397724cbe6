// quibbit-bridge under pressure: a connection that floods, a storm of junk
// lines, more connections than it has descriptors or room for, and a disk
// that is full or a file-size limit that is reached. In each case the other
// doors go on chatting, the log stays within its bounds, and what could not
// be done is said.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <regex>

#include "bridge_harness.h"

namespace {

using namespace qbtest::bridge;

class BridgeLimits : public testing::Test {
 protected:
  void startWith(std::vector<std::string> args = {}) { ASSERT_TRUE(bridge_.start(std::move(args))); }

  Door &door(const std::string &name, const std::string &room) {
    doors_.push_back(std::make_unique<Door>(bridge_.port()));
    Door &d = *doors_.back();
    EXPECT_TRUE(d.connected());
    EXPECT_TRUE(d.enter(name, room));
    return d;
  }

  std::uintmax_t logBytes(const std::string &name) const {
    std::error_code ec;
    const auto n = fs::file_size(bridge_.dir() / name, ec);
    return ec ? 0 : n;
  }

  Bridge bridge_;
  std::vector<std::unique_ptr<Door>> doors_;
};

// Writes `line` over and over as fast as the socket takes it, from a
// thread of its own so the test can read meanwhile: `lines` times, or
// (with 0) until the bridge closes the connection or the flood is dropped.
class Flood {
 public:
  Flood(int fd, std::string line, int lines) : thread_([this, fd, line, lines] {
      std::string batch;
      for (int i = 0; i < 100; ++i) batch += line;
      for (int sent = 0; lines == 0 ? !stop_ : sent < lines; sent += 100) {
        if (!qbtest::WriteAll(fd, batch)) return;
      }
    }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(BridgeLimits, AFlooderIsToldOnceThenDisconnectedAndTheDoorsBesideItStay) {
  startWith({"--flood-timeout", "500", "--queue-limit", "16384"});
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &mallory = door("mallory", "lobby");
  ASSERT_TRUE(alice.find(bodyHas("mallory (")));
  ASSERT_TRUE(bob.find(bodyHas("mallory (")));

  char *line = createPacket("mallory", "Test_BBS", "lobby", "", "", "lobby", "flood flood flood flood flood");
  ASSERT_NE(line, nullptr);
  {
    // Far past the burst, and on until the bridge has had enough.
    Flood flood(mallory.fd(), line, 0);
    auto told = mallory.until(fromServer("NOTIFY:You are sending too fast"));
    ASSERT_TRUE(told) << mallory.lastSeen();
    auto end = mallory.until(fromServer("TERMINATE:"));
    ASSERT_TRUE(end) << mallory.lastSeen();
    EXPECT_EQ(end->back().body, "TERMINATE:Disconnected for flooding.");
    EXPECT_FALSE(anyHas(*end, "sending too fast")) << "told more than once";
    EXPECT_TRUE(mallory.closedByBridge());
  }
  std::free(line);

  // alice and bob heard part of the flood, then mallory leave, and are
  // still connected and chatting.
  for (Door *d : {&alice, &bob}) {
    auto seen = d->until(bodyHas("mallory is Leaving lobby (flooding)"));
    ASSERT_TRUE(seen) << d->name() << ": " << d->lastSeen();
    const auto flooded = std::count_if(seen->begin(), seen->end(), [](const Packet &p) { return p.fromUser == "mallory"; });
    EXPECT_GT(flooded, 0) << d->name();
    EXPECT_LT(flooded, 2000) << d->name() << ": the flood was passed on unchecked";
  }
  ASSERT_TRUE(alice.say("still here"));
  EXPECT_TRUE(bob.find(bodyIs("still here")));
  ASSERT_TRUE(bob.command("USERLIST"));
  EXPECT_TRUE(bob.find(bodyIs("USERLIST:alice,bob")));
  EXPECT_TRUE(bridge_.logShows("disconnected connection 3"));
  EXPECT_EQ(bridge_.log().find("not reading"), std::string::npos) << bridge_.log();
}

TEST_F(BridgeLimits, APasteWithinTheBurstGoesThroughWhole) {
  startWith({"--packet-burst", "60"});
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  std::string paste;
  for (int i = 0; i < 50; ++i) {
    char *p = createPacket("alice", "Test_BBS", "lobby", "", "", "lobby", ("pasted line " + std::to_string(i)).c_str());
    paste += p;
    std::free(p);
  }
  ASSERT_TRUE(alice.raw(paste));
  auto seen = bob.until(bodyIs("pasted line 49"));
  ASSERT_TRUE(seen) << bob.lastSeen();
  EXPECT_EQ(std::count_if(seen->begin(), seen->end(), [](const Packet &p) { return p.fromUser == "alice"; }), 50);
  EXPECT_FALSE(anyHas(*alice.until(bodyIs("pasted line 49")), "too fast"));
}

TEST_F(BridgeLimits, AJunkLineStormLeavesTheLogWithinItsCap) {
  // No packet limit here: the log's own limits alone must hold.
  startWith({"--packet-rate", "0", "--log-max-bytes", "4096", "--log-files", "1"});
  Door &alice = door("alice", "lobby");
  {
    Door junk(bridge_.port());
    ASSERT_TRUE(junk.connected());
    {
      Flood storm(junk.fd(), "junk without any field separator\n", 50000);
    }
    // A reserved name is always answered with another: when the answer
    // comes, the bridge has been through every junk line.
    ASSERT_TRUE(junk.send("CLIENT", "", "SERVER", "", "IAMHERE"));
    ASSERT_TRUE(junk.find(fromServer("USERNICK:"), 60s));
  }
  ASSERT_TRUE(bridge_.logShows("more log lines left out", 10s));
  EXPECT_LE(logBytes("quibbit.log"), 4096u);
  EXPECT_LE(logBytes("quibbit.log.1"), 4096u);
  EXPECT_FALSE(fs::exists(bridge_.dir() / "quibbit.log.2"));
  // What was left out is counted, not lost without a word.
  const std::string log = readFile(bridge_.dir() / "quibbit.log.1") + bridge_.log();
  EXPECT_TRUE(std::regex_search(log, std::regex("[0-9]+ more (lines about connection 2 were|log lines) left out")))
      << log;
  EXPECT_NE(log.find("fewer than seven"), std::string::npos) << log;

  // Many short visits, each logged in full, move the log aside in turn.
  for (int i = 0; i < 60; ++i) {
    Door visitor(bridge_.port());
    ASSERT_TRUE(visitor.connected());
  }
  ASSERT_TRUE(alice.say("after the storm"));
  ASSERT_TRUE(alice.find(bodyIs("after the storm")));
  EXPECT_TRUE(bridge_.logShows("connection 62 ("));
  EXPECT_LE(logBytes("quibbit.log"), 4096u);
  EXPECT_GT(logBytes("quibbit.log.1"), 0u);
  EXPECT_LE(logBytes("quibbit.log.1"), 4096u);
  EXPECT_FALSE(fs::exists(bridge_.dir() / "quibbit.log.2"));
}

// Connections the bridge cannot serve get a notice and are closed, at once;
// the doors it serves go on.
TEST_F(BridgeLimits, ConnectionsBeyondWhatItCanServeAreRefusedNotLeftHanging) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    rlim_t softFiles, hardFiles;  // 0: as inherited
    int served;                   // doors it takes before refusing
  };
  const Case cases[] = {
      {"--max-doors", {"--max-doors", "3"}, 0, 0, 3},
      // The bridge raises its soft limit to the hard one, keeps some
      // descriptors spare, and serves the rest.
      {"descriptor limit", {}, 40, 64, 64 - 48},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bridge b;
    if (c.softFiles != 0) b.limit(RLIMIT_NOFILE, c.softFiles, c.hardFiles);
    ASSERT_TRUE(b.start(c.args));
    std::vector<std::unique_ptr<Door>> served;
    for (int i = 0; i < c.served; ++i) {
      served.push_back(std::make_unique<Door>(b.port()));
      ASSERT_TRUE(served.back()->connected());
      ASSERT_TRUE(served.back()->enter("caller" + std::to_string(i), "lobby")) << i;
    }
    for (int i = 0; i < 30; ++i) {
      Door extra(b.port());
      ASSERT_TRUE(extra.connected());
      extra.setName("extra");
      // A door sends its handshake at once; the notice must still arrive.
      ASSERT_TRUE(extra.command("IAMHERE"));
      auto end = extra.find(fromServer("TERMINATE:"), 5s);
      ASSERT_TRUE(end) << i << ": " << extra.lastSeen();
      EXPECT_EQ(end->body, "TERMINATE:The chat server is full; please try again later.");
      EXPECT_TRUE(extra.closedByBridge(5s)) << i;
    }
    EXPECT_TRUE(b.logShows("refused a connection from 127.0.0.1"));
    EXPECT_EQ(b.log().find("accept failed"), std::string::npos) << b.log();
    // The served doors still chat.
    ASSERT_TRUE(served.front()->say("all still here"));
    EXPECT_TRUE(served.back()->find(bodyIs("all still here")));
    if (c.softFiles != 0) {
      EXPECT_TRUE(b.logShows("descriptor limit " + std::to_string(c.hardFiles)));
    }
    // One place frees, and a new door is served again.
    served.pop_back();
    ASSERT_TRUE(served.front()->find(bodyHas("is Leaving lobby")));
    Door again(b.port());
    ASSERT_TRUE(again.enter("again", "lobby")) << again.lastSeen();
    EXPECT_EQ(b.stop(), 0);
  }
}

// A tmpfs of a few pages, mounted for the test and taken down after.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path &where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the disk of `dir` with `name`; true when it is full.
bool fill(const fs::path &dir, const char *name) {
  std::ofstream out(dir / name, std::ios::binary);
  const std::string block(4096, 'F');
  for (int i = 0; i < 10000 && out; ++i) out.write(block.data(), block.size()), out.flush();
  struct statvfs st {};
  return ::statvfs(dir.c_str(), &st) == 0 && st.f_bavail == 0;
}

TEST_F(BridgeLimits, AFullDiskIsSaidOnStandardErrorAndTheBridgeGoesOn) {
  const fs::path disk = bridge_.dir() / "disk";
  SmallDisk small(disk);
  // Mounting needs privileges a test may not have.
  ASSERT_TRUE(small.mounted()) << "cannot mount a tmpfs at " << disk << ": " << small.error();
  // The doors' directory is on the small disk, which is then filled up.
  cfg c{};
  safe_strcpy_s(c.port, sizeof c.port, std::to_string(freePort()).c_str());
  ASSERT_EQ(saveData(&c, (disk / "kalo.cfg").c_str()), QB_SAVE_OK);
  ASSERT_TRUE(fill(disk, "filler"));
  ASSERT_TRUE(bridge_.start({"--dir", disk.string(), "--port", std::string(c.port), "--stats-interval", "10"}, false));
  EXPECT_TRUE(fs::exists(disk / "kalo.cfg"));

  Door alice(std::atoi(c.port));
  ASSERT_TRUE(alice.enter("alice", "lobby"));
  std::string out = bridge_.output();
  EXPECT_NE(out.find("cannot write quibbit.log: No space left on device"), std::string::npos) << out;
  EXPECT_NE(out.find("cannot write kalostats.dat: No space left on device"), std::string::npos) << out;
  // Once each, not again for every entry or every rewrite.
  ASSERT_TRUE(alice.say("still going"));
  ASSERT_TRUE(alice.find(bodyIs("still going")));
  std::this_thread::sleep_for(100ms);
  out = bridge_.output();
  EXPECT_EQ(out.find("cannot write kalostats.dat"), out.rfind("cannot write kalostats.dat")) << out;
  EXPECT_EQ(out.find("cannot write quibbit.log"), out.rfind("cannot write quibbit.log")) << out;

  // Space again: both work again, and it is said.
  fs::remove(disk / "filler");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(disk / "kalostats.dat") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fs::exists(disk / "kalostats.dat"));
  ASSERT_TRUE(alice.say("space again"));
  ASSERT_TRUE(alice.find(bodyIs("space again")));
  out = bridge_.output();
  EXPECT_NE(out.find("writing kalostats.dat works again"), std::string::npos) << out;
  EXPECT_NE(out.find("writing quibbit.log works again"), std::string::npos) << out;
  EXPECT_EQ(bridge_.stop(), 0);
}

TEST_F(BridgeLimits, AFileSizeLimitNeitherKillsTheBridgeNorGoesUnsaid) {
  // The log is already past the limit, so every entry fails; the bridge's
  // own output (its first lines) stays below it.
  std::ofstream(bridge_.dir() / "quibbit.log") << std::string(8192, '#') << "\n";
  bridge_.limit(RLIMIT_FSIZE, 4096, 4096);
  startWith({"--log-level", "warning"});
  Door alice(bridge_.port());
  ASSERT_TRUE(alice.enter("alice", "lobby"));
  ASSERT_TRUE(alice.say("past the limit"));
  EXPECT_TRUE(alice.find(bodyIs("past the limit")));
  const std::string out = bridge_.output();
  EXPECT_NE(out.find("cannot write quibbit.log: File too large"), std::string::npos) << out;
  EXPECT_EQ(logBytes("quibbit.log"), 8193u);
  EXPECT_EQ(bridge_.stop(), 0) << "the bridge did not survive the limit";
}

}  // namespace
