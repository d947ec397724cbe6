// Three callers on three nodes of one BBS, each in the real door on a
// pseudo-terminal, chatting through the real quibbit-bridge.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common.h"
#include "door_fixture.h"
#include "net.h"
#include "pty_process.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;

namespace {

// One caller: the door on its own terminal, and what that terminal shows.
struct Caller {
  std::string name;
  qbtest::PtyProcess door;
  qbtest::VTermScreen screen{24, 80, qbtest::VTermScreen::Encoding::Cp437};

  bool see(const std::string &text, std::chrono::milliseconds timeout = 8s) {
    return qbtest::WaitForScreen(door, screen, text, timeout);
  }
  // Looks again after a moment, for text that must not arrive.
  bool seesNow(const std::string &text) {
    door.read_for(300ms);
    screen.feed(door.take_new_output());
    return screen.contains(text);
  }
  bool type(const std::string &keys) { return door.write(keys); }
};

class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    port_ = qbtest::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(qbtest::WriteDoorConfig(dir_, port_, "Three Node BBS", "Joe"));

    qbtest::PtyOptions options;
    options.path = QB_BRIDGE_PROGRAM;
    options.args = {"--dir", dir_, "--notice-interval", "1000", "--stats-interval", "1000"};
    for (const std::string &a : extraBridgeArgs()) options.args.push_back(a);
    ASSERT_TRUE(bridge_.start(options)) << bridge_.error();
    ASSERT_TRUE(bridge_.read_until("listening", 10s)) << bridge_.output();

    for (const char *name : {"Ann", "Bob", "Cy"}) {
      auto caller = std::make_unique<Caller>();
      caller->name = name;
      ASSERT_TRUE(qbtest::WriteReturningUser(dir_, name));
      ASSERT_TRUE(caller->door.start(qbtest::DoorPtyOptions(
          QB_DOOR_PROGRAM, dir_, {"-L", "-USERNAME", name, "-N", std::to_string(callers_.size() + 1)})))
          << caller->door.error();
      ASSERT_TRUE(caller->see("Make a selection")) << caller->screen.dump();
      callers_.push_back(std::move(caller));
    }
  }

  void TearDown() override {
    for (auto &c : callers_) c->door.kill();
    bridge_.kill();
  }

  virtual std::vector<std::string> extraBridgeArgs() const { return {}; }

  Caller &ann() { return *callers_[0]; }
  Caller &bob() { return *callers_[1]; }
  Caller &cy() { return *callers_[2]; }

  // One after the other: each caller is in the lobby (the bridge has told
  // them of their own joining) before the next one starts, so the ones
  // already there hear every later arrival.
  void allEnterChat() {
    for (auto &c : callers_) {
      ASSERT_TRUE(c->type("c"));
      ASSERT_TRUE(c->see(c->name + " (Three_Node_BBS) is Joining lobby")) << c->screen.dump();
    }
    ASSERT_TRUE(ann().see("Bob (Three_Node_BBS) is Joining lobby")) << ann().screen.dump();
    ASSERT_TRUE(ann().see("Cy (Three_Node_BBS) is Joining lobby")) << ann().screen.dump();
  }

  std::string readLog() { return tmp_.read("quibbit.log"); }

  qbtest::TempDir tmp_{"qbnodes"};
  std::string dir_;
  int port_ = 0;
  qbtest::PtyProcess bridge_;
  std::vector<std::unique_ptr<Caller>> callers_;
};

TEST_F(ThreeNodes, ChatAcrossTheBbs) {
  allEnterChat();

  // Cy moves to another room; the lobby hears the leaving.
  ASSERT_TRUE(cy().type("/join games\r"));
  ASSERT_TRUE(cy().see("#games")) << cy().screen.dump();
  ASSERT_TRUE(ann().see("Leaving")) << ann().screen.dump();

  // Room chat reaches the room (the speaker included) and not the others.
  ASSERT_TRUE(ann().type("hello lobby\r"));
  ASSERT_TRUE(bob().see("hello lobby")) << bob().screen.dump();
  ASSERT_TRUE(ann().see("hello lobby")) << ann().screen.dump();
  EXPECT_FALSE(cy().seesNow("hello lobby"));

  // A topic for the lobby shows on the lobby's status bar.
  ASSERT_TRUE(bob().type("/topic Door games tonight\r"));
  ASSERT_TRUE(ann().see("Door games tonight")) << ann().screen.dump();
  EXPECT_FALSE(cy().seesNow("Door games tonight"));

  // A direct message crosses rooms and reaches only its addressee.
  ASSERT_TRUE(ann().type("/msg Cy psst over here\r"));
  ASSERT_TRUE(cy().see("psst over here")) << cy().screen.dump();
  ASSERT_TRUE(ann().see("DirectMsg->")) << ann().screen.dump();
  EXPECT_FALSE(bob().seesNow("psst over here"));

  // A broadcast reaches every room.
  ASSERT_TRUE(bob().type("/b maintenance at noon\r"));
  ASSERT_TRUE(cy().see("maintenance at noon")) << cy().screen.dump();
  ASSERT_TRUE(ann().see("maintenance at noon")) << ann().screen.dump();

  // CTCP VERSION: Ann asks Bob; Bob's door answers without Bob doing
  // anything, and Ann sees the reply.
  ASSERT_TRUE(ann().type("/ctcp Bob VERSION\r"));
  ASSERT_TRUE(ann().see("VERSION Quibbit")) << ann().screen.dump();

  // Bob leaves with his exit message.
  ASSERT_TRUE(bob().type("/quit\r"));
  ASSERT_TRUE(ann().see("Bob has left chat")) << ann().screen.dump();
  ASSERT_TRUE(bob().see("Make a selection")) << bob().screen.dump();
}

TEST_F(ThreeNodes, TheBridgeStoppingEndsEveryChat) {
  allEnterChat();
  bridge_.signal(SIGTERM);
  for (auto &c : callers_) {
    ASSERT_TRUE(c->see("Connection closed")) << c->name << "\n" << c->screen.dump();
    ASSERT_TRUE(c->type(" "));
    ASSERT_TRUE(c->see("Make a selection")) << c->screen.dump();
  }
  auto status = bridge_.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
  EXPECT_NE(readLog().find("source=quibbit-client Connection closed"), std::string::npos);
}

// A bridge that serves two doors at most.
class FullBridge : public ThreeNodes {
 protected:
  std::vector<std::string> extraBridgeArgs() const override { return {"--max-doors", "2"}; }
};

TEST_F(FullBridge, ADoorTheBridgeRefusesShowsWhyAndReturnsToTheMenu) {
  for (Caller *c : {&ann(), &bob()}) {
    ASSERT_TRUE(c->type("c"));
    ASSERT_TRUE(c->see(c->name + " (Three_Node_BBS) is Joining lobby")) << c->screen.dump();
  }
  ASSERT_TRUE(cy().type("c"));
  ASSERT_TRUE(cy().see("The chat server is full; please try again later.")) << cy().screen.dump();
  ASSERT_TRUE(cy().type(" "));
  ASSERT_TRUE(cy().see("Make a selection")) << cy().screen.dump();
  // The two in chat never heard of it.
  EXPECT_FALSE(ann().seesNow("Cy"));
}

}  // namespace
