// quibbit-bridge, run for real in a directory of its own with its own
// "kalo.cfg" and a free port, and spoken to over loopback TCP exactly as a
// door speaks to it: seven '~'-terminated fields and a line feed per packet.
//
// Where a test shows that something was NOT delivered, the sender follows it
// with a marker packet: the bridge handles one door's packets in order and
// queues each door's output in order, so when the marker arrives, anything
// the earlier packet produced would have arrived before it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.h"
#include "func.h"
#include "net.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBridge = QB_BRIDGE_PROGRAM;
constexpr const char *kCtcp = "ctcp_echo_channel";

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------
// Packets.
// ---------------------------------------------------------------------------

struct Packet {
  std::string fromUser, fromSite, fromRoom, toUser, extension, toRoom, body;
  std::string raw;  // the line as received, with its line feed
};

std::ostream &operator<<(std::ostream &os, const Packet &p) { return os << '"' << p.raw << '"'; }

std::optional<Packet> parse(const std::string &raw) {
  char **f = nullptr;
  const int n = split(raw.c_str(), '~', &f);
  if (n < 7) {
    freeSplitResult(f, n);
    return std::nullopt;
  }
  Packet p{f[0], f[1], f[2], f[3], f[4], f[5], f[6], raw};
  freeSplitResult(f, n);
  return p;
}

using Pred = std::function<bool(const Packet &)>;

Pred bodyIs(std::string text) {
  return [text](const Packet &p) { return p.body == text; };
}
Pred bodyHas(std::string text) {
  return [text](const Packet &p) { return p.body.find(text) != std::string::npos; };
}
Pred fromServer(std::string prefix) {
  return [prefix](const Packet &p) { return p.fromUser == "SERVER" && p.body.rfind(prefix, 0) == 0; };
}
bool periodic(const Packet &p) {
  return p.fromUser == "SERVER" && (p.body.rfind("LATENCY:", 0) == 0 || p.body.rfind("STATS:", 0) == 0);
}

std::vector<std::string> bodies(const std::vector<Packet> &ps) {
  std::vector<std::string> out;
  for (const Packet &p : ps) out.push_back(p.body);
  return out;
}

bool anyHas(const std::vector<Packet> &ps, const std::string &text) {
  return std::any_of(ps.begin(), ps.end(), [&](const Packet &p) { return p.raw.find(text) != std::string::npos; });
}

// ---------------------------------------------------------------------------
// A raw protocol client: what a door looks like to the bridge.
// ---------------------------------------------------------------------------

int connectTo(int family, const char *address, int port, int rcvbuf = 0) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Door {
 public:
  Door(int port, std::string site = "Test_BBS", int rcvbuf = 0)
      : fd_(connectTo(AF_INET, "127.0.0.1", port, rcvbuf)), site_(std::move(site)) {}
  struct Adopt {
    int fd;
  };
  explicit Door(Adopt a) : fd_(a.fd), site_("Test_BBS") {}

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string &name() const { return name_; }
  const std::string &room() const { return room_; }
  void setName(std::string n) { name_ = std::move(n); }
  void setRoom(std::string r) { room_ = std::move(r); }
  void close() { fd_.reset(); }

  bool raw(std::string_view bytes) { return qbtest::WriteAll(fd_.get(), bytes); }
  bool send(const std::string &fromUser, const std::string &fromRoom, const std::string &toUser,
            const std::string &toRoom, const std::string &body) {
    char *p = createPacket(fromUser.c_str(), site_.c_str(), fromRoom.c_str(), toUser.c_str(), "", toRoom.c_str(),
                           body.c_str());
    const bool ok = p != nullptr && raw(p);
    std::free(p);
    return ok;
  }
  bool command(const std::string &body) { return send(name_, room_, "SERVER", "", body); }
  bool say(const std::string &text) { return send(name_, room_, "", room_, text); }
  bool tell(const std::string &to, const std::string &text) { return send(name_, room_, to, "", text); }
  bool broadcast(const std::string &text) { return send(name_, room_, "", "", text); }
  bool announce(const std::string &text) { return send(name_, room_, "NOTME", "", text); }
  bool ctcp(const std::string &to, const std::string &text) { return send(name_, kCtcp, to, kCtcp, text); }

  // IAMHERE, then the room, as a door's handshake does; waits until the
  // bridge has answered with the user list and the door's own join notice.
  testing::AssertionResult enter(const std::string &name, const std::string &room) {
    name_ = name;
    room_ = room;
    if (!command("IAMHERE") || !command("NEWROOM::" + room)) return testing::AssertionFailure() << "send failed";
    if (!until(fromServer("USERLIST:"))) return testing::AssertionFailure() << name << ": no USERLIST";
    if (!until(bodyHas(name + " (")))
      return testing::AssertionFailure() << name << ": no join notice";
    return testing::AssertionSuccess();
  }

  // Reads packets until one satisfies `pred`; everything read, the match
  // last, or nothing when the deadline passed first. The periodic LATENCY
  // and STATS notices are passed over unless `withPeriodic`.
  std::optional<std::vector<Packet>> until(const Pred &pred, std::chrono::milliseconds timeout = 10s,
                                           bool withPeriodic = false) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Packet> seen;
    for (;;) {
      std::optional<std::string> line = nextLine(deadline);
      if (!line) {
        lastSeen_ = seen;
        return std::nullopt;
      }
      std::optional<Packet> p = parse(*line);
      if (!p) {
        ADD_FAILURE() << "the bridge sent a malformed packet: " << *line;
        continue;
      }
      if (!withPeriodic && periodic(*p)) continue;
      seen.push_back(*p);
      if (pred(*p)) return seen;
    }
  }
  std::optional<Packet> find(const Pred &pred, std::chrono::milliseconds timeout = 10s, bool withPeriodic = false) {
    auto seen = until(pred, timeout, withPeriodic);
    if (!seen) return std::nullopt;
    return seen->back();
  }
  // What was read before the last `until` gave up, for failure messages.
  std::string lastSeen() const {
    std::string s;
    for (const Packet &p : lastSeen_) s += p.raw;
    return s;
  }

  // Reads until the bridge closes the connection.
  bool closedByBridge(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (nextLine(deadline)) {
    }
    return eof_;
  }

 private:
  std::optional<std::string> nextLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        eof_ = true;
        continue;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  qbtest::UniqueFd fd_;
  std::string site_;
  std::string name_, room_;
  std::string buffer_;
  bool eof_ = false;
  std::vector<Packet> lastSeen_;
};

// ---------------------------------------------------------------------------
// The bridge process.
// ---------------------------------------------------------------------------

// A port free on both 127.0.0.1 and ::1 (when there is IPv6) right now.
int freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    qbtest::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) continue;
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len);
    const int port = ntohs(a.sin_port);
    qbtest::UniqueFd s6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s6) {
      const int one = 1;
      ::setsockopt(s6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(static_cast<uint16_t>(port));
      a6.sin6_addr = in6addr_loopback;
      if (::bind(s6.get(), reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0 && errno == EADDRINUSE) continue;
    }
    return port;
  }
  return -1;
}

bool ipv6Loopback() {
  qbtest::UniqueFd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

class Bridge {
 public:
  Bridge() {
    if (tmp_.ok()) dir_ = tmp_.path();
  }
  ~Bridge() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  const fs::path &dir() const { return dir_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Writes kalo.cfg with `portText` as the port.
  bool writeConfig(const std::string &portText) {
    cfg c{};
    safe_strcpy_s(c.host, sizeof c.host, "kalo.example");
    safe_strcpy_s(c.port, sizeof c.port, portText.c_str());
    safe_strcpy_s(c.bbsName, sizeof c.bbsName, "|09Test BBS");
    return saveData(&c, (dir_ / "kalo.cfg").c_str()) == QB_SAVE_OK;
  }

  // Starts the bridge in its directory (kalo.cfg written with a free port
  // unless `config` is false) and waits until it listens.
  testing::AssertionResult start(std::vector<std::string> args = {}, bool config = true) {
    testing::AssertionResult result = testing::AssertionFailure();
    // The free port may be taken by someone else before the bridge binds
    // it (tests run side by side); then try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
      result = startOnce(args, config);
      if (result || !config || output().find("cannot listen") == std::string::npos) break;
    }
    return result;
  }

  testing::AssertionResult startOnce(const std::vector<std::string> &args, bool config) {
    if (dir_.empty()) return testing::AssertionFailure() << "no temporary directory";
    port_ = freePort();
    if (port_ < 0) return testing::AssertionFailure() << "no free port";
    if (config && !writeConfig(std::to_string(port_))) return testing::AssertionFailure() << "cannot write kalo.cfg";
    spawn(args);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find("listening on") != std::string::npos) return testing::AssertionSuccess();
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return testing::AssertionFailure() << "the bridge ended: " << output();
      }
      std::this_thread::sleep_for(10ms);
    }
    return testing::AssertionFailure() << "the bridge did not start listening: " << output();
  }

  // Runs the bridge to its end (for start-up failures); its exit status.
  int runToEnd(const std::vector<std::string> &args) {
    spawn(args);
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // SIGTERM and wait; the exit status, or -1.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string output() const { return readFile(dir_ / "bridge.out"); }
  std::string log() const { return readFile(dir_ / "quibbit.log"); }

  // Waits until the log holds `text` (log lines are written as things happen).
  bool logShows(const std::string &text, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  int threads() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
  }

 private:
  void spawn(const std::vector<std::string> &args) {
    std::vector<std::string> all{kBridge};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / "bridge.out").string();
    const std::string cwd = dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int nul = ::open("/dev/null", O_RDONLY);
      if (o < 0 || nul < 0) ::_exit(126);
      ::dup2(nul, 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  qbtest::TempDir tmp_{"qbbridge"};
  fs::path dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

class BridgeTest : public testing::Test {
 protected:
  // Starts the bridge and brings doors into rooms: {name, room}.
  void startWith(std::vector<std::string> args = {}) { ASSERT_TRUE(bridge_.start(std::move(args))); }

  Door &door(const std::string &name, const std::string &room, const std::string &site = "Test_BBS") {
    doors_.push_back(std::make_unique<Door>(bridge_.port(), site));
    Door &d = *doors_.back();
    EXPECT_TRUE(d.connected());
    EXPECT_TRUE(d.enter(name, room));
    return d;
  }

  Bridge bridge_;
  std::vector<std::unique_ptr<Door>> doors_;
};

// ---------------------------------------------------------------------------
// Where it listens.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, ListensOnTheLoopbackAddressesOnly) {
  startWith();
  qbtest::UniqueFd v4(connectTo(AF_INET, "127.0.0.1", bridge_.port()));
  EXPECT_TRUE(v4.valid()) << "127.0.0.1";
  if (ipv6Loopback()) {
    qbtest::UniqueFd v6(connectTo(AF_INET6, "::1", bridge_.port()));
    EXPECT_TRUE(v6.valid()) << "::1";
  }
  // A listener on every address would take this one too (all of 127/8 is
  // the loopback interface on Linux).
  qbtest::UniqueFd other(connectTo(AF_INET, "127.0.0.2", bridge_.port()));
  EXPECT_FALSE(other.valid()) << "reachable on 127.0.0.2";
}

TEST_F(BridgeTest, DoorsOverIpv6AndIpv4ChatTogether) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  startWith();
  Door &alice = door("alice", "lobby");
  Door bob(Door::Adopt{connectTo(AF_INET6, "::1", bridge_.port())});
  ASSERT_TRUE(bob.connected());
  ASSERT_TRUE(bob.enter("bob", "lobby"));
  ASSERT_TRUE(bob.say("over six"));
  EXPECT_TRUE(alice.find(bodyIs("over six"))) << alice.lastSeen();
}

TEST_F(BridgeTest, PortOptionWinsOverTheConfiguredPort) {
  const int configured = freePort();
  ASSERT_TRUE(bridge_.writeConfig(std::to_string(configured)));
  const int given = freePort();
  ASSERT_NE(given, configured);
  ASSERT_TRUE(bridge_.start({"--port", std::to_string(given)}, false));
  qbtest::UniqueFd a(connectTo(AF_INET, "127.0.0.1", given));
  EXPECT_TRUE(a.valid());
  qbtest::UniqueFd b(connectTo(AF_INET, "127.0.0.1", configured));
  EXPECT_FALSE(b.valid());
}

TEST_F(BridgeTest, WorkingDirectoryOptionHoldsTheConfigurationAndTheFiles) {
  Bridge elsewhere;  // only for its directory
  const int port = freePort();
  ASSERT_TRUE(elsewhere.writeConfig(std::to_string(port)));
  ASSERT_TRUE(bridge_.start({"--dir", elsewhere.dir().string()}, false));
  Door d(port);
  ASSERT_TRUE(d.connected());
  ASSERT_TRUE(d.enter("alice", "lobby"));
  EXPECT_TRUE(fs::exists(elsewhere.dir() / "kalostats.dat"));
  EXPECT_TRUE(fs::exists(elsewhere.dir() / "quibbit.log"));
  EXPECT_FALSE(fs::exists(bridge_.dir() / "kalostats.dat"));
}

TEST(BridgeStartup, RefusesBadSettingsWithAMessage) {
  struct Case {
    const char *what;
    const char *configPort;  // null: no kalo.cfg
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {"no kalo.cfg and no --port", nullptr, {}, "kalo.cfg"},
      {"port in kalo.cfg not a number", "50x1", {}, "no valid port"},
      {"port in kalo.cfg empty", "", {}, "no valid port"},
      {"port in kalo.cfg zero", "0", {}, "no valid port"},
      {"--port out of range", "5000", {"--port", "70000"}, "--port"},
      {"--port not a number", "5000", {"--port", "12ab"}, "--port"},
      {"statistics period over 30 s", "5000", {"--stats-interval", "60000"}, "--stats-interval"},
      {"queue too small for a packet", "5000", {"--queue-limit", "100"}, "--queue-limit"},
      {"unknown option", "5000", {"--frobnicate"}, "unknown option"},
      {"option without its value", "5000", {"--motd"}, "needs a value"},
      {"missing motd file", "5000", {"--motd", "no-such-file"}, "no-such-file"},
      {"stray argument", "5000", {"extra"}, "unexpected argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bridge b;
    if (c.configPort != nullptr) {
      ASSERT_TRUE(b.writeConfig(c.configPort));
    }
    EXPECT_NE(b.runToEnd(c.args), 0);
    EXPECT_NE(b.output().find(c.message), std::string::npos) << b.output();
    EXPECT_FALSE(fs::exists(b.dir() / "kalostats.dat"));
  }
}

TEST(BridgeStartup, APortInUseIsAnErrorNotASilentSuccess) {
  qbtest::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr *>(&a), &len);
  Bridge b;
  ASSERT_TRUE(b.writeConfig(std::to_string(ntohs(a.sin_port))));
  EXPECT_EQ(b.runToEnd({}), 1);
  EXPECT_NE(b.output().find("cannot listen"), std::string::npos) << b.output();
}

// ---------------------------------------------------------------------------
// The door's handshake and the server commands it sends.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, AnswersADoorsHandshakeInOrder) {
  const fs::path motd = bridge_.dir() / "motd.txt";
  std::ofstream(motd) << "|14Welcome to the test\nSecond line\n";
  startWith({"--motd", motd.string()});
  Door d(bridge_.port());
  ASSERT_TRUE(d.connected());
  d.setName("alice");
  d.setRoom("lobby");
  // The whole handshake of a door, as it sends it.
  ASSERT_TRUE(d.command("IAMHERE"));
  ASSERT_TRUE(d.command("motd"));
  ASSERT_TRUE(d.command("TERMSIZE:80x24"));
  ASSERT_TRUE(d.command("BBSMETA: SecLevel(100) SysOp(Joe)"));
  ASSERT_TRUE(d.command("USERIP:192.0.2.7"));
  ASSERT_TRUE(d.announce("|07- |11alice |03has arrived."));
  ASSERT_TRUE(d.command("NEWROOM::lobby"));
  ASSERT_TRUE(d.command("USERLIST"));

  int lists = 0;
  auto seen = d.until([&](const Packet &p) { return p.body == "USERLIST:alice" && ++lists == 2; });
  ASSERT_TRUE(seen) << d.lastSeen();
  // TERMSIZE, BBSMETA, USERIP and an announcement to a room nobody is in
  // get no answer at all.
  const std::vector<std::string> expected = {
      "BANNER:|14Welcome to the test",
      "BANNER:Second line",
      "USERROOM:lobby",
      "ROOMTOPIC:lobby:No topic set",
      "USERLIST:alice",
      "NOTIFY:alice (Test_BBS) is Joining lobby",
      "USERLIST:alice",
  };
  EXPECT_EQ(bodies(*seen), expected);
  for (const Packet &p : *seen) {
    EXPECT_EQ(p.fromUser, "SERVER") << p;
    EXPECT_EQ(p.extension, "") << p;
    // A door takes a notice only for its own room or for none.
    EXPECT_TRUE(p.toRoom.empty() || p.toRoom == "lobby") << p;
    EXPECT_LE(p.raw.size(), QB_PACKET_MAX) << p;
  }
}

TEST_F(BridgeTest, ServerCommandsOfTheDoorsUsers) {
  startWith();
  Door &alice = door("alice", "lobby", "Alpha_BBS");
  Door &bob = door("bob", "lobby", "Beta_BBS");
  door("carol", "games", "Alpha_BBS");

  ASSERT_TRUE(alice.command("motd"));
  auto banner = alice.find(fromServer("BANNER:"));
  ASSERT_TRUE(banner) << alice.lastSeen();
  EXPECT_EQ(banner->body, "BANNER:Welcome to Quibbit chat.");

  ASSERT_TRUE(alice.command("help"));
  auto help = alice.until(bodyHas("/motd"));
  ASSERT_TRUE(help) << alice.lastSeen();
  EXPECT_TRUE(anyHas(*help, "NOTIFY:/join room"));

  // "list" is what /rooms sends; LIST what /list sends.
  for (const char *cmd : {"list", "LIST"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(alice.command(cmd));
    auto rooms = alice.until(bodyHas("lobby - "));
    ASSERT_TRUE(rooms) << alice.lastSeen();
    EXPECT_EQ(rooms->back().body, "NOTIFY:lobby - 2 users - No topic set");
    EXPECT_TRUE(anyHas(*rooms, "NOTIFY:Rooms: 2"));
    EXPECT_TRUE(anyHas(*rooms, "NOTIFY:games - 1 user - No topic set"));
  }

  // Presence shows in the lists of who is online.
  ASSERT_TRUE(bob.command("IAMHERE:AWAY"));
  ASSERT_TRUE(bob.command("USERS"));
  auto users = bob.until(bodyHas("NOTIFY:bob "));
  ASSERT_TRUE(users) << bob.lastSeen();
  EXPECT_TRUE(anyHas(*users, "NOTIFY:In lobby: 2"));
  EXPECT_TRUE(anyHas(*users, "NOTIFY:alice (Alpha_BBS)~"));
  EXPECT_EQ(users->back().body, "NOTIFY:bob (Beta_BBS) away");
  for (const char *cmd : {"WHOON", "CHATTERS"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(alice.command(cmd));
    auto who = alice.until(bodyHas("NOTIFY:carol "));
    ASSERT_TRUE(who) << alice.lastSeen();
    EXPECT_TRUE(anyHas(*who, "NOTIFY:Online: 3"));
    EXPECT_TRUE(anyHas(*who, "NOTIFY:bob (Beta_BBS) in lobby away~"));
    EXPECT_EQ(who->back().body, "NOTIFY:carol (Alpha_BBS) in games");
  }
  ASSERT_TRUE(bob.command("IAMHERE:ACTIVE"));
  ASSERT_TRUE(bob.command("USERLIST"));  // answered once the presence is in
  ASSERT_TRUE(bob.find(fromServer("USERLIST:")));
  ASSERT_TRUE(alice.command("WHOON"));
  auto who = alice.until(bodyHas("NOTIFY:carol "));
  ASSERT_TRUE(who);
  EXPECT_TRUE(anyHas(*who, "NOTIFY:bob (Beta_BBS) in lobby~"));
}

TEST_F(BridgeTest, UnknownServerCommandsAreAnsweredWithTheKeywordOnly) {
  startWith();
  Door &alice = door("alice", "lobby");
  struct Case {
    const char *body;
    const char *answer;
  };
  const Case cases[] = {
      {"FROBNICATE", "NOTIFY:Unknown command: FROBNICATE"},
      {"IDENTIFY hunter2", "NOTIFY:Unknown command: IDENTIFY"},
      {"roompass lobby hunter2", "NOTIFY:Unknown command: ROOMPASS"},
      {"SETMODE:hunter2", "NOTIFY:Unknown command: SETMODE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(alice.command(c.body));
    auto answer = alice.find(fromServer("NOTIFY:Unknown"));
    ASSERT_TRUE(answer) << alice.lastSeen();
    EXPECT_EQ(answer->body, c.answer);
    EXPECT_EQ(answer->toUser, "alice");
  }
}

// ---------------------------------------------------------------------------
// Rooms.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, RoomChatReachesTheRoomAndComesBackToTheSender) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &carol = door("carol", "games");

  ASSERT_TRUE(alice.say("|15alice |07hello lobby"));
  for (Door *d : {&alice, &bob}) {
    auto p = d->find(bodyIs("|15alice |07hello lobby"));
    ASSERT_TRUE(p) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(p->fromUser, "alice");
    EXPECT_EQ(p->fromSite, "Test_BBS");
    EXPECT_EQ(p->fromRoom, "lobby");
    EXPECT_EQ(p->toUser, "");
    EXPECT_EQ(p->toRoom, "lobby");
  }
  ASSERT_TRUE(alice.broadcast("marker"));
  auto seen = carol.until(bodyIs("marker"));
  ASSERT_TRUE(seen) << carol.lastSeen();
  EXPECT_FALSE(anyHas(*seen, "hello lobby"));

  // A line for a room the sender is not in goes nowhere.
  ASSERT_TRUE(alice.send("alice", "lobby", "", "games", "sneaking in"));
  ASSERT_TRUE(alice.broadcast("marker2"));
  seen = carol.until(bodyIs("marker2"));
  ASSERT_TRUE(seen) << carol.lastSeen();
  EXPECT_FALSE(anyHas(*seen, "sneaking in"));
  EXPECT_TRUE(alice.find(bodyIs("NOTIFY:You are not in games.")));
}

TEST_F(BridgeTest, ChangingRoomsAnswersTheMoverAndTellsBothRooms) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &carol = door("carol", "games");
  ASSERT_TRUE(alice.find(bodyHas("bob (")));

  // What /join sends: NEWROOM:old:new.
  ASSERT_TRUE(bob.command("NEWROOM:lobby:games"));
  auto answer = bob.until(fromServer("USERLIST:"));
  ASSERT_TRUE(answer) << bob.lastSeen();
  const std::vector<std::string> expected = {"USERROOM:games", "ROOMTOPIC:games:No topic set", "USERLIST:carol,bob"};
  EXPECT_EQ(bodies(*answer), expected);

  auto left = alice.find(bodyHas("Leaving"));
  ASSERT_TRUE(left) << alice.lastSeen();
  EXPECT_EQ(left->body, "NOTIFY:bob is Leaving lobby");
  EXPECT_EQ(left->fromUser, "SERVER");
  EXPECT_EQ(left->toRoom, "lobby");
  auto joined = carol.find(bodyHas("bob ("));
  ASSERT_TRUE(joined) << carol.lastSeen();
  EXPECT_EQ(joined->body, "NOTIFY:bob (Test_BBS) is Joining games");
  EXPECT_EQ(joined->toRoom, "games");

  // The lists the doors then ask for.
  ASSERT_TRUE(alice.command("USERLIST"));
  EXPECT_TRUE(alice.find(bodyIs("USERLIST:alice"))) << alice.lastSeen();
  bob.setRoom("games");
  ASSERT_TRUE(bob.say("hi games"));
  EXPECT_TRUE(carol.find(bodyIs("hi games")));

  // Rooms are one whatever the spelling; the door is told the room's own.
  ASSERT_TRUE(alice.command("NEWROOM:lobby:GAMES"));
  auto moved = alice.until(fromServer("USERLIST:"));
  ASSERT_TRUE(moved) << alice.lastSeen();
  EXPECT_EQ(moved->front().body, "USERROOM:games");
  EXPECT_EQ(moved->back().body, "USERLIST:carol,bob,alice");

  // The empty lobby is gone.
  ASSERT_TRUE(alice.command("list"));
  auto rooms = alice.until(bodyHas("games - "));
  ASSERT_TRUE(rooms);
  EXPECT_TRUE(anyHas(*rooms, "NOTIFY:Rooms: 1"));
}

TEST_F(BridgeTest, ARoomThatCannotBeUsedPutsTheDoorBackInItsRoom) {
  startWith();
  Door &alice = door("alice", "lobby");
  struct Case {
    std::string body;
    std::string refusal;
  };
  const Case cases[] = {
      {"NEWROOM:lobby:a:b", "NOTIFY:Cannot join a:b: room names cannot hold ':'."},
      {"NEWROOM:lobby:ctcp_echo_channel", "NOTIFY:Cannot join ctcp_echo_channel: that name is reserved."},
      {"NEWROOM:lobby:", "NOTIFY:Cannot join : no room name given."},
      {"NEWROOM:lobby:bad\x01room", "NOTIFY:Cannot join bad\x01room: the name holds a character rooms cannot have."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(alice.command(c.body));
    auto answer = alice.until(fromServer("USERLIST:"));
    ASSERT_TRUE(answer) << alice.lastSeen();
    ASSERT_EQ(answer->size(), 4u) << alice.lastSeen();
    EXPECT_EQ((*answer)[0].body, c.refusal);
    EXPECT_EQ((*answer)[1].body, "USERROOM:lobby");
  }
  // A name longer than a door holds is shortened, and the door told so.
  ASSERT_TRUE(alice.command("NEWROOM:lobby:" + std::string(40, 'r')));
  auto moved = alice.find(fromServer("USERROOM:"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->body, "USERROOM:" + std::string(29, 'r'));
}

TEST_F(BridgeTest, TopicsBelongToTheRoom) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &carol = door("carol", "games");

  // What /topic sends; the topic may hold ':'.
  ASSERT_TRUE(alice.command("NEWTOPIC:lobby:Tea: and biscuits"));
  for (Door *d : {&alice, &bob}) {
    auto t = d->find(fromServer("ROOMTOPIC:"));
    ASSERT_TRUE(t) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(t->body, "ROOMTOPIC:lobby:Tea: and biscuits");
    EXPECT_EQ(t->toRoom, "lobby");
    EXPECT_TRUE(d->find(bodyIs("NOTIFY:alice set the topic of lobby: Tea: and biscuits")));
  }
  ASSERT_TRUE(alice.broadcast("marker"));
  auto seen = carol.until(bodyIs("marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "biscuits"));

  // A newcomer gets it on joining.
  Door &dave = *doors_.emplace_back(std::make_unique<Door>(bridge_.port()));
  dave.setName("dave");
  ASSERT_TRUE(dave.command("IAMHERE"));
  ASSERT_TRUE(dave.command("NEWROOM::lobby"));
  EXPECT_TRUE(dave.find(bodyIs("ROOMTOPIC:lobby:Tea: and biscuits"))) << dave.lastSeen();

  // Only a member sets a room's topic, and a topic is never longer than a
  // door can show.
  ASSERT_TRUE(carol.command("NEWTOPIC:lobby:hijacked"));
  EXPECT_TRUE(carol.find(bodyIs("NOTIFY:You are not in lobby.")));
  ASSERT_TRUE(alice.command("NEWTOPIC:lobby:"));
  EXPECT_TRUE(alice.find(bodyIs("NOTIFY:No topic given.")));
  ASSERT_TRUE(alice.command("NEWTOPIC:lobby:" + std::string(60, 't')));
  auto t = alice.find(fromServer("ROOMTOPIC:"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, "ROOMTOPIC:lobby:" + std::string(54, 't'));
}

// ---------------------------------------------------------------------------
// Relaying.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, DirectMessagesReachTheirAddresseeOnly) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "games");
  Door &carol = door("carol", "lobby");

  // Names are matched the way doors match them: ignoring case.
  ASSERT_TRUE(alice.tell("BOB", "psst"));
  auto dm = bob.find(bodyIs("psst"));
  ASSERT_TRUE(dm) << bob.lastSeen();
  EXPECT_EQ(dm->fromUser, "alice");
  EXPECT_EQ(dm->toUser, "bob");
  EXPECT_EQ(dm->toRoom, "");

  ASSERT_TRUE(alice.broadcast("marker"));
  for (Door *d : {&alice, &carol}) {
    auto seen = d->until(bodyIs("marker"));
    ASSERT_TRUE(seen) << d->name();
    EXPECT_FALSE(anyHas(*seen, "psst")) << d->name();
  }

  ASSERT_TRUE(alice.tell("nobody", "hello?"));
  auto refusal = alice.find(fromServer("NOTIFY:No such"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->body, "NOTIFY:No such user: nobody");
}

TEST_F(BridgeTest, BroadcastsReachEveryRoomAndTheSender) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "games");
  Door &carol = door("carol", "lobby");
  ASSERT_TRUE(alice.broadcast("|15* everyone"));
  for (Door *d : {&alice, &bob, &carol}) {
    auto p = d->find(bodyIs("|15* everyone"));
    ASSERT_TRUE(p) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(p->fromUser, "alice");
    EXPECT_EQ(p->toUser, "");
    EXPECT_EQ(p->toRoom, "");
  }
}

TEST_F(BridgeTest, AnnouncementsGoToTheSendersRoomButNotToTheSender) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  Door &carol = door("carol", "games");

  ASSERT_TRUE(alice.announce("|07- |12alice |04has left chat."));
  auto p = bob.find(bodyHas("has left chat"));
  ASSERT_TRUE(p) << bob.lastSeen();
  EXPECT_EQ(p->fromUser, "alice");
  EXPECT_EQ(p->toUser, "NOTME");
  EXPECT_EQ(p->fromRoom, "lobby");
  EXPECT_EQ(p->toRoom, "lobby");
  ASSERT_TRUE(alice.broadcast("marker"));
  for (Door *d : {&alice, &carol}) {
    auto seen = d->until(bodyIs("marker"));
    ASSERT_TRUE(seen) << d->name();
    EXPECT_FALSE(anyHas(*seen, "has left chat")) << d->name();
  }

  // A door announces its arrival before it asks for its room: the
  // announcement goes to the room it names.
  Door &dave = *doors_.emplace_back(std::make_unique<Door>(bridge_.port()));
  dave.setName("dave");
  dave.setRoom("lobby");
  ASSERT_TRUE(dave.command("IAMHERE"));
  ASSERT_TRUE(dave.announce("|07- |11dave |03has arrived."));
  for (Door *d : {&alice, &bob}) {
    EXPECT_TRUE(d->find(bodyHas("dave |03has arrived"))) << d->name() << ": " << d->lastSeen();
  }
}

TEST_F(BridgeTest, CtcpGoesToItsTargetOrToEveryoneElse) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "games");
  Door &carol = door("carol", "lobby");

  // What /ctcp bob VERSION sends, and the reply bob's door sends back.
  ASSERT_TRUE(alice.ctcp("bob", "[CTCP] alice bob VERSION"));
  auto request = bob.find(bodyIs("[CTCP] alice bob VERSION"));
  ASSERT_TRUE(request) << bob.lastSeen();
  EXPECT_EQ(request->fromUser, "alice");
  EXPECT_EQ(request->fromRoom, kCtcp);
  EXPECT_EQ(request->toUser, "bob");
  EXPECT_EQ(request->toRoom, kCtcp);
  ASSERT_TRUE(bob.ctcp("alice", "[CTCP-REPLY] bob VERSION Quibbit(f) v1.3.107"));
  auto reply = alice.find(bodyHas("[CTCP-REPLY]"));
  ASSERT_TRUE(reply) << alice.lastSeen();
  EXPECT_EQ(reply->fromUser, "bob");
  EXPECT_EQ(reply->toUser, "alice");
  EXPECT_EQ(reply->fromRoom, kCtcp);
  EXPECT_EQ(reply->toRoom, kCtcp);
  ASSERT_TRUE(alice.broadcast("marker"));
  auto seen = carol.until(bodyIs("marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "CTCP"));

  // What /ctcp * PING sends: every other door, whatever its room.
  ASSERT_TRUE(alice.ctcp("", "[CTCP] alice * PING 42"));
  for (Door *d : {&bob, &carol}) {
    auto p = d->find(bodyIs("[CTCP] alice * PING 42"));
    ASSERT_TRUE(p) << d->name() << ": " << d->lastSeen();
    EXPECT_EQ(p->toUser, "");
  }
  ASSERT_TRUE(alice.broadcast("marker2"));
  seen = alice.until(bodyIs("marker2"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "PING 42"));
}

// ---------------------------------------------------------------------------
// Checking the peers.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, APacketUnderSomeoneElsesNameIsDroppedAndLogged) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");

  ASSERT_TRUE(alice.send("bob", "lobby", "", "lobby", "I am bob, really"));
  // Doors act on any packet from SERVER: a door must never be able to send one.
  ASSERT_TRUE(alice.send("SERVER", "lobby", "", "lobby", "USERROOM:hacked"));
  ASSERT_TRUE(alice.send("SERVER", "lobby", "", "", "TERMINATE:bye"));
  ASSERT_TRUE(alice.say("marker"));
  auto seen = bob.until(bodyIs("marker"));
  ASSERT_TRUE(seen) << bob.lastSeen();
  EXPECT_FALSE(anyHas(*seen, "really"));
  EXPECT_FALSE(anyHas(*seen, "hacked"));
  EXPECT_FALSE(anyHas(*seen, "TERMINATE"));
  EXPECT_EQ(seen->back().fromUser, "alice");
  EXPECT_TRUE(bridge_.logShows("user=alice dropped a packet from connection 1 (127.0.0.1:"));
  EXPECT_TRUE(bridge_.logShows("it claims to be from 'bob'"));
  EXPECT_TRUE(bridge_.logShows("it claims to be from 'SERVER'"));
}

TEST_F(BridgeTest, PacketsBeforeIamhereAreDroppedAndLogged) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door stranger(bridge_.port());
  ASSERT_TRUE(stranger.connected());
  ASSERT_TRUE(stranger.send("eve", "lobby", "", "lobby", "unannounced"));
  ASSERT_TRUE(stranger.send("eve", "lobby", "", "", "unannounced broadcast"));
  ASSERT_TRUE(bridge_.logShows("sent before IAMHERE"));
  ASSERT_TRUE(alice.say("marker"));
  auto seen = alice.until(bodyIs("marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "unannounced"));
}

TEST_F(BridgeTest, ANameInUseGetsAFreeVariantAndTheDoorIsTold) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");

  Door &second = *doors_.emplace_back(std::make_unique<Door>(bridge_.port()));
  second.setName("BOB");
  second.setRoom("lobby");
  ASSERT_TRUE(second.command("IAMHERE"));
  auto nick = second.find(fromServer("USERNICK:"));
  ASSERT_TRUE(nick) << second.lastSeen();
  EXPECT_EQ(nick->body, "USERNICK:BOB2");
  EXPECT_TRUE(bridge_.logShows("told connection 3"));

  // Until it has taken the new name the door still sends under the old
  // one; that is its own, and goes out under the new name.
  ASSERT_TRUE(second.command("NEWROOM::lobby"));
  ASSERT_TRUE(second.say("still BOB here"));
  auto p = alice.find(bodyIs("still BOB here"));
  ASSERT_TRUE(p) << alice.lastSeen();
  EXPECT_EQ(p->fromUser, "BOB2");

  // What the door sends once it has taken the name; after that the old one
  // is bob's alone.
  second.setName("BOB2");
  ASSERT_TRUE(second.command("NICKCHANGED:BOB2"));
  ASSERT_TRUE(second.send("BOB", "lobby", "", "lobby", "posing as bob"));
  ASSERT_TRUE(second.say("marker"));
  auto seen = alice.until(bodyIs("marker"));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(anyHas(*seen, "posing"));
  EXPECT_EQ(seen->back().fromUser, "BOB2");

  // The first bob is untouched.
  ASSERT_TRUE(bob.say("the real bob"));
  p = alice.find(bodyIs("the real bob"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fromUser, "bob");
  ASSERT_TRUE(alice.command("USERLIST"));
  EXPECT_TRUE(alice.find(bodyIs("USERLIST:alice,bob,BOB2"))) << alice.lastSeen();
}

TEST_F(BridgeTest, NamesADoorCannotUseAreReplaced) {
  startWith();
  door("bob", "lobby");
  struct Case {
    std::string requested;
    std::string given;
  };
  const Case cases[] = {
      {"SERVER", "SERVER2"},                         // would make its lines notices
      {"notme", "notme2"},                           // would make its lines announcements
      {"ann,bob", "ann_bob"},                        // would split in user lists
      {"", "guest"},                                 //
      {std::string(40, 'x'), std::string(35, 'x')},  // longer than a door holds
      {"bob", "bob2"},                               //
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.requested);
    Door d(bridge_.port());
    ASSERT_TRUE(d.connected());
    d.setName(c.requested);
    ASSERT_TRUE(d.command("IAMHERE"));
    auto nick = d.find(fromServer("USERNICK:"));
    ASSERT_TRUE(nick) << d.lastSeen();
    EXPECT_EQ(nick->body, "USERNICK:" + c.given);
  }
  // A long name that is taken keeps within the limit too.
  Door first(bridge_.port()), second(bridge_.port());
  first.setName(std::string(35, 'y'));
  second.setName(std::string(35, 'y'));
  ASSERT_TRUE(first.command("IAMHERE"));
  ASSERT_TRUE(bridge_.logShows("registered as " + std::string(35, 'y')));
  ASSERT_TRUE(second.command("IAMHERE"));
  auto nick = second.find(fromServer("USERNICK:"));
  ASSERT_TRUE(nick);
  EXPECT_EQ(nick->body, "USERNICK:" + std::string(34, 'y') + "2");
}

TEST_F(BridgeTest, MalformedAndOversizedPacketsAreDropped) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");

  auto line = [](const std::string &body) { return "alice~Test_BBS~lobby~~~lobby~" + body + "~\n"; };
  const std::size_t overhead = line("").size();
  struct Case {
    const char *what;
    std::vector<std::string> writes;
    bool delivered;
  };
  const Case cases[] = {
      {"exactly 512 bytes", {line("fits" + std::string(512 - overhead - 4, 'a'))}, true},
      {"513 bytes", {line("long" + std::string(513 - overhead - 4, 'a'))}, false},
      {"600 bytes", {line("long" + std::string(600 - overhead - 4, 'b'))}, false},
      {"2000 bytes in pieces, no line feed for a long time",
       {line("long" + std::string(700, 'c')).substr(0, 500), std::string(700, 'c'), std::string(700, 'c') + "~\n"},
       false},
      {"fewer than seven fields", {"alice~Test_BBS~lobby~~~long~\n"}, false},
      {"no fields at all", {"long\n"}, false},
      {"a NUL byte", {std::string("alice~Test_BBS~lobby~~~lobby~lo\0ng~\n", 36)}, false},
      {"ended by CR LF", {"alice~Test_BBS~lobby~~~lobby~fits crlf~\r\n"}, true},
      {"a body with a tilde: the first seven fields count", {"alice~Test_BBS~lobby~~~lobby~fits~tilde~\n"}, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &w : c.writes) {
      ASSERT_TRUE(alice.raw(w));
      std::this_thread::sleep_for(5ms);  // separate reads on the bridge's side
    }
    const std::string marker = "marker " + std::to_string(++n);
    ASSERT_TRUE(alice.say(marker));
    auto seen = bob.until(bodyIs(marker));
    ASSERT_TRUE(seen) << bob.lastSeen();
    EXPECT_FALSE(anyHas(*seen, "long")) << bob.lastSeen();
    EXPECT_EQ(anyHas(*seen, "fits"), c.delivered);
    for (const Packet &p : *seen) {
      EXPECT_LE(p.raw.size(), QB_PACKET_MAX);
      EXPECT_EQ(p.raw.back(), '\n');
    }
  }
  EXPECT_TRUE(bridge_.logShows("over the limit of 512"));
  EXPECT_TRUE(bridge_.logShows("fewer than seven"));
  EXPECT_TRUE(bridge_.logShows("NUL byte"));
}

TEST_F(BridgeTest, ADoorThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  startWith({"--queue-limit", "16384"});
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  doors_.push_back(std::make_unique<Door>(bridge_.port(), "Test_BBS", 4096));
  Door &stuck = *doors_.back();
  ASSERT_TRUE(stuck.enter("stuck", "lobby"));
  ASSERT_TRUE(bob.find(bodyHas("stuck (")));

  // alice talks in rounds; bob reads each round, stuck never reads again.
  const std::string filler(300, 'x');
  bool gone = false;
  int next = 0;
  for (int round = 0; round < 500 && !gone; ++round) {
    const int first = next;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(alice.say(std::to_string(next++) + " " + filler));
    for (int i = first; i < next; ++i) {
      const std::string want = std::to_string(i) + " " + filler;
      auto seen = bob.until([&](const Packet &p) { return p.fromUser == "alice"; });
      ASSERT_TRUE(seen) << "bob stopped getting alice's lines at " << i;
      // Every line, in order, none lost.
      ASSERT_EQ(seen->back().body, want);
      if (anyHas(*seen, "NOTIFY:stuck is Leaving lobby (connection lost)")) gone = true;
    }
    auto echo = alice.until(bodyIs(std::to_string(next - 1) + " " + filler));
    ASSERT_TRUE(echo);
    if (anyHas(*echo, "NOTIFY:stuck is Leaving lobby")) gone = true;
  }
  EXPECT_TRUE(gone) << "the door that does not read was never dropped";
  EXPECT_TRUE(bridge_.logShows("user=stuck connection 3"));
  EXPECT_TRUE(bridge_.logShows("closed: not reading: more than 16384 bytes waiting for it"));
  EXPECT_TRUE(stuck.closedByBridge());

  ASSERT_TRUE(alice.command("USERLIST"));
  EXPECT_TRUE(alice.find(bodyIs("USERLIST:alice,bob")));
}

TEST_F(BridgeTest, ADoorThatVanishesLeavesItsRoom) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &carol = door("carol", "lobby");
  carol.close();
  auto left = alice.find(bodyHas("Leaving"));
  ASSERT_TRUE(left) << alice.lastSeen();
  EXPECT_EQ(left->body, "NOTIFY:carol is Leaving lobby (connection lost)");
  ASSERT_TRUE(alice.command("USERLIST"));
  EXPECT_TRUE(alice.find(bodyIs("USERLIST:alice")));
  EXPECT_TRUE(bridge_.logShows("user=carol connection 2 (127.0.0.1:"));
  EXPECT_TRUE(bridge_.logShows("closed: the door closed the connection"));

  // The name is free again.
  Door again(bridge_.port());
  again.setName("carol");
  again.setRoom("lobby");
  ASSERT_TRUE(again.command("IAMHERE"));
  ASSERT_TRUE(again.command("NEWROOM::lobby"));
  auto answer = again.until(fromServer("USERLIST:"));
  ASSERT_TRUE(answer) << again.lastSeen();
  EXPECT_FALSE(anyHas(*answer, "USERNICK"));
}

TEST_F(BridgeTest, LogoffTellsTheRoomClosesTheConnectionAndFreesTheName) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "lobby");
  // What /quit sends.
  ASSERT_TRUE(bob.announce("|07- |12bob |04has left chat."));
  ASSERT_TRUE(bob.send("bob", "lobby", "SERVER", "", "LOGOFF"));
  auto seen = alice.until(bodyHas("Leaving"));
  ASSERT_TRUE(seen) << alice.lastSeen();
  EXPECT_TRUE(anyHas(*seen, "bob |04has left chat."));
  EXPECT_EQ(seen->back().body, "NOTIFY:bob is Leaving lobby (logged off)");
  EXPECT_TRUE(bob.closedByBridge());
  EXPECT_TRUE(bridge_.logShows("logged off"));

  Door again(bridge_.port());
  again.setName("bob");
  again.setRoom("lobby");
  ASSERT_TRUE(again.command("IAMHERE"));
  ASSERT_TRUE(again.command("NEWROOM::lobby"));
  auto answer = again.until(fromServer("USERLIST:"));
  ASSERT_TRUE(answer) << again.lastSeen();
  EXPECT_FALSE(anyHas(*answer, "USERNICK"));
  EXPECT_EQ(answer->back().body, "USERLIST:alice,bob");
}

// ---------------------------------------------------------------------------
// Periodic notices and the statistics file.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, LatencyAndStatsNoticesArrivePeriodically) {
  startWith({"--notice-interval", "50"});
  Door &alice = door("alice", "lobby", "Alpha_BBS");
  auto latency = alice.find(fromServer("LATENCY:"), 10s, true);
  ASSERT_TRUE(latency) << alice.lastSeen();
  EXPECT_TRUE(std::regex_match(latency->body, std::regex("LATENCY:[0-9]{1,5}"))) << latency->body;
  EXPECT_EQ(latency->toRoom, "");
  auto stats = alice.find(fromServer("STATS:"), 10s, true);
  ASSERT_TRUE(stats) << alice.lastSeen();
  EXPECT_EQ(stats->body, "STATS:1 1 1 0");

  door("bob", "games", "Beta_BBS");
  ASSERT_TRUE(alice.say("something"));
  EXPECT_TRUE(alice.find(bodyIs("STATS:2 2 2 1"), 10s, true)) << alice.lastSeen();
}

TEST_F(BridgeTest, TheStatisticsFileIsReplacedWholeEveryTime) {
  startWith({"--stats-interval", "10"});
  const fs::path file = bridge_.dir() / "kalostats.dat";
  // Written at start, so the doors see the network at once.
  EXPECT_EQ(readFile(file), "0 0 0 0\n");

  door("alice", "lobby", "Alpha_BBS");
  door("bob", "lobby", "Beta_BBS");
  door("carol", "games", "alpha_bbs");

  // A reader in a tight loop never sees an empty or half-written file.
  const std::regex form("[0-9]{1,5} [0-9]{1,5} [0-9]{1,5} [0-3]\n");
  bool reached = false;
  int reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && (!reached || reads < 3000)) {
    const std::string text = readFile(file);
    ++reads;
    ASSERT_TRUE(std::regex_match(text, form)) << "read " << reads << ": '" << text << "'";
    ASSERT_LE(text.size(), 29u + 1);
    if (text == "2 2 3 0\n") reached = true;
  }
  EXPECT_TRUE(reached) << readFile(file);
  EXPECT_EQ(bridge_.stop(), 0);
  for (const auto &entry : fs::directory_iterator(bridge_.dir())) {
    EXPECT_EQ(entry.path().filename().string().find("kalostats.dat."), std::string::npos) << entry.path();
  }
}

// ---------------------------------------------------------------------------
// The log, stopping, and the event loop.
// ---------------------------------------------------------------------------

TEST_F(BridgeTest, TheLogShowsWhatHappenedButNeverAPassword) {
  startWith();
  Door &alice = door("alice", "lobby");
  for (const char *cmd : {"IDENTIFY hunter2", "REGISTER alice hunter2 alice@example.org", "ROOMPASS lobby hunter2",
                          "UPDATE PASSWORD hunter2", "ROOMCONFIG lobby PASSWORD hunter2"}) {
    ASSERT_TRUE(alice.command(cmd));
  }
  ASSERT_TRUE(alice.send("bob", "lobby", "SERVER", "", "IDENTIFY hunter2"));  // spoofed
  ASSERT_TRUE(alice.raw("alice~Test_BBS~lobby~SERVER~~~IDENTIFY hunter2" + std::string(600, ' ') + "~\n"));
  ASSERT_TRUE(alice.raw("alice~IDENTIFY hunter2~\n"));
  ASSERT_TRUE(alice.command("LOGOFF"));
  ASSERT_TRUE(alice.closedByBridge());
  ASSERT_EQ(bridge_.stop(), 0);

  const std::string log = bridge_.log();
  EXPECT_NE(log.find("source=quibbit-bridge user=alice connection 1 (127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("registered as alice from Test_BBS"), std::string::npos) << log;
  EXPECT_NE(log.find("claims to be from 'bob'"), std::string::npos) << log;
  EXPECT_NE(log.find("over the limit"), std::string::npos) << log;
  EXPECT_NE(log.find("fewer than seven"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(bridge_.output().find("hunter2"), std::string::npos);
  // Every line carries its time stamp.
  std::istringstream lines(log);
  std::string l;
  const std::regex stamp(R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] source=quibbit-bridge )");
  while (std::getline(lines, l)) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
}

TEST_F(BridgeTest, StoppingClosesEveryDoorsConnection) {
  startWith();
  Door &alice = door("alice", "lobby");
  Door &bob = door("bob", "games");
  Door idle(bridge_.port());  // never registered
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(bridge_.logShows("connection 3"));
  ASSERT_EQ(bridge_.stop(), 0);
  for (Door *d : {&alice, &bob}) {
    EXPECT_TRUE(d->find(bodyIs("NOTIFY:The chat server is shutting down."))) << d->name();
    EXPECT_TRUE(d->closedByBridge()) << d->name();
  }
  EXPECT_TRUE(idle.closedByBridge());
}

TEST_F(BridgeTest, OneThreadServesEveryDoor) {
  startWith();
  const int before = bridge_.threads();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 30; ++i) door("door" + std::to_string(i), i % 2 ? "odd" : "even");
  EXPECT_EQ(bridge_.threads(), before);
  // And all of them are served.
  ASSERT_TRUE(doors_.front()->broadcast("to all"));
  EXPECT_TRUE(doors_.back()->find(bodyIs("to all")));
}

}  // namespace
