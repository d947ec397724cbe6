// What a test or benchmark needs to run the real door in a directory of
// its own: kalo.cfg, a returning caller's record, the options that start
// the door under a pseudo-terminal, and waiting for its screen to show a
// text.  Header-only: it uses the shared records (quibbit_common), which
// only the door's tests and benchmarks link.
#ifndef QBTEST_DOOR_FIXTURE_H
#define QBTEST_DOOR_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "pty_process.h"
#include "vterm_screen.h"

namespace qbtest {

// The environment a door run must not inherit: it would make the door
// look for a BBS's drop file or change how text is encoded.
inline const std::vector<std::string> &DoorUnsetEnv() {
  static const std::vector<std::string> names = {"TASK", "SBBSNNUM", "LANG", "LC_ALL", "LC_CTYPE", "BBSDEV_DRP"};
  return names;
}

// Writes `dir`/kalo.cfg: the bridge at kalo.example.net (the door is sent
// to 127.0.0.1 by the test's own bridge) on `port`.
inline ::testing::AssertionResult WriteDoorConfig(const std::string &dir, int port, const char *bbsName,
                                                  const char *sysopName = "") {
  struct cfg c {};
  snprintf(c.host, sizeof c.host, "%s", "kalo.example.net");
  snprintf(c.port, sizeof c.port, "%d", port);
  snprintf(c.bbsName, sizeof c.bbsName, "%s", bbsName);
  snprintf(c.sysopName, sizeof c.sysopName, "%s", sysopName);
  int result = saveData(&c, (dir + "/kalo.cfg").c_str());
  if (result != QB_SAVE_OK) return ::testing::AssertionFailure() << "saving kalo.cfg gave " << result;
  return ::testing::AssertionSuccess();
}

// A returning caller `name` (userdata/<name>.dat), so the door goes
// straight to the menu.
inline ::testing::AssertionResult WriteReturningUser(const std::string &dir, const std::string &name) {
  mkdir((dir + "/userdata").c_str(), 0700);
  struct user u {};
  snprintf(u.chatterName, sizeof u.chatterName, "%s", name.c_str());
  u.nameFg = 11;
  u.nameBg = 16;
  u.textColor = 7;
  u.prefixFg = 8;
  u.prefixBg = 16;
  u.prefixChar = '<';
  snprintf(u.suffix, sizeof u.suffix, "%s", "|08>");
  snprintf(u.defaultRoom, sizeof u.defaultRoom, "%s", "lobby");
  snprintf(u.joinMessage, sizeof u.joinMessage, "|07- |11%s |03has arrived.", name.c_str());
  snprintf(u.exitMessage, sizeof u.exitMessage, "|07- |12%s |04has left chat.", name.c_str());
  snprintf(u.themeFile, sizeof u.themeFile, "%s", "default.ans");
  int result = saveUser(&u, (dir + "/userdata/" + name + ".dat").c_str());
  if (result != QB_SAVE_OK) return ::testing::AssertionFailure() << "saving " << name << ".dat gave " << result;
  return ::testing::AssertionSuccess();
}

// A DOOR.SYS of all 52 lines for a caller on standard input and output.
inline const std::vector<std::string> &FullDoorSys() {
  static const std::vector<std::string> lines = {
      "COM0:STDIO", "38400", "8", "3", "38400", "Y", "Y", "Y", "Y", "John Q Public",
      "Springfield", "555-123-4567", "555-765-4321", "SECRET", "110", "42", "01/02/24", "2700", "45", "GR",
      "24", "Y", "1,2,3", "7", "12/31/25", "17", "Y", "5", "9", "100",
      "9999", "01/01/70", "C:\\DL", "C:\\SYS", "The Sysop", "Tester", "23:00", "Y", "N", "Y",
      "Y", "0", "0", "10:00", "09:00", "32768", "1", "123", "456", "a fine caller comment",
      "1000", "7"};
  return lines;
}

// That DOOR.SYS as the door writes it back at exit: the speed the door ran
// at (1: local) and the caller's names in upper case; the rest ("COM0:STDIO"
// too) stays as the BBS wrote it.
inline std::vector<std::string> FullDoorSysWrittenBack() {
  std::vector<std::string> lines = FullDoorSys();
  lines[4] = "1";
  lines[9] = "JOHN Q PUBLIC";
  lines[35] = "TESTER";
  return lines;
}

// Lines joined, each ended by a line feed.
inline std::string JoinLines(const std::vector<std::string> &all) {
  std::string text;
  for (const auto &line : all) text += line + "\n";
  return text;
}

// The door in `dir` on an 80 x 24 terminal.
inline PtyOptions DoorPtyOptions(const std::string &program, const std::string &dir,
                                 std::vector<std::string> args) {
  PtyOptions options;
  options.path = program;
  options.args = std::move(args);
  options.cwd = dir;
  options.rows = 24;
  options.cols = 80;
  options.unset_env = DoorUnsetEnv();
  return options;
}

// Feeds what `program` drew into `screen` until the screen shows `text`.
inline bool WaitForScreen(PtyProcess &program, VTermScreen &screen, const std::string &text,
                          std::chrono::milliseconds timeout) {
  return program.read_until(
      [&] {
        screen.feed(program.take_new_output());
        return screen.contains(text);
      },
      timeout);
}

}  // namespace qbtest

#endif
