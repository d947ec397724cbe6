// The status bar as the caller sees it, and the theme files that shape it.
// The kit runs in-process with the caller on a loopback socket; the
// caller's bytes are read back through libvterm.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "door.h"
#include "kit_screen.h"
#include "kit_session.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using qbtest::KitOptions;
using qbtest::KitSession;
using qbtest::VTermScreen;

namespace {

// PC colour numbers as the screen reports them.
constexpr int kBrightWhite = 15, kBrightYellow = 14, kBrightRed = 12, kBrightCyan = 11, kGrey = 7;

// Writes room, topic and latency together under gStateLock, the same lock the latency test holds
// when it reads gLatency back, so a draw never sees a mix of old and new values.
void setState(const char *room, const char *topic, const char *latency) {
  std::lock_guard<std::mutex> guard(gStateLock);
  strcpy(gRoom, room);
  strcpy(gTopic, topic);
  strcpy(gLatency, latency);
}

// Fixture for the bar tests: it snapshots the two theme templates before a test and puts them back
// afterwards, and it clears the bar's globals on both sides so no test sees another's room, counts
// or colours.
class StatusBar : public qbtest::KitScreenTest {
 protected:
  // Width and length go straight to startKitScreen; top() and bottom() are derived from the length
  // it records.
  void start(int width, int length) { startKitScreen(width, length); }

  // The templates are saved here, before any test or theme load can change them, so TearDown can
  // restore exactly what was there.
  void SetUp() override {
    memcpy(line1_, gStatusThemeLine1, sizeof line1_);
    memcpy(line2_, gStatusThemeLine2, sizeof line2_);
    // Empty room, topic and latency, with zero counts and chat not paused, is the starting bar for
    // every test.
    setState("", "", "");
    gChatterCount = 0;
    gMentionCount = 0;
    gIsChatPaused = false;
  }

  // The kit session is ended first, so it is gone before the globals it draws from are put back.
  void TearDown() override {
    kit_.reset();
    memcpy(gStatusThemeLine1, line1_, sizeof line1_);
    memcpy(gStatusThemeLine2, line2_, sizeof line2_);
    // Only these three colours are reset here; a test that changes another colour, such as
    // gBufferFg1, restores it itself.
    strcpy(gLatencyFg, "bright white");
    strcpy(gUserCountFg, "bright white");
    strcpy(gTopicFg1, "bright white");
    setState("", "", "");
    gChatterCount = 0;
    gMentionCount = 0;
  }

  // The bar takes the last two rows: on a 24-row screen top() is 22 and bottom() is 23, the rows
  // the tests read.
  int top() const { return length_ - 2; }
  int bottom() const { return length_ - 1; }

  // 400 bytes each, copied whole with sizeof, so the template globals must hold at least this
  // much; the overlong-line test shows 399 characters plus the terminator fit.
  char line1_[400];
  char line2_[400];
};

// The top row pads the topic with spaces so "/help ]" and the corner sit at the right end; the
// bottom row holds users, latency, mentions and the buffer count between box-drawing runs.
TEST_F(StatusBar, TheWholeBarOnAnOrdinaryScreen) {
  start(80, 24);
  setState("lobby", "Welcome all", "150");
  gChatterCount = 5;
  gMentionCount = 2;
  drawStatusBar();
  pump();
  EXPECT_EQ(row(22),
            "\u2552\u2550\u2550[ #lobby:Welcome all" + std::string(46, ' ') + "/help ]\u2550\u2550\u2555")
      << term_->dump();
  EXPECT_EQ(row(23),
            "\u2558\u2550\u2550[ users: 5   ]\u2550\u2550[ latency: 150  ]\u2550\u2550\u2550[ mentions: 2   ]"
            "\u2550[ buffer: 000/140 ]\u2550\u2550\u255B");
  // "#lobby" takes columns 6 to 11, so '#' at 6 is grey, the room starts at 7, ':' at 12 is colour
  // 8, and the topic starts at 13.
  EXPECT_EQ(cell(22, 6).pc_fg(), kGrey);         // '#'
  EXPECT_EQ(cell(22, 7).pc_fg(), kBrightWhite);  // the room
  EXPECT_EQ(cell(22, 12).pc_fg(), 8);            // ':'
  EXPECT_EQ(cell(22, 13).pc_fg(), kBrightWhite);  // the topic
  // Rows 21 and 24 stay blank: the bar writes nothing outside its two rows.
  EXPECT_EQ(row(24), "");
  EXPECT_EQ(row(21), "");
}

// Each latency is drawn in a 4-cell field at column 31, left-aligned. Above 400 it is red, 201 to
// 400 yellow, and 200 or less uses gLatencyFg (set to bright cyan here so the default is visible).
// Over 999 shows ">999", and an empty value shows "--".
TEST_F(StatusBar, LatencyColours) {
  start(80, 24);
  strcpy(gLatencyFg, "bright cyan");
  struct {
    const char *latency;
    const char *shown;
    int colour;
  } cases[] = {
      {"1234", ">999", kBrightRed},  {"401", "401 ", kBrightRed},   {"400", "400 ", kBrightYellow},
      {"350", "350 ", kBrightYellow}, {"201", "201 ", kBrightYellow}, {"200", "200 ", kBrightCyan},
      {"150", "150 ", kBrightCyan},   {"", "--  ", kBrightCyan},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.latency);
    setState("", "", c.latency);
    updateLatency();
    pump();
    EXPECT_EQ(at(23, 31, 4), c.shown) << term_->dump();
    EXPECT_EQ(cell(23, 31).pc_fg(), c.colour);
  }

  // The value kept as ">999" is still a high latency when drawn again.
  setState("", "", "5000");
  // A value over 999 is stored back as the string ">999", so the second updateLatency must still
  // recognise that stored text as a high latency and draw it red.
  updateLatency();
  {
    std::lock_guard<std::mutex> guard(gStateLock);
    EXPECT_STREQ(gLatency, ">999");
  }
  updateLatency();
  pump();
  EXPECT_EQ(at(23, 31, 4), ">999");
  EXPECT_EQ(cell(23, 31).pc_fg(), kBrightRed);
}

// The count is drawn zero-padded at column 68, with '/' at 71 and the limit at 72. With limit 140,
// 0 to 119 use gBufferFg1, 120 to 134 yellow and 135 to 140 red. From 141 the limit shows 280 in
// red; then the length is red at 141 and yellow from 142 to 280, as the cases list.
TEST_F(StatusBar, BufferColoursAndLimit) {
  start(80, 24);
  strcpy(gBufferFg1, "bright cyan");
  struct {
    int length;
    const char *shown;
    int lengthColour, limitColour;
  } cases[] = {
      {0, "000/140", kBrightCyan, kBrightCyan},     {119, "119/140", kBrightCyan, kBrightCyan},
      {120, "120/140", kBrightYellow, kBrightCyan}, {130, "130/140", kBrightYellow, kBrightCyan},
      {134, "134/140", kBrightYellow, kBrightCyan}, {135, "135/140", kBrightRed, kBrightCyan},
      {140, "140/140", kBrightRed, kBrightCyan},    {141, "141/280", kBrightRed, kBrightRed},
      {142, "142/280", kBrightYellow, kBrightRed},  {150, "150/280", kBrightYellow, kBrightRed},
      {280, "280/280", kBrightYellow, kBrightRed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    updateBuffer(c.length);
    pump();
    EXPECT_EQ(at(23, 68, 7), c.shown) << term_->dump();
    EXPECT_EQ(cell(23, 68).pc_fg(), c.lengthColour);
    EXPECT_EQ(cell(23, 71).pc_fg(), kGrey);  // '/'
    EXPECT_EQ(cell(23, 72).pc_fg(), c.limitColour);
  }
  // TearDown does not reset gBufferFg1, so the test puts it back itself.
  strcpy(gBufferFg1, "bright white");
}

// A field sends only the cells the caller does not already see: nothing
// when it is redrawn unchanged, one digit when one digit changed, and the
// whole number in a new colour when the colour changed.
TEST_F(StatusBar, FieldsSendOnlyTheCellsThatChanged) {
  // The whole bar is drawn once first, so every step compares against cells the caller already
  // sees.
  start(80, 24);
  drawStatusBar();
  pump();
  const std::string ESC = "\x1b";
  struct {
    int length;
    std::string sent;
  } steps[] = {
      {0, ""},
      {4, ESC + "[23;70H" + ESC + "[1m4"},
      {4, ""},
      {5, ESC + "[23;70H" + ESC + "[1m5"},
      {19, ESC + "[23;69H" + ESC + "[1m19"},
      {120, ESC + "[23;68H" + ESC + "[1;33m120"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.length);
    // Sets a known attribute and drains the output before each update, so received() holds only
    // the bytes updateBuffer sends.
    bx_set_attrib(0x07);
    pump();
    updateBuffer(step.length);
    // received() hands the bytes to the test, so they are fed to the screen by hand to keep it
    // current for the next step.
    std::string sent = kit_->received();
    term_->feed(sent);
    // Example: going from 0 to 4 sends a cursor move and the single digit "4". 5 to 19 sends "19".
    // 19 to 120 sends all three digits with "1;33", because 120 is the first yellow length.
    EXPECT_EQ(sent, step.sent);
    char shown[8];
    // The expected display is the length padded to three digits with the 140 limit, such as
    // "019/140".
    snprintf(shown, sizeof shown, "%03d/140", step.length);
    EXPECT_EQ(at(23, 68, 7), shown) << term_->dump();
  }
}

// Users are drawn 3 cells wide at column 13 and mentions 4 wide at column 52, both left-aligned
// and padded with spaces. 123 and 4321 fill their fields exactly.
TEST_F(StatusBar, CountsAndMentions) {
  start(80, 24);
  struct {
    int chatters, mentions;
    const char *users, *shownMentions;
  } cases[] = {{0, 0, "0  ", "0   "}, {12, 7, "12 ", "7   "}, {123, 4321, "123", "4321"}};
  for (const auto &c : cases) {
    {
      // gChatterCount is written under gChattersLock, the lock that guards the chatter data.
      std::lock_guard<std::mutex> guard(gChattersLock);
      gChatterCount = c.chatters;
    }
    gMentionCount = c.mentions;
    updateUserCount();
    updateMentions();
    pump();
    EXPECT_EQ(at(23, 13, 3), c.users) << term_->dump();
    EXPECT_EQ(at(23, 52, 4), c.shownMentions);
  }
}

TEST_F(StatusBar, NetworkStatisticsOnlyOnWideScreens) {
  // At 132 columns the network fields sit at column 90 (activity label), 105 (BBS count,
  // right-aligned in 3 cells) and 121 (room count).
  start(132, 50);
  gActivity = 2;
  gBBSes = 12;
  gRooms = 7;
  drawStatusBar();
  pump();
  // Activity level 2 shows as "MED" in the label's own colour rather than a theme colour.
  EXPECT_EQ(at(49, 90, 3), "MED") << term_->dump();
  EXPECT_EQ(cell(49, 90).pc_fg(), 10);  // the label's own colour
  EXPECT_EQ(at(49, 105, 3), " 12");
  EXPECT_EQ(cell(49, 106).pc_fg(), kBrightWhite);
  EXPECT_EQ(at(49, 121, 3), "  7");
  EXPECT_EQ(at(49, 13, 3), "0  ");  // the ordinary fields stay where they are

  // A level from the network outside the four labels still shows a label.
  gActivity = 9;
  updateServerStats();
  pump();
  EXPECT_EQ(at(49, 90, 2), "HI");

  // 80 columns have no room for them.
  kit_.reset();
  start(80, 24);
  // No pump here: received() must already be empty because nothing at all is sent at 80 columns.
  updateServerStats();
  EXPECT_EQ(kit_->received(), "");
}

TEST_F(StatusBar, TheTopicIsCutToTheRowAndShownAsWritten) {
  start(80, 24);
  std::string topic(54, ' ');
  // A 54-character run of the alphabet, so any cut point shows up as a wrong letter.
  for (int i = 0; i < 54; ++i) topic[i] = static_cast<char>('a' + i % 26);
  setState("lobby", topic.c_str(), "");
  drawStatusBar();
  pump();
  EXPECT_EQ(at(22, 6, 7), "#lobby:");
  // With "#lobby:" ending at column 12, all 54 characters fit from column 13, followed by a space.
  EXPECT_EQ(at(22, 13, 55), topic + " ") << term_->dump();

  // A long room name leaves less of the topic: 62 - 20 = 42 characters.
  setState("abcdefghijklmnopqrst", topic.c_str(), "");
  drawStatusBar();
  pump();
  EXPECT_EQ(at(22, 6, 22), "#abcdefghijklmnopqrst:");
  EXPECT_EQ(at(22, 28, 43), topic.substr(0, 42) + " ") << term_->dump();

  // Backticks and percent signs in other people's text are just text.
  setState("lobby", "use `red` and 100% fun", "");
  drawStatusBar();
  pump();
  EXPECT_EQ(at(22, 6, 30), "#lobby:use `red` and 100% fun ") << term_->dump();
  // Column 17 is the backtick, and it keeps the topic's bright white, so the backtick started no
  // colour change.
  EXPECT_EQ(cell(22, 17).pc_fg(), kBrightWhite);

  // While chat is paused the topic is not drawn over the viewer.
  gIsChatPaused = true;
  updateRoomTopic();
  // Nothing is sent at all, not just nothing visible, while gIsChatPaused is set.
  EXPECT_EQ(kit_->received(), "");
  gIsChatPaused = false;
}

TEST_F(StatusBar, TemplatesAreCutToTheScreenWidth) {
  // At 40 columns each template line is cut to 39 visible characters, as every case below shows.
  start(40, 24);
  const std::string a50(50, 'A'), a39(39, 'A');
  struct {
    const char *name;
    std::string text, sent;
  } cases[] = {
      {"plain text", a50, a39},
      {"a sequence takes no column", "\x1b[1;34m" + a50, "\x1b[1;34m" + a39},
      {"a sequence before the cut stays whole", a39 + "\x1b[0mBBB", a39 + "\x1b[0m"},
      {"sequences inside", "\x1b[31m" + std::string(20, 'x') + "\x1b[1;32m" + a50,
       "\x1b[31m" + std::string(20, 'x') + "\x1b[1;32m" + std::string(19, 'A')},
      {"CP437 characters count one each", "\xD5" + std::string(45, '\xCD'), "\xD5" + std::string(38, '\xCD')},
      {"short text unchanged", "short", "short"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case checks the exact bytes sent. Escape sequences take no column and are kept whole. A
    // sequence that comes right after the 39th character is still sent, but the text after it is
    // not. Each CP437 byte counts as one column.
    dispEmuLimited(c.text.c_str(), true);
    EXPECT_EQ(kit_->received(), c.sent);
  }

  // The default bar on 40 columns: no row spills onto the next, and the
  // fields that start beyond the edge are left out.
  setState("lobby", "a topic far too long for forty columns", "99");
  drawStatusBar();
  pump();
  // On 40 columns the topic is cut at the row's edge, and the bottom row stops after the latency
  // field instead of wrapping onto another row.
  EXPECT_EQ(row(22), "\u2552\u2550\u2550[ #lobby:a topic far too long for f") << term_->dump();
  EXPECT_EQ(row(23), "\u2558\u2550\u2550[ users: 0   ]\u2550\u2550[ latency: 99   ]\u2550\u2550\u2550");
  EXPECT_EQ(row(24), "");
  EXPECT_EQ(row(21), "");
}

// ---- themes ------------------------------------------------------------------------

class Themes : public StatusBar {
 protected:
  // Each test runs inside its own temporary directory, so the relative "themes" path and the theme
  // files land there. The user record is saved because load() writes its themeFile.
  void SetUp() override {
    StatusBar::SetUp();
    ASSERT_TRUE(dir_.ok());
    cwd_.emplace(dir_.path());
    ASSERT_TRUE(cwd_->ok());
    savedUser_ = user;
  }
  void TearDown() override {
    // Any theme file brings every colour back to its default.
    theme("reset.ans", "");
    // Loading an empty file resets the colours; the base TearDown then copies the saved templates
    // back over whatever that load left.
    load("reset.ans");
    StatusBar::TearDown();
    // The user record and the working directory are restored last, after everything that depends
    // on them.
    user = savedUser_;
    EXPECT_TRUE(cwd_ && cwd_->restore());
  }
  // mkdir's result is ignored, so calling this again when "themes" already exists is harmless.
  // Binary mode keeps "\r\n" exactly as the test wrote it.
  void theme(const std::string &name, const std::string &content) {
    mkdir("themes", 0755);
    std::ofstream(std::string("themes/") + name, std::ios::binary) << content;
  }
  // loadTheme takes the file name from user.themeFile, so the name is set there first.
  void load(const std::string &name) {
    strcpy(user.themeFile, name.c_str());
    loadTheme();
  }

  qbtest::TempDir dir_{"qbtheme"};
  std::optional<qbtest::ScopedCwd> cwd_;
  struct user savedUser_ {};
};

TEST_F(Themes, AOneLineFileKeepsTheSecondTemplate) {
  theme("one.ans", "\x1b[1;36m\xC9\xCD[ my own ]\r\n");
  load("one.ans");
  // The "\r\n" is stripped from the first line, and the second template keeps the value saved in
  // SetUp.
  EXPECT_STREQ(gStatusThemeLine1, "\x1b[1;36m\xC9\xCD[ my own ]");
  EXPECT_STREQ(gStatusThemeLine2, line2_);
}

// The first two lines are templates; every later line is a setting. A leading ';' comments a line
// out and blank lines are skipped. Keys match in any case. Punctuation is removed from words, so a
// lone "=" disappears and "bright-red" becomes "brightred". Words that would push a value past 19
// characters are left out, and unknown keys are ignored.
TEST_F(Themes, SettingsLines) {
  theme("set.ans",
        "first row\r\n"
        "second row\r\n"
        ";TopicFg1 red\r\n"
        "\r\n"
        "TopicBg1 blue\n"
        "TopicFg2 = bright white\n"
        "topicfg3 bright-red\n"
        "UserCountFg bright magenta yellow\n"
        "BufferFg1 abcdefghij klmnopqr\n"
        "BufferBg1 abcdefghij klmnopqrs\n"
        "MENTIONSBG  green   \n"
        "NoSuchKey red\n");
  strcpy(gTopicFg1, "red");  // loading starts from the defaults
  load("set.ans");
  EXPECT_STREQ(gStatusThemeLine1, "first row");
  EXPECT_STREQ(gStatusThemeLine2, "second row");
  struct {
    const char *name;
    const char *value;
    const char *expected;
  } cases[] = {
      {"TopicFg1 (commented out)", gTopicFg1, "bright white"},
      {"TopicBg1", gTopicBg1, "blue"},
      {"TopicFg2 (punctuation word dropped)", gTopicFg2, "bright white"},
      {"TopicFg3 (key in any case, punctuation removed)", gTopicFg3, "brightred"},
      {"UserCountFg (word beyond 19 characters skipped)", gUserCountFg, "bright magenta"},
      {"BufferFg1 (exactly 19 characters)", gBufferFg1, "abcdefghij klmnopqr"},
      {"BufferBg1 (20 would be too long)", gBufferBg1, "abcdefghij"},
      {"MentionsBg (extra spaces)", gMentionsBg, "green"},
      {"LatencyFg (not in the file)", gLatencyFg, "bright white"},
  };
  for (const auto &c : cases) EXPECT_STREQ(c.value, c.expected) << c.name;
}

TEST_F(Themes, AMissingFileChangesNothing) {
  strcpy(gMentionsFg, "red");
  strcpy(gStatusThemeLine1, "custom");
  // With no such file, neither colours nor templates are touched, not even reset to defaults.
  load("absent.ans");
  EXPECT_STREQ(gMentionsFg, "red");
  EXPECT_STREQ(gStatusThemeLine1, "custom");
}

TEST_F(Themes, AnOverlongLineIsReadInParts) {
  std::string longLine(450, 'L');
  theme("long.ans", longLine + "\nTopicFg1 red\n");
  load("long.ans");
  EXPECT_EQ(std::string(gStatusThemeLine1), std::string(399, 'L'));
  EXPECT_EQ(std::string(gStatusThemeLine2), std::string(51, 'L'));
  EXPECT_STREQ(gTopicFg1, "red");
}

TEST_F(Themes, ALoadedThemeColoursTheBar) {
  // Theme loading happens before start, so the bar is drawn with it from the first draw.
  theme("cyan.ans", "\x1b[36m[ top ]\n\x1b[36m[ bottom ]\nTopicFg1 bright cyan\nLatencyFg bright cyan\n");
  load("cyan.ans");
  start(80, 24);
  setState("lobby", "hello", "20");
  drawStatusBar();
  pump();
  // Fields are drawn at fixed columns over the template, so '#' at column 6 covers the ']' of "[
  // top ]" and leaves "[ top".
  EXPECT_EQ(row(22), "[ top#lobby:hello") << term_->dump();
  EXPECT_EQ(cell(22, 7).pc_fg(), kBrightCyan);
  EXPECT_EQ(at(23, 31, 2), "20");
  EXPECT_EQ(cell(23, 31).pc_fg(), kBrightCyan);
}

TEST_F(Themes, ListingTheThemeFiles) {
  theme("b.ans", "");
  theme("A.ans", "");
  theme("notes.txt", "");
  char **list = nullptr;
  // Only ".ans" files are listed, so notes.txt is left out. The order is not relied on: names are
  // sorted before they are compared, and the list is freed with its count.
  int count = getThemes(&list);
  ASSERT_EQ(count, 2);
  std::vector<std::string> names(list, list + count);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.ans", "b.ans"}));
  freeSplitResult(list, count);

  // A themes directory without themes has none (not one empty name).
  std::system("rm -f themes/*");
  list = nullptr;
  EXPECT_EQ(getThemes(&list), 0);
  // With nothing found, getThemes returns 0 and leaves the pointer null.
  EXPECT_EQ(list, nullptr);
}

TEST_F(Themes, NoThemesDirectory) {
  start(80, 24);
  std::atomic<bool> done{false};
  int count = -1;
  char **list = nullptr;
  // getThemes shows an error and waits for a key when the directory is missing, so it runs on its
  // own thread while the test reads the screen and types the key.
  std::thread lister([&] {
    count = getThemes(&list);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return term_->contains("Press any key"); })) << term_->dump();
  EXPECT_TRUE(term_->contains("Path not found: [themes]"));
  type("x");
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  lister.join();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

// Names are listed in order regardless of case and shown in lower case without ".ans", but the
// chosen file name is returned as it is spelled on disk.
TEST_F(Themes, PickingATheme) {
  theme("Zed.ans", "");
  theme("alpha.ans", "");
  theme("Mid.ans", "");
  start(80, 24);
  char result[20] = "old.ans";
  std::atomic<bool> done{false};
  std::thread picker([&] {
    pickTheme(result);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return term_->contains("Pick a theme (1-3): "); })) << term_->dump();
  EXPECT_EQ(row(1), " 1: alpha");
  EXPECT_EQ(row(2), " 2: mid");
  EXPECT_EQ(row(3), " 3: zed");
  // In " 1: alpha", column 2 is the grey ':' and column 5 is part of the name in bright white.
  EXPECT_EQ(cell(1, 2).pc_fg(), kGrey);
  EXPECT_EQ(cell(1, 5).pc_fg(), kBrightWhite);

  // A number out of range asks again.
  raw_.clear();
  type("9\r");
  ASSERT_TRUE(waitFor([&] { return raw_.find("Pick a theme") != std::string::npos; })) << term_->dump();
  EXPECT_FALSE(done.load());
  type("2\r");
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  picker.join();
  EXPECT_STREQ(result, "Mid.ans");
}

TEST_F(Themes, PickingWithNoThemesKeepsTheOldChoice) {
  mkdir("themes", 0755);
  start(80, 24);
  char result[20] = "old.ans";
  // With an empty themes directory, pickTheme returns straight away on the test's thread, with no
  // prompt and the old name left as it was.
  pickTheme(result);
  EXPECT_STREQ(result, "old.ans");
  pump();
  EXPECT_FALSE(term_->contains("Pick a theme"));
}

}  // namespace
