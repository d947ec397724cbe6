// Damaged files met by the real door: a caller's record or kalo.cfg of the
// wrong size, with text fields that never end, or full of random bytes.
// Each case runs the door under a pseudo-terminal (under AddressSanitizer
// in the asan build, where a read past a field ends the door) and checks
// what the caller and the sysop are left with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "door_fixture.h"
#include "pty_process.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;

namespace {

enum class Outcome {
  kLoaded,         // taken as the caller's record: menu, troubleshooting, settings all show it
  kFirstVisit,     // set aside; the caller starts anew with the first-visit defaults
  kInvalidConfig,  // "Invalid config. Run setup." and error level -1
};

struct DamageCase {
  const char *name;
  bool isConfig;  // which file is damaged; the other one is sound
  std::string bytes;
  Outcome outcome;
};

std::string Filled(std::size_t size, char fill) { return std::string(size, fill); }

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

class DamagedFile : public ::testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ASSERT_TRUE(qbtest::WriteDoorConfig(dir_, 1, "Test BBS", "Joe"));
    ASSERT_TRUE(qbtest::WriteReturningUser(dir_, "Sysop"));
  }
  void TearDown() override { door_.kill(); }

  bool waitForScreen(const std::string &text) { return qbtest::WaitForScreen(door_, screen_, text, 10s); }
  std::string userFile() const { return dir_ + "/userdata/Sysop.dat"; }

  qbtest::TempDir tmp_{"qbdamage"};
  std::string dir_;
  qbtest::PtyProcess door_;
  qbtest::VTermScreen screen_{24, 80, qbtest::VTermScreen::Encoding::Cp437};
};

TEST_P(DamagedFile, NeitherCrashesNorSpreads) {
  const DamageCase &c = GetParam();
  const std::string damaged = c.isConfig ? dir_ + "/kalo.cfg" : userFile();
  ASSERT_TRUE(qbtest::WriteFile(damaged, c.bytes));
  ASSERT_TRUE(door_.start(qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir_, {"-L"}))) << door_.error();

  switch (c.outcome) {
    case Outcome::kInvalidConfig: {
      ASSERT_TRUE(waitForScreen("Invalid config. Run setup.")) << screen_.dump();
      auto status = door_.wait_exit(10s);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->describe(), "exit 255");
      EXPECT_EQ(qbtest::ReadFile(damaged), c.bytes);
      return;
    }
    case Outcome::kLoaded: {
      ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
      EXPECT_NE(door_.output().find("Existing user data LOADED."), std::string::npos);
      // The troubleshooting screen prints the record's texts and the
      // display name built from them; the settings menu shows the rest.
      ASSERT_TRUE(door_.write("t"));
      ASSERT_TRUE(waitForScreen("Press any key")) << screen_.dump();
      if (!c.isConfig && c.bytes[20] == 'A') {
        EXPECT_TRUE(screen_.contains("ChatterName:          " + std::string(35, 'A'))) << screen_.dump();
      }
      ASSERT_TRUE(door_.write(" "));
      ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
      ASSERT_TRUE(door_.write("s"));
      ASSERT_TRUE(waitForScreen("Chatter Settings")) << screen_.dump();
      ASSERT_TRUE(door_.write("q"));
      ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
      break;
    }
    case Outcome::kFirstVisit: {
      ASSERT_TRUE(waitForScreen("(Y/N)")) << screen_.dump();
      EXPECT_TRUE(screen_.contains("Your saved settings were damaged")) << screen_.dump();
      EXPECT_TRUE(screen_.contains("Looks like you're new here, Sysop.")) << screen_.dump();
      ASSERT_TRUE(door_.write("y"));
      ASSERT_TRUE(waitForScreen("Press any key")) << screen_.dump();
      ASSERT_TRUE(door_.write(" "));
      ASSERT_TRUE(waitForScreen("Chatter Settings")) << screen_.dump();
      ASSERT_TRUE(door_.write("q"));
      ASSERT_TRUE(waitForScreen("Make a selection")) << screen_.dump();
      break;
    }
  }
  ASSERT_TRUE(door_.write("q"));
  auto status = door_.wait_exit(10s);
  ASSERT_TRUE(status) << screen_.dump();
  EXPECT_EQ(status->describe(), "exit 0");

  if (c.outcome == Outcome::kFirstVisit) {
    // The damaged file waits for the sysop; the caller has a sound record.
    EXPECT_EQ(qbtest::ReadFile(userFile() + ".damaged"), c.bytes);
    struct user fresh {};
    ASSERT_EQ(loadUser(&fresh, userFile().c_str()), QB_LOAD_OK);
    EXPECT_STREQ(fresh.chatterName, "Sysop");
    EXPECT_STREQ(fresh.defaultRoom, "lobby");
    EXPECT_STREQ(fresh.themeFile, "default.ans");
    const std::string log = tmp_.read("quibbit.log");
    EXPECT_NE(log.find("User record userdata/Sysop.dat has the wrong size (" + std::to_string(c.bytes.size()) +
                       " bytes); kept as userdata/Sysop.dat.damaged"),
              std::string::npos)
        << log;
  } else {
    EXPECT_EQ(qbtest::ReadFile(damaged), c.bytes) << "nothing was saved over the file";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFile,
    ::testing::Values(DamageCase{"EmptyUser", false, "", Outcome::kFirstVisit},
                      DamageCase{"UserOf20Bytes", false, Filled(20, 'A'), Outcome::kFirstVisit},
                      DamageCase{"UserOneByteShort", false, Filled(243, '\0'), Outcome::kFirstVisit},
                      DamageCase{"UserOneByteLong", false, Filled(245, 'A'), Outcome::kFirstVisit},
                      DamageCase{"UserOfLetters", false, Filled(244, 'A'), Outcome::kLoaded},
                      DamageCase{"UserOfFF", false, Filled(244, '\xFF'), Outcome::kLoaded},
                      DamageCase{"UserOfRandomBytes", false, RandomBytes(244, 14), Outcome::kLoaded},
                      DamageCase{"EmptyConfig", true, "", Outcome::kInvalidConfig},
                      DamageCase{"ConfigOf100Bytes", true, Filled(100, 'A'), Outcome::kInvalidConfig},
                      DamageCase{"ConfigOneByteShort", true, Filled(1066, 'A'), Outcome::kInvalidConfig},
                      DamageCase{"ConfigOfLetters", true, Filled(1067, 'A'), Outcome::kLoaded},
                      DamageCase{"ConfigOfRandomBytes", true, RandomBytes(1067, 14), Outcome::kLoaded}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
