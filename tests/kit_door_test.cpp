// The kit as a caller meets it: a small door program run under a real
// pseudo-terminal, or handed a socket as a BBS would, typed at and hung up
// on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "net.h"
#include "pty_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string kDoor = std::string(QB_TEST_PROGRAM_DIR) + "/testdoor";

using qbtest::TempDir;

// Every test door starts with these variables removed, so that a node number, drop-file location
// or locale set in the environment running the tests cannot change what the door does; a test that
// needs one of them sets it through options.env or replaces unset_env.
qbtest::PtyOptions doorOptions(std::vector<std::string> args, const std::string &cwd = "") {
  qbtest::PtyOptions options;
  options.path = kDoor;
  options.args = std::move(args);
  options.cwd = cwd;
  options.unset_env = {"TASK", "SBBSNNUM", "LANG", "LC_ALL", "LC_CTYPE", "BBSDEV_DRP"};
  return options;
}

// One typed key: `writes` are sent one after another with a pause between them, so a sequence can
// reach the door in several reads, and `shown` is the only line the door may print for it.
struct KeyCase {
  const char *name;
  std::vector<std::string> writes;
  std::string shown;
};

TEST(DoorUnderPty, DecodesKeysTypedAtARealTerminal) {
  const std::string ESC = "\x1b";
  const KeyCase cases[] = {
      {"arrow", {ESC + "[A"}, "KEY 48"},
      {"xterm home", {ESC + "OH"}, "KEY 47"},
      {"f5", {ESC + "[15~"}, "KEY 3F"},
      {"split f10", {ESC + "[2", "1~"}, "KEY 44"},
      {"lone escape", {ESC}, "CHR 1B"},
      {"doorway down", {std::string("\0P", 2)}, "KEY 50"},
      {"delete", {"\x7f"}, "KEY 53"},
      {"enter", {"\r"}, "CHR 0D"},
      {"eight-bit byte", {"\xe9"}, "CHR E9"},
  };
  // The door's "READY" is awaited before any key is typed, so no key can arrive before the door
  // reads its input.
  qbtest::PtyProcess door;
  ASSERT_TRUE(door.start(doorOptions({"-L"}))) << door.error();
  ASSERT_TRUE(door.read_until("READY", 5s)) << door.output();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Output so far is skipped: read_until searches only from `from`, and the exact comparison
    // below sees only what this case produced.
    size_t from = door.output().size();
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // 40 ms between pieces makes the door receive "ESC [2" and "1~" as separate arrivals that it
      // must join into one key.
      if (i > 0) usleep(40 * 1000);
      ASSERT_TRUE(door.write(c.writes[i]));
    }
    ASSERT_TRUE(door.read_until(c.shown + "\r\n", 3s, from)) << door.output().substr(from);
    // The comparison is exact, so a sequence that also printed a stray CHR line for one of its
    // bytes fails here even after the expected line was found.
    EXPECT_EQ(door.output().substr(from), c.shown + "\r\n") << "nothing else is decoded";
  }
  // "q" ends the door normally, and it must then report exit status 0.
  ASSERT_TRUE(door.write("q"));
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
}

TEST(DoorUnderPty, HangUpEndsWithCodeOneAndLogsIt) {
  TempDir dir;
  // The working directory is the temporary directory, so DOOR.LOG is written there and can be read
  // back with dir.read.
  auto options = doorOptions({"-L"}, dir.path());
  options.env = {{"TESTDOOR_LOG", "1"}};
  qbtest::PtyProcess door;
  ASSERT_TRUE(door.start(options)) << door.error();
  ASSERT_TRUE(door.read_until("READY", 5s)) << door.output();
  // The door is already waiting for keys, so the hang-up reaches it while it reads; it must end
  // with status 1 and log both its start and the lost carrier.
  door.hang_up();
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status) << "the door must notice the hang-up";
  EXPECT_EQ(status->describe(), "exit 1");
  std::string log = dir.read("DOOR.LOG");
  EXPECT_NE(log.find("Sysop entering door"), std::string::npos) << log;
  EXPECT_NE(log.find("Carrier lost, exiting door"), std::string::npos) << log;
}

// Runs the door and then `stty -a` in one shell on the same terminal, so
// the terminal's modes after the door ended can be read.
std::string modesAfter(const std::vector<std::string> &doorArgs, const std::string &keys, int *doorStatus) {
  // The door's arguments are joined with single spaces and no quoting, so none of them may contain
  // a space or a shell character.
  std::string command = kDoor;
  for (const auto &arg : doorArgs) command += " " + arg;
  // "echo STATUS=$?" prints the door's exit status, and stty -a then runs on the same terminal
  // after the door ended, so its output shows the modes the door left behind.
  command += "; echo STATUS=$?; stty -a";
  qbtest::PtyProcess shell;
  // The shell inherits doorOptions' cleared environment; only the program is swapped for /bin/sh,
  // with the command as its "-c" argument.
  qbtest::PtyOptions options = doorOptions({"-c", command});
  options.path = "/bin/sh";
  if (!shell.start(options)) return "cannot start: " + shell.error();
  // With no keys the door is expected to end by itself, so no READY is awaited before waiting for
  // the exit.
  if (!keys.empty()) {
    if (!shell.read_until("READY", 5s)) return "no READY: " + shell.output();
    shell.write(keys);
  }
  // The result of wait_exit is not checked: a shell that has not finished is caught below when its
  // output lacks "STATUS=".
  shell.wait_exit(10s);
  const std::string &out = shell.output();
  size_t at = out.find("STATUS=");
  if (at == std::string::npos) return "no status: " + out;
  *doorStatus = atoi(out.c_str() + at + 7);
  // Only the text from "STATUS=" on is returned, so the mode checks below cannot match anything
  // the door printed while it ran.
  return out.substr(at);
}

TEST(DoorUnderPty, TerminalModesAreRestoredHoweverTheDoorEnds) {
  struct {
    const char *name;
    std::vector<std::string> args;
    std::string keys;
    int status;
  } cases[] = {
      {"bx_exit", {"-L"}, "q", 0},
      {"bx_exit with hang-up", {"-L"}, "x", 7},
      {"returning from main", {"-L"}, "r", 5},
      {"time used up", {"-L", "-TIMELEFT", "0"}, "", 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    std::string modes = modesAfter(c.args, c.keys, &status);
    EXPECT_EQ(status, c.status) << modes;
    // The leading space keeps " icanon" from matching inside "-icanon", which stty prints when
    // canonical input is off; the third check rules that form out as well.
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
  }
}

TEST(DoorUnderPty, NodeComesFromTheEnvironmentFirst) {
  auto options = doorOptions({"-L", "-N", "5"});
  // unset_env is replaced, so TASK is no longer removed, and TASK=3 from the environment must win
  // over "-N 5" on the command line.
  options.unset_env = {"SBBSNNUM"};
  options.env = {{"TASK", "3"}};
  qbtest::PtyProcess door;
  ASSERT_TRUE(door.start(options)) << door.error();
  ASSERT_TRUE(door.read_until("READY node=3 ", 5s)) << door.output();
}

// A BBS that hands the caller over as a socket descriptor.
TEST(DoorOnSocket, WithoutADropFileOrLocalModeTheDoorRefusesToStart) {
  qbtest::PtyProcess door;
  // "-SOCKET 0" without "-L" and without a drop file leaves the door nothing to start from; it
  // must exit with status 1 and print the drop-file message.
  ASSERT_TRUE(door.start(doorOptions({"-SOCKET", "0"}))) << door.error();
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 1") << "a door that could not start must not report success";
  EXPECT_NE(door.output().find("Unable to read door information (drop) file."), std::string::npos)
      << door.output();
}

TEST(DoorOnSocket, KeysAndHangUp) {
  qbtest::FdPair pair;
  ASSERT_TRUE(qbtest::MakeTcpPair(&pair));
  // The pair's descriptors are close-on-exec, so a duplicate is made for the door to inherit; the
  // parent closes both its copies of that end once the door has started, leaving the door as the
  // only holder.
  int inherited = dup(pair.b.get());  // without close-on-exec, for the door
  ASSERT_GE(inherited, 0);
  qbtest::PtyProcess door;
  bool started = door.start(doorOptions({"-L", "-SOCKET", std::to_string(inherited), "-G", "1"}));
  close(inherited);
  pair.b.reset();
  ASSERT_TRUE(started) << door.error();

  int caller = pair.a.get();
  std::string seen;
  // Each round waits through ReadUntilQuiet for up to 100 ms; after at most 100 rounds without the
  // text it gives up and returns false.
  auto readUntil = [&](const std::string &text) {
    for (int i = 0; i < 100 && seen.find(text) == std::string::npos; ++i)
      seen += qbtest::AsString(qbtest::ReadUntilQuiet(caller, 20ms, 100ms));
    return seen.find(text) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("READY")) << seen;
  ASSERT_TRUE(qbtest::WriteAll(caller, "\x1b[D"));
  EXPECT_TRUE(readUntil("KEY 4B")) << seen;
  // The door writes to the socket only, so its pseudo-terminal must stay empty.
  EXPECT_EQ(door.output(), "") << "the door's own terminal gets nothing";
  // Closing the caller's end gives the door end-of-file on the socket, which it must take as a
  // lost carrier and end with status 1.
  pair.a.reset();  // the caller hangs up
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status) << "the door must notice the hang-up";
  EXPECT_EQ(status->describe(), "exit 1");
}

}  // namespace
