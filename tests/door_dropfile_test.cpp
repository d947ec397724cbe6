// The door started by a BBS: a drop file names the caller and the caller's
// connection, the caller reaches the main menu and leaves, and the BBS
// finds its drop file written back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "door_fixture.h"
#include "temp_dir.h"
#include "net.h"
#include "pty_process.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;

namespace {

// Runs the door on a pseudo-terminal in a fresh temporary directory that holds a door
// configuration and a returning user, then drives it as a BBS caller would. SetUp must pass before
// start(), which launches the door from that directory; TearDown kills whatever still runs. The
// two tests differ in where the caller's keys travel: a TCP socket named in DOOR32.SYS, or the
// pty's standard input with DOOR.SYS. Each ends by reading the drop file back and comparing it.
class DoorFromBBS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ASSERT_TRUE(qbtest::WriteDoorConfig(dir_, 1, "Test BBS", "Joe"));
    ASSERT_TRUE(qbtest::WriteReturningUser(dir_, "Tester"));
  }
  void TearDown() override { door_.kill(); }

  void write(const std::string &name, const std::string &text) { tmp_.write(name, text); }
  std::string read(const std::string &name) { return tmp_.read(name); }
  bool start(const std::vector<std::string> &args) {
    qbtest::PtyOptions options;
    options.path = QB_DOOR_PROGRAM;
    options.args = args;
    options.cwd = dir_;
    // Cleared so that none of these variables from the test's own environment reaches the door.
    options.unset_env = {"TASK", "SBBSNNUM", "LANG", "LC_ALL", "LC_CTYPE", "BBSDEV_DRP",
                         "RA",   "QUICK",    "PCB",  "BBS",    "WCNODEID", "SBBSNODE"};
    return door_.start(options);
  }

  qbtest::TempDir tmp_{"qbdrop"};
  std::string dir_;
  qbtest::PtyProcess door_;
};

TEST_F(DoorFromBBS, Door32TelnetCallerReachesTheMenu) {
  qbtest::FdPair pair;
  ASSERT_TRUE(qbtest::MakeTcpPair(&pair));
  int inherited = dup(pair.b.get());  // without close-on-exec, for the door
  ASSERT_GE(inherited, 0);
  const std::string door32 =
      "2\n" + std::to_string(inherited) + "\n38400\nTest BBS\n17\nJohn Public\nTester\n100\n45\n1\n4\n";
  write("door32.sys", door32);
  bool started = start({"-D", dir_ + "/door32.sys"});
  // After the start, the test's copies are closed, so this end of the pair stays open only in the
  // door.
  close(inherited);
  pair.b.reset();
  ASSERT_TRUE(started) << door_.error();

  // The caller's terminal opens with its own telnet negotiation.
  const int caller = pair.a.get();
  ASSERT_TRUE(qbtest::WriteAll(caller, std::string("\xff\xfb\x18\xff\xfb\x1f\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0", 15)));
  qbtest::VTermScreen screen(25, 80, qbtest::VTermScreen::Encoding::Cp437);
  // Reads at most 100 times, each read bounded by the helper's quiet and total times, and stops as
  // soon as the text is on screen.
  auto waitFor = [&](const std::string &text) {
    for (int i = 0; i < 100 && !screen.contains(text); ++i)
      screen.feed(qbtest::AsString(qbtest::ReadUntilQuiet(caller, 20ms, 100ms)));
    return screen.contains(text);
  };
  ASSERT_TRUE(waitFor("Make a selection")) << screen.dump();
  // Quit, with a CR NUL after it as a telnet client sends Enter.
  ASSERT_TRUE(qbtest::WriteAll(caller, std::string("q\r\0", 3)));
  auto status = door_.wait_exit(10s);
  ASSERT_TRUE(status) << screen.dump();
  EXPECT_EQ(status->describe(), "exit 0");
  // Compared byte for byte: the file must come back exactly as written.
  EXPECT_EQ(read("door32.sys"), door32) << "DOOR32.SYS is not written back";
}

TEST_F(DoorFromBBS, DoorSysCallerOnStandardIoGetsTheDropFileBack) {
  write("door.sys", qbtest::JoinLines(qbtest::FullDoorSys()));
  // Here -D names the directory rather than the file.
  ASSERT_TRUE(start({"-D", dir_})) << door_.error();
  qbtest::VTermScreen screen(25, 80, qbtest::VTermScreen::Encoding::Cp437);
  ASSERT_TRUE(door_.read_until(
      [&] {
        screen.feed(door_.take_new_output());
        return screen.contains("Make a selection");
      },
      10s))
      << screen.dump();
  // A bare key with no Enter after it.
  ASSERT_TRUE(door_.write("q"));
  auto status = door_.wait_exit(10s);
  ASSERT_TRUE(status) << screen.dump();
  EXPECT_EQ(status->describe(), "exit 0");
  // Compared with the form the door writes back, not with the text it was given.
  EXPECT_EQ(read("door.sys"), qbtest::JoinLines(qbtest::FullDoorSysWrittenBack()));
}

}  // namespace
