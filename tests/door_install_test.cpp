// The door as a package installs it: the program in bin/, its themes and
// screens in share/quibbit/, and the door's own directory holding only
// kalo.cfg and the callers' records. Also the system name in its menu.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "door_fixture.h"
#include "pty_process.h"
#include "temp_dir.h"
#include "vterm_screen.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Couples one door process on a pseudo-terminal with a 24x80 CP437 screen. see() returns whether
// WaitForScreen finds the text on that screen within 8 seconds.
struct Door {
  qbtest::PtyProcess process;
  qbtest::VTermScreen screen{24, 80, qbtest::VTermScreen::Encoding::Cp437};
  bool see(const std::string &text) { return qbtest::WaitForScreen(process, screen, text, 8s); }
};

class DoorInstalled : public testing::Test {
 protected:
  // Builds a packaged layout under the temp root: usr/bin/quibbit,
  // usr/share/quibbit/{themes,screens} copied recursively from the source tree, and a door
  // directory bbs/quibbit that gets only the config and a returning-user record. Without the
  // ASSERTs on the temp dir and the writes, a half-built layout would give misleading failures
  // later.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    prefix_ = root_ / "usr";
    doorDir_ = root_ / "bbs" / "quibbit";
    // The directories are created first because copy_file and the recursive copy do not create
    // missing parent directories; they throw instead.
    fs::create_directories(prefix_ / "bin");
    fs::create_directories(prefix_ / "share" / "quibbit");
    fs::create_directories(doorDir_);
    fs::copy_file(QB_DOOR_PROGRAM, prefix_ / "bin" / "quibbit");
    for (const char *data : {"themes", "screens"}) {
      fs::copy(fs::path(QB_SOURCE_DIR) / data, prefix_ / "share" / "quibbit" / data, fs::copy_options::recursive);
    }
    ASSERT_TRUE(qbtest::WriteDoorConfig(doorDir_.string(), 5999, "Packaged BBS", "Sam"));
    ASSERT_TRUE(qbtest::WriteReturningUser(doorDir_.string(), "Ann"));
  }

  // Launches the copy in usr/bin, not the build-tree program, with the door directory passed
  // separately. The result carries the process error if the launch fails, or a screen dump if the
  // main menu prompt never appears.
  testing::AssertionResult start(Door &d) {
    if (!d.process.start(qbtest::DoorPtyOptions((prefix_ / "bin" / "quibbit").string(), doorDir_.string(),
                                                {"-L", "-USERNAME", "Ann"})))
      return testing::AssertionFailure() << d.process.error();
    if (!d.see("Make a selection")) return testing::AssertionFailure() << d.screen.dump();
    return testing::AssertionSuccess();
  }

  qbtest::TempDir tmp_{"qbinstall"};
  fs::path root_, prefix_, doorDir_;
};

// The expected name comes from uname on the machine running the test, so it matches whatever
// system the door was built and run on.
TEST_F(DoorInstalled, TheMenuNamesTheSystemTheDoorWasBuiltFor) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  Door d;
  ASSERT_TRUE(start(d));
  EXPECT_TRUE(d.screen.contains(std::string("Quibbit Grand Parlour for ") + u.sysname)) << d.screen.dump();
  d.process.kill();
}

// The cases share one fixture, so their order matters: the first must run before help.txt is
// written beside the door, because that file stays for the rest of the test.
TEST_F(DoorInstalled, ScreensComeFromTheDoorsDirectoryFirstThenTheInstalledData) {
  struct Case {
    const char *what;
    const char *localHelp;  // screens/help.txt beside the door, or none
    const char *shown;
    const char *notShown;
  };
  const Case cases[] = {
      {"nothing beside the door: the installed help", nullptr, "Your input line is the bottom row.", nullptr},
      {"the sysop's own help wins", "Help written by this BBS's sysop\n", "Help written by this BBS's sysop",
       "Your input line is the bottom row."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.localHelp != nullptr) {
      fs::create_directories(doorDir_ / "screens");
      std::ofstream(doorDir_ / "screens" / "help.txt") << c.localHelp;
    }
    Door d;
    ASSERT_TRUE(start(d));
    // The "I" key is sent to bring up the help screen whose text each case checks.
    ASSERT_TRUE(d.process.write("I"));
    EXPECT_TRUE(d.see(c.shown)) << d.screen.dump();
    if (c.notShown != nullptr) {
      EXPECT_FALSE(d.screen.contains(c.notShown)) << d.screen.dump();
    }
    d.process.kill();
  }
}

// SetUp puts no themes directory beside the door, so every theme listed here has to come from
// usr/share/quibbit/themes.
TEST_F(DoorInstalled, ThemesComeFromTheInstalledDataWhenTheDoorsDirectoryHasNone) {
  Door d;
  ASSERT_TRUE(start(d));
  // The settings' theme picker lists the themes the door can find.
  ASSERT_TRUE(d.process.write("S"));
  ASSERT_TRUE(d.see("Theme:")) << d.screen.dump();
  ASSERT_TRUE(d.process.write("7"));
  // The "1-4" range matches the four themes that are copied from the source tree and checked
  // below.
  EXPECT_TRUE(d.see("Pick a theme (1-4)")) << d.screen.dump();
  for (const char *theme : {"default", "ember", "moss", "ocean"}) {
    EXPECT_TRUE(d.screen.contains(theme)) << theme << "\n" << d.screen.dump();
  }
  EXPECT_FALSE(d.screen.contains("Path not found")) << d.screen.dump();
  d.process.kill();
}

}  // namespace
