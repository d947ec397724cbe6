// The bridge's event loop; see server.h.
//
// One thread serves every door. Each pass of the loop reads at most one
// buffer from each readable door (so a door that floods cannot starve the
// others), hands the complete lines to the hub, then sends what the hub
// queued, each door's queue in as few writes as the socket takes. A door
// whose queue passes the bound is dropped between passes, never in the
// middle of one, so the hub's room lists stay whole while it routes.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common.h"
#include "func.h"
#include "hub.h"
#include "nats_link.h"
#include "limits.h"
#include "log.h"

namespace qbridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kStatsFile = "kalostats.dat";
// Bytes read from one door in one pass.
constexpr std::size_t kReadChunk = 16384;
// Connections taken from one listener in one pass.
constexpr int kAcceptsPerPass = 64;
// Descriptors kept free of doors: listeners, the log, the signal pipe, the
// statistics file being written, the spare one, and the refused
// connections still being answered.
constexpr std::size_t kRefusingMax = 16;
constexpr std::size_t kSpareDescriptors = 32 + kRefusingMax;
// How long a refused connection is given to take its notice before it is
// closed, and a door being disconnected to take what is queued for it.
constexpr auto kRefuseLinger = std::chrono::seconds(2);
constexpr auto kCloseLinger = std::chrono::seconds(5);

void logLine(const std::string &message) { logWrite(LogLevel::info, message); }
void logError(const std::string &message) { logWrite(LogLevel::error, message); }

std::string errnoText(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Signals reach the loop through a pipe, so a stop request that arrives
// just before poll() still wakes it.
int gSignalPipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  if (gSignalPipe[1] >= 0) (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string peerAddress(const sockaddr_storage &ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  char text[INET6_ADDRSTRLEN + 16];
  if (ss.ss_family == AF_INET) {
    const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "%s:%u", host, static_cast<unsigned>(ntohs(a->sin_port)));
  } else {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::snprintf(text, sizeof text, "[%s]:%u", host, static_cast<unsigned>(ntohs(a->sin6_port)));
  }
  return text;
}

// Binds one loopback listener. Returns the descriptor, or -1 with *err set.
int listenOn(int family, std::uint16_t port, int *err) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 128) != 0 || !setNonBlocking(fd)) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Measured round-trip time to a door, in milliseconds (rounded up).
unsigned roundTripMs(int fd) {
#if defined(TCP_INFO)
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) return (info.tcpi_rtt + 999) / 1000;
#else
  (void)fd;
#endif
  return 0;
}

// Replaces the statistics file in one rename, so a door reading it sees the
// old line or the new one, never a half-written file.
bool writeStatsFile(const std::string &line, int *err) {
  char tmp[] = "kalostats.dat.XXXXXX";
  const int fd = ::mkstemp(tmp);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  const std::string text = line + "\n";
  bool ok = ::fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!ok) *err = errno;
  if (::close(fd) != 0 && ok) {
    *err = errno;
    ok = false;
  }
  if (ok && ::rename(tmp, kStatsFile) != 0) {
    *err = errno;
    ok = false;
  }
  if (!ok) ::unlink(tmp);
  return ok;
}

class Server final : public Sink {
 public:
  explicit Server(const ServerOptions &options) : options_(options), hub_(*this, options.motd) {
    hub_.setLimits(options.limits);
  }

  int run();

  void deliver(int id, std::string_view packet) override;
  void closeWhenSent(int id, std::string_view reason) override;

 private:
  struct Conn {
    Fd fd;
    std::string in;
    bool discarding = false;  // inside a line that is already too long
    std::string out;
    std::size_t outHead = 0;  // bytes of `out` already sent
    bool closeWhenSent = false;
    std::string closeReason;
    Clock::time_point closeBy{};  // dropped then, even with output still queued
    bool dropped = false;
    std::string dropReason;
  };
  // A connection refused with a notice, read until the door closes it (so
  // the door's first packets do not turn the close into a reset that could
  // swallow the notice) or the linger time passes.
  struct Refused {
    Fd fd;
    Clock::time_point until;
  };

  bool openListeners();
  void raiseDescriptorLimit();
  void refuse(int fd, const std::string &address, const std::string &why, Clock::time_point now);
  void serviceRefused(const std::vector<pollfd> &fds, std::size_t first, Clock::time_point now);
  void acceptFrom(int listenFd, Clock::time_point now);
  void reload();
  void readFrom(int id, Conn &c);
  void takeLines(int id, Conn &c);
  static void flush(Conn &c);
  static void drop(Conn &c, std::string reason);
  void flushDirty();
  bool reapDropped();
  void periodic(Clock::time_point now);
  void shutdownAll();
  void pollNetwork(Clock::time_point now);

  ServerOptions options_;
  Hub hub_;
  std::unique_ptr<NatsLink> link_;
  std::vector<Fd> listeners_;
  std::map<int, Conn> conns_;
  std::vector<int> dirty_;
  int nextId_ = 1;
  Clock::time_point acceptPausedUntil_{};
  Clock::time_point nextNotice_{};
  Clock::time_point nextStats_{};
  std::size_t capacity_ = 0;  // doors served at once
  Fd spare_;                  // given up to answer a connection when out of descriptors
  std::vector<Refused> refused_;
  TokenBucket refusalLog_;
  std::uint64_t refusalsUnlogged_ = 0;
};

void Server::deliver(int id, std::string_view packet) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.dropped) return;
  Conn &c = it->second;
  const std::size_t queued = c.out.size() - c.outHead;
  if (queued + packet.size() > options_.queueLimit) {
    drop(c, "not reading: more than " + std::to_string(options_.queueLimit) + " bytes waiting for it");
    return;
  }
  if (queued == 0) {
    c.out.clear();
    c.outHead = 0;
    dirty_.push_back(id);
  }
  c.out.append(packet);
}

void Server::closeWhenSent(int id, std::string_view reason) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  it->second.closeWhenSent = true;
  it->second.closeReason = reason;
  it->second.closeBy = Clock::now() + kCloseLinger;
  dirty_.push_back(id);
}

void Server::drop(Conn &c, std::string reason) {
  if (c.dropped) return;
  c.dropped = true;
  c.dropReason = std::move(reason);
}

void Server::flushDirty() {
  for (int id : dirty_) {
    auto it = conns_.find(id);
    if (it != conns_.end() && !it->second.dropped) flush(it->second);
  }
  dirty_.clear();
}

bool Server::reapDropped() {
  // Removing a door tells its room, which may push another door past its
  // bound; go on until no dropped door is left.
  bool any = false;
  for (;;) {
    auto it = std::find_if(conns_.begin(), conns_.end(), [](const auto &e) { return e.second.dropped; });
    if (it == conns_.end()) return any;
    any = true;
    const int id = it->first;
    const std::string reason = std::move(it->second.dropReason);
    conns_.erase(it);  // closes the socket
    hub_.removePeer(id, reason);
  }
}

bool Server::openListeners() {
  int err = 0;
  const int v4 = listenOn(AF_INET, options_.port, &err);
  if (v4 < 0) {
    logError("cannot listen on 127.0.0.1 port " + std::to_string(options_.port) + ": " + errnoText(err));
    return false;
  }
  listeners_.emplace_back(v4);
  const int v6 = listenOn(AF_INET6, options_.port, &err);
  if (v6 >= 0) {
    listeners_.emplace_back(v6);
  } else if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT) {
    // A machine without IPv6: the doors reach us over 127.0.0.1.
    logLine("IPv6 loopback not available (" + errnoText(err) + "); listening on 127.0.0.1 only");
  } else {
    logError("cannot listen on [::1] port " + std::to_string(options_.port) + ": " + errnoText(err));
    return false;
  }
  logLine("listening on 127.0.0.1" + std::string(listeners_.size() > 1 ? " and [::1]" : "") + " port " +
          std::to_string(options_.port));
  return true;
}

void Server::raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    const rlim_t was = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = was;
  }
  const std::size_t limit = rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
  capacity_ = limit > kSpareDescriptors ? limit - kSpareDescriptors : 1;
  if (options_.maxDoors != 0) capacity_ = std::min(capacity_, options_.maxDoors);
  logLine("descriptor limit " + std::to_string(limit) + "; serving up to " + std::to_string(capacity_) + " doors");
}

void Server::refuse(int fd, const std::string &address, const std::string &why, Clock::time_point now) {
  Fd conn(fd);
  if (refusalLog_.take(now, 1, 10)) {
    std::string extra;
    if (refusalsUnlogged_ > 0) extra = " (" + std::to_string(refusalsUnlogged_) + " more refused before this)";
    refusalsUnlogged_ = 0;
    logWrite(LogLevel::warning, "refused a connection from " + address + ": " + why + extra);
  } else {
    ++refusalsUnlogged_;
  }
  // The door shows a TERMINATE notice's reason to its caller and leaves
  // chat; a door that is not yet registered takes it all the same.
  char *packet = createPacket("SERVER", "quibbit-bridge", "", "", "", "",
                              "TERMINATE:The chat server is full; please try again later.");
  if (packet != nullptr) {
    (void)!::send(conn.get(), packet, std::strlen(packet), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::free(packet);
  }
  ::shutdown(conn.get(), SHUT_WR);
  if (refused_.size() < kRefusingMax && setNonBlocking(conn.get())) {
    refused_.push_back({std::move(conn), now + kRefuseLinger});
  }
}

void Server::serviceRefused(const std::vector<pollfd> &fds, std::size_t first, Clock::time_point now) {
  for (std::size_t i = 0; i < refused_.size(); ++i) {
    Refused &r = refused_[i];
    bool done = now >= r.until;
    if (!done && first + i < fds.size() && fds[first + i].revents != 0) {
      char buf[4096];
      const ssize_t n = ::recv(r.fd.get(), buf, sizeof buf, 0);
      done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    if (done) r.fd.reset();
  }
  std::erase_if(refused_, [](const Refused &r) { return r.fd.get() < 0; });
}

void Server::acceptFrom(int listenFd, Clock::time_point now) {
  for (int n = 0; n < kAcceptsPerPass; ++n) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept(listenFd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      const int err = errno;
      if ((err == EMFILE || err == ENFILE) && spare_.get() >= 0) {
        // Out of descriptors: give up the spare one to answer this door
        // with a notice rather than leave it hanging, then take it back.
        spare_.reset();
        fd = ::accept(listenFd, reinterpret_cast<sockaddr *>(&ss), &len);
        if (fd >= 0) {
          refuse(fd, peerAddress(ss), "out of descriptors (" + errnoText(err) + ")", now);
          // The refused connection keeps its descriptor while it lingers;
          // close it now so the spare can come back.
          if (!refused_.empty() && refused_.back().fd.get() == fd) refused_.pop_back();
        }
        spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (fd >= 0) continue;
      }
      // Another lasting failure: the pending connection keeps the listener
      // readable, so stop asking for a while instead of spinning.
      logError("accept failed: " + errnoText(err));
      acceptPausedUntil_ = now + std::chrono::milliseconds(250);
      return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (conns_.size() >= capacity_) {
      refuse(fd, peerAddress(ss), "already serving " + std::to_string(conns_.size()) + " doors", now);
      continue;
    }
    if (!setNonBlocking(fd)) {
      logError("refused a connection: " + errnoText(errno));
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int id = nextId_++;
    conns_[id].fd.reset(fd);
    hub_.addPeer(id, peerAddress(ss));
  }
}

void Server::readFrom(int id, Conn &c) {
  char buf[kReadChunk];
  const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
  if (n == 0) {
    drop(c, "the door closed the connection");
    return;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    drop(c, "receive failed: " + errnoText(errno));
    return;
  }
  std::string_view data(buf, static_cast<std::size_t>(n));
  if (c.discarding) {
    // The rest of an overlong line: skip to its end.
    const std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return;
    data.remove_prefix(nl + 1);
    c.discarding = false;
  }
  c.in.append(data);
  takeLines(id, c);
}

void Server::takeLines(int id, Conn &c) {
  std::size_t start = 0;
  while (!c.dropped) {
    const std::size_t nl = c.in.find('\n', start);
    if (nl == std::string::npos) break;
    const std::size_t length = nl - start + 1;  // with its line feed
    if (length > QB_PACKET_MAX) {
      hub_.refuseOversized(id, length);
    } else {
      hub_.handleLine(id, std::string_view(c.in).substr(start, nl - start));
    }
    start = nl + 1;
  }
  c.in.erase(0, start);
  if (c.in.size() >= QB_PACKET_MAX) {
    // No line feed within a packet's length: whatever follows, this line is
    // too long. Drop it now rather than hold an unbounded buffer.
    hub_.refuseOversized(id, c.in.size() + 1);
    c.in.clear();
    c.discarding = true;
  }
}

void Server::flush(Conn &c) {
  while (c.outHead < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.outHead, c.out.size() - c.outHead, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      drop(c, "send failed: " + errnoText(errno));
      return;
    }
    c.outHead += static_cast<std::size_t>(n);
    if (c.outHead >= kReadChunk * 4 && c.outHead < c.out.size()) {
      // A door that reads but lags keeps a queue that never empties; drop
      // the part already sent so the buffer stays near the bound.
      c.out.erase(0, c.outHead);
      c.outHead = 0;
    }
  }
  c.out.clear();
  c.outHead = 0;
  if (c.closeWhenSent) drop(c, c.closeReason);
}

void Server::periodic(Clock::time_point now) {
  if (now >= nextNotice_) {
    for (int id : hub_.registeredPeers()) {
      auto it = conns_.find(id);
      if (it != conns_.end() && !it->second.dropped) hub_.sendLatency(id, roundTripMs(it->second.fd.get()));
    }
    hub_.sendStats(now);
    nextNotice_ = now + options_.noticeInterval;
  }
  if (now >= nextStats_) {
    int err = 0;
    // Said once, not every few seconds while it lasts.
    const bool written = writeStatsFile(hub_.statsLine(now), &err);
    logFileTrouble(kStatsFile, written, err);
    nextStats_ = now + options_.statsInterval;
  }
}

void Server::pollNetwork(Clock::time_point now) {
  for (NatsLink::Update &u : link_->poll(now)) {
    switch (u.kind) {
      case NatsLink::Update::kEvent: hub_.networkEvent(u.event, now); break;
      case NatsLink::Update::kUp: hub_.networkUp(now); break;
      case NatsLink::Update::kDown: hub_.networkDown(); break;
    }
  }
  hub_.networkTick(now);
}

void Server::reload() {
  if (!options_.reload) return;
  ServerOptions fresh;
  std::string error;
  if (!options_.reload(&fresh, &error)) {
    logError("SIGHUP: keeping the running settings: " + error);
    return;
  }
  if (fresh.port != options_.port) {
    logWrite(LogLevel::warning, "SIGHUP: the port changes only when the bridge is restarted");
  }
  options_.queueLimit = fresh.queueLimit;
  options_.noticeInterval = fresh.noticeInterval;
  options_.statsInterval = fresh.statsInterval;
  options_.limits = fresh.limits;
  options_.log = fresh.log;
  options_.motd = fresh.motd;
  logConfigure(options_.log);
  hub_.setLimits(options_.limits);
  hub_.setMotd(options_.motd);
  const Clock::time_point now = Clock::now();
  nextNotice_ = std::min(nextNotice_, now + options_.noticeInterval);
  nextStats_ = std::min(nextStats_, now + options_.statsInterval);
  logLine("SIGHUP: read the configuration and the message of the day again");
}

void Server::shutdownAll() {
  hub_.sendShutdownNotice();
  if (link_) {
    hub_.networkGoodbye();
    link_->stop();
  }
  for (auto &[id, c] : conns_) {
    if (!c.dropped) flush(c);
  }
  for (auto &[id, c] : conns_) ::shutdown(c.fd.get(), SHUT_RDWR);
  std::vector<int> ids;
  for (auto &[id, c] : conns_) ids.push_back(id);
  conns_.clear();
  for (int id : ids) hub_.removePeer(id, "the bridge stopped");
}

int Server::run() {
  if (::pipe(gSignalPipe) != 0) {
    std::fprintf(stderr, "quibbit-bridge: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  for (int fd : gSignalPipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    setNonBlocking(fd);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail (and the failure is reported)
  // instead of ending the bridge.
  ::signal(SIGXFSZ, SIG_IGN);

  logConfigure(options_.log);
  raiseDescriptorLimit();
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!openListeners()) return 1;
  if (options_.network) {
    link_ = std::make_unique<NatsLink>(*options_.network);
    std::string why;
    if (!link_->start(&why)) {
      logError(why);
      return 1;
    }
    hub_.setNetwork(link_.get(), options_.networkTimes);
  }
  const Clock::time_point start = Clock::now();
  nextNotice_ = start + options_.noticeInterval;
  nextStats_ = start;  // at once, so doors see the network online
  periodic(start);
  // Announced only now, so whoever waits for this line finds the
  // statistics file in place too.
  std::printf("quibbit-bridge: listening on 127.0.0.1%s port %u\n", listeners_.size() > 1 ? " and [::1]" : "",
              static_cast<unsigned>(options_.port));
  std::fflush(stdout);

  std::vector<pollfd> fds;
  std::vector<int> ids;  // connection id of fds[i], or -1
  for (;;) {
    Clock::time_point now = Clock::now();
    const bool accepting = now >= acceptPausedUntil_;
    fds.clear();
    ids.clear();
    fds.push_back({gSignalPipe[0], POLLIN, 0});
    ids.push_back(-1);
    if (link_) {
      fds.push_back({link_->wakeFd(), POLLIN, 0});
      ids.push_back(-1);
    }
    if (accepting) {
      for (const Fd &l : listeners_) {
        fds.push_back({l.get(), POLLIN, 0});
        ids.push_back(-1);
      }
    }
    const std::size_t firstRefused = fds.size();
    for (const Refused &r : refused_) {
      fds.push_back({r.fd.get(), POLLIN, 0});
      ids.push_back(-1);
    }
    const std::size_t firstConn = fds.size();
    Clock::time_point wake = std::min(nextNotice_, nextStats_);
    for (auto &[id, c] : conns_) {
      short events = POLLIN;
      if (c.outHead < c.out.size()) events |= POLLOUT;
      fds.push_back({c.fd.get(), events, 0});
      ids.push_back(id);
      if (c.closeWhenSent) wake = std::min(wake, c.closeBy);
    }
    for (const Refused &r : refused_) wake = std::min(wake, r.until);
    if (!accepting) wake = std::min(wake, acceptPausedUntil_);
    if (link_) wake = std::min(wake, link_->nextDue(now));
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(waitMs, 0, 60000)));
    if (rc < 0 && errno != EINTR) {
      logError("poll failed: " + errnoText(errno));
      break;
    }
    now = Clock::now();
    if (rc > 0 && fds[0].revents != 0) {
      char sig = 0;
      bool stop = false, hup = false;
      while (::read(gSignalPipe[0], &sig, 1) == 1) (sig == SIGHUP ? hup : stop) = true;
      if (stop) break;
      if (hup) reload();
    }
    serviceRefused(fds, firstRefused, now);
    for (auto &[id, c] : conns_) {
      if (c.closeWhenSent && !c.dropped && now >= c.closeBy) drop(c, c.closeReason + " (its output was not taken)");
    }
    if (rc > 0) {
      if (accepting) {
        for (std::size_t i = 1; i < firstRefused; ++i) {
          if ((fds[i].revents & POLLIN) && (!link_ || fds[i].fd != link_->wakeFd())) acceptFrom(fds[i].fd, now);
        }
      }
      for (std::size_t i = firstConn; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = conns_.find(ids[i]);
        if (it == conns_.end() || it->second.dropped) continue;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(ids[i], it->second);
        if (!it->second.dropped && (fds[i].revents & POLLOUT)) flush(it->second);
      }
    }
    if (link_) pollNetwork(now);
    periodic(now);
    // Send what this pass queued while it is fresh, and what the removal
    // of dropped doors told their rooms.
    do {
      flushDirty();
    } while (reapDropped());
  }

  // The statistics file is left to age: doors stop showing the network
  // online a minute after the last rewrite.
  logLine("stopping");
  refused_.clear();
  shutdownAll();
  logLine("stopped");
  return 0;
}

}  // namespace

int runServer(const ServerOptions &options) {
  Server server(options);
  return server.run();
}

}  // namespace qbridge
