// The setup tool `quibbit-setup`, driven the way a sysop
// drives it: under a pseudo-terminal, in a directory of its own, with keys
// typed only after the prompt that reads them has appeared.
//
// The stored "kalo.cfg" is read back raw and checked at the offsets of its
// documented layout; the fixtures are built the same way, so
// nothing here depends on the struct under test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/utsname.h>

#include "pty_process.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The system and processor names the tool shows: those of the machine the
// tests run on, which is the build target ("x86_64" also on FreeBSD, which
// calls it amd64).
std::string targetOs() {
  utsname u{};
  ::uname(&u);
  return u.sysname;
}
std::string targetCpu() {
  utsname u{};
  ::uname(&u);
  const std::string m = u.machine;
  return m == "amd64" ? "x86_64" : m == "arm64" ? "aarch64" : m;
}

using namespace std::chrono_literals;

const std::string kSetup = QB_SETUP_PROGRAM;

// ---------------------------------------------------------------------------
// The record layout.
// ---------------------------------------------------------------------------

constexpr size_t kRecordSize = 1067;

struct Field {
  const char *name;
  size_t offset;
  size_t width;
};

constexpr Field kHost{"host", 0, 80};
constexpr Field kPort{"port", 80, 6};
constexpr size_t kUseSsl = 86;
constexpr Field kBbsName{"bbsName", 87, 140};
constexpr Field kBbsSoftware{"bbsSoftware", 227, 140};
constexpr Field kWebSite{"webSite", 367, 140};
constexpr Field kTelnet{"telnetAddress", 507, 140};
constexpr Field kSsh{"sshAddress", 647, 140};
constexpr Field kSysop{"sysopName", 787, 140};
constexpr Field kDescription{"description", 927, 140};

struct Config {
  std::string host, port;
  bool ssl = false;
  std::string bbsName, bbsSoftware, webSite, telnet, ssh, sysop, description;
};

std::string encode(const Config &c) {
  std::string b(kRecordSize, '\0');
  auto put = [&](const Field &f, const std::string &text) {
    EXPECT_LT(text.size(), f.width) << f.name;
    b.replace(f.offset, text.size(), text);
  };
  put(kHost, c.host);
  put(kPort, c.port);
  b[kUseSsl] = c.ssl ? 1 : 0;
  put(kBbsName, c.bbsName);
  put(kBbsSoftware, c.bbsSoftware);
  put(kWebSite, c.webSite);
  put(kTelnet, c.telnet);
  put(kSsh, c.ssh);
  put(kSysop, c.sysop);
  put(kDescription, c.description);
  return b;
}

// The stored bytes, field by field: each text, its terminator and zeros to
// the end of its width; the SSL byte; nothing beyond 1067 bytes.
void expectRecord(const std::string &bytes, const Config &c) {
  ASSERT_EQ(bytes.size(), kRecordSize);
  auto check = [&](const Field &f, const std::string &text) {
    std::string stored = bytes.substr(f.offset, f.width);
    EXPECT_EQ(stored.substr(0, stored.find('\0')), text) << f.name;
    EXPECT_EQ(stored.find_first_not_of('\0', text.size()), std::string::npos)
        << f.name << ": a terminator and zeros after the text";
  };
  check(kHost, c.host);
  check(kPort, c.port);
  EXPECT_EQ(bytes[kUseSsl], c.ssl ? 1 : 0) << "useSsl";
  check(kBbsName, c.bbsName);
  check(kBbsSoftware, c.bbsSoftware);
  check(kWebSite, c.webSite);
  check(kTelnet, c.telnet);
  check(kSsh, c.ssh);
  check(kSysop, c.sysop);
  check(kDescription, c.description);
}

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------

class TempDir : public qbtest::TempDir {
 public:
  TempDir() : qbtest::TempDir("qbsetup") {}
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path())) names.push_back(e.path().filename().string());
    return names;
  }
};

// ---------------------------------------------------------------------------
// The tool under a pseudo-terminal.
// ---------------------------------------------------------------------------

// The terminal output as text: control sequences (colours, clearing) removed
// and carriage returns dropped, so that lines end in a plain line feed.
std::string plainText(const std::string &raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      i += 2;
      while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
      continue;
    }
    if (raw[i] == '\r') continue;
    out += raw[i];
  }
  return out;
}

size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SetupSession {
 public:
  // Runs the tool in `dir`; `wrapper` is a shell script run with the tool as
  // $0 (for limits and identities the test imposes on it).
  bool start(const TempDir &dir, const std::string &wrapper = "") {
    qbtest::PtyOptions options;
    if (wrapper.empty()) {
      options.path = kSetup;
    } else {
      options.path = "/bin/sh";
      options.args = {"-c", wrapper, kSetup};
    }
    options.cwd = dir.path();
    options.unset_env = {"LANG", "LC_ALL", "LC_CTYPE"};
    if (!p_.start(options)) {
      ADD_FAILURE() << p_.error();
      return false;
    }
    return true;
  }

  // Waits for `text` in the plain output after what earlier waits consumed;
  // consumes up to its end.
  bool expect(const std::string &text, std::chrono::milliseconds timeout = 5s) {
    size_t at = std::string::npos;
    bool found = p_.read_until(
        [&] {
          at = plainText(p_.output()).find(text, mark_);
          return at != std::string::npos;
        },
        timeout);
    if (!found) {
      ADD_FAILURE() << "not shown: \"" << text << "\"\n--- screen text since the last match:\n"
                    << plain().substr(std::min(mark_, plain().size()));
      return false;
    }
    mark_ = at + text.size();
    return true;
  }

  // The plain output from the last match up to `text` (which is consumed).
  std::string upTo(const std::string &text) {
    size_t from = mark_;
    if (!expect(text)) return "";
    return plain().substr(from, mark_ - from);
  }

  void type(const std::string &keys) { ASSERT_TRUE(p_.write(keys)); }

  // Types `keys` once the prompt `prompt` has appeared.
  void answer(const std::string &prompt, const std::string &keys) {
    if (expect(prompt) && !keys.empty()) type(keys);
  }

  std::optional<qbtest::ExitStatus> waitExit() { return p_.wait_exit(5s); }
  std::string plain() const { return plainText(p_.output()); }

 private:
  qbtest::PtyProcess p_;
  size_t mark_ = 0;
};

// Prompts of the wizard, as they read without colours.
const std::string kMenuPrompt = "Make a selection: ";
const std::string kHostQuestion = "Select the Kalo host address:";
const std::string kHostList = "Make a selection (1-4): ";
const std::string kSslQuestion = "Use SSL (Y/N):";
const std::string kPortQuestion = "Enter the Kalo host port number:";
const std::string kNameQuestion = "Enter your BBS name:";
const std::string kSoftwareQuestion = "Choose your BBS software:";
const std::string kSoftwareList = "Make a selection (1-13): ";
const std::string kWebQuestion =
    "If your BBS has a website, enter it here (include either http:// or https://):";
const std::string kTelnetQuestion = "Enter your BBS telnet address (and port number):";
const std::string kSshQuestion = "Enter your BBS SSH address (and port number):";
const std::string kSysopQuestion = "Enter your sysop name:";
const std::string kDescriptionQuestion = "Enter a description for your BBS:";
const std::string kInputField = "\n\n> ";
const std::string kSaved = "BBS info saved successfully!\n\nPress any key...";
const std::string kNotSaved = "BBS info NOT saved: kalo.cfg could not be ";

std::string defaultHint(const std::string &value) { return "(Press ENTER for: \"" + value + "\")"; }

const Config kOld{
    .host = "kalo.old.example.org",
    .port = "2323",
    .ssl = false,
    .bbsName = "|14Old Board",
    .bbsSoftware = "MYSTIC",
    .webSite = "http://old.example.org",
    .telnet = "old.example.org:23",
    .ssh = "old.example.org:22",
    .sysop = "Old Sysop",
    .description = "A board that was set up before",
};

// Runs the wizard from the menu pressing Enter at every question, which keeps
// every value of kOld (the records' texts are all defaults then).
void redoWithDefaults(SetupSession &s) {
  s.answer(kMenuPrompt, "1");
  s.answer(kHostList, "\r");
  s.answer(kSslQuestion, "\r");
  for (const std::string &q : {kPortQuestion, kNameQuestion}) {
    ASSERT_TRUE(s.expect(q));
    s.answer(kInputField, "\r");
  }
  s.answer(kSoftwareList, "\r");
  for (const std::string &q : {kWebQuestion, kTelnetQuestion, kSshQuestion, kSysopQuestion, kDescriptionQuestion}) {
    ASSERT_TRUE(s.expect(q));
    s.answer(kInputField, "\r");
  }
}

// ---------------------------------------------------------------------------
// Tests.
// ---------------------------------------------------------------------------

TEST(SetupTool, FirstRunAcceptingEveryDefault) {
  TempDir dir;
  SetupSession s;
  ASSERT_TRUE(s.start(dir));

  std::string menu = s.upTo(kMenuPrompt);
  EXPECT_NE(menu.find(" Quibbit 107 for " + targetOs() + " Setup - Compiled: "), std::string::npos) << menu;
  EXPECT_NE(menu.find(" 1) Setup\n Q) Quit \n\n"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("KALO SERVER INFO"), std::string::npos) << "no summary without a configuration";
  s.type("1");

  // 1. Host: Enter takes the first preset host.
  std::string hosts = s.upTo(kHostList);
  ASSERT_NE(hosts.find(kHostQuestion), std::string::npos) << hosts;
  const size_t first = hosts.find(" 1: ");
  ASSERT_NE(first, std::string::npos) << hosts;
  const std::string firstHost = hosts.substr(first + 4, hosts.find('\n', first) - first - 4);
  EXPECT_FALSE(firstHost.empty());
  EXPECT_NE(hosts.find(" 4: Something Else...\n"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find(defaultHint(firstHost)), std::string::npos) << hosts;
  s.type("\r");

  // 2. SSL: Y by default.  3. Port: 5001 with SSL.
  s.answer(defaultHint("Y"), "\r");
  ASSERT_TRUE(s.expect(kPortQuestion));
  std::string port = s.upTo(kInputField);
  EXPECT_NE(port.find(defaultHint("5001")), std::string::npos) << port;
  EXPECT_EQ(port.find("max length"), std::string::npos) << "no length hint for the port";
  s.type("\r");

  // 4. BBS name: no default, so an empty answer is asked again.
  std::string name = s.upTo(kInputField);
  EXPECT_NE(name.find(kNameQuestion + "\n(max length: 70, displayable length: 60)\n(pipe color codes ALLOWED)"),
            std::string::npos)
      << name;
  EXPECT_EQ(name.find("Press ENTER"), std::string::npos) << name;
  s.type("\r");
  ASSERT_TRUE(s.expect(kNameQuestion));
  s.answer(kInputField, "|12Night Owl BBS\r");
  EXPECT_EQ(countOf(s.plain(), kNameQuestion), 2u) << "an empty name is asked again";

  // 5. Software: no default, Enter asks again; 6 is Oblivion/2.
  std::string list = s.upTo(kSoftwareList);
  EXPECT_NE(list.find(" 1: ANetBBS\n 2: EleBBS\n 3: Major BBS\n 4: MBSE\n 5: Mystic\n 6: Oblivion/2\n 7: PCBoard\n"
                      " 8: ProBoard\n 9: Renegade\n10: Synchronet\n11: Talisman\n12: WWIV\n13: Something Else...\n"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find("Press ENTER"), std::string::npos) << list;
  s.type("\r");
  s.answer(kSoftwareList, "6\r");
  ASSERT_TRUE(s.expect("Oblivion/2 selected."));
  EXPECT_EQ(countOf(s.plain(), kSoftwareList), 2u) << "Enter without a default is asked again";

  // 6.-10.
  ASSERT_TRUE(s.expect(kWebQuestion));
  s.answer(defaultHint("NONE"), "\r");
  ASSERT_TRUE(s.expect(kTelnetQuestion));
  s.answer(kInputField, "bbs.example.org:2323\r");
  ASSERT_TRUE(s.expect(kSshQuestion));
  s.answer(defaultHint("NONE"), "\r");
  ASSERT_TRUE(s.expect(kSysopQuestion));
  s.answer(kInputField, "Sam Sysop\r");
  const std::string description =
      "A description of exactly seventy-four characters, stored whole in the rec!";
  ASSERT_EQ(description.size(), 74u);
  ASSERT_TRUE(s.expect(kDescriptionQuestion));
  s.answer(kInputField, description + "\r");

  ASSERT_TRUE(s.expect(kSaved));
  s.type("x");

  // The menu reads the file again and shows what was saved.
  std::string summary = s.upTo(kMenuPrompt);
  for (const std::string &line : std::vector<std::string>{
           " KALO SERVER INFO:\n",
           "         Host: " + firstHost + "\n",
           "         Port: 5001\n",
           "          SSL: Yes\n",
           " BBS INFO - This is how your BBS appears in the Kalo BBS list:\n",
           "     BBS Name: Night Owl BBS\n",
           "     Platform: OBLIVION_2 / " + targetOs() + "." + targetCpu() + " / 1.3.107\n",
           "          Web: NONE\n",
           "       Telnet: bbs.example.org:2323\n",
           "          SSH: NONE\n",
           "        Sysop: Sam Sysop\n",
           "  Description: " + description + "\n",
           " 1) Redo setup\n",
       }) {
    EXPECT_NE(summary.find(line), std::string::npos) << "missing: " << line << "\n" << summary;
  }
  s.type("q");
  auto st = s.waitExit();
  ASSERT_TRUE(st && st->success()) << (st ? st->describe() : "still running");

  expectRecord(dir.read("kalo.cfg"), {
                                         .host = firstHost,
                                         .port = "5001",
                                         .ssl = true,
                                         .bbsName = "|12Night Owl BBS",
                                         .bbsSoftware = "OBLIVION_2",
                                         .webSite = "NONE",
                                         .telnet = "bbs.example.org:2323",
                                         .ssh = "NONE",
                                         .sysop = "Sam Sysop",
                                         .description = description,
                                     });
}

TEST(SetupTool, SslOffSomethingElseAndCleanedAnswers) {
  TempDir dir;
  SetupSession s;
  ASSERT_TRUE(s.start(dir));
  s.answer(kMenuPrompt, "1");

  // Something Else... for the host: typed text, stored in lower case.
  s.answer(kHostList, "4\r");
  ASSERT_TRUE(s.expect("Enter the Kalo host address:"));
  s.answer(kInputField, "Kalo.Example.ORG\r");
  ASSERT_TRUE(s.expect("Kalo.Example.ORG entered."));

  // N: the port proposed is 5000.
  s.answer(kSslQuestion, "x");  // not a choice: asked again
  s.answer(kSslQuestion, "n");
  ASSERT_TRUE(s.expect(kPortQuestion));
  std::string port = s.upTo(kInputField);
  EXPECT_NE(port.find(defaultHint("5000")), std::string::npos) << port;
  s.type("\r");

  // '~' and an eight-bit byte become '_'.
  ASSERT_TRUE(s.expect(kNameQuestion));
  s.answer(kInputField, "Tilde~Board\xe9\r");

  // 14 is out of range and a word is no number (no default): asked again;
  // then Something Else... with typed text, upper-cased, '/' -> '_'.
  s.answer(kSoftwareList, "14\r");
  s.answer(kSoftwareList, "many\r");
  s.answer(kSoftwareList, "13\r");
  ASSERT_TRUE(s.expect("Enter your BBS software:"));
  s.answer(kInputField, "my bbs/2\r");
  ASSERT_TRUE(s.expect("my bbs/2 entered."));

  ASSERT_TRUE(s.expect(kWebQuestion));
  s.answer(kInputField, "https://bbs.example.org\r");
  ASSERT_TRUE(s.expect(kTelnetQuestion));
  s.answer(kInputField, "bbs.example.org:23\r");
  ASSERT_TRUE(s.expect(kSshQuestion));
  s.answer(kInputField, "bbs.example.org:22\r");
  ASSERT_TRUE(s.expect(kSysopQuestion));
  s.answer(kInputField, "|11Sysop\r");
  ASSERT_TRUE(s.expect(kDescriptionQuestion));
  s.answer(kInputField, "Chat all night\r");
  ASSERT_TRUE(s.expect(kSaved));
  s.type(" ");
  ASSERT_TRUE(s.expect("          SSL: No\n"));
  s.answer(kMenuPrompt, "Q");
  auto st = s.waitExit();
  ASSERT_TRUE(st && st->success()) << (st ? st->describe() : "still running");

  expectRecord(dir.read("kalo.cfg"), {
                                         .host = "kalo.example.org",
                                         .port = "5000",
                                         .ssl = false,
                                         .bbsName = "Tilde_Board_",
                                         .bbsSoftware = "MY BBS_2",
                                         .webSite = "https://bbs.example.org",
                                         .telnet = "bbs.example.org:23",
                                         .ssh = "bbs.example.org:22",
                                         .sysop = "|11Sysop",
                                         .description = "Chat all night",
                                     });
}

TEST(SetupTool, ExistingConfigurationIsShownAndOffered) {
  TempDir dir;
  dir.write("kalo.cfg", encode(kOld));
  SetupSession s;
  ASSERT_TRUE(s.start(dir));

  std::string summary = s.upTo(kMenuPrompt);
  for (const std::string &line : std::vector<std::string>{
           " KALO SERVER INFO:\n",
           "         Host: kalo.old.example.org\n",
           "         Port: 2323\n",
           "          SSL: No\n",
           "     BBS Name: Old Board\n",
           "     Platform: MYSTIC / " + targetOs() + "." + targetCpu() + " / 1.3.107\n",
           "          Web: http://old.example.org\n",
           "       Telnet: old.example.org:23\n",
           "          SSH: old.example.org:22\n",
           "        Sysop: Old Sysop\n",
           "  Description: A board that was set up before\n",
           " 1) Redo setup\n Q) Quit \n",
       }) {
    EXPECT_NE(summary.find(line), std::string::npos) << "missing: " << line << "\n" << summary;
  }

  // Another key redraws the menu (and reads the file again).
  s.type("x");
  ASSERT_TRUE(s.expect("Quibbit 107 for " + targetOs() + " Setup"));
  ASSERT_TRUE(s.expect("         Port: 2323\n"));

  // The existing values are the defaults; the port follows the SSL answer.
  s.answer(kMenuPrompt, "1");
  ASSERT_TRUE(s.expect(defaultHint("kalo.old.example.org")));
  s.answer(kHostList, "0\r");  // 0 takes the default at once
  s.answer(defaultHint("N"), "\r");
  s.answer(defaultHint("5000"), "\r");
  s.answer(defaultHint("Old Board"), "\r");  // its pipe code shown as colour
  ASSERT_TRUE(s.expect(defaultHint("MYSTIC")));
  s.answer(kSoftwareList, "\r");
  s.answer(defaultHint("http://old.example.org"), "\r");
  s.answer(defaultHint("old.example.org:23"), "\r");
  s.answer(defaultHint("old.example.org:22"), "\r");
  s.answer(defaultHint("Old Sysop"), "\r");
  s.answer(defaultHint("A board that was set up before"), "\r");
  ASSERT_TRUE(s.expect(kSaved));
  s.type("\r");
  ASSERT_TRUE(s.expect("         Port: 5000\n"));
  s.answer(kMenuPrompt, "q");
  auto st = s.waitExit();
  ASSERT_TRUE(st && st->success()) << (st ? st->describe() : "still running");

  Config expected = kOld;
  expected.port = "5000";
  expectRecord(dir.read("kalo.cfg"), expected);
}

// Runs the tool in `dir` (which holds `old` as kalo.cfg) through `wrapper`,
// redoes the record with the defaults and checks the save fails with
// "... <why> (it was left unchanged)!", and that kalo.cfg is still `old`
// and the only file there.
void expectFailedSaveKeepsOldFile(const TempDir &dir, const std::string &old, const char *wrapper,
                                  const std::string &why) {
  SetupSession s;
  ASSERT_TRUE(s.start(dir, wrapper));
  ASSERT_TRUE(s.expect("         Port: 2323\n"));

  redoWithDefaults(s);
  std::string result = s.upTo("Press any key...");
  EXPECT_NE(result.find(kNotSaved + why + " (it was left unchanged)!"), std::string::npos) << result;
  EXPECT_EQ(result.find("successfully"), std::string::npos) << result;
  s.type("x");

  // The menu shows the old record again.
  ASSERT_TRUE(s.expect("         Port: 2323\n"));
  s.answer(kMenuPrompt, "q");
  auto st = s.waitExit();
  ASSERT_TRUE(st && st->success()) << (st ? st->describe() : "still running");

  EXPECT_EQ(dir.read("kalo.cfg"), old);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"kalo.cfg"});
}

// A save that fails while writing: the tool runs with a file-size limit of
// zero (as on a full disk or an exhausted quota, which stop root as well), so
// the new record cannot be written.  The tool must say so, and the old
// kalo.cfg must be left exactly as it was, with no temporary file behind.
TEST(SetupTool, FailedWriteIsReportedAndKeepsTheOldFile) {
  TempDir dir;
  const std::string old = encode(kOld);
  dir.write("kalo.cfg", old);
  expectFailedSaveKeepsOldFile(dir, old, "trap '' XFSZ; ulimit -f 0 && exec \"$0\"", "written");
}

// A save that cannot even start: the sysop runs the tool in a door directory
// they may read but not write.  Root may write anywhere, so the tool runs
// here as the user nobody.
TEST(SetupTool, UnwritableDirectoryIsReportedAndKeepsTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  const std::string old = encode(kOld);
  dir.write("kalo.cfg", old);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.file("kalo.cfg").c_str(), 0644), 0);
  expectFailedSaveKeepsOldFile(dir, old, "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\"",
                               "created");
}

// End of input (Ctrl-D on an empty line) in the middle of the wizard ends the
// tool with 1 and saves nothing, instead of asking forever.
TEST(SetupTool, EndOfInputEndsTheToolWithoutSaving) {
  TempDir dir;
  SetupSession s;
  ASSERT_TRUE(s.start(dir));
  s.answer(kMenuPrompt, "1");
  s.answer(kHostList, "\r");
  s.answer(kSslQuestion, "\r");
  ASSERT_TRUE(s.expect(kPortQuestion));
  s.answer(kInputField, "\r");
  ASSERT_TRUE(s.expect(kNameQuestion));
  s.answer(kInputField, "\x04");
  auto st = s.waitExit();
  ASSERT_TRUE(st && st->exited) << (st ? st->describe() : "still running");
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
