// Sysop paging, sysop chat and the page-pause prompt, seen from the
// caller's end of the connection and in the local screen copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "BXKrnl.h"
#include "BXStand.h"
#include "BXSync.h"
#include "brannix.h"
#include "kit_session.h"
#include "net.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qbtest::KitSession;
using qbtest::Terminal;

// The clock value returned by fixedNow, which SetUp installs as the kit's clock, so each case
// chooses its own time of day.
time_t gNow;
time_t fixedNow() { return gNow; }

// A moment of 1 January 2024 in UTC, which the tests make the local zone.
time_t at(int hour, int minute) {
  struct tm tm {};
  tm.tm_year = 124;
  tm.tm_mday = 1;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Fields left unset are zero: January, second 0. timegm reads the fields as UTC.
  return timegm(&tm);
}

// The sysop answers a page at once: chat starts during the first ring.
std::atomic<bool> gSysopAnswers{false};
// The sysop types "S" and then ESC, which ends the chat.
std::atomic<bool> gSysopTypes{false};

void sysopAtTheConsole() {
  // The hook runs while the page rings; setting bChatted there makes the page count as answered.
  if (gSysopAnswers) bChatted = true;
  // exchange(false) means the two keys are typed only once for each request, however often the
  // hook runs.
  if (gSysopTypes.exchange(false)) {
    BXKrnlHandleLocalKey('S');
    BXKrnlHandleLocalKey(27);
  }
}

void type(const KitSession &kit, const std::string &keys) { ASSERT_TRUE(qbtest::WriteAll(kit.callerFd(), keys)); }

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What the caller got up to now: a marker is sent after it, and everything
// before the marker is what the kit had sent.
std::string shown(KitSession &kit) {
  const std::string marker = "<<end of output>>";
  bx_disp_str(marker.c_str());
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!contains(text, marker) && std::chrono::steady_clock::now() < deadline) text += kit.received();
  return text.substr(0, text.find(marker));
}


class SysopDialogues : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the zone forced to UTC, the times built by at() match the kit's idea of local time.
    setenv("TZ", "UTC0", 1);
    tzset();
    BXStandSetClockForTest(fixedNow);
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    // Resets the hook, flags and clock so that no later test inherits a sysop or a frozen time.
    bx_control.bx_kernel_hook = nullptr;
    gSysopAnswers = false;
    gSysopTypes = false;
    BXStandSetClockForTest(nullptr);
  }
  void logTo(const fs::path &path) {
    bx_control.bx_logfile_name[0] = '\0';
    // The name is cleared first so strncat copies into an empty buffer. Limiting it to the size
    // minus one leaves room for the terminator.
    strncat(bx_control.bx_logfile_name, path.c_str(), sizeof bx_control.bx_logfile_name - 1);
    ASSERT_TRUE(bx_log_open());
  }

  qbtest::TempDir tmp_{"qb-page-"};
  fs::path dir_;
};

const char kUnavailable[] = "Sorry, the system operator is not available at this time.";
const char kPaging[] = "Paging system operator for chat";

struct HoursCase {
  const char *name;
  uint8_t mode;
  // Start and end are minutes after midnight: 480 is 8:00 and 1320 is 22:00. The end minute itself
  // is outside the window.
  int16_t start;
  int16_t end;
  int hour;
  int minute;
  bool rings;
};

TEST_F(SysopDialogues, APageRingsOnlyWhenPagingIsAvailable) {
  // Mode 0 never rings, 1 always rings, and 2 follows the hours. A start later than the end wraps
  // past midnight, and a start equal to the end rings at any time.
  const HoursCase cases[] = {
      {"a minute before the default hours", 2, 480, 1320, 7, 59, false},
      {"the first minute of the default hours", 2, 480, 1320, 8, 0, true},
      {"the last minute of the default hours", 2, 480, 1320, 21, 59, true},
      {"the end of the default hours", 2, 480, 1320, 22, 0, false},
      {"night hours, late evening", 2, 1320, 480, 23, 0, true},
      {"night hours, small hours", 2, 1320, 480, 3, 0, true},
      {"night hours, noon", 2, 1320, 480, 12, 0, false},
      {"night hours, their end", 2, 1320, 480, 8, 0, false},
      {"start equal to end", 2, 600, 600, 3, 0, true},
      {"paging never available", 0, 480, 1320, 12, 0, false},
      {"paging always available", 1, 480, 1320, 3, 0, true},
  };
  KitSession kit(Terminal::Ansi);
  bx_control.bx_kernel_hook = sysopAtTheConsole;
  gSysopAnswers = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bx_control.bx_page_mode = c.mode;
    bx_control.bx_page_start = c.start;
    bx_control.bx_page_end = c.end;
    bx_control.user_wantchat = false;
    const uint16_t pagesBefore = bx_control.user_numpages;
    gNow = at(c.hour, c.minute);
    // Each page reads a reason ended by Enter. When the page is refused, a second Enter is queued
    // as well.
    type(kit, c.rings ? "why\r" : "why\r\r");
    bx_page();
    const std::string shown = ::shown(kit);
    // user_wantchat is set even when the page is refused, but user_numpages only grows when it
    // rings.
    EXPECT_TRUE(bx_control.user_wantchat);
    EXPECT_EQ(contains(shown, kPaging), c.rings) << shown;
    EXPECT_EQ(contains(shown, kUnavailable), !c.rings) << shown;
    EXPECT_EQ(bx_control.user_numpages, pagesBefore + (c.rings ? 1 : 0));
    EXPECT_STREQ(bx_control.bx_chat_reason, "why");
  }
}

TEST_F(SysopDialogues, AnUnansweredPageRingsEverySecondAndIsLogged) {
  KitSession kit(Terminal::Plain);
  logTo(dir_ / "DOOR.LOG");
  bx_control.bx_page_mode = 1;
  // With bx_page_len 2 there are exactly two rings, each a dot and a bell, before "No response."
  bx_control.bx_page_len = 2;
  bx_control.bx_error = 0;
  type(kit, "I need help\r\r");
  bx_page();
  const std::string shown = ::shown(kit);
  // The reason box is 79 wide, 77 fill characters between brackets. On a plain terminal the fill
  // is '-', while ANSI uses the byte 0xC4 below.
  EXPECT_TRUE(contains(shown, std::string("[") + std::string(77, '-') + "]\r\n ")) << shown;
  EXPECT_TRUE(contains(shown, "I need help\r\n"));
  EXPECT_TRUE(contains(shown, std::string(kPaging) + ".\a.\a No response.\r\n\r\nPress [Enter] to continue"))
      << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\n\r\n");
  EXPECT_EQ(bx_control.bx_error, 0) << "no colour was asked of a plain terminal";

  const std::string log = readFile(dir_ / "DOOR.LOG");
  EXPECT_TRUE(contains(log, "  User paging system operator\n")) << log;
  EXPECT_TRUE(contains(log, "  Reason for chat: I need help\n")) << log;
}

TEST_F(SysopDialogues, ABlankReasonCancelsThePage) {
  KitSession kit(Terminal::Ansi);
  bx_control.bx_page_mode = 1;
  // An empty reason line ends the page before any ringing or refusal message.
  type(kit, "\r");
  bx_page();
  const std::string shown = ::shown(kit);
  EXPECT_TRUE(contains(shown, "Why would you like to chat? (Blank line to cancel)")) << shown;
  EXPECT_TRUE(contains(shown, std::string("[") + std::string(77, '\xC4') + "]\r\n ")) << shown;
  EXPECT_FALSE(contains(shown, kPaging));
  EXPECT_FALSE(contains(shown, kUnavailable));
  EXPECT_FALSE(bx_control.user_wantchat);
  EXPECT_EQ(bx_control.user_numpages, 0);
}

TEST_F(SysopDialogues, ChatWrapsAt75CharactersAndColoursEachTypist) {
  KitSession kit(Terminal::Ansi);
  logTo(dir_ / "DOOR.LOG");
  bx_clr_scr();
  shown(kit);
  bx_control.bx_kernel_hook = sysopAtTheConsole;
  // With user_wantchat already set, bx_chat is entered directly without a page.
  bx_control.user_wantchat = true;

  std::string letters;
  for (int i = 0; i < 80; ++i) letters += static_cast<char>('a' + i % 26);
  std::string words;
  for (int i = 0; i < 14; ++i) words += "abcd ";
  words += "wxyzab";

  // bx_chat blocks until the sysop ends the chat, so it runs on its own thread while this thread
  // types as the caller.
  std::thread chat([] { bx_chat(); });
  type(kit, letters + "\r" + words + "\r" + "abc\bd\r");
  std::string shown;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!contains(shown, "abc\b \bd\r\n") && std::chrono::steady_clock::now() < deadline) shown += kit.received();
  gSysopTypes = true;
  chat.join();
  shown += ::shown(kit);

  // Rows 1 to 3 hold the chat-mode greeting.
  EXPECT_EQ(qbtest::LocalRow(4), letters.substr(0, 75) + std::string(5, ' ')) << "no word is moved";
  EXPECT_EQ(qbtest::LocalRow(5), letters.substr(75) + std::string(75, ' '));
  EXPECT_EQ(qbtest::LocalRow(6), words.substr(0, 70) + std::string(10, ' '));
  // Fourteen "abcd " make 70 characters, and "wxyzab" would end at 76. The partial word is taken
  // back and the whole word moves to the next row.
  EXPECT_EQ(qbtest::LocalRow(7), "wxyzab" + std::string(74, ' ')) << "the last word moves down whole";
  EXPECT_EQ(qbtest::LocalRow(8), "abd" + std::string(77, ' '));
  EXPECT_EQ(qbtest::LocalRow(9), "S" + std::string(79, ' '));
  EXPECT_TRUE(contains(qbtest::LocalRow(10), "Chat mode ended."));
  // When the 76th character arrives, the five letters typed so far are erased with five backspaces
  // and five blanks, then written again on the new line.
  EXPECT_TRUE(contains(shown, "\b\b\b\b\b     \r\nwxyzab")) << "the caller sees the word taken back";
  EXPECT_EQ(qbtest::LocalAttribute(4, 1), 0x0F) << "the caller's colour";
  EXPECT_EQ(qbtest::LocalAttribute(9, 1), 0x0C) << "the sysop's colour";

  EXPECT_FALSE(bx_control.bx_chat_active);
  EXPECT_FALSE(bx_control.user_wantchat);
  const std::string log = readFile(dir_ / "DOOR.LOG");
  const size_t entering = log.find("  Entering sysop chat mode\n");
  EXPECT_NE(entering, std::string::npos) << log;
  // The terminating entry is searched for only after the entering entry, so the two must appear in
  // that order.
  EXPECT_NE(log.find("  Terminating sysop chat mode\n", entering), std::string::npos) << log;
}

struct PromptCase {
  const char *keys;
  bool stops;
  bool still_pausing;
};

TEST_F(SysopDialogues, ThePagePromptAnswersToItsKeys) {
  // Y, y, Enter and space continue with pausing on. N, n, S, s and the three control keys stop.
  // "=" continues but turns pausing off. Any other key is skipped until a valid one arrives.
  const PromptCase cases[] = {
      {"Y", false, true},   {"y", false, true},   {"\r", false, true}, {" ", false, true},
      {"N", true, true},    {"n", true, true},    {"S", true, true},   {"s", true, true},
      {"\x03", true, true}, {"\x0b", true, true}, {"\x18", true, true}, {"=", false, false},
      {"xq\x1bY", false, true},  // other keys are ignored
  };
  KitSession kit(Terminal::Plain);
  std::string erase;
  for (size_t i = 0; i < strlen("Continue? [Y/n/=]"); ++i) erase += "\b \b";
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.keys)));
    type(kit, c.keys);
    bool pausing = true;
    EXPECT_EQ(BXPagePrompt(&pausing), c.stops);
    EXPECT_EQ(pausing, c.still_pausing);
    // Whatever the key, the prompt is erased by one backspace-blank-backspace per character of its
    // text.
    EXPECT_EQ(shown(kit), "Continue? [Y/n/=]" + erase);
  }

  bool pausing = false;
  EXPECT_FALSE(BXPagePrompt(&pausing)) << "no prompt while pausing is off";
  EXPECT_EQ(shown(kit), "");
}

TEST_F(SysopDialogues, ThePagePromptStopsWhenTheCallerHangsUp) {
  KitSession kit(Terminal::Plain);
  bx_control.bx_noexit = true;
  kit.hangUp();
  bool pausing = true;
  EXPECT_TRUE(BXPagePrompt(&pausing));
  // Hanging up makes the prompt report a stop and moves the kit out of its running state.
  EXPECT_NE(eBXLifecycleState, static_cast<uint32_t>(BX_LIFECYCLE_RUNNING));
}

}  // namespace
