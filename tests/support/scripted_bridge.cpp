/*
 * Plays the bridge side of a door's TCP link in tests. A background thread, started by the
 * constructor, polls a wake pipe, the loopback listener and at most one accepted client. It splits
 * what it receives into lines under mutex_ and notifies changed_ on each connect, read or close.
 * Calls from the test thread read that state under the same mutex, either waiting on changed_ or
 * re-checking every 20 ms. The destructor sets stop_, writes to the pipe so poll returns, and
 * joins the thread before closing the pipe.
 */
#include "scripted_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace qbtest {

// Each of the seven fields is followed by '~', the last one too, then a line feed:
// Packet("a","b","c","","","r","hi") gives "a~b~c~~~r~hi~\n".
std::string Packet(const std::string &fromUser, const std::string &fromSite, const std::string &fromRoom,
                   const std::string &toUser, const std::string &extension, const std::string &toRoom,
                   const std::string &body) {
  return fromUser + "~" + fromSite + "~" + fromRoom + "~" + toUser + "~" + extension + "~" + toRoom + "~" + body +
         "~\n";
}

std::string ServerNotice(const std::string &body, const std::string &toRoom, const std::string &toUser) {
  return Packet("SERVER", "KALO", toRoom, toUser, "", toRoom, body);
}

// Splits at every '~' and drops whatever follows the last one; a line with fewer than seven '~' is
// rejected, and fields past the seventh are ignored.
bool ParsePacket(const std::string &line, PacketFields *out) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at; (at = line.find('~', start)) != std::string::npos; start = at + 1)
    fields.push_back(line.substr(start, at - start));
  if (fields.size() < 7) return false;
  *out = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
  return true;
}

ScriptedBridge::ScriptedBridge() {
  listener_ = ListenOnLoopback(4, &port_);
  // Without a pipe both ends become -1; poll ignores a negative descriptor, so the thread then
  // sees stop_ only at its 100 ms poll timeout.
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

ScriptedBridge::~ScriptedBridge() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Wakes the thread out of poll so it sees stop_ at once; the pipe is closed only after join, so
  // the thread never polls a closed descriptor.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  thread_.join();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void ScriptedBridge::run() {
  for (;;) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = {wake_[0], POLLIN, 0};
    int listenIndex = -1, clientIndex = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      // The listener is polled only while no client is connected, so a second door that connects
      // waits in the backlog until the first connection ends.
      if (listener_.valid() && !client_.valid()) {
        listenIndex = n;
        fds[n++] = {listener_.get(), POLLIN, 0};
      }
      if (client_.valid()) {
        clientIndex = n;
        fds[n++] = {client_.get(), POLLIN, 0};
      }
    }
    if (poll(fds, static_cast<nfds_t>(n), 100) <= 0) continue;
    // A wake-up restarts the loop so the descriptor set is rebuilt from the current state, for
    // example after stopListening dropped the listener; other ready descriptors are handled on the
    // next pass.
    if (fds[0].revents) {
      char drain[16];
      (void)!read(wake_[0], drain, sizeof drain);
      continue;
    }
    if (listenIndex >= 0 && fds[listenIndex].revents) {
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        client_.reset(fd);
        connected_ = true;
        // connected_ is never cleared, so waitForClient succeeds for any earlier connection;
        // closed_ is cleared for the new one.
        closed_ = false;
        changed_.notify_all();
      }
    }
    if (clientIndex >= 0 && fds[clientIndex].revents) {
      char buffer[4096];
      ssize_t got = recv(fds[clientIndex].fd, buffer, sizeof buffer, 0);
      std::lock_guard<std::mutex> lock(mutex_);
      // Zero or an error ends the connection; a trailing part without a line feed stays in
      // partial_ and never reaches lines_.
      if (got <= 0) {
        client_.reset();
        closed_ = true;
      } else {
        partial_.append(buffer, static_cast<size_t>(got));
        // Moves every complete line out of partial_ without its line feed: "a~\nb" yields "a~" and
        // keeps "b".
        for (size_t at; (at = partial_.find('\n')) != std::string::npos;) {
          lines_.push_back(partial_.substr(0, at));
          partial_.erase(0, at + 1);
        }
      }
      changed_.notify_all();
    }
  }
}

bool ScriptedBridge::waitForClient(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return connected_; });
}

// The descriptor is read under the lock but written outside it, so a slow write does not hold up
// the reader thread.
bool ScriptedBridge::send(const std::string &bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = client_.get();
  }
  return fd >= 0 && WriteAll(fd, bytes);
}

void ScriptedBridge::disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  // shutdown, not close: the reader thread then gets end of file, resets client_ and sets closed_.
  if (client_.valid()) shutdown(client_.get(), SHUT_RDWR);
}

void ScriptedBridge::stopListening() {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_.reset();
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

std::vector<std::string> ScriptedBridge::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<PacketFields> ScriptedBridge::packets() const {
  std::vector<PacketFields> result;
  for (const std::string &line : lines()) {
    PacketFields p;
    if (ParsePacket(line, &p)) result.push_back(p);
  }
  return result;
}

// Re-parses every line on each pass and then sleeps on changed_ for at most 20 ms, so a
// notification that comes between the check and the wait costs no more than one 20 ms step.
bool ScriptedBridge::waitForBody(const std::string &body, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto &p : packets())
      if (p.body == body) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return false;
}

bool ScriptedBridge::waitForBodyContaining(const std::string &text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto &p : packets())
      if (p.body.find(text) != std::string::npos) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return false;
}

bool ScriptedBridge::waitForPacketCount(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (packets().size() >= count) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return false;
}

// closed_ is set by the reader thread when recv returns zero or fails, and it is cleared again if
// another client connects.
bool ScriptedBridge::waitForClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

}  // namespace qbtest
