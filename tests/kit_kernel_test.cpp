// The kernel pass: the caller's time counted down minute by minute, the
// inactivity time-out, the keyboard switch and the notice hook.  The
// kernel's clock is replaced so that minutes pass in microseconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include <string>
#include <vector>

#include "BXInEx.h"
#include "BXInQue.h"
#include "BXSync.h"
#include "kit_session.h"

using qbtest::KitSession;

namespace {

// Fake wall clock for the kernel; each test starts it at the same moment and moves it forward by
// hand, 60 per minute.
time_t gNow = 2000000000;
// Handed to BXKrnlSetClockForTest in SetUp, so every kernel pass reads gNow instead of the real
// clock.
time_t fakeNow() { return gNow; }

// Every text the kernel passes to bx_kernel_msg_hook, in the order sent; the tests compare the
// whole list.
std::vector<std::string> gNotices;
void collectNotice(const char *text) { gNotices.emplace_back(text); }

class Kernel : public ::testing::Test {
 protected:
  // Resets the clock and the notice list before each test, so one test's minutes or notices never
  // leak into the next.
  void SetUp() override {
    gNow = 2000000000;
    gNotices.clear();
    BXKrnlSetClockForTest(fakeNow);
  }
  // Passing nullptr gives the kernel its own clock back.
  void TearDown() override { BXKrnlSetClockForTest(nullptr); }

  // Starts the kit with the caller's minutes and the notice hook, and
  // with the inactivity time-out off unless a test switches it on.
  std::unique_ptr<KitSession> start(int16_t minutes) {
    auto kit = std::make_unique<KitSession>();
    bx_control.user_timelimit = minutes;
    bx_control.bx_inactivity = 0;
    bx_control.bx_kernel_msg_hook = collectNotice;
    // With bx_noexit set, an ended call only moves eBXLifecycleState to ENDED; the death tests
    // below leave it unset and see the process exit instead.
    bx_control.bx_noexit = true;
    return kit;
  }
  // Each step moves the clock exactly one minute and runs one pass, so every pass finds one whole
  // minute elapsed.
  void minutesPass(int minutes) {
    for (int i = 0; i < minutes; ++i) {
      gNow += 60;
      bx_kernel();
    }
  }
};

// For example, warning(3) reads "WARNING: You only have 3 minute(s) remaining for this session."
// between CR LF pairs.
std::string warning(int minutes) {
  return "\r\nWARNING: You only have " + std::to_string(minutes) + " minute(s) remaining for this session.\r\n\r\n";
}
const std::string kExpired = "\r\nSorry, you have used up all of your time for this session.\r\n\r\n";

// With 4 minutes, three passes bring the limit to 3, 2 and 1, each with its warning; the fourth
// reaches 0, sends the expiry text and ends with exit reason 3.
TEST_F(Kernel, WarnsAtThreeTwoAndOneMinutesThenEndsTheCall) {
  auto kit = start(4);
  minutesPass(3);
  EXPECT_EQ(gNotices, (std::vector<std::string>{warning(3), warning(2), warning(1)}));
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
  minutesPass(1);
  EXPECT_EQ(gNotices.back(), kExpired);
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  EXPECT_EQ(btExitReason, 3);
}

// Three minutes in a single pass take 5 down to 2; only 3 and 2 lie in the warning range, so there
// is no warning for 4.
TEST_F(Kernel, MissedMinutesAreCaughtUpInOnePassEachWithItsWarning) {
  auto kit = start(5);
  gNow += 60 * 3;
  bx_kernel();
  EXPECT_EQ(bx_control.user_timelimit, 2);
  EXPECT_EQ(gNotices, (std::vector<std::string>{warning(3), warning(2)}));
}

// Starting at 2, four minutes count down to -2 even though the limit is switched off.
TEST_F(Kernel, NoTimeLimitSwitchCountsButNeverWarnsOrEnds) {
  auto kit = start(2);
  bx_control.bx_disable |= BX_DISABLE_TIMELIMIT;
  minutesPass(4);
  EXPECT_EQ(bx_control.user_timelimit, -2);
  EXPECT_TRUE(gNotices.empty());
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
}

// The five minutes in chat are not deducted, and the next minute counts from the last pass made
// during chat: 59 seconds later nothing is taken, 60 seconds later one minute is.
TEST_F(Kernel, SysopChatTimeIsNotCounted) {
  auto kit = start(30);
  bx_control.bx_chat_active = true;
  minutesPass(5);
  EXPECT_EQ(bx_control.user_timelimit, 30);
  bx_control.bx_chat_active = false;
  gNow += 59;
  bx_kernel();
  EXPECT_EQ(bx_control.user_timelimit, 30) << "the minute restarts when chat ends";
  gNow += 1;
  bx_kernel();
  EXPECT_EQ(bx_control.user_timelimit, 29);
}

// With no hook, the expiry text goes down the connection, where received() on the session shows
// it.
TEST_F(Kernel, TimeUsedUpWithoutTheHookIsShownToTheCaller) {
  auto kit = start(1);
  bx_control.bx_kernel_msg_hook = nullptr;
  minutesPass(1);
  EXPECT_NE(kit->received().find(kExpired), std::string::npos);
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
}

// The idle limit is 30 seconds with a warning 10 seconds before. Trace: idle starts at T; at T+19,
// 11 seconds remain, so no warning; at T+21, 9 remain, so it warns, and a second pass in the same
// period stays quiet.
TEST_F(Kernel, InactivityWarnsThenHangsUp) {
  auto kit = start(60);
  bx_control.bx_inactivity = 30;
  bx_control.bx_inactive_warning = 10;
  bx_kernel();  // the time-out was just switched on: the idle period starts now
  gNow += 19;
  bx_kernel();
  EXPECT_TRUE(gNotices.empty());
  gNow += 2;  // inside the last 10 seconds
  bx_kernel();
  bx_kernel();
  ASSERT_EQ(gNotices.size(), 1u) << "warned once per idle period";
  EXPECT_EQ(gNotices[0], "\r\nWARNING: Inactivity timeout in 10 seconds, press a key now to remain online.\r\n\r\n");

  // A key starts a new idle period, which warns again.
  ASSERT_TRUE(qbtest::WriteAll(kit->callerFd(), "k"));
  // Gives the byte time to reach the link before the pass reads it.
  usleep(20 * 1000);
  // This pass reads the key, so the idle period restarts at T+21; T+46 leaves 5 seconds, which
  // warns, and T+52 is past 30, which hangs up with reason 4.
  bx_kernel();
  gNow += 25;
  bx_kernel();
  ASSERT_EQ(gNotices.size(), 2u);
  gNow += 6;
  bx_kernel();
  EXPECT_EQ(gNotices.back(), "\r\nMaximum user inactivity time has elapsed, please call again.\r\n\r\n");
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  EXPECT_EQ(btExitReason, 4);
  // Waits up to 7 seconds for the caller's end to see the connection closed.
  EXPECT_TRUE(qbtest::PeerClosed(kit->callerFd(), std::chrono::seconds(7))) << "inactivity hangs up";
}

// 100000 seconds is 1666 whole minutes with 40 seconds over, so the limit drops by 1666, stays far
// above the warning range, and no idle notice comes.
TEST_F(Kernel, InactivityOffNeverWarns) {
  auto kit = start(30000);
  bx_control.bx_inactivity = 0;
  gNow += 100000;
  bx_kernel();
  EXPECT_TRUE(gNotices.empty());
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
  EXPECT_EQ(bx_control.user_timelimit, 30000 - 1666);
}

// 300 seconds far exceeds the 10-second limit, but while suspended the pass neither warns nor ends
// the call.
TEST_F(Kernel, SuspendedInactivityIsNotEnforced) {
  auto kit = start(600);
  bx_control.bx_inactivity = 10;
  bx_kernel();
  bx_control.bx_inactivity_suspend = true;
  gNow += 300;
  bx_kernel();
  EXPECT_TRUE(gNotices.empty());
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
}

// While the keyboard is off, the pass reads the bytes and drops them; after switching it back on,
// nothing is pending and only a newly typed byte arrives.
TEST_F(Kernel, KeyboardOffThrowsTypedBytesAway) {
  auto kit = start(60);
  bx_control.bx_user_keyboard_on = false;
  ASSERT_TRUE(qbtest::WriteAll(kit->callerFd(), "lost"));
  usleep(20 * 1000);
  bx_kernel();
  bx_control.bx_user_keyboard_on = true;
  EXPECT_FALSE(bx_key_pending());
  ASSERT_TRUE(qbtest::WriteAll(kit->callerFd(), "k"));
  usleep(20 * 1000);
  EXPECT_EQ(bx_get_key(false), 'k');
}

// When the input queue is full, the pass leaves the caller's bytes unread, so they come out later
// in order.
TEST_F(Kernel, AFullQueueLeavesBytesInTheConnection) {
  auto kit = start(60);
  // Fill the queue from the local side, then let the caller type.
  BXMutexLock();
  BXInputEvent local{};
  // Adds empty events until BXInQueueAddEvent reports failure, under the kit's lock, which leaves
  // the queue full.
  while (BXInQueueAddEvent(hBXInputQueue, &local) == 0) {
  }
  BXMutexUnlock();
  ASSERT_TRUE(qbtest::WriteAll(kit->callerFd(), "abc"));
  usleep(20 * 1000);
  bx_kernel();
  bx_clear_keybuffer();  // runs a pass first: still full, so nothing is read
  // With the queue cleared, waiting reads fetch the three bytes that stayed in the connection.
  EXPECT_EQ(bx_get_key(true), 'a');
  EXPECT_EQ(bx_get_key(true), 'b');
  EXPECT_EQ(bx_get_key(true), 'c');
}

int gPassesInHook;
// Re-enters the kernel from inside a notice.
void hookThatRunsTheKernel(const char *) {
  ++gPassesInHook;
  bx_kernel();  // must return at once, not recurse
}

// Two minutes take 3 to 1, giving warnings for 2 and 1, so the hook runs twice; the nested passes
// return without counting, so no extra minute is taken.
TEST_F(Kernel, APassStartedFromTheNoticeHookReturnsAtOnce) {
  auto kit = start(3);
  bx_control.bx_kernel_msg_hook = hookThatRunsTheKernel;
  gPassesInHook = 0;
  gNow += 120;
  bx_kernel();
  EXPECT_EQ(gPassesInHook, 2);
  EXPECT_EQ(bx_control.user_timelimit, 1);
}

// The call sets bx_error rather than drawing anything.
TEST_F(Kernel, StatusLineIsNotSupported) {
  auto kit = start(60);
  bx_control.bx_error = 0;
  bx_set_statusline();
  EXPECT_EQ(bx_control.bx_error, BX_ERR_UNSUPPORTED);
}

// The DeathTest suffix makes googletest run these tests before the others.
class KernelDeathTest : public Kernel {};

// Runs in a child without bx_noexit, so expiry ends the process with code 3; _exit(99) is reached
// only if bx_kernel returns.
TEST_F(KernelDeathTest, TimeUsedUpEndsTheProcessWithCodeThree) {
  EXPECT_EXIT(
      {
        KitSession kit;
        bx_control.user_timelimit = 1;
        bx_control.bx_kernel_msg_hook = collectNotice;
        gNow += 60;
        bx_kernel();
        _exit(99);
      },
      ::testing::ExitedWithCode(3), "");
}

// Idle time-out exits with 4; in the second child, with bx_errorlevel[0] set to 1 and
// bx_errorlevel[5] to 44, the same time-out exits with 44.
TEST_F(KernelDeathTest, InactivityEndsTheProcessWithCodeFourOrTheProgramsOwn) {
  EXPECT_EXIT(
      {
        KitSession kit;
        bx_control.bx_kernel_msg_hook = collectNotice;
        bx_control.bx_inactivity = 5;
        bx_kernel();
        gNow += 6;
        bx_kernel();
        _exit(99);
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_EXIT(
      {
        KitSession kit;
        bx_control.bx_kernel_msg_hook = collectNotice;
        bx_control.bx_errorlevel[0] = 1;
        bx_control.bx_errorlevel[5] = 44;
        bx_control.bx_inactivity = 5;
        bx_kernel();
        gNow += 6;
        bx_kernel();
        _exit(99);
      },
      ::testing::ExitedWithCode(44), "");
}

}  // namespace
