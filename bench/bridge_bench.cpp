// Fan-out through the real quibbit-bridge: 50 doors in one room over
// loopback TCP, one of them talking. Every line goes back to all 50 (the
// sender included, as doors expect), so each line sent is 50 deliveries.
//
// Reported: deliveries per second, and the relay latency of every delivery
// (from the moment the line was written to the moment a door read it) at the
// 50th and 99th percentile. `window` is how many lines may be on their way
// at once: 1 measures an idle bridge, larger windows a busy one. A window is
// kept (rather than sending flat out) because the bridge rightly drops a
// door that falls too far behind.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_pump.h"
#include "bridge_run.h"

namespace {

constexpr int kDoors = 50;
constexpr int kLinesPerIteration = 200;
// What door0's lines start with: its display name and text colour.
constexpr std::string_view kPrefix = "|08-|07door0 |07";


struct Door {
  int fd = -1;
  std::string name;
  std::string in;
};

bool writeAll(int fd, const std::string &s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string packet(const Door &d, const std::string &toUser, const std::string &toRoom, const std::string &body) {
  return d.name + "~Bench_BBS~lobby~" + toUser + "~~" + toRoom + "~" + body + "~\n";
}

void BM_FanOut50Doors(benchmark::State &state) {
  const int window = static_cast<int>(state.range(0));
  BridgeRun bridge;
  // No per-sender packet limit: this measures the relay's fan-out, and one
  // sender here speaks far faster than any caller.
  if (!bridge.start({"--packet-rate", "0"})) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  std::vector<Door> doors(kDoors);
  std::vector<pollfd> fds;
  for (int i = 0; i < kDoors; ++i) {
    Door &d = doors[static_cast<std::size_t>(i)];
    d.name = "door" + std::to_string(i);
    d.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(bridge.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(d.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        !writeAll(d.fd, packet(d, "SERVER", "", "IAMHERE") + packet(d, "SERVER", "", "NEWROOM::lobby"))) {
      state.SkipWithError("connect failed");
      return;
    }
    fds.push_back({d.fd, POLLIN, 0});
  }

  // Settle: every door has its room once it has had its user list; then
  // a marker line clears out the join notices.
  std::vector<bool> joined(kDoors, false);
  int joinedCount = 0, ready = 0;
  const auto settleUntil = Clock::now() + std::chrono::seconds(30);
  while (joinedCount < kDoors && Clock::now() < settleUntil) {
    if (!pump(doors, fds, 100, [&](int i, std::string_view body) {
          if (body.substr(0, 9) == "USERLIST:" && !joined[static_cast<std::size_t>(i)]) {
            joined[static_cast<std::size_t>(i)] = true;
            ++joinedCount;
          }
        })) {
      break;
    }
  }
  Door &talker = doors[0];
  writeAll(talker.fd, packet(talker, "", "lobby", "ready"));
  while (joinedCount == kDoors && ready < kDoors && Clock::now() < settleUntil) {
    if (!pump(doors, fds, 100, [&](int, std::string_view body) { ready += body == "ready"; })) break;
  }
  if (ready < kDoors) {
    state.SkipWithError("the doors did not all join");
    return;
  }

  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(kLinesPerIteration) * kDoors * 64);
  std::int64_t delivered = 0;
  bool failed = false;
  for (auto _ : state) {
    std::vector<std::int64_t> sentAt(kLinesPerIteration);
    std::vector<int> arrivals(kLinesPerIteration, 0);
    int sent = 0, complete = 0;
    while (complete < kLinesPerIteration && !failed) {
      while (sent < kLinesPerIteration && sent - complete < window) {
        sentAt[static_cast<std::size_t>(sent)] = nowNs();
        // A line of ordinary length: display name, colour and some words.
        if (!writeAll(talker.fd, packet(talker, "", "lobby",
                                        std::string(kPrefix) + std::to_string(sent) +
                                            " the quick brown fox jumps over the lazy dog"))) {
          failed = true;
        }
        ++sent;
      }
      if (!pump(doors, fds, 1000, [&](int, std::string_view body) {
            if (body.substr(0, kPrefix.size()) != kPrefix) return;
            const int seq = std::atoi(std::string(body.substr(kPrefix.size())).c_str());
            if (seq < 0 || seq >= kLinesPerIteration) return;
            latencies.push_back(nowNs() - sentAt[static_cast<std::size_t>(seq)]);
            ++delivered;
            if (++arrivals[static_cast<std::size_t>(seq)] == kDoors) ++complete;
          })) {
        failed = true;
      }
    }
    if (failed) break;
  }
  if (failed) {
    state.SkipWithError("a door was closed by the bridge");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0
                             : static_cast<double>(latencies[static_cast<std::size_t>(
                                   p * static_cast<double>(latencies.size() - 1))]) /
                                   1000.0;
  };
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  for (Door &d : doors) ::close(d.fd);
}

BENCHMARK(BM_FanOut50Doors)->ArgName("window")->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
