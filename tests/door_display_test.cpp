// The chat area as the caller sees it: time stamps, wrapping, the
// scrollback and mentions lists, the viewer over them, and the redraw of
// the chat area.  The kit runs in-process with the caller on a loopback
// socket; what the caller receives is read back through libvterm.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "door.h"
#include "kit_screen.h"
#include "kit_session.h"
#include "vterm_screen.h"

using qbtest::KitOptions;
using qbtest::KitSession;
using qbtest::VTermScreen;

namespace {

const std::string kCorner = "\u2514";  // CP437 192 as the terminal shows it

// Copies the stamp into a std::string and frees the C string the door returned; a null stamp gives
// an empty string, which then matches no row.
std::string timestamp() {
  char *stamp = getTimestamp();
  std::string text = stamp ? stamp : "";
  free(stamp);
  return text;
}

// The kit with an 80 x 24 (or other) caller, and the chat's two lists as
// chat start leaves them.
class ChatArea : public qbtest::KitScreenTest {
 protected:
  // Both lists start as heap copies of their title lines so that TearDown can free them. Paused is
  // cleared and the text colour is set to 7 so that every case draws with the same colours.
  void start(int width, int length) {
    startKitScreen(width, length);
    gScrollBack = strdup("|15 * * * TOP OF SCROLLBACK * * *|07\n");
    gMentions = strdup("|15 * * * MENTIONS * * *|07\n");
    gIsChatPaused = false;
    user.textColor = 7;
  }

  // The kit is reset before the lists are freed. The globals are then nulled, so running this
  // twice is harmless; the wrap test calls it by hand between cases and gtest calls it again at
  // the end.
  void TearDown() override {
    kit_.reset();
    free(gScrollBack);
    free(gMentions);
    gScrollBack = nullptr;
    gMentions = nullptr;
    gIsChatPaused = false;
  }

  // The row without its time stamp, checking that the stamp is the time of
  // the call (taken before and after it, in case a minute turned).
  std::string afterStamp(int screenRow, const std::string &before, const std::string &after) {
    // The first five characters are taken as the stamp, so a row reading "12:00 hello there"
    // returns " hello there". A row of five characters or fewer returns an empty string.
    std::string text = row(screenRow);
    std::string stamp = text.substr(0, 5);
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " not " << before << "/" << after;
    return text.size() > 5 ? text.substr(5) : "";
  }
};

// Seven words of eight letters: 62 visible characters.
std::string sevenWords() {
  std::string text;
  // A space goes only between words, so 7 x 8 letters and 6 spaces make the 62. Adding "
  // LASTWORDX" (10 more) gives the 72 that the first wrap case fits on one row.
  for (int i = 0; i < 7; ++i) text += (i ? " " : "") + std::string("abcdefgh");
  return text;
}

TEST_F(ChatArea, AnOrdinaryLineIsStampedRecordedAndDrawnAtTheBottom) {
  start(80, 24);
  std::string before = timestamp();
  displayMessage("|11hello |15there", false);
  std::string after = timestamp();
  pump();

  // Row 21 is length - 3, the last chat row on a 24-row screen; the rows below it belong to the
  // status bar.
  EXPECT_EQ(afterStamp(21, before, after), " hello there") << term_->dump();
  EXPECT_EQ(cell(21, 1).pc_fg(), 8);    // the time in dark grey
  EXPECT_EQ(cell(21, 7).pc_fg(), 11);   // the text in its own colours
  EXPECT_EQ(cell(21, 13).pc_fg(), 15);
  EXPECT_EQ(row(22), "");               // the status rows are not touched

  std::string scrollback = gScrollBack;
  std::string line = scrollback.substr(scrollback.find('\n') + 1);
  std::string stamp = line.substr(3, 5);
  EXPECT_TRUE(stamp == before || stamp == after) << line;
  // The recorded line keeps pipe codes, not ANSI colour: "|08", the stamp, "|07" and a space, the
  // message as given, then an ESC[0m reset and a newline. This is why the stamp is read at offset
  // 3.
  EXPECT_EQ(line, "|08" + stamp + "|07 |11hello |15there\x1b[0m\n");
  EXPECT_EQ(std::string(gMentions), "|15 * * * MENTIONS * * *|07\n");

  // The next line pushes it up one row.
  displayMessage("second", false);
  pump();
  EXPECT_EQ(row(20).substr(5), " hello there");
  EXPECT_EQ(row(21).substr(5), " second");
}

TEST_F(ChatArea, AMentionGoesToBothListsWithABlinkingMarker) {
  start(80, 24);
  std::string before = timestamp();
  displayMessage("hey Sysop", true);
  std::string after = timestamp();
  pump();

  // Where an ordinary line has a space after the stamp, a mention has the square marker in column
  // 6.
  EXPECT_EQ(afterStamp(21, before, after), "\u25A0hey Sysop") << term_->dump();
  EXPECT_EQ(cell(21, 1).pc_fg(), 0);  // black on grey time
  EXPECT_EQ(cell(21, 1).pc_bg(), 7);
  EXPECT_TRUE(cell(21, 6).blink);
  EXPECT_FALSE(cell(21, 7).blink);
  EXPECT_EQ(cell(21, 7).pc_fg(), 7);
  EXPECT_EQ(cell(21, 7).pc_bg(), 0);

  std::string scrollback = gScrollBack;
  std::string mentions = gMentions;
  std::string line = scrollback.substr(scrollback.find('\n') + 1);
  // A recorded mention begins with "|00|23" instead of "|08". Its marker byte sits between a
  // blink-on sequence and a reset, so only that one cell blinks, as checked on screen above.
  EXPECT_EQ(line.substr(0, 6), "|00|23");
  EXPECT_NE(line.find("|26\x1b[5m\xFE\x1b[0m|07hey Sysop\x1b[0m\n"), std::string::npos) << line;
  // The mentions list gets exactly the same recorded line as the scrollback, appended after its
  // title.
  EXPECT_EQ(mentions, "|15 * * * MENTIONS * * *|07\n" + line);
}

struct WrapCase {
  const char *name;
  int width, length;
  std::string text;
  // Rows from the top of the message; the first row's time stamp left out.
  std::vector<std::string> rows;
};

TEST_F(ChatArea, LongLinesWrapBelowTheTimeStamp) {
  const std::string long200(200, 'x');
  // Continuation rows begin with six spaces, the corner and a space, eight columns in all. On 80
  // columns that leaves 71 characters, so 200 x's split into 71 + 71 + 58. On 132 columns it
  // leaves 123, so the split is 123 + 77. A word too long for the first row leaves that row empty
  // after the stamp.
  const WrapCase cases[] = {
      {"72 visible characters fit one row", 80, 24, sevenWords() + " LASTWORDX", {" " + sevenWords() + " LASTWORDX"}},
      {"73 move the last word down", 80, 24, sevenWords() + " LASTWORDXY",
       {" " + sevenWords(), "      " + kCorner + " LASTWORDXY"}},
      {"pipe codes take no room", 80, 24, "|12" + sevenWords() + " |15LASTWORDX",
       {" " + sevenWords() + " LASTWORDX"}},
      {"runs of spaces collapse when wrapping", 80, 24, sevenWords() + "    LASTWORDXY  ",
       {" " + sevenWords(), "      " + kCorner + " LASTWORDXY"}},
      {"a 200-character word on 80 columns", 80, 24, long200,
       {"", "      " + kCorner + " " + std::string(71, 'x'), "      " + kCorner + " " + std::string(71, 'x'),
        "      " + kCorner + " " + std::string(58, 'x')}},
      {"a long word after short ones", 80, 24, "see " + long200,
       {" see", "      " + kCorner + " " + std::string(71, 'x'), "      " + kCorner + " " + std::string(71, 'x'),
        "      " + kCorner + " " + std::string(58, 'x') }},
      {"a 200-character word on 132 columns", 132, 50, long200,
       {"", "      " + kCorner + " " + std::string(123, 'x'), "      " + kCorner + " " + std::string(77, 'x')}},
      {"short words after a long one follow it", 80, 24, std::string(80, 'y') + " and more",
       {"", "      " + kCorner + " " + std::string(71, 'y'), "      " + kCorner + " " + std::string(9, 'y') + " and more"}},
  };
  for (const WrapCase &c : cases) {
    SCOPED_TRACE(c.name);
    start(c.width, c.length);
    std::string before = timestamp();
    displayMessage(c.text.c_str(), false);
    std::string after = timestamp();
    pump();
    // The message ends on the last chat row. With four rows on 80 x 24, for example, bottom is 21
    // and first is 21 - 4 + 1 = 18; the row above first must stay blank.
    const int bottom = c.length - 3;
    const int first = bottom - static_cast<int>(c.rows.size()) + 1;
    EXPECT_EQ(afterStamp(first, before, after), c.rows[0]) << term_->dump();
    for (size_t i = 1; i < c.rows.size(); ++i) EXPECT_EQ(row(first + static_cast<int>(i)), c.rows[i]) << term_->dump();
    EXPECT_EQ(row(first - 1), "") << "nothing above the message";
    // Frees this case's lists so that the next start can allocate fresh ones with no earlier
    // message in them.
    TearDown();
  }
}

TEST_F(ChatArea, WhilePausedLinesAreOnlyRecorded) {
  start(80, 24);
  gIsChatPaused = true;
  displayMessage("recorded only", false);
  displayMessage("a mention too", true);
  // While paused, nothing at all reaches the caller's socket, yet both lists below still get the
  // lines, the mention going into gMentions as well.
  EXPECT_EQ(kit_->received(), "");
  std::string scrollback = gScrollBack;
  EXPECT_NE(scrollback.find("|07 recorded only\x1b[0m\n"), std::string::npos);
  EXPECT_NE(scrollback.find("a mention too\x1b[0m\n"), std::string::npos);
  EXPECT_NE(std::string(gMentions).find("a mention too\x1b[0m\n"), std::string::npos);
}

// The receive thread draws its own notices while the main thread redraws
// status fields: a chat line is a scroll, a cursor move and a write, and a
// field is a move and a write, so neither may land in the other's place.
TEST_F(ChatArea, DrawingFromTwoThreadsNeverMixes) {
  start(80, 24);
  std::thread receiver([] {
    for (int i = 0; i < 300; ++i) displayMessage(("notice " + std::to_string(i)).c_str(), false);
  });
  for (int i = 0; i < 300; ++i) {
    // i % 281 keeps the value between 0 and 280 while the receive thread scrolls the chat area
    // underneath.
    updateBuffer(i % 281);
    updateMentions();
  }
  receiver.join();
  updateBuffer(7);
  pump();
  // 300 notices were written, so the 21 chat rows show the last 21: notice 279 in row 1 through
  // notice 299 in row 21. Any status text landing in these rows would break the match.
  for (int r = 1; r <= 21; ++r) EXPECT_EQ(row(r).substr(5), " notice " + std::to_string(278 + r)) << term_->dump();
  EXPECT_EQ(at(23, 52, 1), "0");
  // The final updateBuffer(7) must be the one left showing. Row 23 is otherwise blank apart from
  // the 0 at column 52.
  EXPECT_EQ(row(23), std::string(51, ' ') + "0" + std::string(15, ' ') + "007/140") << term_->dump();
}

TEST_F(ChatArea, AnOverlongLineKeepsItsColourResetWhole) {
  start(80, 24);
  std::string text;
  while (text.size() < 600) text += "|12ab ";
  displayMessage(text.c_str(), false);
  std::string scrollback = gScrollBack;
  std::string line = scrollback.substr(scrollback.find('\n') + 1);
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_LE(line.size(), 511u);
  EXPECT_EQ(line.substr(line.size() - 4), "\x1b[0m");
}

TEST(ChatLists, AppendingRecordsEachLineWithItsEnd) {
  gScrollBack = nullptr;
  gMentions = nullptr;
  // With no list to record into, neither flag allocates one. Once the lists exist, flag 0 appends
  // only to the scrollback and flag 1 only to mentions, each line with a newline, the empty line
  // included.
  addToScrollBack("outside chat", 0);  // nothing to record into: ignored
  addToScrollBack("outside chat", 1);
  EXPECT_EQ(gScrollBack, nullptr);
  EXPECT_EQ(gMentions, nullptr);

  gScrollBack = strdup("title\n");
  gMentions = strdup("mentions\n");
  addToScrollBack("one", 0);
  addToScrollBack("", 0);
  addToScrollBack("two", 1);
  EXPECT_EQ(std::string(gScrollBack), "title\none\n\n");
  EXPECT_EQ(std::string(gMentions), "mentions\ntwo\n");
  free(gScrollBack);
  free(gMentions);
  gScrollBack = nullptr;
  gMentions = nullptr;
}

TEST(ChatLists, BoundedAppend) {
  struct {
    size_t capacity;
    size_t start;
    const char *existing;
    const char *piece;
    const char *expected;
    size_t position;
  } cases[] = {
      {8, 0, "", "abc", "abc", 3},
      {8, 3, "abc", "defgh", "abcdefg", 7},
      {8, 7, "abcdefg", "x", "abcdefg", 7},
      {8, 3, "abc", "", "abc", 3},
      {1, 0, "", "abc", "", 0},
  };
  // wrapAppend copies the piece at position and leaves room for the terminating null. With
  // capacity 8 from position 3, only "defg" of "defgh" fits and position stops at 7. At 7 nothing
  // more fits, and capacity 1 holds only the null. The 16-byte buffer is larger than every
  // capacity in the table.
  for (const auto &c : cases) {
    char buffer[16];
    strcpy(buffer, c.existing);
    size_t position = c.start;
    wrapAppend(buffer, c.capacity, &position, c.piece);
    EXPECT_STREQ(buffer, c.expected) << c.existing << " + " << c.piece;
    EXPECT_EQ(position, c.position) << c.existing << " + " << c.piece;
  }
}

TEST_F(ChatArea, APageStartingInsideAWrappedMessageKeepsItsColour) {
  start(80, 24);
  struct {
    const char *name;
    std::vector<const char *> lines;
    int fg, bg;
  } cases[] = {
      {"foreground of the message", {"|0812:00|07 |12red words\r", "      + more red"}, 12, 0},
      {"last code wins, scanning back", {"|0812:00|07 |20|14yellow\r", "      + more"}, 14, 0},
      {"a background found first", {"|0812:00|07 |14text|20\r", "      + more"}, 7, 4},
      {"codes in the first five places do not count", {"|12abcdef", "      + more"}, 7, 0},
      {"from an earlier line", {"|0812:00|07 |11cyan\r", "      + one\r", "      + two"}, 11, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char *> lines;
    for (const char *line : c.lines) lines.push_back(const_cast<char *>(line));
    // Starting the section at the last line puts a continuation line in row 1, so its colour must
    // come from scanning back through earlier text. Pipe codes in the first five characters of a
    // line are skipped, which is why "|12abcdef" leaves the default 7 on black.
    const int first = static_cast<int>(lines.size()) - 1;
    scrollToScrollbackSection(lines.data(), first, static_cast<int>(lines.size()), 22);
    pump();
    EXPECT_EQ(row(1), "      + " + std::string(c.lines.back()).substr(8)) << term_->dump();
    EXPECT_EQ(cell(1, 7).pc_fg(), c.fg);
    EXPECT_EQ(cell(1, 7).pc_bg(), c.bg);
  }
}

TEST_F(ChatArea, TheChatAreaIsRedrawnFromTheEndOfTheScrollback) {
  start(80, 24);
  for (int i = 1; i <= 30; ++i) addToScrollBack(("|07line " + std::to_string(i)).c_str(), 0);
  bx_set_cursor(1, 1);
  bx_printf("stale text");
  scrollToLatest();
  pump();
  for (int r = 1; r <= 21; ++r) EXPECT_EQ(row(r), "line " + std::to_string(r + 9)) << term_->dump();
  EXPECT_EQ(row(22), "");
}

TEST_F(ChatArea, CentredText) {
  start(80, 24);
  struct {
    std::string text;
    int width;
    int column;  // where the text starts
    int end;     // cursor column afterwards
  } cases[] = {
      {std::string(23, 'c'), 79, 29, 80},
      {std::string(22, 'd'), 79, 29, 79},
      {"wide text", 9, 1, 10},
      {"wider than the field", 4, 1, 21},
  };
  int r = 1;
  for (const auto &c : cases) {
    bx_set_cursor(r, 1);
    // Padding is (width - length) / 2, rounded down, on each side. 23 characters in 79 leave 56,
    // so 28 spaces go before and after, the text starts at column 29 and the cursor ends at column
    // 80. With 22 characters, 57 / 2 gives 28 each side, and the cursor ends at column 79. Text as
    // wide as the field or wider gets no padding.
    print_centered(c.text.c_str(), c.width);
    pump();
    EXPECT_EQ(at(r, c.column, static_cast<int>(c.text.size())), c.text) << term_->dump();
    EXPECT_EQ(at(r, 1, c.column - 1), std::string(c.column - 1, ' '));
    // CursorPos counts from zero, while rows and columns here count from one.
    EXPECT_EQ(term_->cursor(), (qbtest::CursorPos{r - 1, c.end - 1})) << c.text;
    ++r;
  }
}

// ---- the viewer ------------------------------------------------------------------

class Viewer : public ChatArea {
 protected:
  void open(int offset, bool mentions) {
    done_ = false;
    raw_.clear();
    // enterScrollBack blocks reading keys, so it runs on its own thread and sets done_ when it
    // returns.
    thread_ = std::thread([this, offset, mentions] {
      enterScrollBack(offset, mentions);
      done_ = true;
    });
    // The viewer counts as drawn once the raw output holds ESC[22;18H, the move to row 22, column
    // 18, where the percentage is written.
    ASSERT_TRUE(waitFor([&] { return raw_.find("\x1b[22;18H") != std::string::npos; })) << term_->dump();
    pump();
  }
  // Types a key and waits until the viewer has shown its position again.
  void press(const std::string &keys) {
    raw_.clear();
    type(keys);
    ASSERT_TRUE(waitFor([&] { return raw_.find("\x1b[22;18H") != std::string::npos; })) << term_->dump();
    pump();
  }
  void leave(const std::string &keys) {
    type(keys);
    ASSERT_TRUE(waitFor([&] { return done_.load(); }));
    thread_.join();
    pump();
  }
  // A viewer still open is closed with Enter before joining; otherwise join would wait on a thread
  // still reading keys. Only after that does ChatArea free the lists the viewer reads.
  void TearDown() override {
    if (thread_.joinable()) {
      type("\r");
      thread_.join();
    }
    ChatArea::TearDown();
  }
  std::string percent() { return at(22, 18, 4); }

  std::thread thread_;
  std::atomic<bool> done_{false};
};

TEST_F(Viewer, AShortScrollbackOpensAtTheTop) {
  start(80, 24);
  for (int i = 1; i <= 4; ++i) addToScrollBack(("entry " + std::to_string(i)).c_str(), 0);
  // Offset 21 with fewer lines than a page opens at the top, and even End leaves the page and the
  // 0% where they are.
  open(21, false);
  EXPECT_TRUE(gIsChatPaused.load());
  EXPECT_EQ(row(1), " * * * TOP OF SCROLLBACK * * *") << term_->dump();
  EXPECT_EQ(row(5), "entry 4");
  EXPECT_EQ(percent(), "  0%");
  EXPECT_EQ(at(22, 1, 13), "  Scrollback:");
  EXPECT_NE(row(22).find("ENTER to return to chat"), std::string::npos) << row(22);
  EXPECT_EQ(at(23, 29, 23), "* * * CHAT PAUSED * * *");
  EXPECT_TRUE(cell(23, 29).blink);
  EXPECT_EQ(row(24), "");

  press("\x1b[4~");  // End
  EXPECT_EQ(percent(), "  0%");
  EXPECT_EQ(row(1), " * * * TOP OF SCROLLBACK * * *");

  leave("\r");
  EXPECT_FALSE(gIsChatPaused.load());
  EXPECT_EQ(at(22, 1, 4), "\u2552\u2550\u2550[") << term_->dump();  // the status bar is back
}

TEST_F(Viewer, KeysMoveThroughTheScrollback) {
  start(80, 24);
  for (int i = 1; i <= 59; ++i) {
    char line[32];
    snprintf(line, sizeof line, "line %02d", i);
    addToScrollBack(line, 0);
  }
  // 60 lines and the empty piece after the last: 61, so the last page starts at 39.
  open(21, false);
  auto expectTop = [&](int top, const char *shown) {
    char first[32];
    snprintf(first, sizeof first, "line %02d", top);
    EXPECT_EQ(row(1), top == 0 ? " * * * TOP OF SCROLLBACK * * *" : first) << term_->dump();
    EXPECT_EQ(percent(), shown);
  };
  // Offset 21 opens 21 lines above the last page start: 39 - 21 = 18, shown as 46%.
  expectTop(18, " 46%");

  struct {
    const char *name;
    std::string keys;
    int top;
    const char *shown;
  } steps[] = {
      {"Home", "\x1b[1~", 0, "  0%"},
      {"Up at the top", "\x1b[A", 0, "  0%"},
      {"Down", "\x1b[B", 1, "  3%"},
      {"PgDn", "\x1b[6~", 22, " 56%"},
      {"End", "\x1b[4~", 39, "100%"},
      {"Down at the end", "\x1b[B", 39, "100%"},
      {"PgDn at the end", "\x1b[6~", 39, "100%"},
      {"PgUp", "\x1b[5~", 18, " 46%"},
      {"Up", "\x1b[A", 17, " 43%"},
      {"another key", "x", 17, " 43%"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    press(step.keys);
    expectTop(step.top, step.shown);
    // A full page is 21 rows, so the bottom row always shows the line at top + 20.
    EXPECT_EQ(row(21), [&] {
      char last[32];
      snprintf(last, sizeof last, "line %02d", step.top + 20);
      return std::string(last);
    }());
  }
  leave("\r");
  // Back in chat the area shows the end of the scrollback.
  EXPECT_EQ(row(21), "line 59") << term_->dump();
  EXPECT_EQ(row(1), "line 39");
}

TEST_F(Viewer, LinesArrivingWhilePausedAreShownOnReturn) {
  start(80, 24);
  // Twenty-one blank entries ahead of the five earlier lines mean that the page opened at offset 0
  // differs from what chat shows afterwards.
  for (int i = 0; i < 21; ++i) addToScrollBack(" ", 0);
  for (int i = 1; i <= 5; ++i) addToScrollBack(("|07earlier " + std::to_string(i)).c_str(), 0);
  open(0, false);
  const std::string page = row(1);

  // The receive thread records what comes in while the caller reads.
  std::thread receiver([] {
    displayMessage("arrived one", false);
    displayMessage("arrived two", true);
    displayMessage("arrived three", false);
  });
  receiver.join();
  pump();
  EXPECT_EQ(row(1), page) << "the viewer's page stays";
  EXPECT_EQ(std::string(gScrollBack).find("arrived three") != std::string::npos, true);

  leave("\r");
  // On return the area is redrawn from the end of the scrollback. The three lines recorded while
  // paused fill rows 19 to 21, the mention with its marker, and earlier 5 sits just above them.
  EXPECT_EQ(row(18), "earlier 5") << term_->dump();
  EXPECT_EQ(row(19).substr(5), " arrived one");
  EXPECT_EQ(row(20).substr(5), "\u25A0arrived two");
  EXPECT_EQ(row(21).substr(5), " arrived three");

  // Chat has resumed: the next line is drawn at once.
  displayMessage("live again", false);
  pump();
  EXPECT_EQ(row(21).substr(5), " live again");
}

TEST_F(Viewer, TheMentionsListAndEveryWayOut) {
  start(80, 24);
  addToScrollBack("|08ab:cd|07 a mention\x1b[0m", 1);
  // A line feed right after a carriage return is the rest of that Enter,
  // so the line feed goes first.
  for (const std::string keys : {"\n", "\r", "\x1b"}) {
    // The key's byte value names the case, since the raw keys do not print readably.
    SCOPED_TRACE(static_cast<int>(keys[0]));
    open(0, true);
    EXPECT_EQ(at(22, 1, 13), "    Mentions:");
    EXPECT_EQ(row(1), " * * * MENTIONS * * *") << term_->dump();
    EXPECT_EQ(row(2), "ab:cd a mention");
    leave(keys);
    EXPECT_FALSE(gIsChatPaused.load());
  }
}

TEST_F(Viewer, AWiderScreenUsesItsOwnRows) {
  start(132, 50);
  for (int i = 1; i <= 100; ++i) addToScrollBack(("row " + std::to_string(i)).c_str(), 0);
  done_ = false;
  raw_.clear();
  thread_ = std::thread([this] {
    enterScrollBack(0, false);
    done_ = true;
  });
  // On a 50-row screen the viewer's position line is row 48 (length - 2), so the wait looks for a
  // move there. The paused banner moves to row 49, centred for 132 columns.
  ASSERT_TRUE(waitFor([&] { return raw_.find("\x1b[48;18H") != std::string::npos; }));
  pump();
  // 101 lines and the empty piece: the last page of 47 rows starts at 54.
  EXPECT_EQ(row(1), "row 54") << term_->dump();
  EXPECT_EQ(row(47), "row 100");
  EXPECT_EQ(at(48, 18, 4), "100%");
  EXPECT_EQ(at(49, 55, 23), "* * * CHAT PAUSED * * *");
  leave("\r");
}

}  // namespace
