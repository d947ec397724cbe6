// The door asked to stop by the system (SIGTERM, SIGINT, SIGQUIT) in the
// menu, in chat and in the settings, and the door left through Quit: every
// way out gives the terminal back the modes it had, resets the colours,
// writes the drop file back and, from chat, tells the bridge.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "door_fixture.h"
#include "net.h"
#include "pty_process.h"
#include "scripted_bridge.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;

namespace {

enum class Place { kMenu, kChat, kSettings };

struct StopCase {
  const char *name;
  Place place;
  int signal;  // 0: the caller quits from the menu
};

// The last SGR sequence (ESC [ ... m) in what the door wrote.
std::string LastColourSequence(const std::string &output) {
  for (std::size_t at = output.rfind("\x1b["); at != std::string::npos;
       at = at == 0 ? std::string::npos : output.rfind("\x1b[", at - 1)) {
    std::size_t end = output.find_first_not_of("0123456789;", at + 2);
    if (end != std::string::npos && output[end] == 'm') return output.substr(at, end - at + 1);
  }
  return "";
}

// The modes a fresh pseudo-terminal starts with, given to the door's
// terminal explicitly so the test knows what "before" was.
struct termios FreshTerminalModes() {
  int master = -1, slave = -1;
  struct termios modes {};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &modes);
    close(slave);
    close(master);
  }
  return modes;
}

class StopTheDoor : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ASSERT_TRUE(qbtest::WriteDoorConfig(dir_, bridge_.port(), "Test BBS", "Joe"));
    ASSERT_TRUE(qbtest::WriteReturningUser(dir_, "Tester"));
    tmp_.write("door.sys", qbtest::JoinLines(qbtest::FullDoorSys()));
  }
  void TearDown() override { door_.kill(); }

  bool waitForScreen(const std::string &text) { return qbtest::WaitForScreen(door_, screen_, text, 10s); }

  qbtest::TempDir tmp_{"qbstop"};
  std::string dir_;
  qbtest::ScriptedBridge bridge_;
  qbtest::PtyProcess door_;
  qbtest::VTermScreen screen_{24, 80, qbtest::VTermScreen::Encoding::Cp437};
};

TEST_P(StopTheDoor, LeavesEverythingInOrder) {
  const StopCase &c = GetParam();
  const struct termios before = FreshTerminalModes();
  qbtest::PtyOptions options = qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir_, {"-D", dir_});
  options.modes = &before;
  for (const char *name : {"RA", "QUICK", "PCB", "BBS", "WCNODEID", "SBBSNODE"}) options.unset_env.push_back(name);
  ASSERT_TRUE(door_.start(options)) << door_.error();
  // The test's own hold on the terminal, to read its modes after the door.
  qbtest::UniqueFd terminal(open(ptsname(door_.master_fd()), O_RDWR | O_NOCTTY));
  ASSERT_GE(terminal.get(), 0);
  ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();

  switch (c.place) {
    case Place::kMenu:
      break;
    case Place::kChat:
      ASSERT_TRUE(door_.write("c"));
      ASSERT_TRUE(bridge_.waitForClient(5s));
      ASSERT_TRUE(bridge_.waitForBodyContaining("NEWROOM::", 5s));
      break;
    case Place::kSettings:
      ASSERT_TRUE(door_.write("s"));
      ASSERT_TRUE(waitForScreen("Chatter Settings")) << screen_.dump();
      break;
  }
  if (c.signal != 0) {
    ASSERT_TRUE(door_.signal(c.signal));
  } else {
    ASSERT_TRUE(door_.write("q"));
  }
  auto status = door_.wait_exit(10s);
  ASSERT_TRUE(status) << screen_.dump();
  EXPECT_EQ(status->describe(), "exit " + std::to_string(c.signal == 0 ? 0 : 128 + c.signal));

  struct termios after {};
  ASSERT_EQ(tcgetattr(terminal.get(), &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "ICANON, ECHO and ISIG come back";
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  EXPECT_EQ(LastColourSequence(door_.output()), "\x1b[0m") << "the terminal's own colours come back";

  EXPECT_EQ(tmp_.read("door.sys"), qbtest::JoinLines(qbtest::FullDoorSysWrittenBack()))
      << "the drop file is written back";

  if (c.place == Place::kChat) {
    EXPECT_TRUE(bridge_.waitForBody("|07- |12Tester |04has left chat.", 5s));
    EXPECT_TRUE(bridge_.waitForBody("LOGOFF", 5s));
    EXPECT_TRUE(bridge_.waitForClose(5s));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, StopTheDoor,
                         ::testing::Values(StopCase{"QuitFromTheMenu", Place::kMenu, 0},
                                           StopCase{"TermInTheMenu", Place::kMenu, SIGTERM},
                                           StopCase{"IntInTheMenu", Place::kMenu, SIGINT},
                                           StopCase{"QuitSignalInTheMenu", Place::kMenu, SIGQUIT},
                                           StopCase{"TermInChat", Place::kChat, SIGTERM},
                                           StopCase{"IntInChat", Place::kChat, SIGINT},
                                           StopCase{"QuitSignalInChat", Place::kChat, SIGQUIT},
                                           StopCase{"TermInSettings", Place::kSettings, SIGTERM},
                                           StopCase{"IntInSettings", Place::kSettings, SIGINT},
                                           StopCase{"QuitSignalInSettings", Place::kSettings, SIGQUIT}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
