// Reading what a bridge sends to many protocol clients at once, for the
// bridge benchmarks: one poll over every client, each complete line's body
// (the seventh field) handed on with the client's index.
#ifndef QUIBBIT_BENCH_BRIDGE_PUMP_H
#define QUIBBIT_BENCH_BRIDGE_PUMP_H

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Clock = std::chrono::steady_clock;

// A time stamp for delivery latencies: sent and received on the same clock.
inline std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// `Door` is any client with a `std::string in` that keeps an unfinished
// line between calls. Calls onBody(index, body) for each line read; false
// when a client's connection was closed.
template <typename Door, typename F>
bool pump(std::vector<Door> &doors, std::vector<pollfd> &fds, int timeoutMs, F onBody) {
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return true;
  char buf[65536];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    Door &d = doors[i];
    d.in.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = d.in.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::size_t p = start;
      for (int f = 0; f < 6 && p < nl; ++f) p = d.in.find('~', p) + 1;
      const std::size_t end = std::min(d.in.find('~', p), nl);
      onBody(static_cast<int>(i), std::string_view(d.in).substr(p, end - p));
    }
    d.in.erase(0, start);
  }
  return true;
}

#endif
