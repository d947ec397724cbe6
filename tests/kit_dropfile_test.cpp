// Drop files as BBS packages write them: each family read into the control
// block field by field and written back byte for byte, the search for the
// file, EXITINFO.BBS records, and damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BXInEx.h"
#include "BXInEx2.h"
#include "BXSync.h"
#include "kit_session.h"
#include "net.h"
#include "pty_process.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

// The shared temporary directory, with what these tests do to its files.
class TempDir : public qbtest::TempDir {
 public:
  TempDir() : qbtest::TempDir("bxdf") {}
  using qbtest::TempDir::write;
  // Byte vectors go through the string overload; the using-declaration above keeps that overload
  // visible, since this one would otherwise hide it.
  void write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    write(name, std::string(bytes.begin(), bytes.end()));
  }
  // Lets a test check that a write-back did not create a file under a different spelling of the
  // name.
  bool exists(const std::string &name) const { return access(file(name).c_str(), F_OK) == 0; }
  // Modification time `seconds` after a fixed moment.
  void age(const std::string &name, int seconds) const {
    // Access and modification times are both set to the same fixed epoch second plus `seconds`, so
    // the search sees exact differences: ages 0 and 11 make the second file 11 seconds newer. The
    // result of utimensat is not checked.
    struct timespec times[2] = {{1700000000 + seconds, 0}, {1700000000 + seconds, 0}};
    utimensat(AT_FDCWD, file(name).c_str(), times, 0);
  }
};

// Every line, the last included, gets `eol`, so a file always ends with a line end; an empty list
// gives an empty text.
std::string lines(const std::vector<std::string> &all, const char *eol = "\n") {
  std::string text;
  for (const auto &line : all) text += line + eol;
  return text;
}

std::vector<std::string> firstLines(const std::vector<std::string> &all, size_t count) {
  // count must not exceed all.size(); a count of 0 gives an empty list, which lines() writes as an
  // empty file.
  return std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(count));
}

// Control-block text fields, to check that nothing is left unterminated.
struct TextField {
  const char *name;
  const char *text;
  size_t size;
};
// F records the member's name, its address and its sizeof, so each entry tells how many bytes the
// text may use, terminator included; these 17 fields are the ones expectFieldsTerminated checks.
std::vector<TextField> textFields() {
  const bx_control_t &c = bx_control;
#define F(member) TextField{#member, c.member, sizeof c.member}
  return {F(system_name),   F(sysop_name),     F(user_name),      F(user_location), F(user_password),
          F(user_dataphone), F(user_homephone), F(user_lasttime),  F(user_lastdate), F(event_starttime),
          F(user_logintime), F(user_handle),    F(user_comment),   F(user_birthday), F(user_subdate),
          F(bx_chat_reason), F(user_callsign)};
#undef F
}

class DropFileTest : public ::testing::Test {
 protected:
  // Tests call SetUp again inside their loops to start afresh; it resets the kit and the
  // environment but not `dir`, so files from an earlier round stay unless overwritten. Node 1
  // makes dorinfo1.def the DORINFO name the search looks for.
  void SetUp() override {
    qbtest::ResetKit();
    for (const char *name : {"TASK", "SBBSNNUM", "RA", "QUICK", "PCB", "BBS", "WCNODEID", "SBBSNODE", "BBSDEV_DRP"})
      unsetenv(name);
    bx_control.node = 1;
  }
  void TearDown() override {
    // Kept drop-file lines are freed before the reset, so no test leaves them for the next.
    BXDropFileFreeAll();
    qbtest::ResetKit();
  }

  // Reads the drop file with info_path naming `where` (a file or directory).
  bool readFrom(const std::string &where) {
    // A path longer than info_path allows is cut at its size minus one; `where` may be empty,
    // which sends the search to the environment's directories.
    strncpy(bx_control.info_path, where.c_str(), sizeof bx_control.info_path - 1);
    return BXInitReadDropFile();
  }
  // Writes `file` as door.sys in the test's directory and reads it.
  bool readDoorSys(const std::vector<std::string> &file) {
    // Always written as lower-case door.sys and found by searching the directory, not by naming
    // the file.
    dir.write("door.sys", lines(file));
    return readFrom(dir.path());
  }
  // Starts afresh and reads the first `count` lines of the 52-line DOOR.SYS
  // with `line1` as its first line.
  bool readDoorSysWithLine1(const std::string &line1, size_t count = 31);
  // What start-up records after the drop file, so that the write-back sees
  // no time passed and nothing given or taken.
  void asIfStarted() {
    // Call after the read and before changing any field: the write-back then sees no seconds spent
    // and the time limit it started from.
    nStartupUnixTime = time(nullptr);
    nInitialRemaining = bx_control.user_timelimit;
  }
  void expectFieldsTerminated() {
    // strnlen below the size means a NUL lies within the field.
    for (const auto &f : textFields()) EXPECT_LT(strnlen(f.text, f.size), f.size) << f.name;
  }

  // One directory per test, shared by every SetUp call inside it.
  TempDir dir;
};

// ---- DOOR.SYS ---------------------------------------------------------------

const std::vector<std::string> kDoorSys52 = {
    "COM1:", "38400", "8", "3", "115200", "Y", "Y", "Y", "Y", "John Q Public",
    "Springfield, USA", "555-123-4567", "555-765-4321", "SECRET", "110", "42", "01/02/24", "2700", "45", "GR",
    "24", "Y", "1,2,3", "7", "12/31/25", "17", "Y", "5", "9", "100",
    "9999", "01/01/70", "C:\\DL", "C:\\SYS", "The Sysop", "jq", "23:00", "Y", "N", "Y",
    "Y", "0", "0", "10:00", "09:00", "32768", "1", "123", "456", "a fine caller comment",
    "1000", "7"};

// Calls SetUp itself, so each case starts from a reset kit; the default count of 31 is the
// shortest length read as the standard form.
bool DropFileTest::readDoorSysWithLine1(const std::string &line1, size_t count) {
  SetUp();
  std::vector<std::string> file = firstLines(kDoorSys52, count);
  file[0] = line1;
  return readDoorSys(file);
}

TEST_F(DropFileTest, DoorSysFullFormIsReadFieldByFieldAndWrittenBack) {
  ASSERT_EQ(kDoorSys52.size(), 52u);
  dir.write("door.sys", lines(kDoorSys52));
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  // The full 52 lines give type 10; 31 to 51 lines give 6, as DoorSysNeedsItsFirst31Lines checks.
  EXPECT_EQ(c.info_type, 10);
  // Ports count from zero: "COM1:" is port 0, "COM2:" port 1 and "COM3:" port 2, while COM0 gives
  // -1.
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.connect_bps, 38400u);
  EXPECT_TRUE(bx_get_user_8bit());
  EXPECT_EQ(c.node, 3);
  EXPECT_EQ(c.baud, 115200u);
  EXPECT_EQ(btDoorSYSLock, 0);
  EXPECT_STREQ(c.user_name, "John Q Public");
  EXPECT_STREQ(c.user_location, "Springfield, USA");
  EXPECT_STREQ(c.user_homephone, "555-123-4567");
  EXPECT_STREQ(c.user_dataphone, "555-765-4321");
  EXPECT_STREQ(c.user_password, "SECRET");
  EXPECT_EQ(c.user_security, 110);
  EXPECT_EQ(c.user_numcalls, 42u);
  EXPECT_STREQ(c.user_lastdate, "01/02/24");
  EXPECT_EQ(c.user_timelimit, 45);
  EXPECT_TRUE(c.user_ansi);
  EXPECT_FALSE(c.user_rip);
  EXPECT_EQ(c.user_screen_length, 24);
  EXPECT_STREQ(c.user_subdate, "12/31/25");
  EXPECT_EQ(c.user_num, 17);
  EXPECT_EQ(c.user_uploads, 5u);
  EXPECT_EQ(c.user_downloads, 9u);
  EXPECT_EQ(c.user_todayk, 100u);
  EXPECT_STREQ(c.user_birthday, "01/01/70");
  EXPECT_STREQ(c.sysop_name, "The Sysop");
  // Names are read with each word's first letter upper and the rest lower: "jq" becomes "Jq".
  EXPECT_STREQ(c.user_handle, "Jq");
  EXPECT_STREQ(c.event_starttime, "23:00");
  EXPECT_TRUE(c.user_error_free);
  EXPECT_STREQ(c.user_logintime, "10:00");
  EXPECT_STREQ(c.user_lasttime, "09:00");
  EXPECT_EQ(c.user_upk, 123u);
  EXPECT_EQ(c.user_downk, 456u);
  EXPECT_STREQ(c.user_comment, "a fine caller comment");
  EXPECT_EQ(c.user_messages, 7);

  // Fifteen minutes spent: the BBS reads the time left back as seconds on
  // line 18 and minutes on line 19; name and alias come back upper-cased.
  bx_control.user_timelimit = 30;
  BXDropFileWriteBack(false);
  std::vector<std::string> expected = kDoorSys52;
  expected[9] = "JOHN Q PUBLIC";
  expected[17] = "1800";
  expected[18] = "30";
  expected[35] = "JQ";
  EXPECT_EQ(dir.read("door.sys"), lines(expected));
  // The upper-casing is done in bx_control itself, so after a write-back the name stays upper-case
  // for the rest of the run.
  EXPECT_STREQ(c.user_name, "JOHN Q PUBLIC") << "the field itself is changed";
}

TEST_F(DropFileTest, DoorSysNeedsItsFirst31Lines) {
  // Each count of whole lines: up to 30 the file counts as missing, from 31
  // on it is read, and the later lines are taken as far as they go.
  for (size_t count = 0; count <= kDoorSys52.size(); ++count) {
    SCOPED_TRACE(count);
    SetUp();
    // SetUp does not clear the directory, but each round overwrites door.sys; count 0 writes an
    // empty file.
    dir.write("door.sys", lines(firstLines(kDoorSys52, count)));
    bool read = readFrom(dir.file("door.sys"));
    EXPECT_EQ(read, count >= 31);
    // Under 31 lines nothing is read and the type stays 100; 31 to 51 lines give 6, all 52 give
    // 10.
    EXPECT_EQ(bx_control.info_type, count < 31 ? 100 : count < 52 ? 6 : 10);
    if (count >= 36) {
      EXPECT_STREQ(bx_control.user_handle, "Jq");
    }
  }
}

TEST_F(DropFileTest, DoorSysFirstLineWithoutColon) {
  // Some hosts write "COM1" or "COM0" without the colon; the file's length
  // tells the standard form (31 lines and more) from the short one (5).
  struct Case {
    const char *line1;
    size_t lines;
    uint8_t type;
    int16_t port;
    uint32_t baud;
    int16_t minutes;
  } cases[] = {
      {"COM1", 52, 10, 0, 115200, 45},
      {"COM0", 52, 10, -1, 1, 45},
      {"COM2", 31, 6, 1, 115200, 45},
      {"COM1:", 52, 10, 0, 115200, 45},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.line1) + " " + std::to_string(tc.lines));
    ASSERT_TRUE(readDoorSysWithLine1(tc.line1, tc.lines));
    EXPECT_EQ(bx_control.info_type, tc.type);
    EXPECT_EQ(bx_control.port, tc.port);
    EXPECT_EQ(bx_control.baud, tc.baud);
    EXPECT_EQ(bx_control.user_timelimit, tc.minutes);
    EXPECT_STREQ(bx_control.user_name, "John Q Public");
  }
  // A short-form file whose caller is called "COM1" stays a short form.
  SetUp();
  // Five lines: the short form's first line is the caller's name, so "COM1" here is a name, read
  // as "Com1", not a port.
  ASSERT_TRUE(readDoorSys({"COM1", "2", "19200", "30", "G"}));
  EXPECT_EQ(bx_control.info_type, 7);
  EXPECT_STREQ(bx_control.user_name, "Com1");
  EXPECT_EQ(bx_control.user_timelimit, 30);
}

TEST_F(DropFileTest, NamesAreFoundInAnyCase) {
  // Upper case (as Synchronet writes them) or mixed; an exact name wins.
  for (const char *name : {"DOOR32.SYS", "Door32.Sys", "door32.sys"}) {
    SCOPED_TRACE(name);
    SetUp();
    qbtest::TempDir own;
    // The same 11-line DOOR32.SYS under each spelling; a fresh directory per round keeps the other
    // spellings out.
    own.write(name, "2\n5\n38400\nBBS\n17\nJohn Public\nJq\n100\n45\n1\n4\n");
    ASSERT_TRUE(readFrom(own.path()));
    EXPECT_EQ(bx_control.info_type, 13);
    EXPECT_STREQ(bx_control.user_handle, "Jq");
    // szDropFilePath holds the name as the directory spells it, which is where the write-back
    // goes.
    EXPECT_EQ(std::string(szDropFilePath), own.file(name));
  }
  SetUp();
  qbtest::TempDir both;
  both.write("DOOR.SYS", lines(firstLines(kDoorSys52, 31)));
  // This case needs a file system on which the two spellings are separate files; the lower-case
  // one is picked although it holds the short form.
  both.write("door.sys", "JANE DOE\n1\n19200\n20\nG\n");
  ASSERT_TRUE(readFrom(both.path()));
  EXPECT_EQ(std::string(szDropFilePath), both.file("door.sys"));
}

TEST_F(DropFileTest, DoorSysOf31LinesIsWrittenBackAs31Lines) {
  dir.write("door.sys", lines(firstLines(kDoorSys52, 31)));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_EQ(bx_control.info_type, 6);
  EXPECT_STREQ(bx_control.user_birthday, "") << "taken only with line 36";
  BXDropFileWriteBack(false);
  std::vector<std::string> expected = firstLines(kDoorSys52, 31);
  expected[9] = "JOHN Q PUBLIC";
  EXPECT_EQ(dir.read("door.sys"), lines(expected));
}

TEST_F(DropFileTest, DoorSysSpeedLineDecidesWhatIsWrittenBack) {
  struct Case {
    const char *port;
    const char *line5;
    uint32_t baud;
    uint8_t lock;
    const char *line1Back;
    const char *line5Back;
  } cases[] = {
      {"COM1:", "Y", 19200, 2, "COM1:", "Y"},
      {"COM1:", "y", 19200, 2, "COM1:", "Y"},
      {"COM1:", "N", 38400, 1, "COM1:", "N"},
      {"COM2:", "57600", 57600, 0, "COM2:", "57600"},
      {"COM0:", "57600", 1, 0, "COM0:", "1"},
      // "COM0:" is what the writer gives; the rest of the BBS's line is kept.
      {"COM0:STDIO", "57600", 1, 0, "COM0:STDIO", "1"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.port) + " " + tc.line5);
    SetUp();
    std::vector<std::string> file = firstLines(kDoorSys52, 31);
    file[0] = tc.port;
    file[4] = tc.line5;
    ASSERT_TRUE(readDoorSys(file));
    EXPECT_EQ(bx_control.baud, tc.baud);
    EXPECT_EQ(btDoorSYSLock, tc.lock);
    BXDropFileWriteBack(false);
    std::string back = dir.read("door.sys");
    EXPECT_EQ(back.substr(0, back.find('\n')), tc.line1Back);
    std::vector<std::string> written;
    std::stringstream s(back);
    // The write-back is split into lines to check that it keeps the 31 lines it read.
    for (std::string line; std::getline(s, line);) written.push_back(line);
    ASSERT_EQ(written.size(), 31u);
    EXPECT_EQ(written[4], tc.line5Back);
  }
}

// "COM0:" followed by STDIO, SOCKETn or HANDLEn sets the connection method and the descriptor n,
// with port -1; a real port such as "COM3:" leaves method and handle at 0 and sets the port, here
// 2.
TEST_F(DropFileTest, DoorSysFirstLineNamesTheConnection) {
  struct Case {
    const char *line1;
    uint8_t method;
    bool socket;
    int64_t handle;
    int16_t port;
  } cases[] = {
      {"COM0:STDIO", BX_COM_STDIO, false, 0, -1},
      {"COM0:SOCKET12", BX_COM_SOCKET, true, 12, -1},
      {"COM0:HANDLE7", 3, false, 7, -1},
      {"COM3:", 0, false, 0, 2},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.line1);
    ASSERT_TRUE(readDoorSysWithLine1(tc.line1));
    EXPECT_EQ(bx_control.com_method, tc.method);
    EXPECT_EQ(bx_control.use_socket, tc.socket);
    EXPECT_EQ(bx_control.open_handle, tc.handle);
    EXPECT_EQ(bx_control.port, tc.port);
  }
}

TEST_F(DropFileTest, DoorSysConferenceListOverSeveralLines) {
  std::vector<std::string> file = firstLines(kDoorSys52, 31);
  file[22] = "1,2,3,";
  file.insert(file.begin() + 23, {"4,5,6,", "7,8,"});
  file[25] = "X";  // line 24, the first without a comma
  ASSERT_TRUE(readDoorSys(file));
  EXPECT_STREQ(apszDropFileInfo[9], "1,2,3,\n");
  EXPECT_STREQ(apszDropFileInfo[10], "X\n");
  EXPECT_STREQ(bx_control.user_subdate, "12/31/25") << "line 25 onward stays in step";
  EXPECT_EQ(bx_control.user_num, 17);
  EXPECT_EQ(bx_control.user_todayk, 100u);

  // A list too long for a kept line is cut there and still ends its line.
  file = firstLines(kDoorSys52, 31);
  // 120 characters overflow a kept line: it is cut to 78 plus the line end, yet the fields after
  // it must still be read.
  file[22] = std::string(120, '9');
  SetUp();
  ASSERT_TRUE(readDoorSys(file));
  EXPECT_EQ(std::string(apszDropFileInfo[9]), std::string(78, '9') + "\n");
  EXPECT_EQ(bx_control.user_num, 17);
  BXDropFileWriteBack(false);
  std::vector<std::string> expected = firstLines(kDoorSys52, 31);
  expected[9] = "JOHN Q PUBLIC";
  // The write-back returns the list line as the BBS wrote it, all 120 characters, not the 78 kept.
  expected[22] = std::string(120, '9');  // the BBS's whole line comes back
  EXPECT_EQ(dir.read("door.sys"), lines(expected));
}

TEST_F(DropFileTest, DoorSysGraphicsLine) {
  struct Case {
    const char *line20;
    bool ansi;
    bool rip;
    const char *back;
  } cases[] = {{"GR", true, false, "GR"}, {"gr", true, false, "GR"}, {"NG", false, false, "NG"},
               {"RIP", true, true, "RIP"}, {"rip", true, true, "RIP"}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.line20);
    SetUp();
    std::vector<std::string> file = firstLines(kDoorSys52, 31);
    file[19] = tc.line20;
    ASSERT_TRUE(readDoorSys(file));
    EXPECT_EQ(bx_control.user_ansi, tc.ansi);
    EXPECT_EQ(bx_control.user_rip, tc.rip);
    BXDropFileWriteBack(false);
    std::vector<std::string> expected = firstLines(kDoorSys52, 31);
    expected[9] = "JOHN Q PUBLIC";
    expected[19] = tc.back;
    EXPECT_EQ(dir.read("door.sys"), lines(expected));
  }
}

TEST_F(DropFileTest, TextFieldsEndWithoutTheLineEnd) {
  // CR LF line ends: fields never keep the CR, however short the line;
  // kept lines keep their own line ends for the write-back.
  dir.write("door.sys", lines(kDoorSys52, "\r\n"));
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  EXPECT_STREQ(c.user_location, "Springfield, USA");
  EXPECT_STREQ(c.user_password, "SECRET");
  EXPECT_STREQ(c.user_birthday, "01/01/70");
  EXPECT_STREQ(c.event_starttime, "23:00");
  EXPECT_STREQ(c.user_comment, "a fine caller comment");
  EXPECT_STREQ(c.user_handle, "Jq");
  EXPECT_STREQ(apszDropFileInfo[0], "38400\r\n");
  for (const auto &f : textFields()) EXPECT_EQ(strchr(f.text, '\r'), nullptr) << f.name;
}

TEST_F(DropFileTest, DoorSysShortForm) {
  dir.write("door.sys", "JOHN DOE\n2\n19200\n30\nG\n");
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  // Five lines make the short form, type 7: name, port number (2 is port 1), speed, minutes,
  // graphics ("G" gives ANSI).
  EXPECT_EQ(c.info_type, 7);
  EXPECT_STREQ(c.user_name, "John Doe");
  EXPECT_EQ(c.port, 1);
  EXPECT_EQ(c.baud, 19200u);
  EXPECT_EQ(c.user_timelimit, 30);
  EXPECT_TRUE(c.user_ansi);
  BXDropFileWriteBack(false);
  // The short form's name goes back as it was read, mixed case, unlike the full form's upper-cased
  // name.
  EXPECT_EQ(dir.read("door.sys"), "John Doe\n2\n19200\n30\nG\n");

  SetUp();
  dir.write("door.sys", "JOHN DOE\n0\n19200\n30\n");
  EXPECT_FALSE(readFrom(dir.path())) << "all five lines are needed";
}

// ---- DORINFOx.DEF -------------------------------------------------------------

TEST_F(DropFileTest, DorinfoNamesStayWithinTheirLength) {
  // Twelve lines: system name, sysop's first and last name, port, speed, a line the kit reads as
  // 8-bit, the caller's first and last name, location, graphics, security and minutes.
  dir.write("dorinfo1.def",
            "My Fine BBS\nJOHN\nSYSOP\nCOM2\n19200 BAUD\n8,N,1\nCHRISTOPHER-ALEXANDER\nSMITH\nspringfield, il\n1\n"
            "100\n45\n");
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 0);
  EXPECT_STREQ(c.system_name, "My Fine BBS");
  EXPECT_STREQ(c.sysop_name, "John Sysop");
  EXPECT_EQ(c.port, 1);
  EXPECT_EQ(c.baud, 19200u);
  EXPECT_TRUE(bx_get_user_8bit());
  // The name field holds 16 characters: the 21-character first name is cut to 16 and leaves no
  // room for a space or last name.
  EXPECT_STREQ(c.user_name, "Christopher-Alex") << "a first name that fills the name leaves no last name";
  EXPECT_LE(strlen(c.user_name), 16u);
  EXPECT_STREQ(c.user_location, "Springfield, Il");
  EXPECT_TRUE(c.user_ansi);
  EXPECT_EQ(c.user_security, 100);
  EXPECT_EQ(c.user_timelimit, 45);

  struct Case {
    const char *first;
    const char *last;
    const char *name;
  } cases[] = {
      {"JOHN", "SMITH", "John Smith"},
      {"ANNE-MARIE", "MCDONALD-SMITHERS", "Anne-Marie Mcdon"},
      {"FIFTEENCHARSXYZ", "SMITH", "Fifteencharsxyz "},
      {"BOB", "", "Bob"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    // Each case writes a minimal twelve-line file with COM0, speed 0 and graphics 0, changing only
    // the name lines.
    dir.write("dorinfo1.def", std::string("B\nS\n\nCOM0\n0\n0\n") + tc.first + "\n" + tc.last + "\nX\n0\n1\n2\n");
    ASSERT_TRUE(readFrom(dir.path()));
    EXPECT_STREQ(bx_control.user_name, tc.name);
    EXPECT_EQ(bx_control.baud, 1u) << "COM0 means no port: speed 1";
    EXPECT_FALSE(bx_control.user_ansi) << "graphics 0";
  }
}

// ---- CHAIN.TXT ------------------------------------------------------------------

const std::vector<std::string> kChain = {
    "17",       "Jq",   "John Public", "N0call", "21", "M", "0",  "01/02/24", "80", "24",
    "100",      "1",    "0",           "1",      "1",  "    2700.00", "3600", "C:\\GAMES\\", "C:\\DATA\\", "19200",
    "2",        "My BBS", "Secret",    "0",      "0",  "0",  "0",  "0",  "0",  "8"};

TEST_F(DropFileTest, ChainTxtIsReadAndWrittenBack) {
  // Thirty lines; the file is written back line for line.
  ASSERT_EQ(kChain.size(), 30u);
  dir.write("chain.txt", lines(kChain));
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 3);
  EXPECT_EQ(c.user_num, 17);
  EXPECT_STREQ(c.user_handle, "Jq");
  EXPECT_STREQ(c.user_name, "John Public");
  EXPECT_STREQ(c.user_callsign, "N0call");
  EXPECT_EQ(c.user_sex, 'M');
  // The last-call date is read into 7 characters, so "01/02/24" becomes "01/02/2".
  EXPECT_STREQ(c.user_lastdate, "01/02/2") << "first 7 characters";
  EXPECT_EQ(c.user_screenwidth, 80);
  EXPECT_EQ(c.user_screen_length, 24);
  EXPECT_EQ(c.user_security, 100);
  EXPECT_EQ(bIsSysop, 1);
  EXPECT_EQ(bIsCoSysop, 0);
  EXPECT_TRUE(c.user_ansi);
  EXPECT_EQ(c.user_timelimit, 45);
  EXPECT_EQ(c.baud, 19200u);
  EXPECT_EQ(c.port, 1);
  EXPECT_STREQ(c.user_password, "Secret");
  EXPECT_TRUE(bx_get_user_8bit());

  // Half an hour used: line 16 holds the seconds left.
  bx_control.user_timelimit = 15;
  BXDropFileWriteBack(false);
  // The date was read cut to 7 characters, but the door did not change it:
  // the BBS gets its own line back, not the cut one.
  std::vector<std::string> expected = kChain;
  // 15 minutes × 60 = 900 seconds, written with four leading spaces and two decimals.
  expected[15] = "    900.00";
  EXPECT_EQ(dir.read("chain.txt"), lines(expected));

  // Unchanged, 45 minutes are four spaces and 2700.00, as the BBS wrote it.
  SetUp();
  dir.write("chain.txt", lines(kChain));
  ASSERT_TRUE(readFrom(dir.path()));
  BXDropFileWriteBack(false);
  expected[15] = kChain[15];
  EXPECT_EQ(dir.read("chain.txt"), lines(expected));
}

TEST_F(DropFileTest, ChainTxtLocalSpeedAndBlankSex) {
  std::vector<std::string> file = kChain;
  file[19] = "KB";
  file[5] = "";
  dir.write("chain.txt", lines(file));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_EQ(bx_control.baud, 1u) << "\"KB\" is a local log-on";
  EXPECT_EQ(bx_control.user_sex, '\0');
  bx_control.baud = 0;
  BXDropFileWriteBack(false);
  std::vector<std::string> expected = kChain;
  expected[5] = "";
  expected[14] = "0";
  expected[19] = "KB";
  EXPECT_EQ(dir.read("chain.txt"), lines(expected)) << "a blank line stays one line";
}

TEST_F(DropFileTest, LinesAtTheReadLimit) {
  // The alias is read with room for 34 characters.  One of exactly 34 keeps
  // the lines after it in step; a longer one runs on into the next line.
  std::vector<std::string> file = kChain;
  // Exactly 34 characters fill the alias's room; its first letter is upper-cased and the next line
  // is still the name.
  file[1] = std::string(34, 'a');
  dir.write("chain.txt", lines(file));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_EQ(std::string(bx_control.user_handle), "A" + std::string(33, 'a'));
  EXPECT_STREQ(bx_control.user_name, "John Public");
  EXPECT_EQ(bx_control.user_timelimit, 45);

  SetUp();
  // 37 characters: the 3 past the limit are read as the next line, so the name becomes "Bcd" and
  // every later field shifts by one line.
  file[1] = std::string(34, 'a') + "bcd";
  dir.write("chain.txt", lines(file));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_STREQ(bx_control.user_name, "Bcd") << "the rest of a longer line is the next line";

  // The same for a kept line: 79 characters and the line end still fit.
  SetUp();
  file = kChain;
  // 79 characters plus the line end just fit a kept line, so the fields after it stay in step and
  // the line goes back whole.
  file[4] = std::string(79, 'k');
  dir.write("chain.txt", lines(file));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_EQ(bx_control.user_sex, 'M');
  BXDropFileWriteBack(false);
  std::vector<std::string> expected = file;
  EXPECT_EQ(dir.read("chain.txt"), lines(expected));
}

// ---- SFDOORS.DAT ------------------------------------------------------------------

const std::vector<std::string> kSFDoors = {
    "17",    "John Public", "Secret", "k0",    "19200", "2",     "45",    "k13",   "k14",      "TRUE",
    "100",   "5",           "9",      "k1",    "600",   "k3",    "FALSE", "k4",    "k5",       "k6",
    "TRUE",  "3",           "4",      "2",     "k10",   "k11",   "k12",   "100",   "123",      "456",
    "555-1234", "Springfield", "k15", "FALSE", "TRUE",  "k17",   "4",     "1016",  "k18"};

TEST_F(DropFileTest, SFDoorsIsReadAndWrittenBack) {
  ASSERT_EQ(kSFDoors.size(), 39u);
  // Each of the five names is read the same way when named directly.
  for (const char *name : {"sfdoors.dat", "sfmain.dat", "sffile.dat", "sfmess.dat", "sfsysop.dat"}) {
    SCOPED_TRACE(name);
    SetUp();
    dir.write(name, lines(kSFDoors));
    ASSERT_TRUE(readFrom(dir.file(name)));
    const bx_control_t &c = bx_control;
    EXPECT_EQ(c.info_type, 4);
    EXPECT_EQ(c.user_num, 17);
    EXPECT_STREQ(c.user_name, "John Public");
    EXPECT_STREQ(c.user_password, "Secret");
    EXPECT_EQ(c.baud, 19200u);
    EXPECT_EQ(c.port, 1);
    EXPECT_EQ(c.user_timelimit, 45);
    EXPECT_TRUE(c.user_ansi);
    EXPECT_EQ(c.user_security, 100);
    EXPECT_EQ(c.user_uploads, 5u);
    EXPECT_EQ(c.user_downloads, 9u);
    EXPECT_STREQ(c.user_logintime, "10:00") << "600 minutes after midnight";
    EXPECT_FALSE(c.user_sysop_next);
    EXPECT_TRUE(c.user_error_free);
    EXPECT_EQ(user_msg_area, 3);
    EXPECT_EQ(user_file_area, 4);
    EXPECT_EQ(c.node, 2);
    EXPECT_EQ(c.user_todayk, 100u);
    EXPECT_EQ(c.user_upk, 123u);
    EXPECT_EQ(c.user_downk, 456u);
    EXPECT_STREQ(c.user_homephone, "555-1234");
    EXPECT_STREQ(c.user_location, "Springfield");
    EXPECT_FALSE(c.user_rip);
    EXPECT_TRUE(c.user_wantchat);
    EXPECT_EQ(c.port_irq, 4);
    EXPECT_EQ(c.port_address, 1016);
    BXDropFileWriteBack(false);
    // The file goes back exactly as written: no field was changed.
    EXPECT_EQ(dir.read(name), lines(kSFDoors));
  }
}

TEST_F(DropFileTest, SFDoorsWithoutItsOptionalLines) {
  dir.write("sfdoors.dat", lines(firstLines(kSFDoors, 32)));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_STREQ(apszDropFileInfo[15], "");
  BXDropFileWriteBack(false);
  EXPECT_EQ(dir.read("sfdoors.dat"), lines(firstLines(kSFDoors, 32)));

  SetUp();
  // 31 lines are too few, so the file counts as missing.
  dir.write("sfdoors.dat", lines(firstLines(kSFDoors, 31)));
  EXPECT_FALSE(readFrom(dir.path()));

  // Log-on minutes beyond a day are held to 99:59.
  SetUp();
  std::vector<std::string> file = kSFDoors;
  // 100000 minutes is over 1666 hours, so the log-on time is held at 99:59 rather than overflowing
  // the five-character text.
  file[14] = "100000";
  dir.write("sfdoors.dat", lines(file));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_STREQ(bx_control.user_logintime, "99:59");
}

// ---- CALLINFO.BBS -----------------------------------------------------------------

TEST_F(DropFileTest, CallinfoIsRead) {
  // Thirty-one lines of filler, with only the lines the kit reads given values.
  std::vector<std::string> file(31, "x");
  file[0] = "JOHN PUBLIC";
  file[2] = "SPRINGFIELD";
  file[3] = "100";
  file[4] = "45";
  file[5] = "COLOR";
  file[6] = "SECRET";
  file[16] = "555-1234";
  file[22] = "24";
  file[28] = "COM2";
  file[30] = "38400";
  dir.write("callinfo.bbs", lines(file));
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 5);
  EXPECT_STREQ(c.user_name, "John Public");
  EXPECT_STREQ(c.user_location, "Springfield");
  EXPECT_EQ(c.user_security, 100);
  EXPECT_EQ(c.user_timelimit, 45);
  EXPECT_TRUE(c.user_ansi);
  EXPECT_STREQ(c.user_password, "Secret");
  EXPECT_STREQ(c.user_homephone, "555-1234");
  EXPECT_EQ(c.user_screen_length, 24);
  // "COM2" is port 1, as in the other families.
  EXPECT_EQ(c.port, 1);
  EXPECT_EQ(c.baud, 38400u);
  std::string before = dir.read("callinfo.bbs");
  BXDropFileWriteBack(false);
  // The file must be byte for byte as before the write-back.
  EXPECT_EQ(dir.read("callinfo.bbs"), before) << "CALLINFO.BBS is not written back";

  SetUp();
  file[5] = "MONO";
  dir.write("callinfo.bbs", lines(firstLines(file, 31)));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_FALSE(bx_control.user_ansi);
  SetUp();
  dir.write("callinfo.bbs", lines(firstLines(file, 30)));
  // 30 lines are too few: the file counts as missing.
  EXPECT_FALSE(readFrom(dir.path()));
}

// ---- TRIBBS.SYS -----------------------------------------------------------------

const std::vector<std::string> kTriBBS = {
    "17",       "John Public", "secret", "100", "Y", "Y",      "45",        "555-1234", "Springfield", "01/02/70",
    "2",        "1",           "38400",  "38400", "Y", "N",    "My Bbs",    "The Sysop", "Jq",         "N"};

TEST_F(DropFileTest, TriBBSIsReadAndWrittenBack) {
  dir.write("tribbs.sys", lines(kTriBBS));
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 12);
  EXPECT_EQ(c.user_num, 17);
  EXPECT_STREQ(c.user_name, "John Public");
  EXPECT_STREQ(c.user_password, "secret");
  EXPECT_EQ(c.user_security, 100);
  EXPECT_TRUE(c.user_expert);
  EXPECT_TRUE(c.user_ansi);
  EXPECT_EQ(c.user_timelimit, 45);
  EXPECT_STREQ(c.user_homephone, "555-1234");
  EXPECT_STREQ(c.user_location, "Springfield");
  // Slashes in the birth date are turned into dashes.
  EXPECT_STREQ(c.user_birthday, "01-02-70");
  EXPECT_EQ(c.node, 2);
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.connect_bps, 38400u);
  EXPECT_EQ(c.baud, 38400u);
  EXPECT_EQ(c.flow_control, 1);
  EXPECT_FALSE(c.user_error_free);
  EXPECT_STREQ(c.system_name, "My Bbs");
  EXPECT_STREQ(c.sysop_name, "The Sysop");
  EXPECT_STREQ(c.user_handle, "Jq");
  EXPECT_FALSE(c.user_rip);
  BXDropFileWriteBack(false);
  EXPECT_EQ(dir.read("tribbs.sys"), lines(kTriBBS));

  // A speed of 0 takes the connect speed; a short birth date stays short.
  SetUp();
  std::vector<std::string> file = kTriBBS;
  file[13] = "0";
  file[9] = "1/2";
  dir.write("tribbs.sys", lines(file));
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_EQ(bx_control.baud, 38400u);
  EXPECT_STREQ(bx_control.user_birthday, "1/-");
}

// ---- DOOR32.SYS -----------------------------------------------------------------

TEST_F(DropFileTest, Door32ConnectionTypes) {
  struct Case {
    const char *type;
    const char *emulation;
    bool local;
    bool socket;
    bool telnet;
    bool ansi;
    bool avatar;
    bool rip;
  } cases[] = {
      // Type 0 is read like the others: hosts write it for remote callers.
      {"0", "1", false, false, false, true, false, false},
      {"1", "0", false, false, false, false, false, false},
      {"2", "2", false, true, true, true, true, false},
      {"3", "3", false, false, false, true, false, true},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.type);
    SetUp();
    // Cleared first, so a true value can only come from this read.
    bTelnetSocket = false;
    // Eleven lines: connection type, handle, speed, BBS name, user number, real name, alias,
    // security, minutes, emulation, node.
    std::string text = std::string(tc.type) + "\n5\n38400\nMystic BBS\n17\njohn public\njq\n100\n45\n" +
                       tc.emulation + "\n4\n";
    dir.write("door32.sys", text);
    ASSERT_TRUE(readFrom(dir.path()));
    const bx_control_t &c = bx_control;
    EXPECT_EQ(c.info_type, 13);
    EXPECT_EQ(c.bx_force_local, tc.local);
    EXPECT_EQ(c.use_socket, tc.socket);
    EXPECT_EQ(bTelnetSocket, tc.telnet);
    EXPECT_EQ(c.open_handle, 5);
    EXPECT_EQ(c.baud, 38400u);
    EXPECT_EQ(c.user_num, 17);
    EXPECT_STREQ(c.user_name, "John Public");
    EXPECT_STREQ(c.user_handle, "Jq");
    EXPECT_EQ(c.user_security, 100);
    EXPECT_EQ(c.user_timelimit, 45);
    EXPECT_EQ(c.user_ansi, tc.ansi);
    EXPECT_EQ(c.user_avatar, tc.avatar);
    EXPECT_EQ(c.user_rip, tc.rip);
    EXPECT_EQ(c.node, 4);
    BXDropFileWriteBack(false);
    EXPECT_EQ(dir.read("door32.sys"), text) << "DOOR32.SYS is not written back";
  }
}

// ---- the search ---------------------------------------------------------------------

TEST_F(DropFileTest, NewerFileWinsOnlyByMoreThanTenSeconds) {
  // The first read below writes door.sys and a minimal DOOR32.SYS into the same directory.
  const std::string door32 = "2\n5\n38400\nX\n1\nA\nB\n1\n1\n1\n1\n";
  for (int newer : {5, 10, 11}) {
    SCOPED_TRACE(newer);
    SetUp();
    dir.write("door.sys", lines(firstLines(kDoorSys52, 31)));
    dir.write("door32.sys", door32);
    dir.age("door.sys", 0);
    dir.age("door32.sys", newer);
    ASSERT_TRUE(readFrom(dir.path()));
    // DOOR32.SYS 5 or 10 seconds newer still loses to door.sys; only at 11 seconds, more than ten,
    // is it picked.
    EXPECT_EQ(bx_control.info_type, newer > 10 ? 13 : 6);
    EXPECT_EQ(std::string(szDropFilePath), dir.path() + "/" + (newer > 10 ? "door32.sys" : "door.sys"));
    // The directory searched is recorded for EXITINFO.BBS whichever file is read.
    EXPECT_EQ(std::string(szExitinfoBBSPath), dir.path());
  }
}

TEST_F(DropFileTest, ChainTxtBesideDorinfoIsNeverPicked) {
  const std::string dorinfo = "B\nS\n\nCOM1\n2400\n0\nJOHN\nDOE\nX\n1\n10\n20\n";
  dir.write("dorinfo1.def", dorinfo);
  dir.write("chain.txt", lines(kChain));
  dir.age("dorinfo1.def", 0);
  // chain.txt is 1000 seconds newer, yet the DORINFO file is read.
  dir.age("chain.txt", 1000);
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_EQ(bx_control.info_type, 0);
  EXPECT_STREQ(bx_control.user_name, "John Doe");
}

TEST_F(DropFileTest, NodeDecidesTheDorinfoName) {
  const std::string dorinfo = "B\nS\n\nCOM1\n2400\n0\nJOHN\nDOE\nX\n1\n10\n20\n";
  struct Case {
    uint16_t node;
    const char *name;
  } cases[] = {{1, "dorinfo1.def"}, {7, "dorinfo7.def"}, {0, "dorinfo0.def"},
               {12, "dorinfoC.def"}, {35, "dorinfoZ.def"}, {36, "dorinfo1.def"}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.node);
    // A fresh directory per case, so a file from an earlier node cannot be found instead.
    TempDir own;
    SetUp();
    bx_control.node = tc.node;
    own.write(tc.name, dorinfo);
    ASSERT_TRUE(readFrom(own.path()));
    EXPECT_EQ(std::string(szDropFilePath), own.file(tc.name));
  }

  // Node 3 looks for dorinfo3.def only; naming dorinfo1.def reads it.
  SetUp();
  bx_control.node = 3;
  dir.write("dorinfo1.def", dorinfo);
  // The search in a directory holding only dorinfo1.def finds nothing for node 3; naming that file
  // directly reads it.
  EXPECT_FALSE(readFrom(dir.path()));
  SetUp();
  bx_control.node = 3;
  ASSERT_TRUE(readFrom(dir.file("dorinfo1.def")));
  EXPECT_EQ(bx_control.info_type, 0);
}

TEST_F(DropFileTest, DirectoriesFromTheEnvironment) {
  dir.write("tribbs.sys", lines(kTriBBS));
  setenv("SBBSNODE", dir.path().c_str(), 1);
  // An empty info_path makes the search use directories named by the environment.
  ASSERT_TRUE(readFrom(""));
  unsetenv("SBBSNODE");
  EXPECT_EQ(bx_control.info_type, 12);
  EXPECT_EQ(std::string(szExitinfoBBSPath), dir.path());

  // The first directory holding any drop file ends the search.
  TempDir other;
  other.write("door32.sys", "2\n5\n38400\nX\n1\nA\nB\n1\n1\n1\n1\n");
  SetUp();
  setenv("RA", other.path().c_str(), 1);
  setenv("SBBSNODE", dir.path().c_str(), 1);
  // Both variables name a directory with a drop file, and the DOOR32.SYS in RA's directory is the
  // one read, so RA's directory is searched before SBBSNODE's.
  ASSERT_TRUE(readFrom(""));
  unsetenv("RA");
  unsetenv("SBBSNODE");
  EXPECT_EQ(bx_control.info_type, 13);
}

TEST_F(DropFileTest, NamedFileIsReadByItsName) {
  dir.write("NODE1.DOOR.SYS", lines(firstLines(kDoorSys52, 31)));
  // A name ending in "DOOR.SYS" after other text is read as DOOR.SYS and written back under that
  // full name.
  ASSERT_TRUE(readFrom(dir.file("NODE1.DOOR.SYS")));
  EXPECT_EQ(bx_control.info_type, 6);
  EXPECT_EQ(std::string(szDropFilePath), dir.file("NODE1.DOOR.SYS"));
  BXDropFileWriteBack(false);
  EXPECT_NE(dir.read("NODE1.DOOR.SYS").find("JOHN Q PUBLIC"), std::string::npos) << "written back where it was";

  // A name that is no drop file's: the search runs instead.
  SetUp();
  dir.write("notes.txt", "nothing\n");
  // notes.txt is read by no family, and the search that follows in its directory finds nothing.
  EXPECT_FALSE(readFrom(dir.file("notes.txt")));
}

// ---- EXITINFO.BBS -------------------------------------------------------------------

// A record with the fields the kit reads set at their offsets.
struct Record {
  std::vector<uint8_t> bytes;
  explicit Record(size_t size) : bytes(size, 0) {
    // Every byte starts as (i × 7 + 3) & 0x7F, so bytes the kit must not touch are non-zero and
    // differ from their neighbours; byte 10, for example, is 73.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + 3) & 0x7F);  // carried bytes
  }
  void u8(size_t at, uint8_t v) { bytes.at(at) = v; }
  // Little-endian: 19200 (0x4B00) is stored as 0x00 then 0x4B.
  void u16(size_t at, uint16_t v) {
    bytes.at(at) = static_cast<uint8_t>(v);
    bytes.at(at + 1) = static_cast<uint8_t>(v >> 8);
  }
  // Four bytes, least significant first.
  void u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  // A length byte followed by the characters, with no terminator; at() throws if the text runs
  // past the record.
  void text(size_t at, const std::string &s) {
    bytes.at(at) = static_cast<uint8_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) bytes.at(at + 1 + i) = static_cast<uint8_t>(s[i]);
  }
  // Reads back a little-endian 16-bit word.
  uint16_t get16(size_t at) const { return static_cast<uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8)); }
};

// A twelve-line DORINFO1.DEF; a record is read only with a companion like this one.
const std::string kCompanion = "My BBS\nTHE\nSYSOP\nCOM1\n19200\n8\nJOHN\nPUBLIC\nSPRINGFIELD\n1\n200\n45\n";

// The basic record as the tests fill it: values that agree with the
// companion DORINFO1.DEF where both give one.
Record basicRecord(size_t size) {
  Record r(size);
  // The word at 0 is the speed, 19200.
  r.u16(0, 19200);
  r.text(241, "John Public");
  r.text(277, "Springfield");
  r.text(303, "SECRET");
  r.text(319, "555-1111");
  r.text(332, "555-2222");
  r.text(345, "09:00");
  r.text(351, "01/02/24");
  r.u8(360, 0x08 | 0x04);
  r.u16(369, 12);
  r.u16(373, 200);
  r.u16(375, 42);
  r.u16(377, 5);
  r.u16(379, 9);
  r.u16(381, 123);
  r.u16(383, 456);
  r.u16(385, 100);
  r.u16(387, 15);
  r.u16(389, 24);
  r.u8(392, 0x02);
  r.text(400, "23:00");
  r.text(420, "10:00");
  r.u16(435, 1000);
  r.u16(445, 17);
  return r;
}

TEST_F(DropFileTest, ExitinfoSizeDecidesTheRecord) {
  struct Case {
    size_t size;
    int type;
  } cases[] = {{451, 0}, {452, 1}, {476, 1}, {477, 8}, {1492, 8}, {1493, 2}, {2362, 2}, {2363, 11}, {3000, 11}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.size);
    SetUp();
    // A fresh directory per size, so no other round's record is found.
    TempDir own;
    own.write("exitinfo.bbs", basicRecord(tc.size).bytes);
    own.write("dorinfo1.def", kCompanion);
    ASSERT_TRUE(readFrom(own.path()));
    EXPECT_EQ(bx_control.info_type, tc.type);
    EXPECT_EQ(bx_control.info_is_exitinfo, tc.type != 0) << "a file under 452 bytes does not count";
  }
}

TEST_F(DropFileTest, ExitinfoBasicRecordIsReadAndWrittenBackInPlace) {
  Record r = basicRecord(476);
  r.u8(475, 1);  // wants chat
  dir.write("exitinfo.bbs", r.bytes);
  dir.write("dorinfo1.def", kCompanion);
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 1);
  EXPECT_STREQ(c.user_name, "John Public");
  EXPECT_STREQ(c.user_password, "SECRET");
  EXPECT_STREQ(c.user_dataphone, "555-1111");
  EXPECT_STREQ(c.user_homephone, "555-2222");
  EXPECT_STREQ(c.user_lasttime, "09:00");
  EXPECT_STREQ(c.user_lastdate, "01/02/24");
  EXPECT_EQ(c.user_messages, 12);
  EXPECT_EQ(c.user_security, 200);
  EXPECT_EQ(c.user_numcalls, 42u);
  EXPECT_EQ(c.user_uploads, 5u);
  EXPECT_EQ(c.user_downloads, 9u);
  EXPECT_EQ(c.user_upk, 123u);
  EXPECT_EQ(c.user_downk, 456u);
  EXPECT_EQ(c.user_todayk, 100u);
  EXPECT_EQ(c.user_time_used, 15);
  EXPECT_EQ(c.user_screen_length, 24);
  EXPECT_STREQ(c.event_starttime, "23:00");
  EXPECT_STREQ(c.user_logintime, "10:00");
  EXPECT_EQ(c.user_num, 17);
  EXPECT_TRUE(c.user_ansi);
  EXPECT_TRUE(c.user_avatar);
  EXPECT_TRUE(c.user_page_pause);
  EXPECT_TRUE(c.user_wantchat);
  // The companion's values: the timelimit only it gives, and the speed.
  EXPECT_EQ(c.user_timelimit, 45);
  EXPECT_STREQ(c.sysop_name, "The Sysop");
  EXPECT_EQ(c.baud, 19200u);
  asIfStarted();

  // Unchanged values leave every byte alone.
  BXDropFileWriteBack(false);
  // Every byte, the carried ones included, must be as written.
  EXPECT_EQ(dir.read("exitinfo.bbs"), std::string(r.bytes.begin(), r.bytes.end()));
  EXPECT_FALSE(dir.exists("EXITINFO.BBS")) << "written back under the name the BBS used";

  // Changed values land at their offsets; five minutes given by the sysop
  // go into the word at 435.
  bx_control.user_security = 300;
  strcpy(bx_control.user_lasttime, "11:30");
  bx_control.user_timelimit = 50;
  bx_control.user_wantchat = false;
  BXDropFileWriteBack(false);
  Record expected = r;
  expected.u16(373, 300);
  expected.text(345, "11:30");
  expected.u16(435, 1005);
  // The byte at 475 becomes 0 because the caller no longer wants chat.
  expected.u8(475, 0);
  EXPECT_EQ(dir.read("exitinfo.bbs"), std::string(expected.bytes.begin(), expected.bytes.end()));
}

TEST_F(DropFileTest, ExitinfoLongRecord) {
  Record r = basicRecord(900);
  r.u8(453, 1);
  r.u8(702, 1);
  r.u8(700, 0);
  dir.write("exitinfo.bbs", r.bytes);
  dir.write("dorinfo1.def", kCompanion);
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_EQ(bx_control.info_type, 8);
  EXPECT_TRUE(bx_control.user_wantchat);
  EXPECT_TRUE(bx_control.user_rip);
  // The minutes-used word at 387 (15) is taken as the time already spent.
  EXPECT_EQ(nInitialElapsed, 15);
  asIfStarted();
  // The minutes-used word goes back as it was read; only the record's first
  // 644 bytes are written, the rest of the file stays as the BBS left it.
  bx_control.user_time_used = 40;
  bx_control.user_security = 300;
  BXDropFileWriteBack(true);
  Record expected = r;
  expected.u16(373, 300);
  EXPECT_EQ(dir.read("exitinfo.bbs"), std::string(expected.bytes.begin(), expected.bytes.end()));
}

TEST_F(DropFileTest, ExitinfoExtendedRecord) {
  Record r = basicRecord(1493);
  // In the extended record the extra fields follow a 476-byte basic record.
  const size_t ext = 476;
  r.text(ext + 453, "Jq");
  r.text(ext + 489, std::string(80, 'c'));
  r.text(ext + 604, "01/01/70");
  r.text(ext + 613, "12/31/25");
  r.u8(ext + 622, 132);
  r.u8(ext + 706, 1);
  r.u8(ext + 707, 0);
  dir.write("exitinfo.bbs", r.bytes);
  dir.write("dorinfo1.def", kCompanion);
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 2);
  EXPECT_STREQ(c.user_handle, "Jq");
  // The comment field holds 79 characters plus its terminator, so an 80-character text loses one.
  EXPECT_EQ(std::string(c.user_comment), std::string(79, 'c')) << "an 80-character comment is cut to its field";
  EXPECT_STREQ(c.user_birthday, "01/01/70");
  EXPECT_STREQ(c.user_subdate, "12/31/25");
  EXPECT_EQ(c.user_screenwidth, 132);
  EXPECT_TRUE(c.user_error_free);
  EXPECT_FALSE(c.user_sysop_next);
  asIfStarted();
  BXDropFileWriteBack(false);
  // Unchanged values, so the write-back must leave every byte as read.
  EXPECT_EQ(dir.read("exitinfo.bbs"), std::string(r.bytes.begin(), r.bytes.end()));
  bx_control.user_sysop_next = true;
  strcpy(bx_control.user_handle, "Jay");
  BXDropFileWriteBack(false);
  Record expected = r;
  // The byte at ext + 707 becomes 1 for sysop-next, and the alias's length byte and text are
  // rewritten at ext + 453.
  expected.u8(ext + 707, 1);
  expected.text(ext + 453, "Jay");
  EXPECT_EQ(dir.read("exitinfo.bbs"), std::string(expected.bytes.begin(), expected.bytes.end()));
}

TEST_F(DropFileTest, ExitinfoFullRecord) {
  // The full record starts from the pattern and sets its own offsets, unlike the shorter records'
  // basicRecord.
  Record r(2363);
  r.u16(0, 19200);
  r.text(241, "John Public");
  r.text(277, "Springfield");
  r.text(507, "Jq");
  r.text(543, "comment");
  r.text(628, "555-111-1111");
  r.text(644, "555-222-2222");
  r.text(660, "09:00");
  r.text(666, "01/02/24");
  r.u8(675, 0x08);
  r.u8(676, 0x00);
  r.u16(691, 200);
  // 70000 does not fit 16 bits; the call count is a 32-bit field in this record.
  r.u32(697, 70000);
  r.u32(701, 5);
  r.u32(705, 9);
  r.u32(709, 123);
  r.u32(713, 456);
  r.u32(717, 100);
  r.u16(721, 15);
  r.u16(723, 50);
  r.text(1137, "01/01/70");
  r.text(1146, "12/31/25");
  r.u8(1155, 100);
  r.u8(1202, 1);
  r.text(1210, "SECRET");
  r.text(1258, "23:00");
  r.text(1278, "10:00");
  r.u16(1293, 45);
  r.u16(1299, 17);
  r.u8(1317, 1);
  r.u8(1971, 1);
  r.u8(1972, 0);
  r.text(2182, "to talk");
  r.u8(2263, 0);
  r.u8(2276, 0);
  dir.write("exitinfo.bbs", r.bytes);
  dir.write("dorinfo1.def", kCompanion);
  ASSERT_TRUE(readFrom(dir.path()));
  const bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 11);
  EXPECT_TRUE(c.info_is_exitinfo);
  EXPECT_STREQ(c.user_handle, "Jq");
  EXPECT_STREQ(c.user_comment, "comment");
  EXPECT_STREQ(c.user_dataphone, "555-111-1111");
  EXPECT_EQ(c.user_numcalls, 70000u);
  EXPECT_EQ(c.user_screen_length, 50);
  EXPECT_EQ(c.user_screenwidth, 100);
  EXPECT_EQ(c.user_sex, 'M');
  EXPECT_STREQ(c.user_password, "SECRET");
  EXPECT_TRUE(c.user_wantchat);
  EXPECT_TRUE(c.user_error_free);
  EXPECT_STREQ(c.bx_chat_reason, "to talk");
  EXPECT_TRUE(c.user_ansi);
  EXPECT_FALSE(c.user_avatar);
  // The record's own limit at 1293 and the companion's are both 45.
  EXPECT_EQ(c.user_timelimit, 45) << "the companion agrees";
  asIfStarted();
  bx_control.user_timelimit = 30;
  BXDropFileWriteBack(false);
  Record expected = r;
  // The new limit, 30, goes into the word at 1293; the byte at 2263 is also expected to change.
  expected.u16(1293, 30);
  expected.u8(2263, 9);
  EXPECT_EQ(dir.read("exitinfo.bbs"), std::string(expected.bytes.begin(), expected.bytes.end()));
}

TEST_F(DropFileTest, ExitinfoNeedsItsCompanion) {
  dir.write("exitinfo.bbs", basicRecord(2363).bytes);
  // Without a companion the record is not read: the type stays 100 and nothing is marked for
  // write-back.
  EXPECT_FALSE(readFrom(dir.path()));
  EXPECT_EQ(bx_control.info_type, 100);
  EXPECT_FALSE(bx_control.info_is_exitinfo) << "nothing is written back for a file that was not read";

  SetUp();
  // A companion of four lines counts as none.
  dir.write("dorinfo1.def", "My BBS\nTHE\nSYSOP\nCOM1\n");
  EXPECT_FALSE(readFrom(dir.path())) << "a short companion counts as none";
}

TEST_F(DropFileTest, ExitinfoNamedDirectlyIsThatFile) {
  TempDir other;
  dir.write("EXITINFO.BBS", basicRecord(476).bytes);
  dir.write("dorinfo1.def", kCompanion);
  ASSERT_TRUE(readFrom(dir.file("EXITINFO.BBS")));
  EXPECT_EQ(bx_control.info_type, 1);
  asIfStarted();
  bx_control.user_security = 300;
  BXDropFileWriteBack(false);
  Record expected = basicRecord(476);
  expected.u16(373, 300);
  EXPECT_EQ(dir.read("EXITINFO.BBS"), std::string(expected.bytes.begin(), expected.bytes.end()));
  // The write-back goes to the upper-case name that was read, and no lower-case file is made.
  EXPECT_FALSE(dir.exists("exitinfo.bbs"));
}

TEST_F(DropFileTest, ExitinfoGoneAtExitSetsTheError) {
  dir.write("exitinfo.bbs", basicRecord(476).bytes);
  dir.write("dorinfo1.def", kCompanion);
  ASSERT_TRUE(readFrom(dir.path()));
  asIfStarted();
  // The record is removed after the read and before the write-back.
  unlink(dir.file("exitinfo.bbs").c_str());
  bx_control.bx_error = 0;
  BXDropFileWriteBack(false);
  // The write-back reports BX_ERR_FILEOPEN in bx_error and must not create the file again.
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FILEOPEN);
  EXPECT_FALSE(dir.exists("exitinfo.bbs")) << "not created anew";
}

TEST_F(DropFileTest, UnwritableDropFileSetsTheError) {
  dir.write("door.sys", lines(firstLines(kDoorSys52, 31)));
  ASSERT_TRUE(readFrom(dir.path()));
  // The path now names a directory: the file cannot be created.
  unlink(dir.file("door.sys").c_str());
  // A directory now stands at the drop file's path, so opening it for writing fails.
  mkdir(dir.file("door.sys").c_str(), 0700);
  bx_control.bx_error = 0;
  errno = 0;
  BXDropFileWriteBack(false);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FILEOPEN);
  // errno is reset first, so EISDIR can only come from this write-back.
  EXPECT_EQ(errno, EISDIR) << "the C library's reason is kept";
}

// ---- damaged files --------------------------------------------------------------------

TEST_F(DropFileTest, AbsurdNumbersAreStoredInTheFieldsWidth) {
  std::vector<std::string> file = kDoorSys52;
  file[3] = "99999999999999999999999";  // node
  file[14] = "70000";                    // security
  file[18] = "-5";                       // minutes
  file[15] = "  +12abc";                 // calls
  file[20] = "x";                        // screen lines
  ASSERT_TRUE(readDoorSys(file));
  // A node far past 16 bits reads as 0xFFFF.
  EXPECT_EQ(bx_control.node, 0xFFFF);
  // 70000 is kept modulo 65536, giving 4464.
  EXPECT_EQ(bx_control.user_security, 70000 % 65536);
  EXPECT_EQ(bx_control.user_timelimit, -5);
  // Leading spaces and a sign are taken and the text after the digits is ignored: "  +12abc" gives
  // 12; "x" gives 0.
  EXPECT_EQ(bx_control.user_numcalls, 12u);
  EXPECT_EQ(bx_control.user_screen_length, 0);
}

TEST_F(DropFileTest, DamagedFilesNeverOverrunAField) {
  // Every family: truncated copies, over-long lines, binary noise and
  // embedded NUL bytes.  Each either reads or counts as missing, and every
  // text field stays terminated within its size.
  std::vector<std::pair<std::string, std::string>> samples = {
      {"door.sys", lines(kDoorSys52)},      {"chain.txt", lines(kChain)},
      {"sfdoors.dat", lines(kSFDoors)},     {"tribbs.sys", lines(kTriBBS)},
      {"door32.sys", "2\n5\n38400\nX\n1\nA\nB\n1\n1\n1\n1\n"},
      {"callinfo.bbs", lines(std::vector<std::string>(31, "COM1"))},
      {"dorinfo1.def", kCompanion},
  };
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run feeds the same bytes.
  auto random = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int read = 0, refused = 0;
  for (const auto &[name, text] : samples) {
    std::vector<std::string> variants;
    // Every 7th prefix of the sample, from empty to all but its last few bytes.
    for (size_t cut = 0; cut < text.size(); cut += 7) variants.push_back(text.substr(0, cut));
    std::string longLines;
    // Sixty lines of 300 to 359 characters, longer than any field or kept line.
    for (int i = 0; i < 60; ++i) longLines += std::string(300 + i, static_cast<char>('A' + i % 26)) + "\n";
    variants.push_back(longLines);
    for (int n = 0; n < 20; ++n) {
      std::string noise;
      // Noise files of 0 to 2999 random bytes.
      size_t length = random() % 3000;
      for (size_t i = 0; i < length; ++i) noise += static_cast<char>(random() & 0xFF);
      variants.push_back(noise);
      std::string mixed = text;
      // Ten random bytes of the sample replaced with random values.
      for (int k = 0; k < 10; ++k) mixed[random() % mixed.size()] = static_cast<char>(random() & 0xFF);
      variants.push_back(mixed);
    }
    std::string withNul = text;
    // A NUL in the middle of an otherwise good sample.
    withNul[withNul.size() / 2] = '\0';
    variants.push_back(withNul);
    for (const auto &bytes : variants) {
      SetUp();
      dir.write(name, bytes);
      bool ok = readFrom(dir.file(name));
      // Every variant is counted as read or refused; both counts must end above zero.
      ok ? ++read : ++refused;
      expectFieldsTerminated();
      // Each kept line must hold a NUL within its size as well.
      for (const auto &kept : apszDropFileInfo) ASSERT_LT(strnlen(kept, sizeof kept), sizeof kept);
      if (ok) {
        asIfStarted();
        BXDropFileWriteBack(false);
        // A file that was read must also write back without an error.
        EXPECT_EQ(bx_control.bx_error, 0);
      }
      BXDropFileFreeAll();
      // Removed, so the next variant's read cannot find a leftover.
      unlink(dir.file(name).c_str());
    }
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(DropFileTest, DamagedExitinfoRecords) {
  // Length bytes beyond a text's room read as empty; whatever the bytes,
  // fields stay within their sizes and the record goes back byte for byte.
  uint32_t seed = 99;
  for (size_t size : {452u, 600u, 1493u, 2363u}) {
    for (int n = 0; n < 10; ++n) {
      SCOPED_TRACE(size);
      SetUp();
      std::vector<uint8_t> bytes(size);
      for (auto &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
      }
      dir.write("exitinfo.bbs", bytes);
      dir.write("dorinfo1.def", kCompanion);
      // Whatever the bytes, a record with its companion is always read.
      ASSERT_TRUE(readFrom(dir.path()));
      expectFieldsTerminated();
      BXDropFileFreeAll();
    }
  }
  SetUp();
  Record r = basicRecord(476);
  // The password's room is 15 characters, so a length byte of 16 makes it read as empty while the
  // next field is still read.
  r.u8(303, 16);  // one more than the password's room
  dir.write("exitinfo.bbs", r.bytes);
  dir.write("dorinfo1.def", kCompanion);
  ASSERT_TRUE(readFrom(dir.path()));
  EXPECT_STREQ(bx_control.user_password, "");
  EXPECT_STREQ(bx_control.user_dataphone, "555-1111");
}

// ---- through start-up and shut-down ------------------------------------------------

TEST_F(DropFileTest, MaxTimeMinutesComeBackInTheDropFile) {
  std::vector<std::string> file = kDoorSys52;
  file[18] = "45";
  dir.write("door.sys", lines(file));
  qbtest::FdPair pair;
  ASSERT_TRUE(qbtest::MakeTcpPair(&pair));
  bx_control_t &c = bx_control;
  c.use_socket = true;
  c.open_handle = pair.b.release();
  // bx_maxtime of 30 against 45 minutes in the file: the limit becomes 30 and the 15 cut off is
  // kept as the deduction.
  c.bx_maxtime = 30;
  strcpy(c.info_path, dir.path().c_str());
  bx_init();
  ASSERT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
  EXPECT_EQ(c.info_type, 10);
  EXPECT_EQ(c.user_timelimit, 30);
  EXPECT_EQ(c.bx_maxtime_deduction, 15);
  // Ten minutes in the door.
  nStartupUnixTime -= 600;
  c.user_timelimit = static_cast<int16_t>(c.user_timelimit - 10);
  // bx_noexit keeps bx_exit from ending the test process.
  c.bx_noexit = true;
  bx_exit(5, false);
  std::vector<std::string> expected = file;
  expected[9] = "JOHN Q PUBLIC";
  // The deduction is given back: 20 + 15 = 35 minutes, 35 × 60 = 2100 seconds.
  expected[17] = "2100";
  expected[18] = "35";
  expected[35] = "JQ";
  EXPECT_EQ(dir.read("door.sys"), lines(expected));
  EXPECT_STREQ(apszDropFileInfo[0], "") << "kept lines are freed at exit";
}

TEST_F(DropFileTest, ExitBeforeStartUpStillWritesTheDropFileBack) {
  // An exit asked for before start-up starts the kit from the drop file
  // and writes it back.
  dir.write("door.sys", lines(firstLines(kDoorSys52, 31)));
  qbtest::FdPair pair;
  ASSERT_TRUE(qbtest::MakeTcpPair(&pair));
  bx_control_t &c = bx_control;
  c.use_socket = true;
  c.open_handle = pair.b.release();
  c.bx_noexit = true;
  strcpy(c.info_path, dir.path().c_str());
  // bx_exit before any bx_init must leave the kit ENDED and the drop file written back, with the
  // name upper-cased.
  bx_exit(0, false);
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  EXPECT_NE(dir.read("door.sys").find("JOHN Q PUBLIC"), std::string::npos);
}

// ---- the test door started as a BBS starts it -------------------------------------

const std::string kDoor = std::string(QB_TEST_PROGRAM_DIR) + "/testdoor";

qbtest::PtyOptions doorOptions(std::vector<std::string> args, const std::string &cwd) {
  qbtest::PtyOptions options;
  options.path = kDoor;
  options.args = std::move(args);
  options.cwd = cwd;
  // Besides the variables kit_door_test.cpp clears, these also clear the directories the drop-file
  // search reads, so only "-D" and the working directory lead the door to its file.
  options.unset_env = {"TASK", "SBBSNNUM", "LANG", "LC_ALL", "LC_CTYPE", "BBSDEV_DRP",
                       "RA",   "QUICK",    "PCB",  "BBS",    "WCNODEID", "SBBSNODE"};
  return options;
}

// Reads what the door sends over a socket until `text` arrived.
class SocketCaller {
 public:
  explicit SocketCaller(int fd) : fd_(fd) {}
  // Searches only from `from`; up to 100 rounds of at most 100 ms each before it gives up.
  bool readUntil(const std::string &text, size_t from = 0) {
    for (int i = 0; i < 100 && seen_.find(text, from) == std::string::npos; ++i)
      seen_ += qbtest::AsString(qbtest::ReadUntilQuiet(fd_, 20ms, 100ms));
    return seen_.find(text, from) != std::string::npos;
  }
  const std::string &seen() const { return seen_; }

 private:
  int fd_;
  std::string seen_;
};

TEST(DoorWithDropFile, DoorSysOnStandardIoIsWrittenBackAtExit) {
  // Leaving with bx_exit, or returning from main and leaving the shut-down
  // to the at-exit handler: the BBS gets its drop file back either way.
  const struct {
    const char *key;
    const char *status;
  } cases[] = {{"q", "exit 0"}, {"r", "exit 5"}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.key);
    TempDir dir;
    std::vector<std::string> file = kDoorSys52;
    file[0] = "COM0:STDIO";
    dir.write("door.sys", lines(file));
    qbtest::PtyProcess door;
    ASSERT_TRUE(door.start(doorOptions({"-D", dir.path()}, dir.path()))) << door.error();
    ASSERT_TRUE(door.read_until("READY node=3 time=45 ansi=1", 5s)) << door.output();
    size_t from = door.output().size();
    ASSERT_TRUE(door.write("i"));
    ASSERT_TRUE(door.read_until("INFO type=10 name=[John Q Public] handle=[Jq] baud=1 node=3 time=45", 5s, from))
        << door.output();
    ASSERT_TRUE(door.write(tc.key));
    auto status = door.wait_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), tc.status);
    std::vector<std::string> expected = file;  // "COM0:STDIO" stays as the BBS wrote it
    expected[4] = "1";  // the speed as the file gave it: none
    expected[9] = "JOHN Q PUBLIC";
    expected[35] = "JQ";
    EXPECT_EQ(dir.read("door.sys"), lines(expected));
  }
}

TEST(DoorWithDropFile, Door32TelnetSocketDecodesTheCallersTelnet) {
  TempDir dir;
  qbtest::FdPair pair;
  ASSERT_TRUE(qbtest::MakeTcpPair(&pair));
  // Duplicated without close-on-exec so the door inherits it; the descriptor number is written
  // into the drop file's second line.
  int inherited = dup(pair.b.get());  // without close-on-exec, for the door
  ASSERT_GE(inherited, 0);
  const std::string door32 =
      "2\n" + std::to_string(inherited) + "\n38400\nTest BBS\n17\njohn public\njq\n100\n45\n1\n4\n";
  dir.write("door32.sys", door32);
  qbtest::PtyProcess door;
  bool started = door.start(doorOptions({"-D", dir.file("door32.sys")}, dir.path()));
  close(inherited);
  pair.b.reset();
  ASSERT_TRUE(started) << door.error();

  SocketCaller caller(pair.a.get());
  ASSERT_TRUE(caller.readUntil("READY node=4 time=45 ansi=1")) << caller.seen();
  size_t from = caller.seen().size();
  // Option negotiation and a sub-negotiation are the telnet layer's; CR NUL
  // is a carriage return and IAC IAC one 0xFF byte.
  const std::string typed = std::string("\xff\xfb\x01\xff\xfd\x03") + std::string("\xff\xfa\x18\x00xterm\xff\xf0", 11) +
                            "a" + std::string("\r\0", 2) + "\xff\xff";
  ASSERT_TRUE(qbtest::WriteAll(pair.a.get(), typed));
  ASSERT_TRUE(caller.readUntil("CHR FF\r\n", from)) << caller.seen().substr(from);
  EXPECT_EQ(caller.seen().substr(from), "CHR 61\r\nCHR 0D\r\nCHR FF\r\n") << "nothing else reaches the door";
  from = caller.seen().size();
  ASSERT_TRUE(qbtest::WriteAll(pair.a.get(), "i"));
  EXPECT_TRUE(caller.readUntil("INFO type=13 name=[John Public] handle=[Jq] baud=38400 node=4 time=45", from))
      << caller.seen().substr(from);
  ASSERT_TRUE(qbtest::WriteAll(pair.a.get(), "q"));
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
  EXPECT_EQ(door.output(), "") << "the door's own terminal gets nothing";
  // The file must be exactly as written: DOOR32.SYS is not written back.
  EXPECT_EQ(dir.read("door32.sys"), door32) << "DOOR32.SYS is not written back";
}

TEST(DoorWithDropFile, Door32InheritedHandleIsUsedAsItIs) {
  TempDir dir;
  qbtest::FdPair pair;
  ASSERT_TRUE(qbtest::MakeSocketPair(&pair));
  int inherited = dup(pair.b.get());
  ASSERT_GE(inherited, 0);
  // Type 1 names a plain handle, so the door passes 0xFF on as a byte instead of treating it as
  // telnet.
  dir.write("door32.sys", "1\n" + std::to_string(inherited) + "\n38400\nTest BBS\n17\nJohn Public\nJq\n100\n45\n1\n4\n");
  qbtest::PtyProcess door;
  bool started = door.start(doorOptions({"-D", dir.file("door32.sys")}, dir.path()));
  close(inherited);
  pair.b.reset();
  ASSERT_TRUE(started) << door.error();
  SocketCaller caller(pair.a.get());
  ASSERT_TRUE(caller.readUntil("READY node=4")) << caller.seen() << door.output();
  size_t from = caller.seen().size();
  ASSERT_TRUE(qbtest::WriteAll(pair.a.get(), std::string("\xff", 1) + "q"));
  EXPECT_TRUE(caller.readUntil("CHR FF\r\nCHR 71\r\n", from)) << "no telnet on a plain handle";
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
}

TEST(DoorWithDropFile, ExitinfoWithoutItsCompanionEndsTheDoor) {
  TempDir dir;
  // A full-size record with no DORINFO companion, so the door cannot read its drop file.
  dir.write("exitinfo.bbs", basicRecord(2363).bytes);
  qbtest::PtyProcess door;
  ASSERT_TRUE(door.start(doorOptions({"-D", dir.path()}, dir.path()))) << door.error();
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 1");
  EXPECT_NE(door.output().find("Unable to read door information (drop) file."), std::string::npos)
      << door.output();
}

}  // namespace
