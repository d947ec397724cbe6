// A test fixture for what the caller of an in-process kit sees: the kit
// runs on a loopback caller (KitSession) and everything the caller gets is
// fed to a libvterm screen, and kept as raw bytes too.  Rows and columns
// are counted from 1, as the door counts them.
#ifndef QBTEST_KIT_SCREEN_H
#define QBTEST_KIT_SCREEN_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit_session.h"
#include "vterm_screen.h"

namespace qbtest {

class KitScreenTest : public ::testing::Test {
 protected:
  // Starts the kit for a `width` x `length` caller with a screen to match.
  void startKitScreen(int width, int length) {
    KitOptions options;
    options.screen_width = static_cast<uint8_t>(width);
    options.screen_length = static_cast<uint16_t>(length);
    kit_ = std::make_unique<KitSession>(options);
    term_ = std::make_unique<VTermScreen>(length, width, VTermScreen::Encoding::Cp437);
    width_ = width;
    length_ = length;
  }

  // Takes what the caller got into the screen (and keeps the raw bytes).
  void pump() {
    std::string bytes = kit_->received();
    raw_ += bytes;
    term_->feed(bytes);
  }

  // Keeps taking what the caller gets until `ready` holds (5 seconds at most).
  bool waitFor(const std::function<bool()> &ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::string bytes = kit_->received(5);
      raw_ += bytes;
      term_->feed(bytes);
      if (ready()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }

  void type(const std::string &keys) {
    ASSERT_EQ(write(kit_->callerFd(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  std::string row(int screenRow) const { return term_->row_text(screenRow - 1); }
  std::string at(int screenRow, int column, int count) const {
    return term_->text_at(screenRow - 1, column - 1, count);
  }
  ScreenCell cell(int screenRow, int column) const { return term_->cell(screenRow - 1, column - 1); }

  std::unique_ptr<KitSession> kit_;
  std::unique_ptr<VTermScreen> term_;
  std::string raw_;
  int width_ = 0;
  int length_ = 0;
};

}  // namespace qbtest

#endif
