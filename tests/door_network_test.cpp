// Two BBSes on two machines' worth of bridges: each BBS has its own door
// directory and its own quibbit-bridge, the bridges meet through a
// three-node NATS cluster (each on a node of its own), and a caller of each
// BBS chats in the real door on a pseudo-terminal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "door_fixture.h"
#include "nats_cluster.h"
#include "net.h"
#include "pty_process.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;

namespace {

struct Bbs {
  qbtest::TempDir dir{"qbbbs"};
  int port = 0;
  qbtest::PtyProcess bridge;
  qbtest::PtyProcess door;
  qbtest::VTermScreen screen{24, 80, qbtest::VTermScreen::Encoding::Cp437};

  bool see(const std::string &text, std::chrono::milliseconds timeout = 10s) {
    return qbtest::WaitForScreen(door, screen, text, timeout);
  }
  bool seesNow(const std::string &text) {
    door.read_for(300ms);
    screen.feed(door.take_new_output());
    return screen.contains(text);
  }
};

class TwoBbses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.start(3)) << nats_.error();
    const char *names[] = {"Alpha BBS", "Beta BBS"};
    const char *callers[] = {"Ann", "Bob"};
    for (int i = 0; i < 2; ++i) {
      Bbs &b = bbs_[i];
      ASSERT_TRUE(b.dir.ok());
      b.port = qbtest::FreeLoopbackPort();
      ASSERT_NE(b.port, 0);
      ASSERT_TRUE(qbtest::WriteDoorConfig(b.dir.path(), b.port, names[i], "Joe"));
      qbtest::PtyOptions options;
      options.path = QB_BRIDGE_PROGRAM;
      options.args = {"--dir", b.dir.path(), "--network", nats_.urls(i), "--network-name",
                      i == 0 ? "alpha" : "beta", "--stats-interval", "1000"};
      ASSERT_TRUE(b.bridge.start(options)) << b.bridge.error();
      ASSERT_TRUE(b.bridge.read_until("listening", 10s)) << b.bridge.output();
      const auto deadline = std::chrono::steady_clock::now() + 40s;
      while (b.dir.read("quibbit.log").find("network: up") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(b.dir.read("quibbit.log").find("network: up"), std::string::npos) << b.dir.read("quibbit.log");
      ASSERT_TRUE(qbtest::WriteReturningUser(b.dir.path(), callers[i]));
      ASSERT_TRUE(b.door.start(
          qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, b.dir.path(), {"-L", "-USERNAME", callers[i], "-N", "1"})))
          << b.door.error();
      ASSERT_TRUE(b.see("Make a selection")) << b.screen.dump();
    }
  }
  void TearDown() override {
    for (Bbs &b : bbs_) {
      b.door.kill();
      b.bridge.kill();
    }
  }

  Bbs &alpha() { return bbs_[0]; }
  Bbs &beta() { return bbs_[1]; }

  qbtest::NatsCluster nats_;
  Bbs bbs_[2];
};

TEST_F(TwoBbses, CallersOfTwoBbsesChatThroughTheNetwork) {
  ASSERT_TRUE(alpha().door.write("c"));
  ASSERT_TRUE(alpha().see("Ann (Alpha_BBS) is Joining lobby")) << alpha().screen.dump();
  ASSERT_TRUE(beta().door.write("c"));
  ASSERT_TRUE(beta().see("Bob (Beta_BBS) is Joining lobby")) << beta().screen.dump();
  ASSERT_TRUE(alpha().see("Bob (Beta_BBS) is Joining lobby")) << alpha().screen.dump();

  // A line typed on one BBS shows on the other, and back on its own.
  ASSERT_TRUE(alpha().door.write("hello from alpha\r"));
  ASSERT_TRUE(beta().see("hello from alpha")) << beta().screen.dump();
  ASSERT_TRUE(alpha().see("hello from alpha")) << alpha().screen.dump();

  // A direct message crosses to the other BBS and only there.
  ASSERT_TRUE(beta().door.write("/msg Ann psst from beta\r"));
  ASSERT_TRUE(alpha().see("psst from beta")) << alpha().screen.dump();

  // Ann's door asks Bob's door for its version; Bob's door answers by itself.
  ASSERT_TRUE(alpha().door.write("/ctcp Bob VERSION\r"));
  ASSERT_TRUE(alpha().see("VERSION Quibbit")) << alpha().screen.dump();

  // A topic set on Beta shows on Alpha's status bar.
  ASSERT_TRUE(beta().door.write("/topic Two BBSes, one room\r"));
  ASSERT_TRUE(alpha().see("Two BBSes, one room")) << alpha().screen.dump();

  // Bob leaves; Ann's BBS hears his exit message.
  ASSERT_TRUE(beta().door.write("/quit\r"));
  ASSERT_TRUE(alpha().see("Bob has left chat")) << alpha().screen.dump();
}

}  // namespace
