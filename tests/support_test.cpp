// Self-test of the test support library: programs under a pseudo-terminal
// (PtyProcess) and the libvterm screen (VTermScreen).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "pty_process.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;
using qbtest::PtyOptions;
using qbtest::PtyProcess;
using qbtest::VTermScreen;

namespace {

// Runs `script` with /bin/sh -c under a pty of the given size.
bool StartShell(PtyProcess &p, const std::string &script, int rows = 25, int cols = 80) {
  // The whole script is passed as the one argument after -c, so quoting inside it is the shell's
  // job; the result is start()'s, false with p.error() set when the launch fails.
  return p.start("/bin/sh", {"-c", script}, rows, cols);
}

}  // namespace

// ---- PtyProcess together with VTermScreen ----------------------------------

TEST(PtyProcess, BrightRedTextReachesTheScreen) {
  PtyProcess p;
  // printf, not the compiler, turns the doubled-backslash 033 into ESC, so the shell sends SGR
  // 1;31, "hi", then SGR 0 to reset the pen.
  ASSERT_TRUE(StartShell(p, "printf '\\033[1;31mhi\\033[0m'")) << p.error();
  // Reading to EOF before wait_exit makes sure every byte the shell wrote is held before it is
  // handed to the screen.
  ASSERT_TRUE(p.read_until_eof(10s)) << p.output();
  auto st = p.wait_exit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->describe();

  VTermScreen screen(25, 80);
  // take_new_output hands over the bytes not yet taken; the check at the end expects this call to
  // have taken all of them.
  screen.feed(p.take_new_output());
  EXPECT_EQ(screen.row_text(0), "hi") << screen.dump();
  for (int col = 0; col < 2; ++col) {
    auto cell = screen.cell(0, col);
    EXPECT_EQ(cell.fg, qbtest::kAnsiRed);
    EXPECT_FALSE(cell.fg_default);
    EXPECT_TRUE(cell.bold);
    EXPECT_TRUE(cell.bright());
    EXPECT_EQ(cell.pc_fg(), qbtest::kPcRed | 8);
    // Red is ANSI 1 and PC 4; bold adds the bright bit 8, giving 12 in bits 0-3; the background is
    // black, 0 in bits 4-6, and there is no blink, so the attribute is 0x0C.
    EXPECT_EQ(cell.pc_attribute(), 0x0C);
  }
  // After the reset, the next cell has the default pen.
  auto after = screen.cell(0, 2);
  EXPECT_TRUE(after.fg_default);
  EXPECT_FALSE(after.bold);
  // A default pen reads as fg 7 and bg 0, so the byte is grey on black, 0x07.
  EXPECT_EQ(after.pc_attribute(), 0x07);
  // SGR 0 does not move the cursor, so it stays just after "hi", at column 2.
  EXPECT_EQ(screen.cursor(), (qbtest::CursorPos{0, 2}));
  // Nothing more was handed out.
  EXPECT_EQ(p.take_new_output(), "");
}

TEST(PtyProcess, TerminalSizeIsSeenByStty) {
  PtyProcess p;
  ASSERT_TRUE(StartShell(p, "stty size", 30, 100)) << p.error();
  // stty size prints rows then columns, so "30 100" shows the pty was opened at the requested
  // size.
  EXPECT_TRUE(p.read_until("30 100", 10s)) << p.output();
  auto st = p.wait_exit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
}

TEST(PtyProcess, ResizeIsSeenByTheChild) {
  PtyProcess p;
  // "ready" is printed only once the shell is about to block in read, and stty size runs only
  // after read returns, so the size it prints is the one set by the resize below; -echo keeps the
  // CR out of the output.
  ASSERT_TRUE(StartShell(p, "stty -echo; echo ready; read x; stty size", 25, 80)) << p.error();
  ASSERT_TRUE(p.read_until("ready", 10s)) << p.output();
  ASSERT_TRUE(p.resize(40, 132));
  ASSERT_TRUE(p.write("\r"));
  EXPECT_TRUE(p.read_until("40 132", 10s)) << p.output();
  ASSERT_TRUE(p.wait_exit(10s).has_value());
}

TEST(PtyProcess, ChildHasTheTerminalAsControllingTerminalAndStdio) {
  PtyProcess p;
  // test -t proves fds 0 to 2 are terminals; opening /dev/tty succeeds only when the shell has a
  // controlling terminal.
  ASSERT_TRUE(StartShell(p,
                         "test -t 0 && test -t 1 && test -t 2 && echo TTYS; "
                         "exec 3</dev/tty && echo CTTY"))
      << p.error();
  ASSERT_TRUE(p.wait_exit(10s).has_value());
  EXPECT_NE(p.output().find("TTYS"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("CTTY"), std::string::npos) << p.output();
}

TEST(PtyProcess, LineFeedsBecomeNewLinesOnTheScreen) {
  PtyProcess p;
  ASSERT_TRUE(StartShell(p, "printf 'one\\ntwo\\n'")) << p.error();
  ASSERT_TRUE(p.wait_exit(10s).has_value());
  VTermScreen screen(25, 80);
  // A bare LF in libvterm only moves down a row; the expected column 0 depends on the pty turning
  // each LF into CR LF on output.
  screen.feed(p.output());
  EXPECT_EQ(screen.row_text(0), "one") << screen.dump();
  EXPECT_EQ(screen.row_text(1), "two") << screen.dump();
  EXPECT_EQ(screen.cursor(), (qbtest::CursorPos{2, 0}));
}

TEST(PtyProcess, KeysReachTheChild) {
  PtyProcess p;
  // With echo off, "hello" is not copied back by the terminal, so the output holds only what the
  // shell prints.
  ASSERT_TRUE(StartShell(p, "stty -echo; echo ready; read line; echo \"got:$line\"")) << p.error();
  ASSERT_TRUE(p.read_until("ready", 10s)) << p.output();
  ASSERT_TRUE(p.write("hello\r"));  // ICRNL turns the CR into a line end
  EXPECT_TRUE(p.read_until("got:hello", 10s)) << p.output();
  auto st = p.wait_exit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
}

TEST(PtyProcess, ReadUntilSearchesFromTheGivenOffset) {
  PtyProcess p;
  ASSERT_TRUE(StartShell(p, "stty -echo; echo prompt; read x; echo prompt; read y")) << p.error();
  ASSERT_TRUE(p.read_until("prompt", 10s)) << p.output();
  // The mark is the output length after the first prompt; the third argument of read_until makes
  // the search start there.
  size_t mark = p.output().size();
  // The first prompt is before the mark: nothing new arrives yet.
  EXPECT_FALSE(p.read_until("prompt", 200ms, mark));
  ASSERT_TRUE(p.write("\r"));
  EXPECT_TRUE(p.read_until("prompt", 10s, mark)) << p.output();
  ASSERT_TRUE(p.write("\r"));
  // The second CR ends read y so the shell can exit and wait_exit succeeds.
  ASSERT_TRUE(p.wait_exit(10s).has_value());
}

TEST(PtyProcess, ReadUntilPredicateAndQuiet) {
  PtyProcess p;
  ASSERT_TRUE(StartShell(p, "printf 'abc'; sleep 30")) << p.error();
  VTermScreen screen(25, 80);
  // read_until calls the predicate as output arrives; feeding take_new_output each time keeps the
  // screen in step, since each byte is handed out only once.
  EXPECT_TRUE(p.read_until(
      [&] {
        screen.feed(p.take_new_output());
        return screen.row_text(0) == "abc";
      },
      10s))
      << screen.dump();
  auto started = std::chrono::steady_clock::now();
  // The child stays in sleep 30, so a true result in under 4s shows read_until_quiet returned on
  // silence, not on the child's exit.
  EXPECT_TRUE(p.read_until_quiet(100ms, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(PtyProcess, ExitCodeIsReported) {
  PtyProcess p;
  ASSERT_TRUE(StartShell(p, "exit 3")) << p.error();
  auto st = p.wait_exit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());
  EXPECT_FALSE(p.running());
  EXPECT_EQ(st->describe(), "exit 3");
}

TEST(PtyProcess, DeathBySignalIsReported) {
  PtyProcess p;
  // $$ is the shell's own pid, so the shell ends itself with SIGTERM and never exits normally.
  ASSERT_TRUE(StartShell(p, "kill -TERM $$")) << p.error();
  auto st = p.wait_exit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(PtyProcess, WaitExitTimesOutWhileTheChildRuns) {
  PtyProcess p;
  // exec makes sleep the process that is waited on, so the signal sent by kill() lands on it
  // directly.
  ASSERT_TRUE(StartShell(p, "exec sleep 30")) << p.error();
  EXPECT_FALSE(p.wait_exit(200ms).has_value());
  EXPECT_TRUE(p.running());
  p.kill();
  // status() has a value at once, so kill() also collects the child's exit status.
  ASSERT_TRUE(p.status().has_value());
  EXPECT_TRUE(p.status()->signaled);
  EXPECT_EQ(p.status()->signal, SIGKILL);
}

TEST(PtyProcess, HangUpSendsSighupToTheSession) {
  PtyProcess p;
  ASSERT_TRUE(StartShell(p, "echo ready; exec sleep 30")) << p.error();
  ASSERT_TRUE(p.read_until("ready", 10s)) << p.output();
  p.hang_up();
  EXPECT_TRUE(p.hung_up());
  // After hang_up, writes to the terminal fail.
  EXPECT_FALSE(p.write("x"));
  auto st = p.wait_exit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled) << st->describe();
  EXPECT_EQ(st->signal, SIGHUP);
}

TEST(PtyProcess, ChildCanHandleTheHangUpAndChooseItsExitCode) {
  PtyProcess p;
  // The shell runs a trap only between commands, so short sleeps let it reach the HUP trap soon;
  // the trap turns the hang-up into exit 7.
  ASSERT_TRUE(StartShell(p, "trap 'exit 7' HUP; echo ready; while :; do sleep 0.05; done"))
      << p.error();
  ASSERT_TRUE(p.read_until("ready", 10s)) << p.output();
  p.hang_up();
  auto st = p.wait_exit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited) << st->describe();
  EXPECT_EQ(st->code, 7);
}

TEST(PtyProcess, OutputEndsWhenTheChildCloses) {
  PtyProcess p;
  ASSERT_TRUE(StartShell(p, "echo bye")) << p.error();
  EXPECT_TRUE(p.read_until_eof(10s));
  EXPECT_TRUE(p.eof());
  // After EOF no more bytes can come, so the search for absent text fails when its 1s is up.
  EXPECT_FALSE(p.read_until("never", 1s));
  EXPECT_NE(p.output().find("bye"), std::string::npos);
}

TEST(PtyProcess, EnvironmentAndWorkingDirectory) {
  // Set in the test's own environment so the child would inherit it unless unset_env removes it;
  // ${VAR-unset} prints "unset" only when the variable is not set at all.
  setenv("QBTEST_REMOVE_ME", "present", 1);
  PtyOptions o;
  o.path = "sh";  // looked up in PATH
  o.args = {"-c", "echo \"[$QBTEST_VALUE][${QBTEST_REMOVE_ME-unset}][$(pwd)]\""};
  o.env = {{"QBTEST_VALUE", "xyz"}};
  o.unset_env = {"QBTEST_REMOVE_ME"};
  o.cwd = "/tmp";
  PtyProcess p;
  ASSERT_TRUE(p.start(o)) << p.error();
  ASSERT_TRUE(p.wait_exit(10s).has_value());
  EXPECT_NE(p.output().find("[xyz][unset][/tmp]"), std::string::npos) << p.output();
  // Not reached if an ASSERT above fails, since a failing ASSERT returns from the test.
  unsetenv("QBTEST_REMOVE_ME");
}

TEST(PtyProcess, StartFailuresAreReported) {
  PtyProcess p;
  EXPECT_FALSE(p.start("/nonexistent/program", {}));
  // The error names the step that failed, here the exec, so the cause is visible from the parent.
  EXPECT_NE(p.error().find("exec of /nonexistent/program"), std::string::npos) << p.error();
  EXPECT_FALSE(p.running());

  PtyOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", "true"};
  o.cwd = "/nonexistent/dir";
  PtyProcess q;
  EXPECT_FALSE(q.start(o));
  // A bad working directory fails the start too, with the chdir step named in the error.
  EXPECT_NE(q.error().find("chdir to /nonexistent/dir"), std::string::npos) << q.error();
}

TEST(PtyProcess, DestructorKillsTheChild) {
  pid_t pid;
  {
    PtyProcess p;
    ASSERT_TRUE(StartShell(p, "exec sleep 30")) << p.error();
    pid = p.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // errno is cleared so the ESRCH check reflects only this kill; kill with signal 0 sends nothing
  // and succeeds even on an unreaped zombie, so ESRCH shows the destructor also reaped the child.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(PtyProcess, LargeOutputDoesNotBlockTheChild) {
  PtyProcess p;
  // Far more than a terminal's buffer: wait_exit must keep reading.
  ASSERT_TRUE(StartShell(p, "i=0; while [ $i -lt 2000 ]; do echo line-$i-xxxxxxxxxxxxxxxxxxxxxxxx; "
                            "i=$((i+1)); done"))
      << p.error();
  // 2000 lines of over 30 bytes each come to more than 60,000 bytes; the child finishes only if
  // wait_exit drains the pty while it waits.
  auto st = p.wait_exit(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
  EXPECT_NE(p.output().find("line-1999-"), std::string::npos);
}

// ---- VTermScreen on its own ------------------------------------------------

TEST(VTermScreen, ColoursInAnsiAndPcOrder) {
  // ANSI index -> PC index.
  const int pc_of[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  // Each of the 64 pairs uses a fresh screen; for example fg 1 (red) becomes PC 4 and bg 4 (blue)
  // becomes PC 1, so the attribute is 4 | 1 << 4 = 0x14.
  for (int fg = 0; fg < 8; ++fg) {
    for (int bg = 0; bg < 8; ++bg) {
      VTermScreen screen(5, 20);
      // Builds ESC[3f;4bm followed by X, so the cell at (0, 0) carries that pen.
      screen.feed("\x1b[3" + std::to_string(fg) + ";4" + std::to_string(bg) + "mX");
      auto cell = screen.cell(0, 0);
      EXPECT_EQ(cell.fg, fg);
      EXPECT_EQ(cell.bg, bg);
      EXPECT_FALSE(cell.bold);
      EXPECT_EQ(cell.pc_fg(), pc_of[fg]);
      EXPECT_EQ(cell.pc_bg(), pc_of[bg]);
      EXPECT_EQ(cell.pc_attribute(), pc_of[fg] | (pc_of[bg] << 4)) << fg << "/" << bg;
      EXPECT_EQ(qbtest::ansi_to_pc_colour(fg), pc_of[fg]);
      EXPECT_EQ(qbtest::pc_to_ansi_colour(pc_of[fg]), fg);
    }
  }
}

TEST(VTermScreen, BoldStaysApartFromTheColourIndex) {
  VTermScreen screen(5, 20);
  // Each group starts with SGR 0 so no attribute carries over to the next cell.
  screen.feed("\x1b[0;1;33;44mB\x1b[0;5;37;41mK\x1b[0;93mH\x1b[0mN");
  auto b = screen.cell(0, 0);
  EXPECT_EQ(b.fg, qbtest::kAnsiYellow);
  EXPECT_TRUE(b.bold);
  EXPECT_FALSE(b.fg_high);
  // Yellow ANSI 3 is PC 6; bold adds 8 for 14, that is 0xE; blue ANSI 4 is PC 1 in bits 4-6,
  // giving 0x10, so the byte is 0x1E.
  EXPECT_EQ(b.pc_attribute(), 0x1E);  // yellow on blue
  auto k = screen.cell(0, 1);
  EXPECT_TRUE(k.blink);
  EXPECT_FALSE(k.bright());
  // White ANSI 7 is PC 7, red ANSI 1 is PC 4 shifted to 0x40, and blink sets 0x80, so 0x07 + 0x40
  // + 0x80 = 0xC7; blink does not make it bright.
  EXPECT_EQ(k.pc_attribute(), 0xC7);  // blinking grey on red
  auto h = screen.cell(0, 2);
  EXPECT_EQ(h.fg, qbtest::kAnsiYellow);
  EXPECT_TRUE(h.fg_high);
  EXPECT_FALSE(h.bold);
  EXPECT_TRUE(h.bright());
  // SGR 93 stores fg 3 with fg_high set; bright() adds 8 to PC 6, giving 14.
  EXPECT_EQ(h.pc_fg(), 14);
  auto n = screen.cell(0, 3);
  EXPECT_TRUE(n.fg_default);
  EXPECT_TRUE(n.bg_default);
  EXPECT_EQ(n.pc_attribute(), 0x07);
  // White with bright gives 0x0F, blue in the background gives 0x10, and blink gives 0x80, so
  // 0x9F.
  EXPECT_EQ(qbtest::make_pc_attribute(qbtest::kAnsiWhite, qbtest::kAnsiBlue, true, true), 0x9F);
}

TEST(VTermScreen, CursorMovesRowsAndDump) {
  VTermScreen screen(10, 40);
  // CSI 5;10H is 1-based, so "middle" starts at row 4, column 9; its two trailing spaces are
  // trimmed later, and "top" leaves the cursor at (0, 3).
  screen.feed("\x1b[2J\x1b[5;10Hmiddle  \x1b[1;1Htop");
  EXPECT_EQ(screen.row_text(4), "         middle");
  // Untrimmed, a row holds one character for each of the 40 cells.
  EXPECT_EQ(screen.row_text(4, false).size(), 40u);
  EXPECT_EQ(screen.text_at(4, 9, 3), "mid");
  EXPECT_EQ(screen.cursor(), (qbtest::CursorPos{0, 3}));
  auto at = screen.find("middle");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, (qbtest::CursorPos{4, 9}));
  EXPECT_FALSE(screen.contains("absent"));
  std::string dump = screen.dump();
  // dump writes each row number, then the row between '|' marks.
  EXPECT_NE(dump.find(" 4|         middle|"), std::string::npos) << dump;
  EXPECT_NE(dump.find("cursor row 0 col 3"), std::string::npos) << dump;
  EXPECT_EQ(screen.lines().size(), 10u);
  // Out of range reads are harmless.
  EXPECT_EQ(screen.row_text(99), "");
  // Out-of-range positions give a blank default cell, whose chars are a single space.
  EXPECT_EQ(screen.cell(-1, 500).chars, U" ");
}

TEST(VTermScreen, SequencesSplitAcrossFeeds) {
  VTermScreen screen(5, 20);
  screen.feed("\x1b[");
  screen.feed("3");
  // The three bytes of U+2550 are split over two feeds; the incomplete tail is held back until the
  // last byte arrives.
  screen.feed("2mG\xe2\x95");
  screen.feed("\x90");
  EXPECT_EQ(screen.row_u32(0), U"G\u2550");
  EXPECT_EQ(screen.cell(0, 0).fg, qbtest::kAnsiGreen);
  EXPECT_EQ(screen.cell(0, 1).utf8(), "\xe2\x95\x90");
  // Byte by byte, as a pty read may cut it.
  for (char b : std::string("\xc3\xa9\xe2\x95\x97")) screen.feed(std::string(1, b));
  EXPECT_EQ(screen.row_u32(0), U"G\u2550\u00e9\u2557");
}

TEST(VTermScreen, Cp437Bytes) {
  VTermScreen screen(5, 20, VTermScreen::Encoding::Cp437);
  // The length is given so the string keeps all six bytes; in Latin1 mode 0x9B would start a CSI,
  // but in Cp437 mode it is shown as a glyph.
  screen.feed(std::string("\xc9\xcd\xbb \x9b\x80", 6));  // 0x9B must not start a CSI
  EXPECT_EQ(screen.row_u32(0), U"\u2554\u2550\u2557 \u00a2\u00c7");
  EXPECT_EQ(qbtest::unicode_to_cp437(U'\u2554'), 0xC9);
  EXPECT_EQ(qbtest::unicode_to_cp437(U'\u263A'), 0x01);
  EXPECT_FALSE(qbtest::unicode_to_cp437(U'\u4e00').has_value());
  // With glyph_controls set, every byte from 1 to 255 must map back to itself through
  // unicode_to_cp437.
  for (int b = 0; b < 256; ++b) {
    char32_t u = qbtest::cp437_to_unicode(static_cast<uint8_t>(b), true);
    if (b == 0) continue;
    EXPECT_EQ(qbtest::unicode_to_cp437(u), b) << b;
  }
}

TEST(VTermScreen, RepliesToCursorPositionQueries) {
  VTermScreen screen(25, 80);
  screen.feed("\x1b[3;7H\x1b[6n");
  // The cursor was set to row 3, column 7, and the CPR reply reports that same 1-based position.
  EXPECT_EQ(screen.take_replies(), "\x1b[3;7R");
  // take_replies empties the buffer, so a second call returns nothing.
  EXPECT_EQ(screen.take_replies(), "");
}

TEST(VTermScreen, ResetClearsEverything) {
  VTermScreen screen(5, 20);
  screen.feed("\x1b[31mtext\x1b[?25l");
  EXPECT_FALSE(screen.cursor_visible());
  screen.reset();
  EXPECT_EQ(screen.row_text(0), "");
  EXPECT_TRUE(screen.cursor_visible());
  EXPECT_EQ(screen.cursor(), (qbtest::CursorPos{0, 0}));
  screen.feed("x");
  // The pen is reset as well as the text, so new text has default colours.
  EXPECT_TRUE(screen.cell(0, 0).fg_default);
}

TEST(VTermScreen, Utf8HelpersRoundTrip) {
  std::u32string text = U"a\u00e9\u2550\U0001F600";
  EXPECT_EQ(qbtest::utf8_decode(qbtest::utf8_encode(text)), text);
  // An invalid byte becomes U+FFFD and decoding carries on with the next byte.
  EXPECT_EQ(qbtest::utf8_decode("\xff" "a"), U"\uFFFD" U"a");
  // A truncated sequence gives one U+FFFD for each of its bytes, two here.
  EXPECT_EQ(qbtest::utf8_decode("\xe2\x95"), U"\uFFFD\uFFFD");
  EXPECT_EQ(qbtest::cp437_to_utf8("\xb0"), "\xe2\x96\x91");
}
