// The real quibbit-bridge under test: the process, started in a directory
// of its own with its own "kalo.cfg" and a free port, and a raw protocol
// client that speaks to it over loopback TCP exactly as a door does. A test
// program that includes this defines QB_BRIDGE_PROGRAM.
#ifndef QUIBBIT_TEST_BRIDGE_HARNESS_H
#define QUIBBIT_TEST_BRIDGE_HARNESS_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.h"
#include "func.h"
#include "net.h"
#include "temp_dir.h"

namespace qbtest::bridge {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kBridge = QB_BRIDGE_PROGRAM;
inline constexpr const char *kCtcp = "ctcp_echo_channel";

inline std::string readFile(const fs::path &path) {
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

inline std::ostream &operator<<(std::ostream &os, const Packet &p) { return os << '"' << p.raw << '"'; }

inline std::optional<Packet> parse(const std::string &raw) {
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

inline Pred bodyIs(std::string text) {
  return [text](const Packet &p) { return p.body == text; };
}
inline Pred bodyHas(std::string text) {
  return [text](const Packet &p) { return p.body.find(text) != std::string::npos; };
}
inline Pred fromServer(std::string prefix) {
  return [prefix](const Packet &p) { return p.fromUser == "SERVER" && p.body.rfind(prefix, 0) == 0; };
}
inline bool periodic(const Packet &p) {
  return p.fromUser == "SERVER" && (p.body.rfind("LATENCY:", 0) == 0 || p.body.rfind("STATS:", 0) == 0);
}

inline std::vector<std::string> bodies(const std::vector<Packet> &ps) {
  std::vector<std::string> out;
  for (const Packet &p : ps) out.push_back(p.body);
  return out;
}

inline bool anyHas(const std::vector<Packet> &ps, const std::string &text) {
  return std::any_of(ps.begin(), ps.end(), [&](const Packet &p) { return p.raw.find(text) != std::string::npos; });
}

// ---------------------------------------------------------------------------
// A raw protocol client: what a door looks like to the bridge.
// ---------------------------------------------------------------------------

inline int connectTo(int family, const char *address, int port, int rcvbuf = 0) {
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
inline int freePort() {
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

inline bool ipv6Loopback() {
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
    return waitForExit();
  }

  // SIGTERM and wait; the exit status, or -1.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return waitForExit();
  }

  // Waits up to 20 s for the bridge to end; its exit status (128 + the
  // signal when one ended it), or -1 while it still runs.
  int waitForExit() {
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

  // A resource limit (RLIMIT_NOFILE, RLIMIT_FSIZE, ...) the bridge starts with.
  void limit(int resource, rlim_t soft, rlim_t hard) { limits_.push_back({resource, rlimit{soft, hard}}); }

  std::string output() const { return readFile(dir_ / "bridge.out"); }
  std::string log() const { return readFile(dir_ / "quibbit.log"); }

  // Waits until the log holds `text` (log lines are written as things happen),
  // `times` times over: a repeated event is told from its first occurrence.
  bool logShows(const std::string &text, std::chrono::milliseconds timeout = 10s, int times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      const std::string all = log();
      int seen = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++seen;
      if (seen >= times) return true;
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
      for (const auto &[resource, limit] : limits_) {
        if (::setrlimit(resource, &limit) != 0) ::_exit(125);
      }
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

  std::vector<std::pair<int, rlimit>> limits_;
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

}  // namespace qbtest::bridge

#endif
