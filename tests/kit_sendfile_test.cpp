// Display files and hotkey menus: which variant of a file a caller gets,
// the page prompt, the caller's pause and stop keys, a menu's hotkeys,
// named sections, RIP files with what the local screen shows meanwhile,
// and files that are damaged, endless or missing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BXInQue.h"
#include "BXSync.h"
#include "kit_session.h"
#include "net.h"
#include "pty_process.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using qbtest::KitOptions;
using qbtest::KitSession;
using qbtest::Terminal;

namespace {

const std::string ESC = "\x1b";
// Each page prompt is found by searching the received text for this string, so prompt counts and
// positions in the paging tests all rest on the prompt containing it.
const std::string kPrompt = "Continue?";

using qbtest::TempDir;

// "<prefix> 01\r\n" ... "<prefix> <last>\r\n"
std::string numberedLines(const std::string &prefix, int first, int last) {
  std::string text;
  char number[16];
  for (int i = first; i <= last; ++i) {
    snprintf(number, sizeof number, " %02d\r\n", i);
    text += prefix + number;
  }
  return text;
}

// Counts non-overlapping occurrences, because each search resumes just past the previous match;
// count("aaa", "aa") is 1.
int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Counts the keys waiting in the kit's ring buffer from the distance between head and tail. For
// example, with size 16, head 2 and tail 14 it gives (16 + 2 - 14) % 16 = 4. With no queue it
// gives 0.
int queuedKeys() {
  const BXInQueue *q = hBXInputQueue;
  return q ? (q->size + q->head - q->tail) % q->size : 0;
}

int kitFd() { return static_cast<int>(bx_control.open_handle); }

// Types keys at the caller's end and waits until they are waiting in the
// kit's end of the connection, so the kit's next kernel pass takes them.
// Usable from a kernel hook.
bool typeToKit(int caller_fd, const std::string &keys) {
  // FIONREAD reports unread bytes at the kit's end. The count taken before writing lets the wait
  // below look for these keys only, not for bytes that were already waiting.
  int before = 0;
  ioctl(kitFd(), FIONREAD, &before);
  if (!qbtest::WriteAll(caller_fd, keys)) return false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    int waiting = 0;
    ioctl(kitFd(), FIONREAD, &waiting);
    // For example, with 3 bytes already waiting and "pzz" typed, this returns once at least 6 are
    // waiting. After 5 s it gives up and returns false.
    if (waiting >= before + static_cast<int>(keys.size())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The poll caps each wait at 10 ms before the byte count is read again.
    pollfd p{kitFd(), POLLIN, 0};
    poll(&p, 1, 10);
  }
}

// A row of the local screen copy starting with `text`.
bool screenShows(const std::string &text) {
  // Checks rows 1 to 25 of the local copy, and only for a prefix match, so trailing text or
  // padding on a row does not matter.
  for (int row = 1; row <= 25; ++row)
    if (qbtest::LocalRow(row).compare(0, text.size(), text) == 0) return true;
  return false;
}

// Runs `action` at the start of every kernel pass while it is in scope.
std::function<void()> gOnKernelPass;
// The kit's hook is given this parameterless function. The capturing action set by KernelHook is
// kept in gOnKernelPass, and this function forwards to it; when nothing is set, a pass does
// nothing.
void kernelHook() {
  if (gOnKernelPass) gOnKernelPass();
}
class KernelHook {
 public:
  // The action is stored before the hook is installed, so the first pass that calls the hook
  // already finds it.
  explicit KernelHook(std::function<void()> action) {
    gOnKernelPass = std::move(action);
    bx_control.bx_kernel_hook = kernelHook;
  }
  // The hook is removed before the action is cleared. Each KernelHook is declared after the locals
  // its lambda captures by reference, so it is destroyed first and no later pass can touch those
  // locals.
  ~KernelHook() {
    bx_control.bx_kernel_hook = nullptr;
    gOnKernelPass = nullptr;
  }
};

using Session = KitSession;

// By default, screen_length is 0 and RIP is off; these values are passed on to the session
// unchanged.
KitOptions caller(Terminal terminal, uint16_t screen_length = 0, bool rip = false) {
  KitOptions options;
  options.terminal = terminal;
  options.screen_length = screen_length;
  options.rip = rip;
  return options;
}

// ---- which file is shown ------------------------------------------------------

TEST(SendFile, ShowsTheVariantTheCallersTerminalCanShow) {
  // The cases pin down the choice of variant. ANSI takes .ans, then .asc. Avatar takes .avt, then
  // .asc, and passes over .ans. Plain takes only .asc. A RIP caller takes .rip. A path with its
  // own extension is opened exactly as given.
  struct Case {
    const char *name;
    Terminal terminal;
    bool rip;
    std::vector<std::string> files;  // created with their own name as content
    std::string path;                // relative to the directory
    std::string shown;               // the file whose content arrives; empty: none
  };
  const Case cases[] = {
      {"ansi prefers .ans", Terminal::Ansi, false, {"menu.ans", "menu.asc"}, "menu", "menu.ans"},
      {"ansi falls back to .asc", Terminal::Ansi, false, {"menu.asc"}, "menu", "menu.asc"},
      {"ansi without rip or avatar", Terminal::Ansi, false, {"menu.rip", "menu.avt", "menu.ans", "menu.asc"}, "menu",
       "menu.ans"},
      {"ascii gets .asc", Terminal::Plain, false, {"menu.ans", "menu.asc"}, "menu", "menu.asc"},
      {"avatar prefers .avt", Terminal::Avatar, false, {"menu.avt", "menu.ans", "menu.asc"}, "menu", "menu.avt"},
      {"avatar without ansi skips .ans", Terminal::Avatar, false, {"menu.ans", "menu.asc"}, "menu", "menu.asc"},
      {"rip caller gets .rip", Terminal::Ansi, true, {"menu.rip", "menu.ans", "menu.asc"}, "menu", "menu.rip"},
      {"a named extension is shown as it is", Terminal::Plain, false, {"menu.txt", "menu.asc"}, "menu.txt",
       "menu.txt"},
      {"even an .ans for an ascii caller", Terminal::Plain, false, {"menu.ans", "menu.asc"}, "menu.ans", "menu.ans"},
      {"a dot in a directory is no extension", Terminal::Ansi, false, {"art.d/menu.asc"}, "art.d/menu",
       "art.d/menu.asc"},
  };
  // Every case gets a fresh directory and session. art.d is always created so that the case with a
  // dot in a directory name can write into it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.file("art.d"));
    // Each file holds its own name followed by " content\r\n", so the received text shows which
    // variant was picked.
    for (const std::string &file : c.files) dir.write(file, file + " content\r\n");
    Session kit(caller(c.terminal, 0, c.rip));
    // bx_error is reset so that an error left by an earlier case cannot fail the check after the
    // call.
    bx_control.bx_error = 0;
    EXPECT_TRUE(bx_send_file(dir.file(c.path).c_str()));
    EXPECT_EQ(kit.received(), c.shown + " content\r\n");
    EXPECT_EQ(bx_control.bx_error, 0) << "a success leaves bx_error alone";
  }
}

TEST(SendFile, RefusesWhatItCannotShow) {
  TempDir dir;
  dir.write("menu.ans", "ansi only\r\n");
  dir.write("sections.asc", "@#MAIN\r\ntext\r\n");
  std::string base = dir.path() + "/";
  // Pads the path with 'a' to exactly 1020 characters; with a 7-character base this adds 1013 of
  // them. That length is still opened and fails only because no file exists, while tooLong, at
  // 1021, is refused with BX_ERR_LIMIT.
  std::string longest = base + std::string(1020 - base.size(), 'a');  // room left for ".asc"
  std::string tooLong = longest + "a";
  // A section name of 253 characters is accepted and searched for, while one of 254 is refused
  // with BX_ERR_LIMIT.
  std::string name253(253, 'N'), name254(254, 'N');

  struct Case {
    const char *name;
    std::function<bool()> call;
    uint16_t error;
  };
  // A section that cannot be found returns false but leaves bx_error at BX_ERR_NONE.
  // bx_hotkey_menu reports failure as 0, so its result is compared with 0 to get a bool.
  const Case cases[] = {
      {"null path", [] { return bx_send_file(nullptr); }, BX_ERR_PARAMETER},
      {"no variant an ascii caller can see", [&] { return bx_send_file((base + "menu").c_str()); }, BX_ERR_FILEOPEN},
      {"a named file that is missing", [&] { return bx_send_file((base + "menu.asc").c_str()); }, BX_ERR_FILEOPEN},
      {"a path of 1020 characters is tried", [&] { return bx_send_file(longest.c_str()); }, BX_ERR_FILEOPEN},
      {"a path of 1021 characters is too long", [&] { return bx_send_file(tooLong.c_str()); }, BX_ERR_LIMIT},
      {"section: null path", [] { return bx_send_file_section(nullptr, "MAIN"); }, BX_ERR_PARAMETER},
      {"section: null name", [&] { return bx_send_file_section((base + "sections").c_str(), nullptr); },
       BX_ERR_PARAMETER},
      {"section: name of 254", [&] { return bx_send_file_section((base + "sections").c_str(), name254.c_str()); },
       BX_ERR_LIMIT},
      {"section: name of 253 is looked for (and missing)",
       [&] { return bx_send_file_section((base + "sections").c_str(), name253.c_str()); }, BX_ERR_NONE},
      {"section: path too long", [&] { return bx_send_file_section(tooLong.c_str(), "MAIN"); }, BX_ERR_LIMIT},
      {"menu: null hotkeys", [&] { return bx_hotkey_menu((base + "sections").c_str(), nullptr, false) != 0; },
       BX_ERR_PARAMETER},
      {"menu: missing file", [&] { return bx_hotkey_menu((base + "nothing").c_str(), "ABQ", true) != 0; },
       BX_ERR_FILEOPEN},
  };
  // One plain session serves all the cases. Each case must return false, set exactly its listed
  // error and send nothing at all.
  Session kit(Terminal::Plain);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bx_control.bx_error = BX_ERR_NONE;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(bx_control.bx_error, c.error);
    EXPECT_EQ(kit.received(), "");
  }
}

// ---- page pausing -------------------------------------------------------------

// The file shows "page NN" lines; `answers` are typed ahead for the page
// prompts.  Returns what the caller received.
std::string showPages(int lines, uint16_t screen_length, const std::string &answers, bool page_pause = true) {
  TempDir dir;
  std::string path = dir.write("pages.txt", numberedLines("page", 1, lines));
  Session kit(caller(Terminal::Ansi, screen_length));
  // Page pausing is set for this display only, before any keys are typed or the file is sent.
  bx_control.user_page_pause = page_pause;
  // The answers are typed before the display starts, so each prompt finds its answer already
  // queued.
  if (!answers.empty()) {
    EXPECT_TRUE(typeToKit(kit.callerFd(), answers));
  }
  EXPECT_TRUE(bx_send_file(path.c_str()));
  return kit.received();
}

// The page lines received before each prompt, and after the last.
std::vector<int> linesBetweenPrompts(const std::string &received) {
  // Splits the output at each prompt and counts "page " in each piece. For example, 60 lines with
  // answers "yy" give {21, 22, 17}, and an "n" at the first prompt gives {21, 0}.
  std::vector<int> counts;
  size_t from = 0;
  for (;;) {
    size_t prompt = received.find(kPrompt, from);
    counts.push_back(count(received.substr(from, prompt == std::string::npos ? std::string::npos : prompt - from),
                           "page "));
    if (prompt == std::string::npos) return counts;
    from = prompt + kPrompt.size();
  }
}

TEST(SendFilePaging, PromptsBeforeTheLineThatWouldScrollThePageAway) {
  struct Case {
    const char *name;
    int lines;
    uint16_t screen_length;
    std::string answers;
    bool page_pause;
    std::vector<int> expected;  // page lines before each prompt, then after the last
  };
  // The first page holds screen_length - 3 lines and every later page holds screen_length - 2.
  // With 24 lines that is 21, then 22, and 60 = 21 + 22 + 17; with 10 lines it is 7, then 8, then
  // 5.
  const Case cases[] = {
      {"24 lines: 21, then every 22", 60, 24, "yy", true, {21, 22, 17}},
      {"enter and space continue too", 60, 24, "\r ", true, {21, 22, 17}},
      {"n stops at the first prompt", 60, 24, "n", true, {21, 0}},
      {"= continues without more prompts", 60, 24, "=", true, {21, 39}},
      {"a page that fits asks nothing", 21, 24, "", true, {21}},
      {"pausing off", 60, 24, "", false, {60}},
      {"a 10-line screen", 20, 10, "yy", true, {7, 8, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string received = showPages(c.lines, c.screen_length, c.answers, c.page_pause);
    EXPECT_EQ(linesBetweenPrompts(received), c.expected) << received;
  }
}

TEST(SendFilePaging, PromptComesAfterLine21AndBeforeLine22) {
  std::string received = showPages(60, 24, "yy");
  size_t prompt = received.find(kPrompt);
  ASSERT_NE(prompt, std::string::npos) << received;
  EXPECT_LT(received.find("page 21\r\n"), prompt);
  EXPECT_GT(received.find("page 22\r\n"), prompt);
  EXPECT_NE(received.find("page 60\r\n"), std::string::npos);
}

// ---- pause, stop and hotkeys -----------------------------------------------------

TEST(SendFileKeys, StopKeysEndTheDisplayAndOnlyWhenAllowed) {
  struct Case {
    const char *name;
    std::string keys;
    bool allow_pause, allow_stop;
    bool all_shown;
  };
  // s, S and control-C, -K and -X stop the display only while bx_allow_stop is set. A p is ignored
  // while bx_allow_pause is clear, and any other key is ignored.
  const Case cases[] = {
      {"s", "s", true, true, false},
      {"S", "S", true, true, false},
      {"control-C", "\x03", true, true, false},
      {"control-K", "\x0b", true, true, false},
      {"control-X", "\x18", true, true, false},
      {"stop not allowed", "s", true, false, true},
      {"pause not allowed", "p", false, true, true},
      {"an ordinary key", "x", true, true, true},
  };
  TempDir dir;
  const std::string text = numberedLines("stop", 1, 5);
  std::string path = dir.write("stop.txt", text);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session kit(Terminal::Ansi);
    bx_control.bx_allow_pause = c.allow_pause;
    bx_control.bx_allow_stop = c.allow_stop;
    // The key is queued before the first line is sent, so a stop key ends the display before
    // anything goes out. That is why the expected output is empty rather than partial.
    ASSERT_TRUE(typeToKit(kit.callerFd(), c.keys));
    EXPECT_TRUE(bx_send_file(path.c_str())) << "a stopped display still succeeded";
    EXPECT_EQ(kit.received(), c.all_shown ? text : "");
  }
}

TEST(SendFileKeys, PauseWaitsForAKeyAndForgetsWhatWasTypedBefore) {
  TempDir dir;
  const std::string text = numberedLines("pause", 1, 6);
  std::string path = dir.write("pause.txt", text);
  Session kit(Terminal::Ansi);
  // While line 2 is on the screen the caller types p and two more keys;
  // once they are gone from the queue (the pause threw them away) the
  // caller types one key to go on.
  int stage = 0;
  KernelHook hook([&] {
    if (stage == 0 && screenShows("pause 02")) {
      if (typeToKit(kit.callerFd(), "pzz")) stage = 1;
    } else if (stage == 1 && queuedKeys() == 0) {
      if (typeToKit(kit.callerFd(), "r")) stage = 2;
    }
  });
  EXPECT_TRUE(bx_send_file(path.c_str()));
  EXPECT_EQ(stage, 2) << "the pause must empty the queue before it waits";
  EXPECT_EQ(queuedKeys(), 0) << "the key that ends the pause is taken";
  // Pausing loses no lines: the whole file still arrives.
  EXPECT_EQ(kit.received(), text);
}

TEST(HotkeyMenu, AHotkeyEndsTheMenu) {
  TempDir dir;
  const std::string text = numberedLines("menu", 1, 8);
  std::string path = dir.write("menu.txt", text);
  struct Case {
    const char *name;
    std::string keys;
    const char *hotkeys;
    char expected;
  };
  // Hotkeys match without regard to case, and the key is returned as it is written in the hotkey
  // string. Keys that are not hotkeys are skipped until a hotkey turns up, as in "xyb" giving 'B'.
  const Case cases[] = {
      {"q for Q", "q", "ABQ", 'Q'},
      {"Q for q: returned as written", "Q", "abq", 'q'},
      {"other keys are passed over", "xyb", "ABQ", 'B'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session kit(Terminal::Ansi);
    ASSERT_TRUE(typeToKit(kit.callerFd(), c.keys));
    EXPECT_EQ(bx_hotkey_menu(path.c_str(), c.hotkeys, false), c.expected);
    // When a hotkey is already queued before the display starts, the menu returns before its first
    // line is sent.
    EXPECT_EQ(kit.received(), "") << "typed before the first line: nothing is sent";
    EXPECT_EQ(queuedKeys(), 0);
  }
  {
    SCOPED_TRACE("no hotkey, no wait");
    Session kit(Terminal::Ansi);
    ASSERT_TRUE(typeToKit(kit.callerFd(), "xz"));
    // With the last argument false and no hotkey typed, the whole menu is shown, the call returns
    // 0 at once, and the stray keys are removed from the queue.
    EXPECT_EQ(bx_hotkey_menu(path.c_str(), "ABQ", false), 0);
    EXPECT_EQ(kit.received(), text);
    EXPECT_EQ(queuedKeys(), 0) << "keys that are no hotkeys are dropped";
  }
}

TEST(HotkeyMenu, QTypedDuringTheDisplayStopsItAtOnce) {
  TempDir dir;
  std::string path = dir.write("menu.txt", numberedLines("menu", 1, 40));
  Session kit(Terminal::Ansi);
  bool typed = false;
  KernelHook hook([&] {
    if (!typed && screenShows("menu 05")) typed = typeToKit(kit.callerFd(), "q");
  });
  EXPECT_EQ(bx_hotkey_menu(path.c_str(), "ABQ", true), 'Q');
  EXPECT_TRUE(typed);
  EXPECT_EQ(kit.received(), numberedLines("menu", 1, 5)) << "not one line after the hotkey";
}

// ---- sections -------------------------------------------------------------------

TEST(SendFileSection, ShowsOnlyTheNamedSection) {
  const std::string file = "@#INTRO\r\nfirst text\r\n@#MAIN\r\nsecond text\r\n@#END\r\n";
  struct Case {
    const char *name;
    std::string content;
    const char *section;
    bool found;
    std::string shown;
  };
  // A heading is "@#" at the start of a line, and it matches when the heading begins with the
  // name, compared with case. A section runs until the next heading or the end of the file. Lines
  // before the first heading and the heading lines themselves are never sent.
  const Case cases[] = {
      {"the middle section", file, "MAIN", true, "second text\r\n"},
      {"the first section", file, "INTRO", true, "first text\r\n"},
      {"an empty last section", file, "END", true, ""},
      {"a longer heading starts with the name", "@#MAINMENU\r\nmenu text\r\n", "MAIN", true, "menu text\r\n"},
      {"a longer name does not match a shorter heading", file, "MAINMENU", false, ""},
      {"names are compared exactly", file, "main", false, ""},
      {"the last section runs to the end", "@#A\r\none\r\ntwo", "A", true, "one\r\ntwo"},
      {"lines before any heading are never shown", "loose line\r\n@#A\r\nmine\r\n", "A", true, "mine\r\n"},
      {"a mark in the middle of a line is text", "@#A\r\nsee @#B\r\n@#B\r\n", "A", true, "see @#B\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The file is written as .ans but asked for without an extension, so sections go through the
    // same choice of variant.
    dir.write("sections.ans", c.content);
    Session kit(Terminal::Ansi);
    bx_control.bx_error = BX_ERR_NONE;
    // A missing section returns false but still leaves bx_error at BX_ERR_NONE.
    EXPECT_EQ(bx_send_file_section(dir.file("sections").c_str(), c.section), c.found);
    EXPECT_EQ(kit.received(), c.shown);
    EXPECT_EQ(bx_control.bx_error, BX_ERR_NONE);
  }
}

TEST(SendFileSection, PagesCountOnlyTheLinesShown) {
  TempDir dir;
  std::string path = dir.write("long.txt", numberedLines("skipped", 1, 40) + "@#HELP\r\n" +
                                               numberedLines("help", 1, 25) + "@#NEXT\r\n" +
                                               numberedLines("after", 1, 5));
  // The 40 skipped lines do not count toward the page, so the prompt still comes after 21 help
  // lines. The 25 help lines need only one prompt (21 + 4), so the first "y" answers it and the
  // "n" keys would stop a second prompt if one were shown.
  Session kit(caller(Terminal::Ansi, 24));
  // One prompt is answered; a prompt too many is told to stop.
  ASSERT_TRUE(typeToKit(kit.callerFd(), "ynnn"));
  EXPECT_TRUE(bx_send_file_section(path.c_str(), "HELP"));
  std::string received = kit.received();
  size_t prompt = received.find(kPrompt);
  ASSERT_NE(prompt, std::string::npos) << received;
  EXPECT_EQ(count(received.substr(0, prompt), "help "), 21);
  EXPECT_EQ(count(received, "help "), 25);
  EXPECT_EQ(count(received, "skipped"), 0);
  EXPECT_EQ(count(received, "after"), 0);
}

// ---- RIP ------------------------------------------------------------------------

TEST(SendFileRip, TheCompanionFollowsOnTheLocalScreen) {
  // Standard ANSI codes that clear the screen and home the cursor, so the companion file starts at
  // row 1 of the local screen.
  const std::string clear = ESC + "[2J" + ESC + "[H";
  struct Case {
    const char *name;
    std::string rip, ans;
    std::vector<std::string> localRows;
  };
  const Case cases[] = {
      {"line for line", "!|r1\r\n!|r2\r\n", clear + "local 1\r\nlocal 2\r\n", {"local 1", "local 2"}},
      {"a shorter companion: the rest of the rip file still goes out", "!|r1\r\n!|r2\r\n!|r3\r\n!|r4\r\n",
       clear + "local 1\r\n", {"local 1", ""}},
      {"a longer companion is shown to its end", "!|r1\r\n", clear + "local 1\r\nlocal 2\r\nlocal 3\r\n",
       {"local 1", "local 2", "local 3"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("art.rip", c.rip);
    dir.write("art.ans", c.ans);
    Session kit(caller(Terminal::Ansi, 0, true));
    EXPECT_TRUE(bx_send_file(dir.file("art").c_str()));
    // The caller receives the .rip bytes, while the .ans companion with the same base name is
    // drawn only on the local screen.
    EXPECT_EQ(kit.received(), c.rip) << "the caller gets the RIP file unchanged";
    for (size_t i = 0; i < c.localRows.size(); ++i) {
      std::string row = qbtest::LocalRow(static_cast<int>(i) + 1);
      // Trailing spaces are trimmed before comparing. A blank row gives find_last_not_of == npos,
      // and npos + 1 wraps to 0, which yields "", the value the shorter-companion case expects for
      // row 2.
      EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), c.localRows[i]) << "row " << i + 1;
    }
  }
}

TEST(SendFileRip, SectionsOfBothFilesAreFollowed) {
  TempDir dir;
  dir.write("art.rip", "@#A\r\n!|a1\r\n@#B\r\n!|b1\r\n!|b2\r\n@#C\r\n!|c1\r\n");
  dir.write("art.asc", "@#A\r\nlocal a1\r\n@#B\r\n\x0clocal b1\r\nlocal b2\r\n@#C\r\nlocal c1\r\n");
  // A plain caller with RIP gets the .asc companion locally. Section B is taken from both files,
  // and local b1 is expected on row 1, after the form feed that opens that section.
  Session kit(caller(Terminal::Plain, 0, true));
  EXPECT_TRUE(bx_send_file_section(dir.file("art").c_str(), "B"));
  EXPECT_EQ(kit.received(), "!|b1\r\n!|b2\r\n");
  EXPECT_EQ(qbtest::LocalRow(1).substr(0, 9), "local b1 ");
  EXPECT_EQ(qbtest::LocalRow(2).substr(0, 9), "local b2 ");
  EXPECT_FALSE(screenShows("local a1"));
  EXPECT_FALSE(screenShows("local c1"));
}

TEST(SendFileRip, WithoutACompanionTheLocalScreenSaysWhatIsSent) {
  TempDir dir;
  const std::string rip = numberedLines("!|rip", 1, 60);
  // An upper-case extension is still RIP; the name is long enough for the
  // message to be cut to the box's 73 characters.
  std::string path = dir.write("a_rather_long_name_for_a_rip_screen_of_many_lines.RIP", rip);
  // substr leaves a message of 73 characters or fewer whole; this path is long enough that the
  // message is cut.
  const std::string message = ("Sending RIP file: " + path).substr(0, 73);
  Session kit(caller(Terminal::Ansi, 24));
  // The queued "n" would end the display at a page prompt, so receiving all 60 lines shows that no
  // prompt is given while a RIP file is sent.
  ASSERT_TRUE(typeToKit(kit.callerFd(), "n"));  // would stop at a page prompt
  std::vector<std::string> before;
  // Rows 10 to 14 are saved so the test can show that the box covering them is removed and the
  // screen restored.
  for (int row = 10; row <= 14; ++row) before.push_back(qbtest::LocalRow(row));

  std::string seen;
  // Captures row 12 the first time the message appears, because the box is gone by the time the
  // send returns.
  KernelHook hook([&] {
    if (seen.empty() && qbtest::LocalRow(12).find("Sending RIP file: ") != std::string::npos)
      seen = qbtest::LocalRow(12);
  });
  EXPECT_TRUE(bx_send_file(path.c_str()));
  EXPECT_EQ(kit.received(), rip) << "all of it, unchanged and without a page prompt";
  // n = 73, so the box spans columns 2..78 and the text starts at column 4.
  ASSERT_FALSE(seen.empty()) << "the box is up while the file is sent";
  // The box spans 77 columns, from 2 to 78: the 73 characters of text plus two columns on each
  // side.
  EXPECT_EQ(seen.substr(3, 73), message);
  for (int row = 10; row <= 14; ++row)
    EXPECT_EQ(qbtest::LocalRow(row), before[static_cast<size_t>(row - 10)]) << "the box is gone afterwards";
}

// ---- files from outside -----------------------------------------------------------

TEST(SendFile, DamagedFilesAreSentAsTheyAre) {
  // 8 rounds of all 256 byte values make 2048 bytes, NULs included.
  std::string allBytes;
  for (int round = 0; round < 8; ++round)
    for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  struct Case {
    const char *name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no final line end", "first\r\nlast without end"},
      {"one line of 5000 bytes", std::string(5000, 'x') + "\r\nafter\r\n"},
      {"every byte value, NULs included", allBytes},
      {"sequences cut off at the end", "text " + ESC + "[1;3" + "\x16\x08"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.write("damaged.ans", c.content);
    // Each content is sent to both an ANSI and an Avatar caller with pausing off, so no prompt can
    // mix into the bytes, which must arrive exactly as stored.
    for (Terminal terminal : {Terminal::Ansi, Terminal::Avatar}) {
      Session kit(caller(terminal, 24));
      bx_control.user_page_pause = false;
      EXPECT_TRUE(bx_send_file(path.c_str()));
      EXPECT_EQ(kit.received(), c.content);
    }
  }
  {
    SCOPED_TRACE("a sequence cut off by one file does not swallow the next");
    TempDir dir;
    Session kit(Terminal::Ansi);
    // The first file clears the local screen and ends inside an unfinished escape sequence.
    // Expecting "firstnext" on row 1 shows that the next file's text is drawn rather than taken as
    // the end of that sequence.
    EXPECT_TRUE(bx_send_file(dir.write("cut.ans", ESC + "[2J" + ESC + "[Hfirst" + ESC + "[1;3").c_str()));
    EXPECT_TRUE(bx_send_file(dir.write("next.ans", "next").c_str()));
    EXPECT_EQ(qbtest::LocalRow(1).substr(0, 10), "firstnext ");
  }
}

TEST(SendFile, ACallerWhoHangsUpEndsAnEndlessFile) {
  TempDir dir;
  // /dev/zero never reaches end of file, so only the hang-up can end this display.
  std::filesystem::create_symlink("/dev/zero", dir.file("endless.txt"));
  Session kit(Terminal::Ansi);
  // With bx_noexit set, the test expects the hang-up to show up as the lifecycle state ENDED, and
  // the send still returns true.
  bx_control.bx_noexit = true;
  bx_control.user_page_pause = false;
  int passes = 0;
  KernelHook hook([&] {
    // The hang-up comes on the third kernel pass, after the display is well under way.
    if (++passes == 3) kit.hangUp();
  });
  EXPECT_TRUE(bx_send_file(dir.file("endless.txt").c_str()));
  EXPECT_GE(passes, 3);
  EXPECT_EQ(eBXLifecycleState, static_cast<uint32_t>(BX_LIFECYCLE_ENDED)) << "the kit ended on the lost carrier";
}

// ---- at a real terminal -----------------------------------------------------------

const std::string kDoor = std::string(QB_TEST_PROGRAM_DIR) + "/sendfiledoor";

// The door is run with -L, and locale and other inherited variables are unset so that the test
// runner's environment cannot change what the door does. The pty has 25 rows unless a case asks
// for another size.
qbtest::PtyOptions doorOptions(const std::vector<std::pair<std::string, std::string>> &env, int rows = 25) {
  qbtest::PtyOptions options;
  options.path = kDoor;
  options.args = {"-L"};
  options.env = env;
  options.rows = rows;
  options.unset_env = {"TASK", "SBBSNNUM", "LANG", "LC_ALL", "LC_CTYPE", "BBSDEV_DRP"};
  return options;
}

// Allows the door 5 s to exit and expects a normal exit with status 0.
void expectExit(qbtest::PtyProcess &door) {
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
}

TEST(SendFileAtATerminal, AnsiAndAsciiCallersGetTheirOwnVariant) {
  TempDir dir;
  dir.write("menu.ans", ESC + "[1;33mansi menu" + ESC + "[0m\r\n");
  dir.write("menu.asc", "ascii menu\r\n");
  for (const char *terminal : {"ansi", "ascii"}) {
    SCOPED_TRACE(terminal);
    qbtest::PtyProcess door;
    ASSERT_TRUE(door.start(doorOptions({{"SENDFILE_PATH", dir.file("menu")}, {"SENDFILE_TERMINAL", terminal}})))
        << door.error();
    // Waits for the door's RESULT line, here a return of 1 and an error of 0, before checking
    // which variant's text appeared.
    ASSERT_TRUE(door.read_until("RESULT 1 ERROR 0", 5s)) << door.output();
    EXPECT_NE(door.output().find(std::string(terminal) + " menu"), std::string::npos) << door.output();
    EXPECT_EQ(door.output().find(strcmp(terminal, "ansi") == 0 ? "ascii menu" : "ansi menu"), std::string::npos);
    expectExit(door);
  }
}

TEST(SendFileAtATerminal, PagePromptOnA24LineScreen) {
  TempDir dir;
  dir.write("pages.asc", numberedLines("page", 1, 60));
  qbtest::PtyProcess door;
  ASSERT_TRUE(door.start(doorOptions(
      {{"SENDFILE_PATH", dir.file("pages")}, {"SENDFILE_TERMINAL", "ascii"}, {"SENDFILE_LINES", "24"}}, 24)))
      << door.error();
  // The pty and SENDFILE_LINES are both 24, so the first prompt follows page 21. Waiting for quiet
  // output makes sure page 22 is truly held back rather than merely late.
  ASSERT_TRUE(door.read_until(kPrompt, 5s)) << door.output();
  ASSERT_TRUE(door.read_until_quiet(100ms, 2s));
  EXPECT_NE(door.output().find("page 21"), std::string::npos) << door.output();
  EXPECT_EQ(door.output().find("page 22"), std::string::npos) << "waits at the prompt";

  // Searching from this offset makes the next read_until find the second prompt, not the first
  // again.
  size_t from = door.output().size();
  ASSERT_TRUE(door.write("y"));
  ASSERT_TRUE(door.read_until(kPrompt, 5s, from)) << door.output().substr(from);
  ASSERT_TRUE(door.read_until_quiet(100ms, 2s));
  // After "y" comes one more page of 22, so page 43 (21 + 22) is the last line before the second
  // prompt.
  EXPECT_NE(door.output().find("page 43"), std::string::npos);
  EXPECT_EQ(door.output().find("page 44"), std::string::npos);

  // "=" runs to the end without further prompts, so exactly two prompts appear in all.
  ASSERT_TRUE(door.write("="));
  ASSERT_TRUE(door.read_until("RESULT 1 ERROR 0", 5s)) << door.output();
  EXPECT_NE(door.output().find("page 60"), std::string::npos);
  EXPECT_EQ(count(door.output(), kPrompt), 2);
  expectExit(door);
}

TEST(SendFileAtATerminal, QStopsALongMenuAndAWaitingMenuTakesItsAnswer) {
  TempDir dir;
  // Far more than a terminal buffers, so the door is still sending when q
  // arrives.
  std::string path = dir.write("long.txt", numberedLines("menu line", 1, 50000));
  {
    qbtest::PtyProcess door;
    ASSERT_TRUE(door.start(doorOptions({{"SENDFILE_PATH", path}, {"SENDFILE_HOTKEYS", "ABQ"}, {"SENDFILE_PAUSE", "0"}})))
        << door.error();
    ASSERT_TRUE(door.read_until("menu line 01", 5s)) << door.output();
    ASSERT_TRUE(door.write("q"));
    ASSERT_TRUE(door.read_until("RESULT Q ERROR 0", 10s)) << door.output().substr(door.output().size() - 300);
    EXPECT_EQ(door.output().find("menu line 50000"), std::string::npos);
    expectExit(door);
  }
  {
    std::string shortMenu = dir.write("short.txt", "[A]gain [B]ye\r\n");
    qbtest::PtyProcess door;
    // With SENDFILE_WAIT set, the door waits after the short menu. The x is passed over and b is
    // returned as B, as written in the hotkey string.
    ASSERT_TRUE(door.start(
        doorOptions({{"SENDFILE_PATH", shortMenu}, {"SENDFILE_HOTKEYS", "ABQ"}, {"SENDFILE_WAIT", "1"}})))
        << door.error();
    ASSERT_TRUE(door.read_until("[B]ye", 5s)) << door.output();
    ASSERT_TRUE(door.write("xb"));
    ASSERT_TRUE(door.read_until("RESULT B ERROR 0", 5s)) << door.output();
    expectExit(door);
  }
}

TEST(SendFileAtATerminal, ANamedSection) {
  TempDir dir;
  dir.write("help.ans", "@#INTRO\r\nfirst text\r\n@#MAIN\r\nsecond text\r\n@#END\r\n");
  qbtest::PtyProcess door;
  ASSERT_TRUE(door.start(doorOptions({{"SENDFILE_PATH", dir.file("help")}, {"SENDFILE_SECTION", "MAIN"}})))
      << door.error();
  ASSERT_TRUE(door.read_until("RESULT 1 ERROR 0", 5s)) << door.output();
  EXPECT_NE(door.output().find("second text"), std::string::npos);
  EXPECT_EQ(door.output().find("first text"), std::string::npos);
  // No "@#" appears in the output, so heading lines, including the selected one, are not sent.
  EXPECT_EQ(door.output().find("@#"), std::string::npos);
  expectExit(door);
}

}  // namespace
