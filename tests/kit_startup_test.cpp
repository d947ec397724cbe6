// Start-up and shut-down: defaults, local mode, presets, the time cap, the
// configuration hook and the small start-up calls.
#include <gtest/gtest.h>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BXInEx.h"
#include "BXSync.h"
#include "kit_session.h"

using qbtest::KitSession;

namespace {

// Prepares a start in local mode with the caller on a loopback socket.
qbtest::UniqueFd prepare(uint16_t disable = BX_DISABLE_NAME_PROMPT) {
  // The locale and these variables feed start-up, so they are cleared to keep the host environment
  // out of every result.
  unsetenv("LC_ALL");
  unsetenv("LANG");
  unsetenv("LC_CTYPE");
  unsetenv("TASK");
  unsetenv("SBBSNNUM");
  // The default disables the name prompt; passing 0 leaves it on.
  qbtest::UniqueFd caller = qbtest::PrepareLocalKit(disable);
  EXPECT_TRUE(caller.valid());
  return caller;
}

TEST(StartUp, DefaultsAfterALocalStart) {
  qbtest::UniqueFd caller = prepare();
  strcpy(bx_control.system_name, "A Very Long Bulletin Board Name Indeed");
  bx_init();
  const bx_control_t &c = bx_control;
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
  EXPECT_EQ(c.info_type, 100);
  EXPECT_EQ(c.baud, 1u);
  EXPECT_EQ(c.connect_bps, 1u);
  EXPECT_EQ(c.com_method, BX_COM_SOCKET);
  EXPECT_EQ(c.node, 1);
  // The system name fills the caller's location, cut to the field's 25 characters.
  EXPECT_STREQ(c.user_location, "A Very Long Bulletin Boar") << "cut to the field";
  EXPECT_EQ(c.user_screen_length, 23);
  EXPECT_EQ(c.user_screenwidth, 80);
  EXPECT_EQ(c.bx_inactivity, 200);
  EXPECT_EQ(c.bx_inactive_warning, 10);
  EXPECT_EQ(c.bx_cur_attrib, -1);
  EXPECT_EQ(c.bx_name_colour_mark, '`');
  EXPECT_EQ(c.bx_byte_colour_mark, 0);
  EXPECT_EQ(c.bx_page_start, 480);
  EXPECT_EQ(c.bx_page_end, 1320);
  EXPECT_EQ(c.colour_table[0], 0x0C);
  EXPECT_EQ(c.colour_table[7], 0x19);
  EXPECT_EQ(c.colour_table[8], 0x0F);
  EXPECT_STREQ(c.bx_logfile_name, "DOOR.LOG");
  EXPECT_STREQ(c.bx_modem_hangup, "~+++~  AT&D0|  ATO|");
  EXPECT_STREQ(c.bx_color_names[11], "FLASHING");
  EXPECT_STREQ(c.text_day_names[1], "Mon");
  EXPECT_STREQ(c.text_month_names[11], "Dec");
  EXPECT_STREQ(c.bx_log_messages[0], "Carrier lost, exiting door");
  EXPECT_EQ(static_cast<uint8_t>(c.bx_box_chars[0]), 0xDA);
  EXPECT_FALSE(c.cp437_utf8) << "no UTF-8 locale";
  // All of this state lives in the global bx_control, so each test resets the kit before the next.
  qbtest::ResetKit();
}

TEST(StartUp, LocalModeUnderAUtf8LocaleConvertsOutput) {
  // Only checks the locale exists, then goes back to "C" so the kit finds UTF-8 solely through
  // LC_ALL, which prepare clears and the test then sets.
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr) << "Debian's C library always has C.UTF-8";
  setlocale(LC_ALL, "C");
  qbtest::UniqueFd caller = prepare();
  setenv("LC_ALL", "C.UTF-8", 1);
  bx_init();
  EXPECT_TRUE(bx_control.cp437_utf8);
  bx_control.user_ansi = true;
  // One CP437 byte has to reach the caller as a three-byte UTF-8 sequence.
  bx_disp_str("\xB3");
  EXPECT_EQ(qbtest::AsString(qbtest::ReadUntilQuiet(caller.get(), std::chrono::milliseconds(30),
                                                    std::chrono::seconds(2))),
            "\xE2\x94\x82");
  unsetenv("LC_ALL");
  setlocale(LC_ALL, "C");
  qbtest::ResetKit();
}

TEST(StartUp, LocalModeWithoutANameTakesTheAccountAndHost) {
  qbtest::UniqueFd caller = prepare(0);
  bx_init();
  struct passwd *account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  // The account name becomes the handle, cut to 35 characters, and the host name the system name,
  // cut to 39.
  EXPECT_STREQ(bx_control.user_handle, std::string(account->pw_name).substr(0, 35).c_str());
  char host[256] = "";
  // One byte is held back because gethostname need not end a truncated name with a NUL.
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(bx_control.system_name, std::string(host).substr(0, 39).c_str());
  EXPECT_EQ(bx_control.com_method, BX_COM_STDIO);
  EXPECT_NE(bx_control.baud, 0u);
  qbtest::ResetKit();
}

TEST(StartUp, TheDoorKeepsTheSysopNameWithTheNamePromptOff) {
  qbtest::UniqueFd caller = prepare();
  strcpy(bx_control.sysop_name, "Mister Sysop");
  bx_init();
  EXPECT_STREQ(bx_control.user_name, "Mister Sysop");
  EXPECT_STREQ(bx_control.user_handle, "");
  qbtest::ResetKit();
}

TEST(StartUp, MaxTimeWithholdsMinutesAndExitGivesThemBack) {
  struct {
    uint16_t maxtime;
    int16_t left;
    int16_t expected;
    int16_t deduction;
  } cases[] = {{30, 45, 30, 15}, {0, 45, 45, 0}, {1441, 45, 45, 0}, {60, 45, 45, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.maxtime);
    qbtest::UniqueFd caller = prepare();
    bx_control.bx_maxtime = c.maxtime;
    bx_control.user_timelimit = c.left;
    bParsedCmdLine = true;  // as if -TIMELEFT had been given
    bx_init();
    EXPECT_EQ(bx_control.user_timelimit, c.expected);
    EXPECT_EQ(bx_control.bx_maxtime_deduction, c.deduction);
    // Makes bx_exit return instead of ending the test process.
    bx_control.bx_noexit = true;
    bx_exit(0, false);
    EXPECT_EQ(bx_control.user_timelimit, c.left) << "withheld minutes come back at exit";
    EXPECT_EQ(bx_control.user_time_used, 0);
    qbtest::ResetKit();
  }
}

TEST(StartUp, PresetSpeedWinsAndNodeComesFromTheEnvironment) {
  qbtest::UniqueFd caller = prepare();
  bx_control.baud = 38400;
  bx_control.node = 5;
  setenv("TASK", "3", 1);
  bx_init();
  // Unset at once so the node does not leak into later tests.
  unsetenv("TASK");
  EXPECT_EQ(bx_control.node, 3);
  EXPECT_EQ(bx_control.baud, 38400u);
  qbtest::ResetKit();
}

TEST(StartUp, SetPortOnlyBeforeStartUp) {
  qbtest::UniqueFd caller = prepare();
  bx_control.bx_error = 0;
  // 256 is refused with a parameter error; 2 is accepted, but only until start-up.
  EXPECT_FALSE(bx_set_port(256));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  EXPECT_TRUE(bx_set_port(2));
  EXPECT_EQ(bx_control.port, 2);
  bx_init();
  bx_control.bx_error = 0;
  EXPECT_FALSE(bx_set_port(1));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  qbtest::ResetKit();
}

TEST(StartUp, UserIdNamesTheCallerByDropFileKind) {
  KitSession kit;
  strcpy(bx_control.user_name, "John Smith");
  strcpy(bx_control.user_handle, "Johnny");
  bx_control.user_num = 17;
  struct {
    uint8_t info_type;
    const char *expected;
  } cases[] = {{1, "17:John Smith"}, {13, "17:John Smith"}, {5, ":John Smith"},  {7, ":John Smith"},
               {9, "17:John Smith"}, {100, ":John Smith"},  {14, ""}};
  for (const auto &c : cases) {
    bx_control.info_type = c.info_type;
    EXPECT_STREQ(bx_get_user_id(), c.expected) << "info type " << int(c.info_type);
  }
  bx_control.info_type = 9;
  bx_control.user_num = 0;
  bx_control.user_name[0] = '\0';
  // With no name the handle is used, and a user number of 0 is left out.
  EXPECT_STREQ(bx_get_user_id(), ":Johnny");
  bx_control.user_handle[0] = '\0';
  EXPECT_STREQ(bx_get_user_id(), "");
}

TEST(StartUp, EightBitFlag) {
  KitSession kit;
  EXPECT_TRUE(bx_set_user_8bit(true));
  EXPECT_TRUE(bx_get_user_8bit());
  EXPECT_TRUE(bx_set_user_8bit(false));
  EXPECT_FALSE(bx_get_user_8bit());
}

TEST(StartUp, ElapsedMinutesAndTerminalRates) {
  int minutes = -1;
  // 179 seconds is two whole minutes; the remainder is dropped.
  EXPECT_TRUE(BXGetElapsedMinutes(&minutes, 1000, 1000 + 179));
  EXPECT_EQ(minutes, 2);
  EXPECT_FALSE(BXGetElapsedMinutes(&minutes, 1000, 999));
  EXPECT_FALSE(BXGetElapsedMinutes(&minutes, -1, 1000));
  EXPECT_FALSE(BXGetElapsedMinutes(&minutes, 1000, -1));
  EXPECT_EQ(BXInitTerminalSpeedToBaud(B38400), 38400u);
  EXPECT_EQ(BXInitTerminalSpeedToBaud(B0), 0u);
  // A nonzero first speed wins, then the second, and with both zero the result is 19200.
  EXPECT_EQ(BXInitSelectTerminalBaud(0, 9600), 9600u);
  EXPECT_EQ(BXInitSelectTerminalBaud(2400, 9600), 2400u);
  EXPECT_EQ(BXInitSelectTerminalBaud(0, 0), 19200u);
}

int gHookCalls;
void configHookThatCallsBack() {
  ++gHookCalls;
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_STARTING);
  bx_control.user_timelimit = 25;  // "read from the configuration file"
  // Calling bx_init from inside the hook carries on with start-up, but the running state is only
  // set once the hook has returned.
  bx_init();
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_STARTING) << "running comes when the hook returns";
}
// A hook that never calls bx_init still ends with a running kit and the limit it was given.
void configHookThatForgets() { ++gHookCalls; }

TEST(StartUp, ConfigurationHookRunsTheRestOfStartUp) {
  for (auto hook : {configHookThatCallsBack, configHookThatForgets}) {
    qbtest::UniqueFd caller = prepare();
    bParsedCmdLine = true;
    bx_control.user_timelimit = 10;
    bx_control.bx_config_file = hook;
    gHookCalls = 0;
    bx_init();
    EXPECT_EQ(gHookCalls, 1);
    EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
    EXPECT_EQ(bx_control.user_timelimit, hook == configHookThatCallsBack ? 25 : 10);
    bx_disp_str("ok");
    EXPECT_EQ(qbtest::AsString(qbtest::ReadUntilQuiet(caller.get(), std::chrono::milliseconds(30),
                                                      std::chrono::seconds(2))),
              "ok");
    qbtest::ResetKit();
  }
}

int gBeforeExitCalls;
void countBeforeExit() { ++gBeforeExitCalls; }

TEST(ShutDown, RunsTheHookOnceAndReleasesTheCaller) {
  KitSession kit;
  gBeforeExitCalls = 0;
  bx_control.bx_before_exit = countBeforeExit;
  bx_control.bx_noexit = true;
  bx_exit(0, false);
  // A second exit must not run the hook again.
  bx_exit(0, false);
  EXPECT_EQ(gBeforeExitCalls, 1);
  EXPECT_TRUE(qbtest::PeerClosed(kit.callerFd(), std::chrono::seconds(2)));
}

// EXPECT_EXIT runs the block in a child process; an exit before start-up has to start the kit and
// then end with code 12, and _exit(99) is reached only if bx_exit returns.
TEST(ShutDown, ExitBeforeStartUpStartsTheKitToEndIt) {
  EXPECT_EXIT(
      {
        qbtest::UniqueFd caller = prepare();
        bx_exit(12, false);
        _exit(99);
      },
      ::testing::ExitedWithCode(12), "");
}

}  // namespace
