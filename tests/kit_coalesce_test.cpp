// Kit output collects while a call or a hold lasts and reaches the caller
// in one piece when it ends, but never stays behind while the program
// waits, another thread takes over, the buffer is full or the kit ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kit_session.h"

using qbtest::KitSession;

namespace {

const std::string ESC = "\x1b";

// Reads the caller's end until `text` has arrived (5 seconds at most).
bool callerSees(int fd, const std::string &text, std::string *seen) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen->find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

TEST(Coalescing, AHoldSendsEverythingWhenItEnds) {
  KitSession kit;
  bx_set_attrib(0x07);
  kit.received();
  bx_hold();
  bx_printf("one");
  bx_set_cursor(5, 5);
  bx_printf("`bright white`two");
  EXPECT_EQ(kit.received(50), "") << "nothing travels while the hold lasts";
  bx_release();
  EXPECT_EQ(kit.received(), "one" + ESC + "[5;5H" + ESC + "[1mtwo");
  bx_printf("three");
  EXPECT_EQ(kit.received(), "three") << "a call outside a hold sends as it returns";
}

TEST(Coalescing, AWaitForKeysInsideAHoldSendsFirst) {
  KitSession kit;
  kit.received();
  std::string seen;
  std::thread caller([&] {
    // The caller answers the prompt only once it has seen it.
    if (callerSees(kit.callerFd(), "Press a key", &seen)) {
      EXPECT_EQ(write(kit.callerFd(), "x", 1), 1);
    }
  });
  bx_hold();
  bx_printf("Press a key");
  BXInputEvent event{};
  const bool got = bx_get_input(&event, 5000, BX_GETIN_NORMAL);
  bx_release();
  caller.join();
  ASSERT_TRUE(got) << "the prompt stayed in the kit while it waited: " << seen;
  EXPECT_EQ(event.key_press, 'x');
}

TEST(Coalescing, ASleepInsideAHoldSendsFirst) {
  KitSession kit;
  kit.received();
  std::atomic<bool> arrived{false};
  std::string seen;
  std::thread caller([&] { arrived = callerSees(kit.callerFd(), "tick", &seen); });
  bx_hold();
  bx_printf("tick");
  for (int i = 0; i < 500 && !arrived; ++i) bx_sleep(10);
  bx_release();
  caller.join();
  EXPECT_TRUE(arrived) << "the text stayed in the kit while it slept";
}

TEST(Coalescing, AnotherThreadsOutputComesAfterTheHold) {
  KitSession kit;
  kit.received();
  bx_hold();
  bx_printf("first");
  std::thread other([] { bx_printf("second"); });
  // The other thread now waits for the kit; what the hold collected must
  // not be overtaken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bx_printf(" more ");
  bx_release();
  other.join();
  EXPECT_EQ(kit.received(), "first more second");
}

TEST(Coalescing, AFullBufferGoesOutBeforeTheHoldEnds) {
  KitSession kit;
  kit.received();
  const std::string chunk(1000, 'x');
  bx_hold();
  for (int i = 0; i < 40; ++i) bx_disp(chunk.data(), chunk.size(), false);
  const size_t during = kit.received(50).size();
  bx_release();
  const size_t after = kit.received().size();
  EXPECT_GT(during, 0u) << "a full buffer is written out at once";
  EXPECT_LT(during, 40000u);
  EXPECT_EQ(during + after, 40000u);
}

TEST(Coalescing, EndingTheKitInsideAHoldSendsWhatWasCollected) {
  KitSession kit;
  kit.received();
  bx_control.bx_noexit = true;  // the test process lives on
  bx_hold();
  bx_printf("goodbye");
  bx_exit(0, false);
  bx_release();
  std::string seen;
  EXPECT_TRUE(callerSees(kit.callerFd(), "goodbye", &seen)) << seen;
}

}  // namespace
