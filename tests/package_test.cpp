// The packages of this build, as a sysop meets them: the .deb made by CPack
// unpacked into a scratch root, its programs run from there, its manual
// pages and service unit checked. (The release packages come from
// scripts/package; this uses the same CPack configuration on this build.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "run_command.h"
#include "temp_dir.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

using qbtest::RunCommand;
using qbtest::ShellQuote;

std::string readFile(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The package is made and unpacked once for all the cases.
class Package : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    error_ = new std::string;
    tmp_ = new qbtest::TempDir("qbpackage");
    for (const char *tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "systemd-analyze", "man"}) {
      if (RunCommand(std::string("command -v ") + tool).status != 0) {
        *error_ = std::string(tool) + " is missing: scripts/install-deps installs it";
        return;
      }
    }
    const fs::path out = fs::path(tmp_->path()) / "out";
    const qbtest::CommandResult made = RunCommand("cpack -G DEB -B " + ShellQuote(out.string()) + " --config " +
                                                  ShellQuote(std::string(QB_BUILD_DIR) + "/CPackConfig.cmake"));
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(out, ec)) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    if (made.status != 0 || deb_.empty()) {
      *error_ = "cpack failed: " + made.output;
      return;
    }
    root_ = fs::path(tmp_->path()) / "root";
    const qbtest::CommandResult unpacked =
        RunCommand("dpkg -x " + ShellQuote(deb_.string()) + " " + ShellQuote(root_.string()));
    if (unpacked.status != 0) *error_ = "dpkg -x failed: " + unpacked.output;
    prefix_ = root_ / fs::path(QB_INSTALL_PREFIX).relative_path();
  }
  static void TearDownTestSuite() {
    delete tmp_;
    delete error_;
  }

  void SetUp() override { ASSERT_EQ(*error_, ""); }

  static std::string dir() { return tmp_->path(); }

  static inline qbtest::TempDir *tmp_ = nullptr;
  static inline std::string *error_ = nullptr;
  static inline fs::path deb_, root_, prefix_;
};

TEST_F(Package, TheDebInstalledInAScratchRootRunsItsPrograms) {
  const qbtest::CommandResult version = RunCommand(ShellQuote((prefix_ / "bin/quibbit-bridge").string()) + " --version");
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_EQ(version.output.rfind(std::string("quibbit-bridge ") + kQuibbitVersion + " (build " + kQuibbitBuild +
                                     ", chat protocol " + kQuibbitProtocol,
                                 0),
            0u)
      << version.output;

  // The kit's short option screen, from an empty directory.
  const qbtest::CommandResult help = RunCommand("cd " + ShellQuote(dir()) + " && " + ShellQuote((prefix_ / "bin/quibbit").string()) + " -?");
  EXPECT_NE(help.output.find("AVALIABLE COMMAND LINE OPTIONS"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("-?, -H or -HELP"), std::string::npos) << help.output;
  const qbtest::CommandResult setup = RunCommand(ShellQuote((prefix_ / "bin/quibbit-setup").string()) + " --version");
  EXPECT_EQ(setup.status, 0) << setup.output;
  EXPECT_NE(setup.output.find(std::string("quibbit-setup ") + kQuibbitVersion), std::string::npos);

  // What the door falls back to, and the documentation.
  for (const char *file : {"share/quibbit/themes/default.ans", "share/quibbit/screens/intro.ans",
                           "share/quibbit/screens/help.txt", "share/man/man1/quibbit.1",
                           "share/man/man1/quibbit-setup.1", "share/man/man8/quibbit-bridge.8",
                           "share/doc/quibbit/quibbit-bridge.conf", "share/doc/quibbit/quibbit-bridge.service",
                           "lib/systemd/system/quibbit-bridge.service"}) {
    EXPECT_TRUE(fs::exists(prefix_ / file)) << file;
  }
}

TEST_F(Package, TheDebDeclaresItsDependenciesAndLeavesTheServiceDisabled) {
  const qbtest::CommandResult depends = RunCommand("dpkg-deb -f " + ShellQuote(deb_.string()) + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.output;
  EXPECT_NE(depends.output.find("libc6"), std::string::npos) << depends.output;
  EXPECT_NE(depends.output.find("libstdc++6"), std::string::npos) << depends.output;
  const qbtest::CommandResult control = RunCommand("dpkg-deb -e " + ShellQuote(deb_.string()) + " " + ShellQuote(dir() + "/control"));
  ASSERT_EQ(control.status, 0) << control.output;
  const std::string postinst = readFile(fs::path(dir()) / "control/postinst");
  EXPECT_NE(postinst.find("quibbit"), std::string::npos);
  // Installed, not enabled: nothing in the package enables or starts it.
  for (const char *word : {"systemctl", "deb-systemd-helper", "invoke-rc.d"}) {
    EXPECT_EQ(postinst.find(word), std::string::npos) << word << "\n" << postinst;
  }
  EXPECT_FALSE(fs::exists(root_ / "etc/systemd/system/multi-user.target.wants"));
  // The configuration the sysop edits is kept over upgrades.
  const std::string conffiles = readFile(fs::path(dir()) / "control/conffiles");
  EXPECT_NE(conffiles.find("/quibbit/quibbit-bridge.conf"), std::string::npos) << conffiles;
  EXPECT_TRUE(fs::exists(root_ / fs::path(conffiles.substr(0, conffiles.find('\n'))).relative_path())) << conffiles;
}

TEST_F(Package, TheServiceUnitPassesSystemdAnalyzeVerify) {
  // systemd checks that the programs it names exist and that the manual page
  // it names is there: the unit is checked as installed in the scratch root.
  const fs::path unit = prefix_ / "lib/systemd/system/quibbit-bridge.service";
  std::string text = readFile(unit);
  ASSERT_NE(text.find("Type=simple"), std::string::npos) << text;
  for (const char *setting : {"Restart=on-failure", "User=quibbit", "StateDirectory=quibbit", "ProtectSystem=strict",
                              "NoNewPrivileges=yes"}) {
    EXPECT_NE(text.find(setting), std::string::npos) << setting;
  }
  const std::string bin = (fs::path(QB_INSTALL_PREFIX) / "bin").string() + "/";
  ASSERT_NE(text.find("ExecStart=" + bin), std::string::npos) << text;
  text = std::regex_replace(text, std::regex("ExecStart=" + bin), "ExecStart=" + (prefix_ / "bin").string() + "/");
  const fs::path copy = fs::path(dir()) / "quibbit-bridge.service";
  std::ofstream(copy) << text;
  const qbtest::CommandResult verify = RunCommand("MANPATH=" + ShellQuote((prefix_ / "share/man").string()) + " systemd-analyze verify " +
                         ShellQuote(copy.string()));
  // Where systemd itself cannot run (some containers), this one check is
  // skipped, and says so.
  for (const char *cannot : {"Failed to initialize manager", "System has not been booted with systemd",
                             "Failed to set up the manager"}) {
    if (verify.output.find(cannot) != std::string::npos) {
      GTEST_SKIP() << "SKIPPED: systemd cannot run here, so systemd-analyze verify could not check the unit: "
                   << verify.output;
    }
  }
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "") << verify.output;
}

}  // namespace
