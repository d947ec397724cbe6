// The door as a caller meets it: quibbit runs under a pseudo-terminal in a
// directory of its own, talks to a scripted bridge on 127.0.0.1, and the
// caller's screen is read back through libvterm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common.h"
#include "door_fixture.h"
#include "pty_process.h"
#include "scripted_bridge.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;
using qbtest::Packet;
using qbtest::ServerNotice;

namespace {

// Each test gets a fresh temporary directory, a scripted bridge on its own port and the door under
// a pseudo-terminal read through a 24x80 CP437 screen. Tests call startDoor first and then, to
// chat, enterChat, because the door only connects once "c" is typed at its menu.
class DoorChat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // The bridge's port goes into the config in dir_, and dir_ is also where the door is started.
    writeConfig(bridge_.port());
    // The door runs as the returning user Sysop, so every packet in HandshakeInOrder carries
    // fromUser "Sysop".
    ASSERT_TRUE(qbtest::WriteReturningUser(dir_, "Sysop"));
  }
  void TearDown() override { door_.kill(); }

  // The site name shows how the door cleans it: HandshakeInOrder expects "My_CoolBBS", so the pipe
  // codes go, the space becomes '_', and the '~' (the packet field separator, as the raw sends
  // below show) is dropped.
  void writeConfig(int port) { ASSERT_TRUE(qbtest::WriteDoorConfig(dir_, port, "|09My |15Cool~BBS", "Joe")); }

  void startDoor(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-L", "-SECURITY", "100", "-IP10.0.0.5"};
    for (auto &a : extra) args.push_back(a);
    ASSERT_TRUE(door_.start(qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir_, args))) << door_.error();
    // Returning only once the menu is drawn, so a following "c" reaches the menu and not the
    // start-up screens.
    ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
  }

  // Feeds what the door drew so far and checks the screen.
  bool waitForScreen(const std::string &text, std::chrono::milliseconds timeout = 5s) {
    return qbtest::WaitForScreen(door_, screen_, text, timeout);
  }

  void enterChat() {
    // "c" at the menu enters chat. The wait is for "NEWROOM::", the last packet of the handshake,
    // so a test sees the whole handshake when it starts.
    ASSERT_TRUE(door_.write("c"));
    ASSERT_TRUE(bridge_.waitForClient(5s));
    ASSERT_TRUE(bridge_.waitForBodyContaining("NEWROOM::", 5s));
  }

  // The door writes its activity log as quibbit.log in the directory it runs in.
  std::string readLog() { return tmp_.read("quibbit.log"); }

  qbtest::TempDir tmp_{"qbdoor"};
  std::string dir_;
  qbtest::ScriptedBridge bridge_;
  qbtest::PtyProcess door_;
  qbtest::VTermScreen screen_{24, 80, qbtest::VTermScreen::Encoding::Cp437};
};

TEST_F(DoorChat, HandshakeInOrder) {
  startDoor();
  enterChat();
  auto packets = bridge_.packets();
  std::vector<std::string> bodies;
  for (const auto &p : packets) bodies.push_back(p.body);
  // Only this prefix is compared: the door may send more after joining, so the bodies are cut to
  // the expected length at the next step.
  std::vector<std::string> expected = {"IAMHERE",
                                       "motd",
                                       "TERMSIZE:80x24",  // the whole 24-line terminal in local mode
                                       "BBSMETA: SecLevel(100) SysOp(Joe)",
                                       "USERIP:10.0.0.5",
                                       "|07- |11Sysop |03has arrived.",
                                       "NEWROOM::lobby"};
  ASSERT_GE(bodies.size(), expected.size());
  bodies.resize(expected.size());
  EXPECT_EQ(bodies, expected);
  for (const auto &p : packets) {
    EXPECT_EQ(p.fromUser, "Sysop");
    EXPECT_EQ(p.fromSite, "My_CoolBBS");
    EXPECT_EQ(p.fromRoom, "lobby");
  }
  // The first packet, IAMHERE, is addressed to SERVER. The sixth, the arrival notice, goes to
  // NOTME.
  EXPECT_EQ(packets[0].toUser, "SERVER");
  EXPECT_EQ(packets[5].toUser, "NOTME");
}

TEST_F(DoorChat, LocalAddressAndNoSecuritySendNeitherMetaNorAddress) {
  startDoor({"-SECURITY", "0", "-IP127.0.0.1"});
  enterChat();
  for (const auto &p : bridge_.packets()) {
    EXPECT_EQ(p.body.find("BBSMETA"), std::string::npos);
    EXPECT_EQ(p.body.find("USERIP"), std::string::npos);
  }
}

TEST_F(DoorChat, NoBridgeListening) {
  // With nothing listening the connect fails. The door must then explain, wait for a key, return
  // to its menu and log the failure under the client source.
  bridge_.stopListening();
  startDoor();
  ASSERT_TRUE(door_.write("c"));
  ASSERT_TRUE(waitForScreen("Unable to connect to bridge")) << screen_.dump();
  ASSERT_TRUE(waitForScreen("Press any key")) << screen_.dump();
  ASSERT_TRUE(door_.write(" "));
  ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
  std::string log = readLog();
  EXPECT_NE(log.find("source=quibbit-client Unable to connect to bridge"), std::string::npos) << log;
}

TEST_F(DoorChat, LinesFromTheRoomAppear) {
  startDoor();
  enterChat();
  // The pipe codes in the body become colours, so the screen shows "Ann hello there" with no codes
  // in the text.
  bridge_.send(Packet("Ann", "HerBBS", "lobby", "", "", "lobby", "|11Ann|07 hello there"));
  ASSERT_TRUE(waitForScreen("Ann hello there")) << screen_.dump();
  // A packet split across two writes arrives whole.
  bridge_.send("Bob~HisBBS~lobby~~~lobby~first half ");
  // The raw wire form is fields joined by '~' and ended by "~\n". The 50 ms gap makes the door
  // read the packet in two pieces, which it must join before parsing.
  usleep(50 * 1000);
  bridge_.send("and second half~\n");
  ASSERT_TRUE(waitForScreen("first half and second half")) << screen_.dump();
  // Control bytes from the network never reach the caller's terminal.
  bridge_.send(Packet("Eve", "EvilBBS", "lobby", "", "", "lobby", "sneaky\x1b[2J\x07words"));
  // ESC and BEL are removed and the rest stays as text, so "\x1b[2J\x07" shows as "[2J". The next
  // check confirms that the clear-screen was not obeyed.
  ASSERT_TRUE(waitForScreen("sneaky[2Jwords")) << screen_.dump();
  EXPECT_TRUE(screen_.contains("hello there")) << "the screen was not cleared";
  // Not for this room: not shown.
  bridge_.send(Packet("Zed", "ZBBS", "games", "", "", "games", "elsewhere"));
  // The lobby line is sent after the games line. Once it shows, the games line has been handled,
  // so its absence means it was filtered and not merely late.
  bridge_.send(Packet("Ann", "HerBBS", "lobby", "", "", "lobby", "after the other room"));
  ASSERT_TRUE(waitForScreen("after the other room")) << screen_.dump();
  EXPECT_FALSE(screen_.contains("elsewhere"));
}

TEST_F(DoorChat, TypedLinesGoToTheRoom) {
  startDoor();
  enterChat();
  ASSERT_TRUE(door_.write("hello world\r"));
  ASSERT_TRUE(bridge_.waitForBodyContaining("hello world", 5s));
  auto packets = bridge_.packets();
  const auto &p = packets.back();
  EXPECT_EQ(p.toRoom, "lobby");
  EXPECT_EQ(p.toUser, "");
  // The typed text goes out decorated: the speaker's name between the chatter brackets, with pipe
  // codes around it.
  EXPECT_EQ(p.body, "|08|16<|11|16Sysop|08> |07hello world");
}

TEST_F(DoorChat, PasswordsAreMaskedAsTyped) {
  startDoor();
  enterChat();
  // There is no "\r" yet, so this checks the echo while typing. The argument is drawn as
  // asterisks, one per character.
  ASSERT_TRUE(door_.write("/identify secret"));
  ASSERT_TRUE(waitForScreen("/identify ******")) << screen_.dump();
  EXPECT_FALSE(screen_.contains("secret"));
  ASSERT_TRUE(door_.write("\r"));
  // Only the server gets the password in clear. The log must not contain it.
  ASSERT_TRUE(bridge_.waitForBody("IDENTIFY secret", 5s));
  EXPECT_EQ(readLog().find("secret"), std::string::npos);
}

TEST_F(DoorChat, NickCompletionCyclesThroughTheRoom) {
  startDoor();
  enterChat();
  // The USERLIST notice sets the room's nicks, and the status bar counts them.
  bridge_.send(ServerNotice("USERLIST:Bob,Alice,alan,Alex,Sysop", "lobby"));
  ASSERT_TRUE(waitForScreen("users: 5")) << screen_.dump();
  // "al" matches the nicks case-insensitively in alphabetical order: alan, Alex, Alice. Bob and
  // Sysop are skipped, and a fourth Tab wraps back to alan.
  ASSERT_TRUE(door_.write("hi al\t"));
  ASSERT_TRUE(waitForScreen("hi alan")) << screen_.dump();
  ASSERT_TRUE(door_.write("\t"));
  ASSERT_TRUE(waitForScreen("hi Alex")) << screen_.dump();
  ASSERT_TRUE(door_.write("\t"));
  ASSERT_TRUE(waitForScreen("hi Alice")) << screen_.dump();
  ASSERT_TRUE(door_.write("\t"));
  ASSERT_TRUE(waitForScreen("hi alan")) << screen_.dump();
  ASSERT_TRUE(door_.write("\r"));
  ASSERT_TRUE(bridge_.waitForBodyContaining("hi alan", 5s));
}

TEST_F(DoorChat, ScrollbackViewerOpensWithPageUp) {
  startDoor();
  enterChat();
  // Thirty lines are more than the chat area holds, so the earliest ones are only in the
  // scrollback.
  for (int i = 1; i <= 30; ++i) bridge_.send(Packet("Ann", "HerBBS", "lobby", "", "", "lobby", "line " + std::to_string(i)));
  ASSERT_TRUE(waitForScreen("line 30")) << screen_.dump();
  // ESC [5~ is the PageUp key. It pauses chat and opens the viewer.
  ASSERT_TRUE(door_.write("\x1b[5~"));
  ASSERT_TRUE(waitForScreen("CHAT PAUSED")) << screen_.dump();
  ASSERT_TRUE(waitForScreen("Scrollback")) << screen_.dump();
  ASSERT_TRUE(door_.write("\r"));
  // The screen is fed repeatedly until the pause banner disappears. The redrawn chat must then end
  // with the newest line.
  ASSERT_TRUE(door_.read_until(
      [&] {
        screen_.feed(door_.take_new_output());
        return !screen_.contains("CHAT PAUSED");
      },
      5s))
      << screen_.dump();
  EXPECT_TRUE(screen_.contains("line 30"));
}

TEST_F(DoorChat, QuitSaysGoodbyeAndReturnsToTheMenu) {
  startDoor();
  enterChat();
  ASSERT_TRUE(door_.write("/quit\r"));
  ASSERT_TRUE(bridge_.waitForBody("LOGOFF", 5s));
  auto packets = bridge_.packets();
  ASSERT_GE(packets.size(), 2u);
  // The second-to-last packet is the exit message, sent to NOTME. The last is LOGOFF.
  EXPECT_EQ(packets[packets.size() - 2].body, "|07- |12Sysop |04has left chat.");
  EXPECT_EQ(packets[packets.size() - 2].toUser, "NOTME");
  ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
  EXPECT_TRUE(bridge_.waitForClose(5s));
  // After leaving chat, "q" at the menu ends the door with status 0.
  ASSERT_TRUE(door_.write("q"));
  auto status = door_.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
}

TEST_F(DoorChat, BridgeGoingAwayEndsChat) {
  startDoor();
  enterChat();
  // Closing the connection mid-chat must bring the same notice-and-key path as a failed connect.
  bridge_.disconnect();
  ASSERT_TRUE(waitForScreen("Connection closed")) << screen_.dump();
  ASSERT_TRUE(waitForScreen("Press any key")) << screen_.dump();
  ASSERT_TRUE(door_.write(" "));
  ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
  EXPECT_NE(readLog().find("Connection closed"), std::string::npos);
}

// A line longer than one piece goes out in two, 750 ms apart; the bridge
// going away between them still shows the notice and waits for a key.
TEST_F(DoorChat, BridgeGoingAwayWhileALongLineIsSentStillExplains) {
  startDoor();
  enterChat();
  std::string line;
  // The words word0 to word29 make exactly 200 characters: ten of 6 characters and twenty of 7.
  for (int i = 0; line.size() < 200; ++i) line += "word" + std::to_string(i) + " ";
  ASSERT_TRUE(door_.write(line + "\r"));
  // Reading the door's echo meanwhile, so its output never blocks.
  for (int i = 0; i < 200 && !bridge_.waitForBodyContaining("word0 word1", 1ms); ++i) door_.read_for(25ms);
  ASSERT_TRUE(bridge_.waitForBodyContaining("word0 word1", 1ms));
  ASSERT_FALSE(bridge_.waitForBodyContaining("word21", 1ms)) << "the second piece follows after a pause";
  bridge_.disconnect();
  ASSERT_TRUE(waitForScreen("Connection closed")) << screen_.dump();
  ASSERT_TRUE(waitForScreen("Press any key")) << screen_.dump();
  // The door is still waiting for the key, not back at its menu on its own.
  EXPECT_FALSE(screen_.contains("Make a selection")) << screen_.dump();
  ASSERT_TRUE(door_.write(" "));
  ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
}

TEST_F(DoorChat, HangingUpInChatEndsTheDoor) {
  startDoor();
  enterChat();
  // Hanging up the pseudo-terminal mid-chat must end the door with status 1 and close its bridge
  // connection.
  door_.hang_up();
  auto status = door_.wait_exit(5s);
  ASSERT_TRUE(status) << "the door must notice the hang-up";
  EXPECT_EQ(status->describe(), "exit 1");
  EXPECT_TRUE(bridge_.waitForClose(5s));
}

}  // namespace
