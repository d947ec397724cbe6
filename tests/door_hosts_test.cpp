// The door started the way real BBS hosts on Unix start it (WWIV, Synchronet
// and Envy; each case follows how that host launches a door): the drop files
// as the host writes them, the caller's connection as the host hands it over
// (a live telnet socket with nothing on standard input, a pseudo-terminal fed
// by the host's own pump while the socket stays open in the door, or -1),
// Enter as that host delivers it, and the hang-up as that host gives it (a
// closed socket, a closed pty, with or without SIGHUP).  In each the caller
// reaches the menu, chats through a scripted bridge both ways, and a hang-up
// ends the door at once with exit code 1 and nothing left running.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "door_fixture.h"
#include "net.h"
#include "pty_process.h"
#include "scripted_bridge.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qbtest::Packet;

namespace {

// Orphaned doors (a script that ran the door without exec, killed by its
// hang-up) become this process's children, so their exit can be seen.
class SubreaperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};
[[maybe_unused]] ::testing::Environment *const kSubreaper =
    ::testing::AddGlobalTestEnvironment(new SubreaperEnvironment);

// Waits for `pid` (a child of this process) to end; nullopt on time-out.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout, bool *signaled = nullptr) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (signaled) *signaled = WIFSIGNALED(status);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 || Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The first child of `pid` (the door a host script started), or -1.
pid_t ChildOf(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    if (in >> child && child > 0) return child;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A line of the door's troubleshooting screen: the label padded as the
// door pads it, then the value.
std::string Shown(const std::string &label, const std::string &value) {
  std::string text = label + ":";
  text.resize(22, ' ');
  return text + value;
}

// A descriptor the door inherits (no close-on-exec).
int Inheritable(int fd) { return dup(fd); }

// Starts `argv` without a terminal: standard input and output on /dev/null,
// as a host that hands over only a socket does.  Inheritable descriptors go
// with it.
pid_t SpawnDetached(const std::vector<std::string> &argv, const std::string &cwd,
                    const std::vector<std::pair<std::string, std::string>> &env) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  setsid();
  if (chdir(cwd.c_str()) != 0) _exit(126);
  for (const auto &name : qbtest::DoorUnsetEnv()) unsetenv(name.c_str());
  for (const char *name : {"RA", "QUICK", "PCB", "BBS", "WCNODEID", "SBBSNODE"}) unsetenv(name);
  for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// The caller's telnet client on the other end of a socket: it answers the
// door's request for the window size and shows what the door draws.
class TelnetCaller {
 public:
  TelnetCaller(int fd, int rows, int cols) : fd_(fd), rows_(rows), cols_(cols), screen_(rows, cols, qbtest::VTermScreen::Encoding::Cp437) {}

  bool send(const std::string &bytes) { return qbtest::WriteAll(fd_, bytes); }
  bool waitFor(const std::string &text, std::chrono::milliseconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (!screen_.contains(text)) {
      if (Clock::now() >= end) return false;
      feed(qbtest::AsString(qbtest::ReadUntilQuiet(fd_, 20ms, 100ms)));
    }
    return true;
  }
  const qbtest::VTermScreen &screen() const { return screen_; }
  bool askedForWindow() const { return askedForWindow_; }

 private:
  // Telnet commands are taken out before the bytes reach the screen.
  void feed(const std::string &bytes) {
    std::string data;
    for (unsigned char b : bytes) {
      if (state_ == 0) {
        if (b == 255)
          state_ = 1;
        else
          data += static_cast<char>(b);
      } else if (state_ == 1) {
        command_ = b;
        state_ = b == 255 ? 0 : (b >= 251 && b <= 254) ? 2 : 0;
        if (b == 255) data += '\xff';
      } else {
        if (command_ == 253 && b == 31) {
          askedForWindow_ = true;
          std::string naws = {'\xff', '\xfb', '\x1f', '\xff', '\xfa', '\x1f', '\0', static_cast<char>(cols_), '\0',
                              static_cast<char>(rows_), '\xff', '\xf0'};
          send(naws);
        }
        state_ = 0;
      }
    }
    screen_.feed(data);
  }

  int fd_;
  int rows_, cols_;
  qbtest::VTermScreen screen_;
  int state_ = 0;
  unsigned char command_ = 0;
  bool askedForWindow_ = false;
};

class BBSHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    ASSERT_TRUE(qbtest::WriteReturningUser(dir_, "Tester"));
    // DORINFOx.DEF carries no alias: the real name is the chat name.
    ASSERT_TRUE(qbtest::WriteReturningUser(dir_, "Test_User"));
  }
  // Each launch chats with a bridge of its own.  With `pair`, the caller's
  // connection too: *handed is the door's end, as the host hands it over.
  void freshLaunch(qbtest::FdPair *pair = nullptr, int *handed = nullptr) {
    if (pair) {
      ASSERT_TRUE(qbtest::MakeTcpPair(pair));
      *handed = Inheritable(pair->b.get());
    }
    TearDown();
    bridge_ = std::make_unique<qbtest::ScriptedBridge>();
    door_ = std::make_unique<qbtest::PtyProcess>();
    ASSERT_TRUE(qbtest::WriteDoorConfig(dir_, bridge_->port(), "Test BBS", "Joe"));
  }
  void TearDown() override {
    if (door_) door_->kill();
    // Each of these leads a process group of its own (a session, even).
    for (pid_t pid : spawned_) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    spawned_.clear();
  }

  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      mkdir((dir_ + "/" + name.substr(0, slash)).c_str(), 0700);
    EXPECT_TRUE(qbtest::WriteFile(path, text));
    return path;
  }
  std::string read(const std::string &name) { return tmp_.read(name); }
  std::string door32(const std::string &type, const std::string &handle, const std::string &time = "45",
                     const char *end = "\n") {
    std::string text;
    for (std::string line : {type, handle, std::string("38400"), std::string("Host 1.0"), std::string("7"),
                             std::string("Test User"), std::string("Tester"), std::string("50"), time,
                             std::string("1"), std::string("3")})
      text += line + end;
    return text;
  }

  // The chat in both directions: a line typed with `enter` reaches the
  // room, and a line from the room reaches the caller.
  template <typename Type, typename Wait>
  void chatBothWays(Type type, Wait waitFor, const std::string &enter) {
    ASSERT_TRUE(type("c"));
    ASSERT_TRUE(bridge_->waitForClient(10s));
    ASSERT_TRUE(bridge_->waitForBodyContaining("NEWROOM::", 10s));
    // The key typed right after Enter is not lost or changed.
    ASSERT_TRUE(type("hello world" + enter + "xyzzy" + enter));
    ASSERT_TRUE(bridge_->waitForBodyContaining("hello world", 10s));
    ASSERT_TRUE(bridge_->waitForBodyContaining("xyzzy", 10s)) << "the key after Enter was lost";
    bridge_->send(Packet("Ann", "HerBBS", "lobby", "", "", "lobby", "|11Ann|07 welcome back"));
    ASSERT_TRUE(waitFor("Ann welcome back"));
  }
  std::string termSize() {
    for (const auto &p : bridge_->packets())
      if (p.body.rfind("TERMSIZE:", 0) == 0) return p.body.substr(9);
    return "";
  }

  qbtest::TempDir tmp_{"qbhost"};
  std::string dir_;
  std::unique_ptr<qbtest::ScriptedBridge> bridge_;
  std::unique_ptr<qbtest::PtyProcess> door_;
  std::vector<pid_t> spawned_;
};

// ---- a live socket and nothing on standard input ------------------------------------

struct SocketLaunch {
  const char *host;
  const char *dropFile;  // the name the host writes
  std::string type;      // DOOR32.SYS line 1
  bool throughShell;     // bash -c CMD without exec
  bool dashDDirectory;   // -D names the directory, not the file
  std::string enter;     // Enter as the caller's keys arrive
  std::string negotiation;
};

const SocketLaunch kSocketLaunches[] = {
    // WWIV's default launch: the socket inherited, the sysop's command line
    // run by bash, and the telnet client's replies still arriving.
    {"WWIV default", "door32.sys", "0", true, false, std::string("\r\0", 2),
     "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x18\xff\xfe\x22"},
    // Synchronet's socket door: one end of a loopback pair the BBS relays,
    // telnet already stripped (Enter is a bare CR), upper-case names found
    // with -D and the node directory.
    {"Synchronet socket door", "DOOR32.SYS", "2", false, true, "\r", ""},
};

TEST_F(BBSHost, SocketDoorsReadKeysChatAndEndOnHangUp) {
  for (const auto &h : kSocketLaunches) {
    SCOPED_TRACE(h.host);
    qbtest::FdPair pair;
    int handed = -1;
    ASSERT_NO_FATAL_FAILURE(freshLaunch(&pair, &handed));
    pair.b.reset();
    const std::string node = std::string(h.throughShell ? "wwiv/temp3/" : "sbbs/node3/");
    std::string path = write(node + h.dropFile, door32(h.type, std::to_string(handed), "2700"));
    std::vector<std::string> argv;
    std::string arg = h.dashDDirectory ? dir_ + "/" + node : path;
    if (h.throughShell)
      argv = {"/bin/bash", "-c", std::string(QB_DOOR_PROGRAM) + " -D " + arg};
    else
      argv = {QB_DOOR_PROGRAM, "-D", arg};
    pid_t pid = SpawnDetached(argv, dir_, {{"SBBSNODE", dir_ + "/" + node}, {"SBBSNNUM", "3"}});
    close(handed);
    ASSERT_GT(pid, 0);
    spawned_.push_back(pid);

    TelnetCaller caller(pair.a.get(), 24, 80);
    ASSERT_TRUE(caller.send(h.negotiation));
    ASSERT_TRUE(caller.waitFor("Make a selection")) << caller.screen().dump();
    EXPECT_TRUE(caller.askedForWindow()) << "the door asks a telnet client for its size";

    // The caller's details: the handle as the chat name, the time as the
    // file gives it (minutes), and no local mode.
    ASSERT_TRUE(caller.send("t"));
    ASSERT_TRUE(caller.waitFor("user_timelimit:")) << caller.screen().dump();
    EXPECT_TRUE(caller.screen().contains(Shown("ChatterName", "Tester"))) << caller.screen().dump();
    EXPECT_TRUE(caller.screen().contains(Shown("user_timelimit", "2700"))) << caller.screen().dump();
    EXPECT_TRUE(caller.screen().contains(Shown("bx_force_local", "0"))) << caller.screen().dump();
    EXPECT_TRUE(caller.screen().contains(Shown("user_screen_length", "24"))) << caller.screen().dump();
    ASSERT_TRUE(caller.send(" "));
    ASSERT_TRUE(caller.waitFor("Make a selection")) << caller.screen().dump();

    chatBothWays([&](const std::string &keys) { return caller.send(keys); },
                 [&](const std::string &text) { return caller.waitFor(text); }, h.enter);
    EXPECT_EQ(termSize(), "80x24");

    // The caller hangs up: the socket closes, nothing else happens.
    // (The door notices at once; the bound only tells "ends" from "runs on
    // for hours", as it did before.)
    pair.a.reset();
    auto code = WaitExit(pid, 3s);
    ASSERT_TRUE(code) << "the door still runs after the hang-up";
    EXPECT_EQ(*code, 1) << "carrier lost";
    spawned_.clear();
  }
}

// ---- the caller on a pseudo-terminal ----------------------------------------------------

struct PtyLaunch {
  const char *host;
  int rows;
  std::string door32Type;   // DOOR32.SYS line 1
  bool liveSocketOnLine2;   // the host's pump keeps reading it; the door must not
  const char *lineEnd;      // of the drop file
  std::string enter;        // Enter as the host's pump delivers it
  bool script;              // started by a script without exec
  bool ownSession;          // in a session of its own: no SIGHUP ever comes
};

const PtyLaunch kPtyLaunches[] = {
    // WWIV's stdio mode: forkpty at 80x25, the pump passes NUL, so Enter is
    // CR NUL; the socket stays open in the door and named on line 2.
    {"WWIV stdio", 25, "0", true, "\n", std::string("\r\0", 2), false, false},
    // Synchronet's stdio door: the caller's own size, -1 on line 2, SIGHUP
    // on hang-up.
    {"Synchronet stdio", 24, "0", false, "\n", "\r", false, false},
    // Envy: the sysop's script on a raw 80x24 pty, LF and NUL dropped by the
    // relay; on hang-up the pty is closed and nobody waits for the door.
    {"Envy script", 24, "0", true, "\r\n", "\r", true, false},
    // The door outside the terminal's session (a host or script that
    // detached it): no SIGHUP at all, only the closed pty tells the door.
    {"door without SIGHUP", 24, "0", false, "\n", "\r\n", false, true},
};

TEST_F(BBSHost, PtyDoorsReadTheTerminalChatAndEndOnHangUp) {
  for (const auto &h : kPtyLaunches) {
    SCOPED_TRACE(h.host);
    qbtest::FdPair pair;
    int handed = -1;
    ASSERT_NO_FATAL_FAILURE(freshLaunch(&pair, &handed));
    std::string line2 = h.liveSocketOnLine2 ? std::to_string(handed) : "-1";
    std::string path = write("tmp/3/door32.sys", door32(h.door32Type, line2, "45", h.lineEnd));
    // Keys the caller typed that the host's pump has not read yet: the
    // door must leave them to the pump.
    ASSERT_TRUE(qbtest::WriteAll(pair.a.get(), "pump's"));

    qbtest::PtyOptions options = qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir_, {"-D", path});
    options.rows = h.rows;
    if (h.script) {
      options.path = "/bin/sh";
      // Not exec'd: the shell stays in between, and the hang-up kills it.
      options.args = {"-c", std::string(QB_DOOR_PROGRAM) + " -D " + path + "; true"};
    } else if (h.ownSession) {
      options.path = "setsid";
      options.args = {"-w", QB_DOOR_PROGRAM, "-D", path};
    }
    bool started = door_->start(options);
    close(handed);
    ASSERT_TRUE(started) << door_->error();
    qbtest::VTermScreen screen(h.rows, 80, qbtest::VTermScreen::Encoding::Cp437);
    auto waitFor = [&](const std::string &text) { return qbtest::WaitForScreen(*door_, screen, text, 10s); };
    ASSERT_TRUE(waitFor("Make a selection")) << screen.dump();
    pid_t doorPid = h.script || h.ownSession ? ChildOf(door_->pid(), 5s) : door_->pid();
    ASSERT_GT(doorPid, 0);
    // A door in a session of its own is out of reach of the pty's clean-up.
    if (doorPid != door_->pid()) spawned_.push_back(doorPid);

    ASSERT_TRUE(door_->write("t"));
    ASSERT_TRUE(waitFor("bx_force_local:")) << screen.dump();
    EXPECT_TRUE(screen.contains(Shown("ChatterName", "Tester"))) << screen.dump();
    EXPECT_TRUE(screen.contains(Shown("user_timelimit", "45"))) << screen.dump();
    EXPECT_TRUE(screen.contains(Shown("bx_force_local", "0"))) << screen.dump();
    ASSERT_TRUE(door_->write(" "));
    ASSERT_TRUE(waitFor("Make a selection")) << screen.dump();

    chatBothWays([&](const std::string &keys) { return door_->write(keys); }, waitFor, h.enter);
    EXPECT_EQ(termSize(), "80x" + std::to_string(h.rows)) << "the whole terminal, no more";

    door_->hang_up();
    if (doorPid == door_->pid()) {
      auto status = door_->wait_exit(3s);
      ASSERT_TRUE(status) << "the door still runs after the hang-up";
      EXPECT_EQ(status->describe(), "exit 1");
    } else {
      // The script's shell (or setsid) dies with the hang-up; the door, now
      // this process's child, must end by itself.
      auto shell = door_->wait_exit(3s);
      ASSERT_TRUE(shell);
      auto code = WaitExit(doorPid, 3s);
      ASSERT_TRUE(code) << "the door still runs after the hang-up";
      spawned_.pop_back();
      EXPECT_EQ(*code, 1);
    }
    EXPECT_EQ(qbtest::AsString(qbtest::ReadUntilQuiet(pair.b.get(), 20ms, 500ms)), "pump's")
        << "the door read the socket the host's pump reads";
  }
}

// ---- drop files as each host writes them, written back ---------------------------------

std::string Join(const std::vector<std::string> &lines, const std::vector<std::string> &ends) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += lines[i] + ends[i % ends.size()];
  return text;
}

std::vector<std::string> DoorSys(const std::string &line1, const std::string &screenLines) {
  return {line1,      "38400",     "8",        "3",       "38400",    "Y",     "Y",        "Y",      "Y",
          "Test User", "Somewhere", "555-1212", "555-1212", "",        "50",    "12",       "12/01/25", "2700",
          "45",        "GR",        screenLines, "N",       "1,2,3",   "7",     "12/31/99", "7",      "N",
          "0",         "0",         "0",        "9999999", "01-01-1971", "C:\\", "C:\\",  "Sysop",  "Tester",
          "00:00",     "Y",         "N",        "Y",       "7",        "0",     "12/01/25", "10:00",  "09:00",
          "32768",     "0",         "0",        "0",       "Nothing",  "0",     "0"};
}

std::vector<std::string> Chain(int lines, const std::string &seconds, const std::string &rows) {
  std::vector<std::string> all = {"7",  "Tester", "Test User", "", "21", "M", "0", "12/01/25", "80", rows,
                                  "50", "0",      "0",         "1", "1",  seconds, "3600", "C:\\", "C:\\", "38400",
                                  "1",  "Test BBS", "",        "0", "0",  "0",      "0",    "0",    "0",    "8"};
  for (int i = 30; i < lines; ++i) all.push_back("extra " + std::to_string(i + 1));
  return all;
}

struct DropFileCase {
  const char *host;
  const char *name;
  std::string text;
  int rows;                     // the pty
  const char *timeLimit;        // shown by the door
  const char *screenLength;     // shown by the door
  std::vector<std::pair<int, std::string>> changed;  // line index, new text (the rest comes back as written)
  bool writtenBack;
};

std::vector<DropFileCase> DropFileCases() {
  std::vector<std::string> wwivChain = Chain(37, "    2760.00", "25");
  std::string wwivChainText;
  for (size_t i = 0; i < wwivChain.size(); ++i) wwivChainText += wwivChain[i] + (i == 20 ? "\r\n" : "\n");
  std::vector<std::string> callinfoLines(31, "0");
  callinfoLines[0] = "Test User";
  callinfoLines[2] = "Somewhere";
  callinfoLines[3] = "50";
  callinfoLines[4] = "45";
  callinfoLines[5] = "COLOR";
  callinfoLines[22] = "25";
  callinfoLines[28] = "COM1";
  callinfoLines[30] = "38400";
  const std::string callinfo = Join(callinfoLines, {"\r\n", "\n"});
  return {
      // WWIV: 52 lines, LF, COM1 without a colon.
      {"WWIV", "door.sys", Join(DoorSys("COM1", "25"), {"\n"}), 25, "45", "25",
       {{0, "COM1:"}, {9, "TEST USER"}, {35, "TESTER"}}, true},
      // WWIV: 37 lines, one of them CR LF; 2760 seconds left.
      {"WWIV", "chain.txt", wwivChainText, 25, "46", "25", {}, true},
      {"WWIV", "dorinfo1.def",
       Join({"Test BBS", "Joe", "Sysop", "COM1", "38400 BAUD,N,8,1", "0", "Test", "User", "Somewhere", "1", "50", "45",
             "-1"},
            {"\r\n"}),
       25, "45", "25", {}, false},
      // WWIV: CALLINFO.BBS with CR LF and LF mixed; read, not written back.
      {"WWIV", "callinfo.bbs", callinfo, 25, "45", "25", {}, false},
      // Envy: CR LF throughout, 25 screen lines on a 24-line pty.
      {"Envy", "door.sys", Join(DoorSys("COM1:", "25"), {"\r\n"}), 24, "45", "24", {{9, "TEST USER"}, {35, "TESTER"}},
       true},
      {"Envy", "chain.txt", Join(Chain(30, "    2700.00", "25"), {"\r\n"}), 24, "45", "24", {}, true},
  };
}

TEST_F(BBSHost, DropFilesAsHostsWriteThemAreReadAndWrittenBack) {
  for (const auto &c : DropFileCases()) {
    SCOPED_TRACE(std::string(c.host) + " " + c.name);
    ASSERT_NO_FATAL_FAILURE(freshLaunch());
    std::string path = write(std::string("tmp/3/") + c.name, c.text);
    qbtest::PtyOptions options = qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir_, {"-D", path});
    options.rows = c.rows;
    ASSERT_TRUE(door_->start(options)) << door_->error();
    qbtest::VTermScreen screen(c.rows, 80, qbtest::VTermScreen::Encoding::Cp437);
    auto waitFor = [&](const std::string &text) { return qbtest::WaitForScreen(*door_, screen, text, 10s); };
    ASSERT_TRUE(waitFor("Make a selection")) << screen.dump();
    ASSERT_TRUE(door_->write("t"));
    ASSERT_TRUE(waitFor("bx_force_local:")) << screen.dump();
    EXPECT_TRUE(screen.contains(Shown("user_timelimit", c.timeLimit))) << screen.dump();
    EXPECT_TRUE(screen.contains(Shown("user_screen_length", c.screenLength))) << screen.dump();
    ASSERT_TRUE(door_->write(" "));
    ASSERT_TRUE(waitFor("Make a selection")) << screen.dump();
    ASSERT_TRUE(door_->write("q"));
    auto status = door_->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), "exit 0");

    // Every line comes back as the host wrote it, line end included, except
    // the fields the door gives back in its own form.
    std::string expected;
    std::istringstream in(c.text);
    int index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      bool crlf = !line.empty() && line.back() == '\r';
      if (crlf) line.pop_back();
      for (const auto &[i, text] : c.changed)
        if (i == index && c.writtenBack) line = text;
      expected += line + (crlf ? "\r\n" : "\n");
    }
    EXPECT_EQ(read(std::string("tmp/3/") + c.name), expected);
  }
}

}  // namespace
