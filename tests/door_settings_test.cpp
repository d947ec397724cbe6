// Chatter settings and the display name: the screens are typed through the
// caller's end of the kit's connection and read back as the caller sees
// them; what they change is checked in the user record and its file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "door.h"
#include "door_fixture.h"
#include "door_wire.h"
#include "kit_session.h"
#include "net.h"
#include "pty_process.h"
#include "scripted_bridge.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;
using qbtest::WriteFile;

namespace {

std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  // The search resumes one character past each hit, so overlapping occurrences are counted too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

const std::string kErase(60, '\b');  // empties any field

// The scrollback as a chat starts it: its title and a screenful of blank
// lines (so a redraw fills the whole chat area), then `lines`.
void startScrollback(const std::string &lines) {
  // Title plus 21 blank lines, then the given lines. The buffer is a heap string because chat code
  // uses gScrollBack; endScrollback frees it.
  std::string text = "|15 * * * TOP OF SCROLLBACK * * *|07\n";
  for (int i = 0; i < 21; ++i) text += " \n";
  text += lines;
  std::lock_guard<std::mutex> lock(gScrollLock);
  gScrollBack = strdup(text.c_str());
}

void endScrollback() {
  std::lock_guard<std::mutex> lock(gScrollLock);
  free(gScrollBack);
  gScrollBack = nullptr;
}

// Each test runs in its own temporary directory with a userdata folder and an 80×24 kit session.
// The chatter is reset, and joe's messages, theme and data file path are set. No bridge socket is
// open.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    cwd_.emplace(tmp_.path());
    ASSERT_TRUE(cwd_->ok());
    mkdir("userdata", 0700);

    qbtest::KitOptions options;
    options.screen_width = 80;
    options.screen_length = 24;
    kit_.emplace(options);

    qbtest::ResetTestChatter('<', "|08>");
    safe_strcpy_s(user.joinMessage, sizeof user.joinMessage, "|07- |11joe |03has arrived.");
    safe_strcpy_s(user.exitMessage, sizeof user.exitMessage, "|07- |12joe |04has left chat.");
    safe_strcpy_s(user.themeFile, sizeof user.themeFile, "default.ans");
    safe_strcpy_s(gUserDataFile, sizeof gUserDataFile, "userdata/joe.dat");
    // Builds gDisplayChatterName from the fields just set, so the display name matches the record
    // from the start.
    buildDisplayName();
    gIsInChat = false;
    gIsChatPaused = false;
    kaloSock = -1;
  }

  void TearDown() override {
    gIsInChat = false;
    gIsChatPaused = false;
    kit_.reset();
    // The kit is closed before the working directory is restored; tmp_, declared before cwd_, is
    // destroyed after it.
    cwd_.reset();
  }

  void type(const std::string &keys) { ASSERT_TRUE(qbtest::WriteAll(kit_->callerFd(), keys)); }

  // Runs a screen with the keys typed ahead, reading what the caller gets
  // meanwhile so the connection never fills up; returns that output.
  std::string run(const std::string &keys, const std::function<void()> &screen) {
    // The keys are written before the screen starts, so they are read as typed ahead.
    type(keys);
    std::atomic<bool> done{false};
    std::string output;
    std::thread reader([&] {
      while (!done) output += kit_->received(10);
      // One last 30 ms read catches output written just before the screen returned.
      output += kit_->received(30);
    });
    screen();
    done = true;
    reader.join();
    // screen_ keeps earlier output, so screen checks see the result of every run in the test.
    screen_.feed(output);
    return output;
  }

  struct user savedRecord() {
    // If loading fails, the failure is reported and the zeroed record is returned.
    struct user record {};
    EXPECT_EQ(loadUser(&record, gUserDataFile), 0) << "no record saved";
    return record;
  }

  std::optional<qbtest::KitSession> kit_;
  qbtest::VTermScreen screen_{24, 80, qbtest::VTermScreen::Encoding::Cp437};

 private:
  qbtest::TempDir tmp_{"qbset"};
  std::optional<qbtest::ScopedCwd> cwd_;
};

// ---- colour prompts -------------------------------------------------------------

struct PromptCase {
  int lowest, highest;
  const char *keys;
  int picked;
  // prompts is how many times the prompt text appears in the output.
  std::size_t prompts;
};

class ColourPrompt : public Settings, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(ColourPrompt, AcceptsOnlyItsRange) {
  const PromptCase &c = GetParam();
  int picked = 0;
  const std::string out = run(c.keys, [&] { picked = colorPrompt(c.lowest, c.highest); });
  EXPECT_EQ(picked, c.picked);
  const std::string prompt = "Pick a color (" + std::to_string(c.lowest) + "-" + std::to_string(c.highest) + "): ";
  EXPECT_EQ(occurrences(out, prompt), c.prompts) << out;
}

// "24\r9\r17\r" is 24 above and 9 below, so three prompts. "123\r16\r" takes only "12", below 16.
// In "ab0\r15\r" the letters are ignored and 0 is below 1. "\r7\r" shows that an empty entry asks
// again. "x1y\r" reads as 1.
INSTANTIATE_TEST_SUITE_P(Inputs, ColourPrompt,
                         ::testing::Values(PromptCase{16, 23, "17\r", 17, 1}, PromptCase{16, 23, "24\r9\r17\r", 17, 3},
                                           PromptCase{16, 23, "123\r16\r", 16, 2},  // two digits at most: 12
                                           PromptCase{1, 15, "ab0\r15\r", 15, 2},   // letters are not taken
                                           PromptCase{1, 15, "\r7\r", 7, 2}, PromptCase{1, 15, "x1y\r", 1, 1}));

// Checks the colour of the cells where the numbers are drawn. 05 is drawn in magenta, 12 in bright
// red (8 + red), and 18 in black on a green background.
TEST_F(Settings, SwatchesShowEachNumberInItsColour) {
  run("", [] { showPipeColors(1, 23); });
  const auto at = screen_.find("05");
  ASSERT_TRUE(at) << screen_.dump();
  EXPECT_EQ(screen_.cell(at->row, at->col).pc_fg(), qbtest::kPcMagenta);
  const auto bright = screen_.find("12");
  ASSERT_TRUE(bright);
  EXPECT_EQ(screen_.cell(bright->row, bright->col).pc_fg(), 8 + qbtest::kPcRed);
  const auto background = screen_.find("18");
  ASSERT_TRUE(background);
  EXPECT_EQ(screen_.cell(background->row, background->col).pc_bg(), qbtest::kPcGreen);
  EXPECT_EQ(screen_.cell(background->row, background->col).pc_fg(), qbtest::kPcBlack);
  EXPECT_TRUE(screen_.contains("23")) << screen_.dump();
}

// ---- random display names ---------------------------------------------------------

TEST_F(Settings, RandomNamesNeverMatchPrefixAndNameColours) {
  user.nameBg = 19;
  user.prefixBg = 20;
  user.textColor = 5;
  // 3000 draws. Each must give prefix and name colours in 2–12 that differ from each other, and
  // take the prefix symbol and the suffix's closing symbol from the same DEFAULT_BRACKETS pair.
  // The backgrounds and text colour must stay untouched.
  for (int draw = 0; draw < 3000; ++draw) {
    defaultDisplayName();
    ASSERT_NE(user.prefixFg, user.nameFg) << "draw " << draw;
    ASSERT_GE(user.nameFg, 2u);
    ASSERT_LE(user.nameFg, 12u);
    ASSERT_GE(user.prefixFg, 2);
    ASSERT_LE(user.prefixFg, 12);
    // The prefix and the end of the suffix come from one pair.
    bool fromAPair = false;
    for (const char *pair : DEFAULT_BRACKETS) {
      char suffix[16];
      // The suffix is the prefix colour as two digits, the pair's closing symbol, then "|16". For
      // example, colour 7 and the pair "<>" give "|07>|16".
      snprintf(suffix, sizeof suffix, "|%02d%c|16", user.prefixFg, pair[1]);
      if (user.prefixChar == pair[0] && strcmp(user.suffix, suffix) == 0) fromAPair = true;
    }
    ASSERT_TRUE(fromAPair) << user.prefixChar << " " << user.suffix;
  }
  EXPECT_EQ(user.nameBg, 19u);
  EXPECT_EQ(user.prefixBg, 20);
  EXPECT_EQ(user.textColor, 5);
}

// ---- the display-name editor ---------------------------------------------------------

TEST_F(Settings, EditorChangesPrefixNameColoursAndSuffix) {
  int changes = 0;
  // '~' is no prefix symbol and never part of a suffix: it would end a
  // packet field in every message.
  const std::string keys = "P~@14\r17\r" "C11\r18\r" "S" + kErase + "|13!~!\r" "Q";
  run(keys, [&] { changes = editDisplayName("settings menu"); });
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(user.prefixChar, '@');
  EXPECT_EQ(user.prefixFg, 14);
  EXPECT_EQ(user.prefixBg, 17);
  EXPECT_EQ(user.nameFg, 11u);
  EXPECT_EQ(user.nameBg, 18u);
  EXPECT_STREQ(user.suffix, "|13!!");
  EXPECT_STREQ(gDisplayChatterName, "|14|17@|11|18joe|13!!");
  EXPECT_TRUE(screen_.contains("Quit to settings menu")) << screen_.dump();
  EXPECT_FALSE(std::filesystem::exists(gUserDataFile)) << "the editor does not save";
}

// ---- the settings menu ------------------------------------------------------------------

TEST_F(Settings, MenuChangesAreSavedAndShown) {
  // The text colour prompt rejects 99 and takes 12. An empty join message keeps the old one, and
  // the exit message loses its '~'.
  const std::string keys = "4 "                                 // sounds on, pause
                           "2" + kErase + "|09games\r"          // default room
                           "3" "99\r12\r"                       // text colour
                           "5" + kErase + "\r"                  // empty join message
                           "6" + kErase + "bye~ now\r"          // exit message
                           "Q ";                                // leave, pause
  const std::string out = run(keys, [] { enterChatterSettings("main menu"); });
  EXPECT_TRUE(screen_.contains("Changes saved!")) << screen_.dump();
  EXPECT_NE(out.find("Chat sounds are now"), std::string::npos);
  EXPECT_NE(out.find("Quit to main menu"), std::string::npos);

  struct user record = savedRecord();
  EXPECT_EQ(record.chatSounds, 1);
  EXPECT_STREQ(record.defaultRoom, "games");
  EXPECT_EQ(record.textColor, 12);
  EXPECT_STREQ(record.joinMessage, "|07- |11joe |03has arrived.");
  EXPECT_STREQ(record.exitMessage, "bye now");
  // The record on disk equals the one in memory byte for byte.
  EXPECT_EQ(memcmp(&record, &user, sizeof record), 0);
}

struct RoomCase {
  const char *typed;
  const char *stored;
};

class DefaultRoom : public Settings, public ::testing::WithParamInterface<RoomCase> {};

// Colour codes and '~' are removed from the typed room. A room that ends up empty is stored as
// "lobby".
TEST_P(DefaultRoom, IsStrippedAndNeverEmpty) {
  run("2" + kErase + GetParam().typed + "\rQ ", [] { enterChatterSettings("main menu"); });
  EXPECT_STREQ(user.defaultRoom, GetParam().stored);
  EXPECT_STREQ(savedRecord().defaultRoom, GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Rooms, DefaultRoom,
                         ::testing::Values(RoomCase{"den", "den"}, RoomCase{"", "lobby"},
                                           RoomCase{"|12red|07", "red"}, RoomCase{"|12", "lobby"},
                                           RoomCase{"ti~lde", "tilde"}));

// Toggling sounds back to off still counts as a change, so the record is written with 0.
TEST_F(Settings, SoundsToggledTwiceStillSave) {
  run("4 4 Q ", [] { enterChatterSettings("main menu"); });
  EXPECT_EQ(user.chatSounds, 0);
  EXPECT_EQ(savedRecord().chatSounds, 0);
}

// With no change, nothing is written and no message is shown.
TEST_F(Settings, LeavingWithoutChangesSavesNothing) {
  const std::string out = run("Q", [] { enterChatterSettings("main menu"); });
  EXPECT_FALSE(std::filesystem::exists(gUserDataFile));
  EXPECT_EQ(out.find("Changes saved!"), std::string::npos);
}

TEST_F(Settings, PickingAThemeLoadsIt) {
  mkdir("themes", 0755);
  WriteFile("themes/b.ans", "BEE ROW ONE\nBEE ROW TWO\nTopicFg1 bright green\n");
  WriteFile("themes/A.ans", "AY ROW ONE\nAY ROW TWO\n");
  // Entry 2 is b.ans, so A.ans is listed first. Its first two lines become the status lines, and
  // its "TopicFg1" line sets gTopicFg1.
  run("7" "2\r" "Q ", [] { enterChatterSettings("main menu"); });
  EXPECT_STREQ(user.themeFile, "b.ans");
  EXPECT_STREQ(gStatusThemeLine1, "BEE ROW ONE");
  EXPECT_STREQ(gTopicFg1, "bright green");
  EXPECT_STREQ(savedRecord().themeFile, "b.ans");
}

TEST_F(Settings, NoThemesToPickStoresAnEmptyName) {
  // No themes directory: the picker says so and waits for a key.
  run("7 Q ", [] { enterChatterSettings("main menu"); });
  EXPECT_STREQ(user.themeFile, "");
  EXPECT_STREQ(savedRecord().themeFile, "");
}

// The data file's directory does not exist, so the save fails and the menu reports that.
TEST_F(Settings, ASaveThatFailsIsNotReportedAsSaved) {
  safe_strcpy_s(gUserDataFile, sizeof gUserDataFile, "no_such_dir/joe.dat");
  run("4 Q ", [] { enterChatterSettings("main menu"); });
  EXPECT_FALSE(screen_.contains("Changes saved!")) << screen_.dump();
  EXPECT_TRUE(screen_.contains("could not be saved")) << screen_.dump();
}

TEST_F(Settings, RandomizeFromTheMenuIsSavedWithTheDisplayName) {
  // "1" opens the editor, "R" randomizes, the first "Q" returns to the menu, the second leaves it,
  // and the space dismisses the pause.
  run("1RQQ ", [] { enterChatterSettings("main menu"); });
  struct user record = savedRecord();
  EXPECT_EQ(record.prefixChar, user.prefixChar);
  EXPECT_EQ(record.prefixFg, user.prefixFg);
  EXPECT_EQ(record.nameFg, user.nameFg);
  EXPECT_STREQ(record.suffix, user.suffix);
  char expected[160];  // room for every field at its widest
  // Display name layout: prefix foreground and background, prefix symbol, name foreground and
  // background, name, suffix.
  snprintf(expected, sizeof expected, "|%02d|%02d%c|%02d|%02d%s%s", record.prefixFg, record.prefixBg,
           record.prefixChar, record.nameFg, record.nameBg, record.chatterName, record.suffix);
  EXPECT_STREQ(gDisplayChatterName, expected);
}

// ---- from chat ----------------------------------------------------------------------------

TEST_F(Settings, NickInChatChangesTheNameAtOnceAndReturnsToChat) {
  // Chat code redraws from gScrollBack when it returns to chat, so the scrollback is set up first.
  gIsInChat = true;
  startScrollback("earlier line\n");
  // "C13\r16\r" sets the name colours and "Q" returns straight to chat.
  const std::string out = run("C13\r16\rQ", [] { processUserCommand("nick", ""); });
  endScrollback();
  EXPECT_EQ(user.nameFg, 13u);
  EXPECT_STREQ(gDisplayChatterName, "|08|16<|13|16joe|08>");
  EXPECT_FALSE(gIsChatPaused);
  // The cursor is shown for the settings screen and hidden again for chat.
  const std::size_t shownAt = out.find("\x1b[?25h");
  const std::size_t hiddenAt = out.rfind("\x1b[?25l");
  ASSERT_NE(shownAt, std::string::npos);
  ASSERT_NE(hiddenAt, std::string::npos);
  EXPECT_LT(shownAt, hiddenAt);
  // The chat area is redrawn from the scrollback and the editor's title is gone.
  EXPECT_TRUE(screen_.contains("earlier line")) << screen_.dump();
  EXPECT_FALSE(screen_.contains("Display Name (aka Nick)")) << screen_.dump();
}

TEST_F(Settings, SetInChatSavesAndReturnsToChat) {
  gIsInChat = true;
  startScrollback("");
  // Opened from chat, the menu offers "Quit to chat"; toggling sounds saves the record.
  const std::string out = run("4 Q ", [] { processUserCommand("set", ""); });
  endScrollback();
  EXPECT_NE(out.find("Quit to chat"), std::string::npos);
  EXPECT_EQ(savedRecord().chatSounds, 1);
  EXPECT_FALSE(gIsChatPaused);
  EXPECT_FALSE(screen_.contains("Chatter Settings")) << screen_.dump();
}

// ---- the whole door -------------------------------------------------------------------------

class SettingsInTheDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ASSERT_TRUE(qbtest::WriteDoorConfig(dir_, bridge_.port(), "Test BBS"));
    mkdir((dir_ + "/userdata").c_str(), 0700);
  }
  void TearDown() override { door_.kill(); }

  void start() { ASSERT_TRUE(door_.start(qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir_, {"-L"}))) << door_.error(); }

  bool waitFor(const std::string &text) { return qbtest::WaitForScreen(door_, screen_, text, 5s); }

  qbtest::TempDir tmp_{"qbsetpty"};
  std::string dir_;
  qbtest::ScriptedBridge bridge_;
  qbtest::PtyProcess door_;
  qbtest::VTermScreen screen_{24, 80, qbtest::VTermScreen::Encoding::Cp437};
};

// On a first visit the door asks Y/N, then waits for a key, then opens the settings. The name
// colours are set to 12 on 17 and saved, and the test returns to the main menu.
TEST_F(SettingsInTheDoor, FirstVisitOpensTheSettingsAndTheNextChatUsesThem) {
  start();
  ASSERT_TRUE(waitFor("(Y/N)")) << screen_.dump();
  ASSERT_TRUE(door_.write("y"));
  ASSERT_TRUE(waitFor("Press any key")) << screen_.dump();
  ASSERT_TRUE(door_.write(" "));
  ASSERT_TRUE(waitFor("Chatter Settings")) << screen_.dump();
  ASSERT_TRUE(waitFor("Quit to main menu")) << screen_.dump();

  // Name colours 12 on 17 in the display-name editor, then back out.
  ASSERT_TRUE(door_.write("1"));
  ASSERT_TRUE(waitFor("Randomize")) << screen_.dump();
  ASSERT_TRUE(door_.write("c12\r17\rq"));
  ASSERT_TRUE(waitFor("Chatter Settings")) << screen_.dump();
  ASSERT_TRUE(door_.write("q"));
  ASSERT_TRUE(waitFor("Changes saved!")) << screen_.dump();
  ASSERT_TRUE(door_.write(" "));
  ASSERT_TRUE(waitFor("Make a selection")) << screen_.dump();

  // The record on disk has them.
  std::string name;
  // The door chooses the record's file name, so any .dat file in userdata is taken.
  for (const auto &entry : std::filesystem::directory_iterator(dir_ + "/userdata"))
    if (entry.path().extension() == ".dat") name = entry.path().string();
  ASSERT_FALSE(name.empty());
  struct user record {};
  ASSERT_EQ(loadUser(&record, name.c_str()), 0);
  EXPECT_EQ(record.nameFg, 12u);
  EXPECT_EQ(record.nameBg, 17u);

  // The next chat's messages carry the new display name.
  ASSERT_TRUE(door_.write("c"));
  // "c" enters chat; the room request shows that the bridge connection is up before typing.
  ASSERT_TRUE(bridge_.waitForBodyContaining("NEWROOM::", 5s));
  ASSERT_TRUE(door_.write("hello there\r"));
  ASSERT_TRUE(bridge_.waitForBodyContaining("hello there", 5s));
  char expected[120];
  // The message body is the display name with the new name colours 12 and 17, then " |07" and the
  // typed text.
  snprintf(expected, sizeof expected, "|%02d|%02d%c|12|17%s%s |07hello there", record.prefixFg, record.prefixBg,
           record.prefixChar, record.chatterName, record.suffix);
  EXPECT_EQ(bridge_.packets().back().body, expected);
}

}  // namespace
