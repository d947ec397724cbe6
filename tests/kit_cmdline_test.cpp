// The kit's command-line options and the splitting of a one-string command
// line into words.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BXInEx.h"
#include "BXSync.h"
#include "kit_session.h"

namespace {

// An argument vector the way main() receives it: the program name first and
// a null entry after the last word.
class Args {
 public:
  // The program name goes first, so the given words start at argv[1] as they would from main().
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "door");
    // These pointers aim into the strings held by words_, so words_ must not change after
    // construction.
    for (std::string &word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  // Counts the program name: Args({"-N", "3"}) gives 3.
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

void resetAll() {
  qbtest::ResetKit();
  // The configuration filename buffer is also cleared, so a -C value from one case cannot satisfy
  // another.
  memset(szConfigFilename, 0, sizeof szConfigFilename);
}

void parse(std::vector<std::string> words) {
  Args args(std::move(words));
  bx_parse_cmd_line(args.argc(), args.argv());
}

// What the hooks were given.
std::vector<std::string> gHandlerSaw;
// The handler's return value; the test with 1 shows the option hook is then not called for that
// option.
int gHandlerResult;
std::vector<std::pair<std::string, std::string>> gOptionSaw;

int recordingHandler(char *option) {
  gHandlerSaw.push_back(option);
  return gHandlerResult;
}

void recordingOption(char *option, char *words) { gOptionSaw.emplace_back(option, words); }

// Resetting before and after each test keeps options, hooks and kit state from leaking between
// tests.
class CmdLine : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAll();
    gHandlerSaw.clear();
    gOptionSaw.clear();
    gHandlerResult = 0;
  }
  void TearDown() override { resetAll(); }
};

struct OptionCase {
  const char *what;
  std::vector<std::string> words;
  std::function<void()> check;
};

// A read-only alias, so the table's checks can read bx_control briefly.
const bx_control_t &c = bx_control;

std::vector<OptionCase> optionCases() {
  // One 100-character word exceeds every length limit checked below, so each case shows its
  // cut-off.
  const std::string hundred(100, 'x');
  return {
      {"/l is local", {"/l"}, [] { EXPECT_TRUE(c.bx_force_local); }},
      {"-LoCaL is local", {"-LoCaL"}, [] { EXPECT_TRUE(c.bx_force_local); }},
      {"-LOCALX is no abbreviation", {"-LOCALX"}, [] { EXPECT_FALSE(c.bx_force_local); }},
      {"a plain word is skipped", {"LOCAL", "L"}, [] { EXPECT_FALSE(c.bx_force_local); }},
      {"-C names the configuration file",
       {"-C", "door.cfg"},
       [] {
         EXPECT_STREQ(szConfigFilename, "door.cfg");
         // The control block's filename pointer refers to the buffer that -C fills.
         EXPECT_EQ(c.bx_config_filename, szConfigFilename);
       }},
      {"/cfgfile", {"/cfgfile", "a.cfg"}, [] { EXPECT_STREQ(szConfigFilename, "a.cfg"); }},
      {"-ConfigFile", {"-ConfigFile", "b.cfg"}, [] { EXPECT_STREQ(szConfigFilename, "b.cfg"); }},
      {"-cfg", {"-cfg", "c.cfg"}, [] { EXPECT_STREQ(szConfigFilename, "c.cfg"); }},
      {"-config", {"-config", "d.cfg"}, [] { EXPECT_STREQ(szConfigFilename, "d.cfg"); }},
      {"a long configuration name is cut to 79",
       {"-C", hundred},
       [hundred] { EXPECT_EQ(std::string(szConfigFilename), hundred.substr(0, 79)); }},
      {"-B sets the speed",
       {"-B", "38400"},
       [] {
         EXPECT_EQ(c.baud, 38400u);
         // -B sets 0x01 and -P sets 0x02, and together they give 0x03.
         EXPECT_EQ(wPreSetInfo, 0x01);
       }},
      {"/bps", {"/bps", "2400"}, [] { EXPECT_EQ(c.baud, 2400u); }},
      {"-Baud reads leading digits", {"-Baud", " 9600bps"}, [] { EXPECT_EQ(c.baud, 9600u); }},
      {"-P COM2 is port 1",
       {"-P", "COM2"},
       [] {
         // A COMn name is counted from zero, so COM2 is 1 and com0 is -1, while a bare number is
         // taken as it is.
         EXPECT_EQ(c.port, 1);
         EXPECT_EQ(nForcedPort, 1);
         EXPECT_EQ(wPreSetInfo, 0x02);
       }},
      {"-P 2 is port 2",
       {"-P", "2"},
       [] {
         EXPECT_EQ(c.port, 2);
         EXPECT_EQ(nForcedPort, 2);
       }},
      {"-port com0 is port -1",
       {"-port", "com0"},
       [] {
         EXPECT_EQ(c.port, -1);
         EXPECT_EQ(nForcedPort, -1);
       }},
      {"-P takes a value starting with -", {"-P", "-3"}, [] { EXPECT_EQ(c.port, -3); }},
      {"-B and -P together", {"-B", "19200", "-P", "0"}, [] { EXPECT_EQ(wPreSetInfo, 0x03); }},
      {"-N sets the node", {"-N", "5"}, [] { EXPECT_EQ(c.node, 5); }},
      {"-NODE takes the next word even when it is an option",
       {"-NODE", "-L"},
       [] {
         // -L is used up as the node value, which has no digits and so gives 0, and local mode
         // stays off.
         EXPECT_EQ(c.node, 0);
         EXPECT_FALSE(c.bx_force_local);
       }},
      {"-PERSONALITY takes no value", {"-PERSONALITY", "-L"}, [] { EXPECT_TRUE(c.bx_force_local); }},
      {"-MAXTIME", {"-maxtime", "30"}, [] { EXPECT_EQ(c.bx_maxtime, 30); }},
      {"-ADDRESS reads hexadecimal", {"-ADDRESS", "3F8"}, [] { EXPECT_EQ(c.port_address, 0x3F8); }},
      {"-IRQ", {"-IRQ", "4"}, [] { EXPECT_EQ(c.port_irq, 4); }},
      {"-NOFOSSIL", {"-NoFossil"}, [] { EXPECT_TRUE(c.no_fossil); }},
      {"-NOFIFO", {"/nofifo"}, [] { EXPECT_TRUE(c.no_fifo); }},
      {"-SILENT", {"-SILENT"}, [] { EXPECT_TRUE(c.bx_silent_mode); }},
      {"-CP437UTF8", {"-cp437utf8"}, [] { EXPECT_TRUE(c.cp437_utf8); }},
      {"-CELLSCROLL", {"-CellScroll"}, [] { EXPECT_TRUE(c.bx_cell_scroll); }},
      {"-D takes a path starting with /",
       {"-D", "/bbs/node1/DOOR.SYS"},
       [] { EXPECT_STREQ(c.info_path, "/bbs/node1/DOOR.SYS"); }},
      {"-DROPFILE is cut to 59",
       {"-DROPFILE", hundred},
       [hundred] { EXPECT_EQ(std::string(c.info_path), hundred.substr(0, 59)); }},
      {"-USERNAME joins words up to the next option",
       {"-USERNAME", "John", "Smith", "-L"},
       [] {
         EXPECT_STREQ(c.user_name, "John Smith");
         EXPECT_TRUE(c.bx_force_local);
       }},
      {"-USERNAME followed by an option gives an empty name",
       {"-USERNAME", "-L"},
       [] {
         EXPECT_STREQ(c.user_name, "");
         EXPECT_TRUE(c.bx_force_local);
       }},
      {"-USERNAME is cut to 35 and takes every word of the name",
       {"-USERNAME", "Bartholomew", "Montgomery-Featherstonehaugh", "III", "Esq", "-N", "4"},
       [] {
         // Words are joined until the next option, then cut to 35 characters: "Bartholomew" (11),
         // a space, and 23 characters of the second word. -N 4 is still parsed after the dropped
         // words.
         EXPECT_STREQ(c.user_name, "Bartholomew Montgomery-Featherstone");
         EXPECT_EQ(c.node, 4);
       }},
      {"-LOCATION", {"-LOCATION", "Kansas", "City,", "MO"}, [] { EXPECT_STREQ(c.user_location, "Kansas City, MO"); }},
      {"-LOCATION is cut to 25",
       {"-LOCATION", "Llanfairpwllgwyngyll", "Anglesey", "Wales"},
       [] { EXPECT_STREQ(c.user_location, "Llanfairpwllgwyngyll Angl"); }},
      {"-BBSNAME", {"-BBSNAME", "The", "Lair"}, [] { EXPECT_STREQ(c.system_name, "The Lair"); }},
      {"-BBSNAME is cut to 39",
       {"-BBSNAME", hundred},
       [hundred] { EXPECT_EQ(std::string(c.system_name), hundred.substr(0, 39)); }},
      {"-TIMELEFT", {"-TIMELEFT", "45"}, [] { EXPECT_EQ(c.user_timelimit, 45); }},
      {"-TIMELEFT with no digits is 0", {"-TIMELEFT", "x"}, [] { EXPECT_EQ(c.user_timelimit, 0); }},
      {"-SECURITY", {"-SECURITY", "100"}, [] { EXPECT_EQ(c.user_security, 100); }},
      {"-G N turns ANSI off", {"-G", "N"}, [] { EXPECT_FALSE(c.user_ansi); }},
      {"-G 0 turns ANSI off", {"-G", "0"}, [] { EXPECT_FALSE(c.user_ansi); }},
      {"-G last turns ANSI on", {"-G", "0", "-G"}, [] { EXPECT_TRUE(c.user_ansi); }},
      {"-G 1 turns ANSI on and leaves the 1",
       {"-G", "0", "-GRAPHICS", "1", "-L"},
       [] {
         EXPECT_TRUE(c.user_ansi);
         EXPECT_TRUE(c.bx_force_local);
       }},
      {"-G -L turns ANSI off and swallows -L",
       {"-G", "-L"},
       [] {
         // The word after -G is taken by it here: ANSI ends off and -L has no effect.
         EXPECT_FALSE(c.user_ansi);
         EXPECT_FALSE(c.bx_force_local);
       }},
      {"-SOCKET +12",
       {"-SOCKET", "+12"},
       [] {
         // A leading plus sign is accepted, and -SOCKET also marks the descriptor as a socket,
         // which -HANDLE does not.
         EXPECT_EQ(c.open_handle, 12);
         EXPECT_TRUE(c.use_socket);
         EXPECT_EQ(c.bx_error, 0);
       }},
      {"-HANDLE 7 is not a socket",
       {"-HANDLE", "7"},
       [] {
         EXPECT_EQ(c.open_handle, 7);
         EXPECT_FALSE(c.use_socket);
       }},
      {"-HANDLE at the largest descriptor value",
       {"-HANDLE", "9223372036854775807"},
       [] {
         // The descriptor field holds 64-bit values, so INT64_MAX is accepted without error.
         EXPECT_EQ(c.open_handle, INT64_MAX);
         EXPECT_EQ(c.bx_error, 0);
       }},
  };
}

TEST_F(CmdLine, OptionTable) {
  for (const OptionCase &row : optionCases()) {
    SCOPED_TRACE(row.what);
    // Reset for each row, so every row is checked from default settings.
    resetAll();
    parse(row.words);
    EXPECT_TRUE(bParsedCmdLine);
    row.check();
  }
}

// A bad descriptor is refused with a parameter error; the value is still
// used up, so the next option is parsed as usual.
TEST_F(CmdLine, BadDescriptorsAreRefusedAndParsingGoesOn) {
  // Each entry has trailing characters, no digits, a sign or space where it is not allowed, or a
  // value past the 64-bit range.
  const std::vector<std::vector<std::string>> bad = {
      {"-SOCKET", "12a", "-L"},
      {"-HANDLE", "", "-L"},
      {"-HANDLE", "+", "-L"},
      {"-SOCKET", "-5", "-L"},
      {"-HANDLE", "++5", "-L"},
      {"-HANDLE", " 5", "-L"},
      {"-SOCKET", "99999999999999999999", "-L"},
      // Does not fit the descriptor field: it would turn negative there.
      {"-SOCKET", "9223372036854775808", "-L"},
  };
  for (const auto &words : bad) {
    SCOPED_TRACE(words[0] + " '" + words[1] + "'");
    resetAll();
    // A known starting descriptor shows that a refused value leaves the field untouched.
    bx_control.open_handle = 3;
    parse(words);
    EXPECT_EQ(c.bx_error, BX_ERR_PARAMETER);
    EXPECT_EQ(c.open_handle, 3);
    EXPECT_FALSE(c.use_socket);
    // The -L after the refused value still takes effect.
    EXPECT_TRUE(c.bx_force_local);
  }
}

TEST_F(CmdLine, WithoutArgumentsAnsiIsOnAndTheTimeIsSixtyMinutes) {
  // Values set beforehand show that parsing applies these defaults instead of keeping what was
  // there.
  bx_control.user_ansi = false;
  bx_control.user_timelimit = 5;
  parse({});
  EXPECT_TRUE(bParsedCmdLine);
  EXPECT_TRUE(c.user_ansi);
  EXPECT_EQ(c.user_timelimit, 60);
}

TEST_F(CmdLine, ANullArgumentArrayIsAParameterError) {
  // Not even the count is trusted when the array is null; nothing counts as parsed.
  bx_parse_cmd_line(3, nullptr);
  EXPECT_EQ(c.bx_error, BX_ERR_PARAMETER);
  EXPECT_FALSE(bParsedCmdLine);
}

// A count larger than the array stops at the array's null entry.
TEST_F(CmdLine, TheArraysEndWinsOverALargerCount) {
  Args args({"-N", "3"});
  // A count of 8 for a 3-entry array: reading stops at the null entry, and -N 3 is still applied.
  bx_parse_cmd_line(args.argc() + 5, args.argv());
  EXPECT_EQ(c.node, 3);
}

TEST_F(CmdLine, ParsingDoesNotStartTheKit) {
  parse({"-L", "-N", "2"});
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_NOT_STARTED);
  EXPECT_FALSE(bBXInitialized);
}

TEST_F(CmdLine, ParsingDoesNothingAfterTheKitEnded) {
  {
    qbtest::KitSession kit;
    // With bx_noexit set, the test keeps running after bx_exit, which leaves the kit ENDED.
    bx_control.bx_noexit = true;
    bx_exit(0, false);
    ASSERT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
    bx_control.bx_error = 0;
    bx_control.user_timelimit = 5;
    parse({"-N", "9"});
    EXPECT_EQ(c.bx_error, BX_ERR_FAILED);
    // Neither the -N value nor the default time of 60 is applied once the kit has ended.
    EXPECT_NE(c.node, 9);
    EXPECT_EQ(c.user_timelimit, 5);
  }
}

// ---- options the kit does not know -------------------------------------------

TEST_F(CmdLine, UnknownOptionsGoToTheHandlerFirst) {
  bx_control.bx_cmd_line_handler = recordingHandler;
  bx_control.bx_cmd_line_option = recordingOption;
  gHandlerResult = 1;
  // A handler result of 1 claims the option, and the address word after it is skipped as a plain
  // word. /LOCALX reaches the handler because it is not an exact match for a known option.
  parse({"-IP", "10.0.0.1", "/LOCALX", "-L"});
  EXPECT_EQ(gHandlerSaw, (std::vector<std::string>{"-IP", "/LOCALX"}));
  EXPECT_TRUE(gOptionSaw.empty());
  EXPECT_TRUE(c.bx_force_local);
}

TEST_F(CmdLine, OptionsTheHandlerDeclinesGoToTheOptionHookWithTheirWords) {
  bx_control.bx_cmd_line_handler = recordingHandler;
  bx_control.bx_cmd_line_option = recordingOption;
  // With a result of 0, each declined option goes to the option hook with its following words
  // joined up to the next option. -Theme has none, so it gets an empty string.
  parse({"-IP", "10.0.0.1", "extra", "-Theme", "-L"});
  EXPECT_EQ(gHandlerSaw, (std::vector<std::string>{"-IP", "-Theme"}));
  ASSERT_EQ(gOptionSaw.size(), 2u);
  EXPECT_EQ(gOptionSaw[0], (std::pair<std::string, std::string>{"-IP", "10.0.0.1 extra"}));
  EXPECT_EQ(gOptionSaw[1], (std::pair<std::string, std::string>{"-Theme", ""}));
  EXPECT_TRUE(c.bx_force_local);
}

TEST_F(CmdLine, TheOptionHookGetsAtMost79Characters) {
  bx_control.bx_cmd_line_option = recordingOption;
  const std::string word(60, 'w');
  // Two 60-character words and a space come to 121 characters, cut to 79, and the -N after them is
  // still parsed.
  parse({"-X", word, word, "-N", "6"});
  ASSERT_EQ(gOptionSaw.size(), 1u);
  EXPECT_EQ(gOptionSaw[0].second, (word + " " + word).substr(0, 79));
  EXPECT_EQ(c.node, 6);
}

TEST_F(CmdLine, WithoutHooksUnknownOptionsAreIgnored) {
  // With no hooks, the unknown option and its value word are skipped without raising an error.
  parse({"-IP", "10.0.0.1", "-L"});
  EXPECT_TRUE(c.bx_force_local);
  EXPECT_EQ(c.bx_error, 0);
}

TEST(CmdLineParameter, ClassifiesWords) {
  EXPECT_EQ(BXGetCommandLineParameter("door"), BX_PARAM_NOT_OPTION);
  EXPECT_EQ(BXGetCommandLineParameter(""), BX_PARAM_NOT_OPTION);
  EXPECT_EQ(BXGetCommandLineParameter(nullptr), BX_PARAM_NOT_OPTION);
  // A lone prefix, an abbreviation and a doubled prefix all count as unknown options, not as plain
  // words.
  EXPECT_EQ(BXGetCommandLineParameter("-"), BX_PARAM_UNKNOWN);
  EXPECT_EQ(BXGetCommandLineParameter("-lo"), BX_PARAM_UNKNOWN);
  EXPECT_EQ(BXGetCommandLineParameter("--L"), BX_PARAM_UNKNOWN);
  EXPECT_EQ(BXGetCommandLineParameter("/?"), BX_PARAM_HELP);
  EXPECT_EQ(BXGetCommandLineParameter("-h"), BX_PARAM_HELP);
  EXPECT_EQ(BXGetCommandLineParameter("-Socket"), BX_PARAM_SOCKET);
  EXPECT_EQ(BXGetCommandLineParameter("-personality"), BX_PARAM_PERSONALITY);
}

// ---- help screen and missing values: the process ends --------------------------

struct ChildOutcome {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;    // what it wrote to standard output
};

// Runs `body` in a forked child with standard output on a pipe.
ChildOutcome runInChild(const std::function<void()> &body) {
  ChildOutcome outcome;
  int fds[2];
  // If the pipe cannot be made, no child runs and the outcome stays at exit code -1 with no
  // output.
  if (pipe(fds) != 0) return outcome;
  // Flushing first stops buffered output of the test process from being written a second time by
  // the child.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The child's standard output now goes into the pipe, so whatever the kit prints is captured.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    body();
    fflush(stdout);
    _exit(99);  // the body was expected to end the process
  }
  // The parent must close its write end, or the read loop below would never see end of file.
  close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) outcome.out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // exitCode is set only for a normal exit; a child killed by a signal leaves it at -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

// The screen must match byte for byte, including every CR LF line ending.
const char kHelpScreen[] =
    "AVALIABLE COMMAND LINE OPTIONS \r\n"
    "(Some can be overriden by config/drop file)\r\n"
    " -C or -CONFIG    - Specfies configuration filename.\r\n"
    " -L or -LOCAL     - Causes door to operate in local mode, without requiring a\r\n"
    "                    door information (drop) file.\r\n"
    " -D or -DROPFILE  - Door information file directory and/or filename.\r\n"
    " -N x or -NODE x  - Sets the node number to use.\r\n"
    " -B x or -BPS x   - Sets the serial port <---> modem bps (baud) rate to use.\r\n"
    " -P x or -PORT x  - Sets serial port to use. For COM1: use -P 0 or -P COM1, for\r\n"
    "                    COM2: use -P 1 or -P COM2, etc.\r\n"
    " -ADDRESS x       - Sets serial port address in HEXIDECIMAL (if no FOSSIL).\r\n"
    " -IRQ x           - Sets the serial port IRQ line (if FOSSIL is not used).\r\n"
    " -NOFOSSIL        - Disables use of FOSSIL driver, even if available.\r\n"
    " -NOFIFO          - Disables use of 16550 FIFO buffers (only if no FOSSIL).\r\n"
    " -MAXTIME x       - Sets the maximum number of minutes that any user will be\r\n"
    "                    permitted to access the door, regardless of time left.\r\n"
    " -SILENT          - Operate in silent mode, with no local display.\r\n"
    " -CELLSCROLL      - Scrolls by redrawing, for terminals without scroll regions.\r\n"
    " -G or -GRAPHICS  - Unless followed by 0 or N, turns on ANSI display mode.\r\n"
    " -BBSNAME x       - Name of BBS.\r\n"
    " -USERNAME x      - Name of user who is currently online.\r\n"
    " -TIMELEFT x      - User's time remaining online.\r\n"
    " -SECURITY x      - User's security level.\r\n"
    " -LOCATION x      - Location from which user is calling.\r\n"
    " -?, -H or -HELP  - Displays command-line help and exits.\r\n";

TEST_F(CmdLine, HelpOptionsShowTheHelpScreenAndExitWithOne) {
  for (const char *option : {"-?", "/?", "-h", "/H", "-Help", "/HELP"}) {
    SCOPED_TRACE(option);
    // Help ends the process with exit code 1 even with other options around it, so the -N after it
    // is never reached.
    ChildOutcome outcome = runInChild([option] { parse({"-L", option, "-N", "3"}); });
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, kHelpScreen);
  }
}

TEST_F(CmdLine, TheProgramsHelpTextReplacesTheOptionLines) {
  ChildOutcome outcome = runInChild([] {
    // The program's text replaces the kit's option lines, while the heading line stays.
    bx_control.bx_help_text = "  -IP x  - Address of the bridge.\r\n";
    parse({"-?"});
  });
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.out, "AVALIABLE COMMAND LINE OPTIONS \r\n  -IP x  - Address of the bridge.\r\n");
}

void programHelp() { fputs("quibbit [-IP address]\n", stdout); }

TEST_F(CmdLine, TheProgramsHelpHookReplacesTheScreenAndExitsWithZero) {
  ChildOutcome outcome = runInChild([] {
    bx_control.bx_help_text = "never shown";
    // The help hook takes precedence over bx_help_text and leads to exit code 0 instead of 1.
    bx_control.bx_cmd_line_help = programHelp;
    parse({"-HELP"});
  });
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, "quibbit [-IP address]\n");
}

TEST_F(CmdLine, AMissingValueEndsTheProcessNamingTheOption) {
  struct Missing {
    std::vector<std::string> words;
    const char *option;
    bool withOptionHook;
  };
  // Each option that needs a value appears last, with nothing after it. -IP counts as missing a
  // value only when an option hook is installed; without one it may come last, as the next test
  // shows.
  const std::vector<Missing> cases = {
      {{"-L", "-USERNAME"}, "-USERNAME", false},
      {{"-location"}, "-location", false},
      {{"/BBSNAME"}, "/BBSNAME", false},
      {{"-N", "3", "-b"}, "-b", false},
      {{"-P"}, "-P", false},
      {{"-C"}, "-C", false},
      {{"-D"}, "-D", false},
      {{"-SOCKET"}, "-SOCKET", false},
      {{"-HANDLE"}, "-HANDLE", false},
      {{"-MAXTIME"}, "-MAXTIME", false},
      {{"-ADDRESS"}, "-ADDRESS", false},
      {{"-IRQ"}, "-IRQ", false},
      {{"-TIMELEFT"}, "-TIMELEFT", false},
      {{"-SECURITY"}, "-SECURITY", false},
      {{"-NODE"}, "-NODE", false},
      {{"-IP"}, "-IP", true},
  };
  for (const Missing &row : cases) {
    SCOPED_TRACE(row.option);
    ChildOutcome outcome = runInChild([&row] {
      if (row.withOptionHook) bx_control.bx_cmd_line_option = recordingOption;
      parse(row.words);
    });
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, std::string("Missing parameter for option: ") + row.option + "\r\n");
  }
}

// Options without a value, and -G, may come last.
TEST_F(CmdLine, OptionsWithoutValuesMayComeLast) {
  for (const char *option : {"-L", "-G", "-PERSONALITY", "-NOFOSSIL", "-NOFIFO", "-SILENT", "-CP437UTF8", "-CELLSCROLL", "-IP"}) {
    SCOPED_TRACE(option);
    ChildOutcome outcome = runInChild([option] { parse({option}); });
    // Exit code 99 comes from runInChild, so it shows parse returned instead of ending the
    // process.
    EXPECT_EQ(outcome.exitCode, 99);  // parsing returned
    EXPECT_EQ(outcome.out, "");
  }
}

// ---- splitting a command line ----------------------------------------------------

std::vector<std::string> entriesOf(char **array, int count) {
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) entries.emplace_back(array[i]);
  return entries;
}

TEST(SplitCmdLine, SplitsAtRunsOfWhiteSpace) {
  struct SplitCase {
    const char *text;
    std::vector<std::string> entries;
  };
  // Entry 0 is always an empty program-name slot. Leading white space adds one more empty entry
  // and trailing white space adds none. A run of spaces, tabs, CR or LF counts as a single
  // separator.
  const std::vector<SplitCase> cases = {
      {"  door  -L", {"", "", "door", "-L"}},
      {"", {""}},
      {"door", {"", "door"}},
      {"door -L ", {"", "door", "-L"}},
      {"door \t\r\n -N\t3", {"", "door", "-N", "3"}},
      {" ", {"", ""}},
      // No quoting: quotes are ordinary characters.
      {"-USERNAME \"John Smith\"", {"", "-USERNAME", "\"John", "Smith\""}},
  };
  for (const SplitCase &row : cases) {
    SCOPED_TRACE(std::string("'") + row.text + "'");
    int count = -1;
    char **array = bx_split_cmd_line(row.text, &count);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(entriesOf(array, count), row.entries);
    // The array ends in a null entry just past the last counted one, like argv.
    EXPECT_EQ(array[count], nullptr);
    bx_free_split_cmd_line(array);
  }
}

TEST(SplitCmdLine, TextBeyondTheLastEntryStaysInIt) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "w" + std::to_string(i) + " ";
  int count = 0;
  char **array = bx_split_cmd_line(text.c_str(), &count);
  ASSERT_NE(array, nullptr);
  // The array holds at most 4096 entries: entry 0 is empty, entries 1..4094 hold w0..w4093, and
  // entry 4095 keeps the remaining 906 words unsplit, trailing space included.
  ASSERT_EQ(count, 4096);
  EXPECT_STREQ(array[1], "w0");
  EXPECT_STREQ(array[4094], "w4093");
  std::string rest;
  for (int i = 4094; i < 5000; ++i) rest += "w" + std::to_string(i) + " ";
  EXPECT_EQ(std::string(array[4095]), rest);
  EXPECT_EQ(array[4096], nullptr);
  bx_free_split_cmd_line(array);
}

TEST(SplitCmdLine, NullArgumentsAreParameterErrors) {
  bx_control.bx_error = 0;
  int count = 7;
  EXPECT_EQ(bx_split_cmd_line(nullptr, &count), nullptr);
  // The count is set to 0 even on failure.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);

  bx_control.bx_error = 0;
  EXPECT_EQ(bx_split_cmd_line("door -L", nullptr), nullptr);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);

  bx_control.bx_error = 0;
  // Freeing a null array is reported as a parameter error as well.
  bx_free_split_cmd_line(nullptr);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
}

TEST_F(CmdLine, ASplitCommandLineCanBeParsed) {
  int count = 0;
  char **array = bx_split_cmd_line("quibbit -N 3 -USERNAME Ann Lee -G 0", &count);
  ASSERT_NE(array, nullptr);
  // The split array goes straight to the parser: entry 0 is empty and "quibbit" is skipped as a
  // plain word.
  bx_parse_cmd_line(count, array);
  EXPECT_EQ(c.node, 3);
  EXPECT_STREQ(c.user_name, "Ann Lee");
  EXPECT_FALSE(c.user_ansi);
  bx_free_split_cmd_line(array);
}

}  // namespace
