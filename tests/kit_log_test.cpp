// The door log: opened on its first line, a dated header per opening, event
// lines with a time column that lines up, and the closing line that tells
// how the door ended.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BXCore.h"
#include "BXInEx.h"
#include "BXLog.h"
#include "BXSync.h"
#include "kit_session.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Fixed clock for the log; tests set it with at() and the log reads it through fixedNow.
time_t gNow;
time_t fixedNow() { return gNow; }

// A wall-clock moment in UTC, which the tests make the local time zone.
time_t at(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; SetUp sets TZ to UTC0, so the log's local time shows the same
  // hour.
  return timegm(&tm);
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DoorLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    log_ = dir_ / "DOOR.LOG";
    // 2026-12-07 09:05:03, the moment behind kOpening's "Mon 07 Dec 26" and " 9:05:03".
    gNow = at(2026, 12, 7, 9, 5, 3);  // a Monday
    BXLogSetTimeSourceForTest(fixedNow);
  }

  // Closes a log a test left open, then resets the kit and the exit flag so the next test begins
  // with no file and no hooks.
  void TearDown() override {
    if (logfile_pointer) BXLogClose(0);
    kit_.reset();
    qbtest::ResetKit();
    bPreOrExit = false;
    BXLogSetTimeSourceForTest(nullptr);
  }

  // Starts the kit for a caller named Ann Lee, logging into the temporary
  // directory.
  void start() {
    kit_ = std::make_unique<qbtest::KitSession>();
    bx_control_t &c = bx_control;
    BXStringCopy(c.bx_logfile_name, log_.c_str(), sizeof c.bx_logfile_name);
    BXStringCopy(c.bx_prog_name, "Quibbit", sizeof c.bx_prog_name);
    BXStringCopy(c.user_name, "Ann Lee", sizeof c.user_name);
    // Fills only the message entries still empty, as DefaultsFillOnlyTheEmptyEntries shows.
    BXLogSetDefaultMessages();
  }

  std::string log() const { return readFile(log_); }
  bool logExists() const { return fs::exists(log_); }

  qbtest::TempDir tmp_{"qb-doorlog-"};
  fs::path dir_;
  fs::path log_;
  std::unique_ptr<qbtest::KitSession> kit_;
};

// Each opening writes a blank line, a dashed header with weekday, two-digit day, month, two-digit
// year and program name, then the entering message with the user name.
const char kOpening[] =
    "\n----------  Mon 07 Dec 26, Quibbit\n"
    ">  9:05:03  Ann Lee entering door\n";

// Nothing is created and both hooks stay null until the first line; that write opens the file,
// adds the header and entering line, then the text, and sets the hooks.
TEST_F(DoorLog, TheFirstLineOpensTheLogWithAHeaderAndTheEnteringLine) {
  start();
  EXPECT_FALSE(logExists());
  EXPECT_EQ(pfLogWrite, nullptr);
  EXPECT_EQ(pfLogClose, nullptr);
  EXPECT_TRUE(bx_log_write("x"));
  EXPECT_EQ(log(), std::string(kOpening) + ">  9:05:03  x\n");
  EXPECT_NE(pfLogWrite, nullptr);
  EXPECT_NE(pfLogClose, nullptr);
  EXPECT_TRUE(bx_log_write("y"));
  EXPECT_EQ(log(), std::string(kOpening) + ">  9:05:03  x\n>  9:05:03  y\n");
}

TEST_F(DoorLog, AnExistingLogIsAppendedTo) {
  std::ofstream(log_) << "earlier run\n";
  start();
  EXPECT_TRUE(bx_log_open());
  EXPECT_EQ(log(), std::string("earlier run\n") + kOpening);
}

// The hour is padded to two places with a space, while minutes and seconds are zero-padded, so the
// text always starts in the same column.
TEST_F(DoorLog, EventLinesKeepTheTimeColumnLinedUp) {
  struct HourCase {
    int hour, minute, second;
    const char *line;
  };
  const HourCase cases[] = {
      {0, 0, 0, ">  0:00:00  t\n"},    {9, 5, 3, ">  9:05:03  t\n"},    {9, 59, 59, ">  9:59:59  t\n"},
      {10, 5, 3, "> 10:05:03  t\n"},   {12, 30, 0, "> 12:30:00  t\n"},  {23, 59, 59, "> 23:59:59  t\n"},
  };
  start();
  ASSERT_TRUE(bx_log_open());
  for (const HourCase &row : cases) {
    SCOPED_TRACE(row.line);
    // Size before the write, so each check sees only the new line.
    size_t before = log().size();
    gNow = at(2026, 12, 7, row.hour, row.minute, row.second);
    EXPECT_TRUE(bx_log_write("t"));
    EXPECT_EQ(log().substr(before), row.line);
  }
}

// 2009-03-05 is a Thursday, giving day index 4 "Do" and month index 2 "Mär"; the year shows as 09.
TEST_F(DoorLog, TheHeaderUsesTheKitsDayAndMonthNames) {
  start();
  static const char *const days[7] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
  static const char *const months[12] = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun",
                                         "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
  for (int i = 0; i < 7; ++i) bx_control.text_day_names[i] = days[i];
  for (int i = 0; i < 12; ++i) bx_control.text_month_names[i] = months[i];
  gNow = at(2009, 3, 5, 14, 0, 1);  // a Thursday
  EXPECT_TRUE(bx_log_open());
  EXPECT_EQ(log(), "\n----------  Do 05 Mär 09, Quibbit\n> 14:00:01  Ann Lee entering door\n");
}

TEST_F(DoorLog, ARunThatLogsNothingLeavesNoFile) {
  start();
  // Closing a log that was never opened succeeds and creates nothing.
  EXPECT_TRUE(BXLogClose(3));  // what shut-down does
  kit_.reset();
  EXPECT_FALSE(logExists());
}

// With logging disabled, every call reports success, no file appears, and even BXLogEnable leaves
// the write hook unset.
TEST_F(DoorLog, DisabledLoggingReportsSuccessWithoutAFile) {
  start();
  bx_control.bx_logfile_disable = true;
  EXPECT_TRUE(bx_log_open());
  EXPECT_TRUE(bx_log_write("x"));
  EXPECT_TRUE(BXLogWriteStandardMsg(BX_LOG_PAGING));
  BXLogEnable();
  EXPECT_EQ(pfLogWrite, nullptr);
  EXPECT_FALSE(logExists());
}

// With the kit reset, opening the log starts it from these settings (local mode, no name prompt,
// one end of a TCP pair as the socket) before writing the header.
TEST_F(DoorLog, OpeningStartsTheKitWhenItHasNotStarted) {
  qbtest::ResetKit();
  qbtest::FdPair pair;
  ASSERT_TRUE(qbtest::MakeTcpPair(&pair));
  bx_control_t &c = bx_control;
  c.bx_force_local = true;
  c.bx_disable = BX_DISABLE_NAME_PROMPT;
  c.use_socket = true;
  c.open_handle = pair.b.release();
  BXStringCopy(c.bx_logfile_name, log_.c_str(), sizeof c.bx_logfile_name);
  BXStringCopy(c.bx_prog_name, "Quibbit", sizeof c.bx_prog_name);
  BXStringCopy(c.user_name, "Ann Lee", sizeof c.user_name);
  EXPECT_TRUE(bx_log_open());
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
  EXPECT_EQ(log(), kOpening);
}

// Once bx_exit has ended the kit, writing and opening both fail with BX_ERR_FAILED and no file is
// made.
TEST_F(DoorLog, AfterTheKitEndedWritesAreRefused) {
  start();
  bx_control.bx_noexit = true;
  bx_exit(0, false);
  ASSERT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  bx_control.bx_error = 0;
  EXPECT_FALSE(bx_log_write("late"));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
  bx_control.bx_error = 0;
  EXPECT_FALSE(bx_log_open());
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
  BXLogEnable();
  EXPECT_FALSE(logExists());
}

// The parent directory does not exist, so opening fails: errno keeps ENOENT, bx_error is FILEOPEN,
// and no file pointer or hook remains.
TEST_F(DoorLog, ALogThatCannotBeOpenedGivesFalseAndKeepsTheReason) {
  start();
  BXStringCopy(bx_control.bx_logfile_name, (dir_ / "missing" / "DOOR.LOG").c_str(),
               sizeof bx_control.bx_logfile_name);
  errno = 0;
  EXPECT_FALSE(bx_log_write("x"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FILEOPEN);
  EXPECT_EQ(logfile_pointer, nullptr);
  EXPECT_EQ(pfLogWrite, nullptr);
  EXPECT_EQ(pfLogClose, nullptr);
}

TEST_F(DoorLog, AFailedOpeningClosesTheFileAndClearsTheHooks) {
  start();
  // -1 is the value time() returns when it fails; the opening then fails and undoes itself.
  gNow = static_cast<time_t>(-1);  // the clock cannot be read
  EXPECT_FALSE(bx_log_open());
  EXPECT_EQ(logfile_pointer, nullptr);
  EXPECT_EQ(pfLogWrite, nullptr);
  EXPECT_EQ(pfLogClose, nullptr);
}

TEST_F(DoorLog, ANullTextIsAParameterError) {
  start();
  EXPECT_FALSE(bx_log_write(nullptr));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  EXPECT_FALSE(logExists());
}

// Kit code may format into the shared work string and log it; opening the
// log on that first line must not replace it with the entering line.
TEST_F(DoorLog, TheWorkStringCanBeLoggedAsTheFirstLine) {
  start();
  // Fills szBXWorkString with the formatted text, which is then handed to bx_log_write as the
  // first line.
  ASSERT_TRUE(BXLogFormatWorkString("Reservation file %s is damaged", "x.rsv"));
  EXPECT_TRUE(bx_log_write(szBXWorkString));
  EXPECT_EQ(log(), std::string(kOpening) + ">  9:05:03  Reservation file x.rsv is damaged\n");
}

// ---- standard messages ---------------------------------------------------------------

TEST(DoorLogMessages, DefaultsFillOnlyTheEmptyEntries) {
  // Defaults by index; entry 11 takes the user name and entry 5 the exit code.
  const char *const expected[BX_LOG_MESSAGE_COUNT] = {
      "Carrier lost, exiting door",
      "System operator terminating call, exiting door",
      "User's time limit expired, exiting door",
      "User keyboard inactivity time limit exceeded, exiting door",
      "System operator returning user to BBS, exiting door",
      "Exiting door with errorlevel %d",
      "Invoking operating system shell",
      "Returning from operating system shell",
      "User paging system operator",
      "Entering sysop chat mode",
      "Terminating sysop chat mode",
      "%s entering door",
      "Reason for chat: %s",
      "Exiting door",
  };
  // Clears every entry, then presets entry 9, so only it keeps its own text after the defaults are
  // filled in.
  for (auto &message : bx_control.bx_log_messages) message = nullptr;
  bx_control.bx_log_messages[9] = "Chat begins";
  BXLogSetDefaultMessages();
  for (int i = 0; i < BX_LOG_MESSAGE_COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(bx_control.bx_log_messages[i], i == 9 ? "Chat begins" : expected[i]);
  }
}

TEST_F(DoorLog, StandardMessagesAreWrittenByNumber) {
  start();
  // The '%' in a custom message is written as is, which the expected line below checks.
  bx_control.bx_log_messages[BX_LOG_CHAT_START] = "Sysop chat, 100% on";
  ASSERT_TRUE(bx_log_open());
  size_t before = log().size();
  EXPECT_TRUE(pfLogWrite(BX_LOG_CHAT_START));
  EXPECT_TRUE(pfLogWrite(BX_LOG_CHAT_END));
  EXPECT_TRUE(pfLogWrite(BX_LOG_ENTERING));
  EXPECT_EQ(log().substr(before),
            ">  9:05:03  Sysop chat, 100% on\n"
            ">  9:05:03  Terminating sysop chat mode\n"
            ">  9:05:03  Ann Lee entering door\n");
  before = log().size();
  // -1 and BX_LOG_MESSAGE_COUNT are out of range; the chat-reason and plain-exit entries are
  // refused by number and appear only through paging and closing.
  for (int refused : {-1, int{BX_LOG_CHAT_REASON}, int{BX_LOG_EXITING}, BX_LOG_MESSAGE_COUNT}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(BXLogWriteStandardMsg(refused));
  }
  EXPECT_EQ(log().size(), before);
}

// The paging line is followed by a reason line cut to 67 characters.
TEST_F(DoorLog, PagingIsFollowedByTheReasonCutTo67Characters) {
  start();
  const std::string reason(sizeof bx_control.bx_chat_reason - 1, 'r');
  BXStringCopy(bx_control.bx_chat_reason, reason.c_str(), sizeof bx_control.bx_chat_reason);
  EXPECT_TRUE(BXLogWriteStandardMsg(BX_LOG_PAGING));
  // "Reason for chat: " is 17 characters, so only the first 50 'r's remain.
  const std::string reasonLine = ("Reason for chat: " + reason).substr(0, 67);
  EXPECT_EQ(log(), std::string(kOpening) + ">  9:05:03  User paging system operator\n>  9:05:03  " + reasonLine + "\n");
}

TEST_F(DoorLog, AShortReasonIsWrittenWhole) {
  start();
  BXStringCopy(bx_control.bx_chat_reason, "question about files", sizeof bx_control.bx_chat_reason);
  ASSERT_TRUE(bx_log_open());
  size_t before = log().size();
  EXPECT_TRUE(BXLogWriteStandardMsg(BX_LOG_PAGING));
  EXPECT_EQ(log().substr(before),
            ">  9:05:03  User paging system operator\n>  9:05:03  Reason for chat: question about files\n");
}

// ---- closing ----------------------------------------------------------------------------

TEST_F(DoorLog, ClosingWritesHowTheDoorEnded) {
  // Reasons 1 to 5 pick their own closing message; 0 and 6 fall back to the errorlevel message
  // with the exit code; when bPreOrExit is set, the line is plain "Exiting door" whatever the
  // reason.
  struct CloseCase {
    uint8_t reason;
    bool atExit;
    int exitCode;
    const char *line;
  };
  const CloseCase cases[] = {
      {1, false, 0, "Carrier lost, exiting door"},
      {2, false, 0, "System operator terminating call, exiting door"},
      {3, false, 0, "User's time limit expired, exiting door"},
      {4, false, 0, "User keyboard inactivity time limit exceeded, exiting door"},
      {5, false, 0, "System operator returning user to BBS, exiting door"},
      {0, false, 7, "Exiting door with errorlevel 7"},
      {6, false, 255, "Exiting door with errorlevel 255"},
      {0, true, 6, "Exiting door"},
      {3, true, 6, "Exiting door"},  // the process is ending without bx_exit
  };
  start();
  for (const CloseCase &row : cases) {
    SCOPED_TRACE(row.line);
    // Opened again for each row, since every close clears the file and both hooks.
    ASSERT_TRUE(bx_log_open());
    size_t before = log().size();
    btExitReason = row.reason;
    bPreOrExit = row.atExit;
    EXPECT_TRUE(pfLogClose(row.exitCode));
    EXPECT_EQ(log().substr(before), std::string(">  9:05:03  ") + row.line + "\n");
    EXPECT_EQ(logfile_pointer, nullptr);
    EXPECT_EQ(pfLogWrite, nullptr);
    EXPECT_EQ(pfLogClose, nullptr);
  }
  btExitReason = 0;
  bPreOrExit = false;
}

TEST_F(DoorLog, OpeningAgainAppendsANewHeader) {
  start();
  EXPECT_TRUE(bx_log_write("first"));
  EXPECT_TRUE(BXLogClose(7));
  // A write after the close reopens the log and appends a fresh header dated Tue 08 Dec 26.
  gNow = at(2026, 12, 8, 10, 0, 0);
  EXPECT_TRUE(bx_log_write("second"));
  EXPECT_EQ(log(), std::string(kOpening) +
                       ">  9:05:03  first\n"
                       ">  9:05:03  Exiting door with errorlevel 7\n"
                       "\n----------  Tue 08 Dec 26, Quibbit\n"
                       "> 10:00:00  Ann Lee entering door\n"
                       "> 10:00:00  second\n");
}

// Turning logging off after opening still closes the file but adds no closing line.
TEST_F(DoorLog, ClosingWithLoggingTurnedOffWritesNothing) {
  start();
  ASSERT_TRUE(bx_log_open());
  const std::string before = log();
  bx_control.bx_logfile_disable = true;
  EXPECT_TRUE(BXLogClose(2));
  EXPECT_EQ(log(), before);
  EXPECT_EQ(logfile_pointer, nullptr);
}

TEST_F(DoorLog, AnUnformattableClosingLineStillClosesTheLog) {
  start();
  ASSERT_TRUE(bx_log_open());
  const std::string before = log();
  // A width of 1100 makes the closing line longer than the 1024 characters the work string holds,
  // so the close fails with BX_ERR_LIMIT, writes nothing, and still closes the file and clears the
  // hook.
  bx_control.bx_log_messages[BX_LOG_EXIT_ERRORLEVEL] = "errorlevel %01100d";
  btExitReason = 0;
  bx_control.bx_error = 0;
  EXPECT_FALSE(BXLogClose(1));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_LIMIT);
  EXPECT_EQ(log(), before);
  EXPECT_EQ(logfile_pointer, nullptr);
  EXPECT_EQ(pfLogClose, nullptr);
}

// 1024 characters fit exactly; 1025 fail with BX_ERR_LIMIT and leave the work string empty, not
// cut short.
TEST(DoorLogWorkString, AResultLongerThan1024CharactersLeavesItEmpty) {
  const std::string fits(1024, 'a');
  ASSERT_TRUE(BXLogFormatWorkString("%s", fits.c_str()));
  EXPECT_EQ(std::string(szBXWorkString), fits);
  bx_control.bx_error = 0;
  const std::string tooLong(1025, 'b');
  EXPECT_FALSE(BXLogFormatWorkString("%s", tooLong.c_str()));
  EXPECT_STREQ(szBXWorkString, "");
  EXPECT_EQ(bx_control.bx_error, BX_ERR_LIMIT);
}

}  // namespace
