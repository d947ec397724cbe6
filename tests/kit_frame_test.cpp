// The API frame: automatic start, the life-cycle gate, deferred and early
// exits, and the kit lock that keeps two threads out of kit code at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BXInEx.h"
#include "BXSync.h"
#include "kit_session.h"

using qbtest::KitSession;

namespace {

const std::string ESC = "\x1b";

// Fills the control block as a program would before its first kit call,
// with the caller on a loopback socket; returns the caller's end.
qbtest::UniqueFd prepareWithoutStarting() {
  qbtest::UniqueFd caller = qbtest::PrepareLocalKit();
  EXPECT_TRUE(caller.valid());
  return caller;
}

TEST(Frame, APublicCallBeforeStartUpStartsTheKit) {
  qbtest::UniqueFd caller = prepareWithoutStarting();
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_NOT_STARTED);
  bx_disp_str("first words");
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
  EXPECT_EQ(qbtest::AsString(qbtest::ReadUntilQuiet(caller.get(), std::chrono::milliseconds(30),
                                                    std::chrono::seconds(2))),
            "first words");
  EXPECT_STREQ(bx_control.bx_prog_name, "Brannix");
  EXPECT_STREQ(bx_control.sysop_name, "Sysop");
  EXPECT_STREQ(bx_control.user_name, "Sysop");
  EXPECT_EQ(bx_control.user_timelimit, 60);
  EXPECT_STREQ(bx_control.user_location, "Unknown Location");
  qbtest::ResetKit();
}

TEST(Frame, ASecondInitDoesNothing) {
  KitSession kit;
  bx_control.user_timelimit = 17;
  bx_init();
  EXPECT_EQ(bx_control.user_timelimit, 17);
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
}

TEST(Frame, ControlBlockIsRefusedAfterAnExitThatKeptTheProcess) {
  KitSession kit;
  EXPECT_EQ(bx_control_get(), &bx_control);
  bx_control.bx_noexit = true;
  bx_exit(3, false);
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  bx_control.bx_error = 0;
  EXPECT_EQ(bx_control_get(), nullptr);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
  bx_control.bx_error = 0;
  bx_init();  // the kit does not start twice in one process
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  bx_control.bx_error = 0;
  bx_exit(4, false);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
  EXPECT_TRUE(qbtest::PeerClosed(kit.callerFd(), std::chrono::seconds(2)));
}

// An exit asked for from inside a kit call, with bx_noexit, waits for the
// outermost call to return.
int gHookCalls;
void exitFromKernelHook() {
  ++gHookCalls;
  bx_exit(9, false);
  // Deferred: still inside the call, public calls are now refused.
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_EXIT_PENDING);
  bx_control.bx_error = 0;
  bx_disp_str("refused");
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
  EXPECT_FALSE(BXSyncAPICheckpoint());
}

TEST(Frame, ExitInsideACallIsDeferredToTheOutermostReturn) {
  KitSession kit;
  bx_control.bx_noexit = true;
  bx_control.bx_kernel_hook = exitFromKernelHook;
  gHookCalls = 0;
  bx_kernel();
  EXPECT_EQ(gHookCalls, 1);
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  EXPECT_EQ(nAPILevel, 0u);
  EXPECT_FALSE(bSyncActive);
  EXPECT_EQ(kit.received(), "");
}

TEST(FrameDeathTest, ExitEndsTheProcessWithItsCode) {
  EXPECT_EXIT(
      {
        KitSession kit;
        bx_exit(42, false);
      },
      ::testing::ExitedWithCode(42), "");
}

void exitTwiceWhileStarting() {
  bx_exit(7, false);
  bx_exit(9, false);
}

TEST(FrameDeathTest, AnExitAskedForDuringStartUpKeepsTheFirstCode) {
  EXPECT_EXIT(
      {
        qbtest::UniqueFd caller = prepareWithoutStarting();
        bx_control.bx_logfile = exitTwiceWhileStarting;  // runs at the end of start-up
        bx_init();
        _exit(99);  // not reached: start-up carries the exit out
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(FrameDeathTest, CarrierLossFoundByOutputEndsWithCodeOne) {
  EXPECT_EXIT(
      {
        KitSession kit;
        kit.hangUp();
        usleep(300 * 1000);  // past the kernel's pacing timer
        bx_disp_str("anyone there?");
        _exit(99);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(Frame, CarrierLossWithNoExitEndsTheKitWhenTheCallReturns) {
  KitSession kit;
  bx_control.bx_noexit = true;
  kit.hangUp();
  usleep(300 * 1000);
  bx_disp_str("anyone there?");
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
  EXPECT_EQ(btExitReason, 1);
  bx_control.bx_error = 0;
  bx_putch('x');
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
}

TEST(Frame, CustomExitCodesReplaceTheBuiltInOnes) {
  EXPECT_EXIT(
      {
        KitSession kit;
        bx_control.bx_errorlevel[0] = 1;
        bx_control.bx_errorlevel[2] = 55;  // carrier lost
        kit.hangUp();
        usleep(300 * 1000);
        bx_disp_str("x");
        _exit(99);
      },
      ::testing::ExitedWithCode(55), "");
}

// ---- two threads --------------------------------------------------------------

// Each thread prints whole lines of its own letter in its own colour.  With
// the kit lock, no line can be cut by the other thread's output, and the
// colour change always lands right before its own line.
TEST(KitLock, TwoThreadsWritingAtOnceNeverInterleave) {
  KitSession kit;
  constexpr int kLines = 300;
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load() || qbtest::WaitReadable(kit.callerFd(), std::chrono::milliseconds(50))) {
      qbtest::Bytes chunk = qbtest::ReadUntilQuiet(kit.callerFd(), std::chrono::milliseconds(20),
                                                   std::chrono::milliseconds(200));
      received += qbtest::AsString(chunk);
    }
  });
  auto writer = [](char letter, const char *colour) {
    std::string line(40, letter);
    for (int i = 0; i < kLines; ++i) {
      bx_printf("`%s`%s``\r\n", colour, line.c_str());
      if (i % 50 == 0) bx_sleep(1);
    }
  };
  std::thread a(writer, 'A', "bright red");
  std::thread b(writer, 'B', "bright green");
  a.join();
  b.join();
  done = true;
  reader.join();

  int linesA = 0, linesB = 0;
  size_t start = 0;
  while (start < received.size()) {
    size_t end = received.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = received.substr(start, end - start);
    start = end + 2;
    // Strip the colour sequences; what is left must be one thread's line.
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        i = line.find('m', i);
        ASSERT_NE(i, std::string::npos);
        continue;
      }
      text += line[i];
    }
    if (text == std::string(40, 'A'))
      ++linesA;
    else if (text == std::string(40, 'B'))
      ++linesB;
    else
      FAIL() << "interleaved line: " << line;
  }
  EXPECT_EQ(linesA, kLines);
  EXPECT_EQ(linesB, kLines);
}

TEST(KitLock, ASleepingThreadLetsTheOtherIn) {
  KitSession kit;
  std::atomic<bool> sleeperDone{false};
  std::atomic<bool> sleeping{false};
  std::thread sleeper([&] {
    sleeping = true;
    bx_sleep(3000);
    sleeperDone = true;
  });
  while (!sleeping) std::this_thread::yield();
  bx_sleep(50);  // let the sleeper get into its wait
  bx_disp_str("while you sleep");
  EXPECT_FALSE(sleeperDone.load()) << "output waited for the other thread's sleep";
  EXPECT_EQ(kit.received(), "while you sleep");
  sleeper.join();
}

TEST(KitLock, NestedCallsOnOneThreadPassStraightThrough) {
  BXMutexLock();
  EXPECT_TRUE(BXMutexHeldByMe());
  BXMutexLock();
  BXMutexUnlock();
  EXPECT_TRUE(BXMutexHeldByMe());
  std::atomic<bool> otherGotIn{false};
  std::thread other([&] {
    BXMutexLock();
    otherGotIn = true;
    BXMutexUnlock();
  });
  {
    BXUnlockedWait wait;
    EXPECT_FALSE(BXMutexHeldByMe());
    other.join();  // can only finish while this thread has let go
  }
  EXPECT_TRUE(otherGotIn);
  EXPECT_TRUE(BXMutexHeldByMe());
  BXMutexUnlock();
  EXPECT_FALSE(BXMutexHeldByMe());
}

}  // namespace
