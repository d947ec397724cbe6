// The caller's record saved on a full disk, met through the real door:
// the door runs under a file-size limit too small for the record (as a
// full disk would stop the write), keeps the old record whole, tells the
// caller and logs why.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

#include "common.h"
#include "door_fixture.h"
#include "pty_process.h"
#include "scripted_bridge.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;

namespace {

const char *const kNotSaved = "Your changes could not be saved; they last until you leave.";

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ASSERT_TRUE(qbtest::WriteDoorConfig(dir_, bridge_.port(), "Test BBS", "Joe"));
    ASSERT_TRUE(qbtest::WriteReturningUser(dir_, "Sysop"));
    record_ = tmp_.read("userdata/Sysop.dat");
    ASSERT_EQ(record_.size(), sizeof(user));
  }
  void TearDown() override { door_.kill(); }

  // Starts the door with files limited to 200 bytes: a log line fits, the
  // 244-byte record does not.  The limit is the door's alone (it is set
  // only around the start); the door must neither die of SIGXFSZ nor lose
  // the old record.
  void startDoor() {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool started = door_.start(qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir_, {"-L"}));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(started) << door_.error();
    ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
  }

  bool waitForScreen(const std::string &text) { return qbtest::WaitForScreen(door_, screen_, text, 10s); }

  void expectOldRecordAndReason() {
    EXPECT_EQ(tmp_.read("userdata/Sysop.dat"), record_);
    const std::string log = tmp_.read("quibbit.log");
    EXPECT_NE(log.find("Unable to save userdata/Sysop.dat: File too large"), std::string::npos) << log;
  }

  void quitDoor() {
    ASSERT_TRUE(door_.write("q"));
    auto status = door_.wait_exit(10s);
    ASSERT_TRUE(status) << screen_.dump();
    EXPECT_EQ(status->describe(), "exit 0");
  }

  qbtest::TempDir tmp_{"qbfull"};
  std::string dir_;
  std::string record_;
  qbtest::ScriptedBridge bridge_;
  qbtest::PtyProcess door_;
  qbtest::VTermScreen screen_{24, 80, qbtest::VTermScreen::Encoding::Cp437};
};

TEST_F(FullDisk, SettingsThatCannotBeSavedAreReported) {
  startDoor();
  ASSERT_TRUE(door_.write("s"));
  ASSERT_TRUE(waitForScreen("Chatter Settings")) << screen_.dump();
  ASSERT_TRUE(door_.write("4"));
  ASSERT_TRUE(waitForScreen("Chat sounds are now ON")) << screen_.dump();
  ASSERT_TRUE(door_.write(" "));
  ASSERT_TRUE(waitForScreen("Chatter Settings")) << screen_.dump();
  ASSERT_TRUE(door_.write("q"));
  ASSERT_TRUE(waitForScreen(kNotSaved)) << screen_.dump();
  ASSERT_TRUE(door_.write(" "));
  ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
  expectOldRecordAndReason();
  quitDoor();
}

TEST_F(FullDisk, ARecordThatCannotBeSavedAfterChatIsReported) {
  startDoor();
  ASSERT_TRUE(door_.write("c"));
  ASSERT_TRUE(bridge_.waitForClient(5s));
  ASSERT_TRUE(bridge_.waitForBodyContaining("NEWROOM::", 5s));
  ASSERT_TRUE(door_.write("/quit\r"));
  ASSERT_TRUE(waitForScreen(kNotSaved)) << screen_.dump();
  ASSERT_TRUE(waitForScreen("Press any key")) << screen_.dump();
  ASSERT_TRUE(door_.write(" "));
  ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
  expectOldRecordAndReason();
  quitDoor();
}

}  // namespace
