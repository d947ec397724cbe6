// One room of `doors` doors (150, or 3 to see the network's own share of a
// delivery), two ways, side by side in one run:
//   bridges:1  one quibbit-bridge without a network, all doors on it;
//   bridges:3  three bridges linked through a three-node NATS cluster (each
//              bridge on its own node), a third of the doors on each.
// One door of the first bridge talks; every line goes to all doors (the
// sender included). Reported: deliveries per second, and the latency of
// each delivery (line written -> line read by a door) at the 50th and 99th
// percentile, over all doors and (x_ counters) over the doors of the other
// bridges only. `window` is how many lines may be on their way at once: 1
// is an idle network, 32 a busy one.
//
// QB_BEFORE_BRIDGE=<path of another quibbit-bridge> runs every measurement
// for that build too, side by side with this one.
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
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge_pump.h"
#include "bridge_run.h"
#include "nats_cluster.h"
#include "net.h"
#include "temp_dir.h"

namespace {

constexpr int kLinesPerIteration = 200;
constexpr std::string_view kPrefix = "|07talker |07";


struct Door {
  qbtest::UniqueFd fd;
  std::string name;
  int bridge = 0;
  std::string in;
};

std::string packet(const Door &d, std::string_view toUser, std::string_view toRoom, std::string_view body) {
  std::string p = d.name;
  p += "~Bench_";
  p += std::to_string(d.bridge);
  p += "~lobby~";
  p += toUser;
  p += "~~";
  p += toRoom;
  p += '~';
  p += body;
  p += "~\n";
  return p;
}

void BM_OneRoom(benchmark::State &state, const std::string &program) {
  const int bridges = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  const int kDoors = static_cast<int>(state.range(2));
  std::unique_ptr<qbtest::NatsCluster> nats;
  if (bridges > 1) {
    nats = std::make_unique<qbtest::NatsCluster>();
    if (!nats->start(3)) {
      state.SkipWithError(nats->error().c_str());
      return;
    }
  }
  std::vector<std::unique_ptr<BridgeRun>> runs;
  for (int b = 0; b < bridges; ++b) {
    runs.push_back(std::make_unique<BridgeRun>());
    // No per-caller packet limit: one talker here speaks far faster than
    // any caller.
    std::vector<std::string> args{"--packet-rate", "0"};
    if (nats) args.insert(args.end(), {"--network", nats->urls(b % 3), "--network-name", "bench" + std::to_string(b)});
    if (!runs.back()->start(args, program)) {
      state.SkipWithError("a bridge did not start");
      return;
    }
  }

  std::vector<Door> doors(kDoors);
  std::vector<pollfd> fds;
  for (int i = 0; i < kDoors; ++i) {
    Door &d = doors[static_cast<std::size_t>(i)];
    d.bridge = i % bridges;
    d.name = i == 0 ? "talker" : "door" + std::to_string(i);
    d.fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(runs[static_cast<std::size_t>(d.bridge)]->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(d.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(d.fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        !qbtest::WriteAll(d.fd.get(), packet(d, "SERVER", "", "IAMHERE") + packet(d, "SERVER", "", "NEWROOM::lobby"))) {
      state.SkipWithError("connect failed");
      return;
    }
    fds.push_back({d.fd.get(), POLLIN, 0});
  }

  // Settled when a marker line from the talker reaches every door.
  Door &talker = doors[0];
  int ready = 0;
  const auto settleUntil = Clock::now() + std::chrono::seconds(60);
  auto nextMarker = Clock::now();
  while (ready < kDoors && Clock::now() < settleUntil) {
    if (Clock::now() >= nextMarker) {
      ready = 0;
      qbtest::WriteAll(talker.fd.get(), packet(talker, "", "lobby", "ready"));
      nextMarker = Clock::now() + std::chrono::seconds(2);
    }
    if (!pump(doors, fds, 50, [&](int, std::string_view body) { ready += body == "ready"; })) break;
  }
  if (ready < kDoors) {
    state.SkipWithError("the doors did not all join");
    return;
  }
  // Let late markers pass.
  pump(doors, fds, 500, [](int, std::string_view) {});

  std::vector<std::int64_t> all, cross;
  std::int64_t delivered = 0;
  bool failed = false;
  for (auto _ : state) {
    std::vector<std::int64_t> sentAt(kLinesPerIteration);
    std::vector<int> arrivals(kLinesPerIteration, 0);
    int sent = 0, complete = 0;
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    while (complete < kLinesPerIteration && !failed) {
      while (sent < kLinesPerIteration && sent - complete < window) {
        sentAt[static_cast<std::size_t>(sent)] = nowNs();
        failed |= !qbtest::WriteAll(talker.fd.get(),
                                    packet(talker, "", "lobby",
                                           std::string(kPrefix) + std::to_string(sent) +
                                               " the quick brown fox jumps over the lazy dog"));
        ++sent;
      }
      if (!pump(doors, fds, 1000, [&](int i, std::string_view body) {
            if (body.substr(0, kPrefix.size()) != kPrefix) return;
            const int seq = std::atoi(std::string(body.substr(kPrefix.size())).c_str());
            if (seq < 0 || seq >= kLinesPerIteration) return;
            const std::int64_t took = nowNs() - sentAt[static_cast<std::size_t>(seq)];
            all.push_back(took);
            if (doors[static_cast<std::size_t>(i)].bridge != talker.bridge) cross.push_back(took);
            ++delivered;
            if (++arrivals[static_cast<std::size_t>(seq)] == kDoors) ++complete;
          })) {
        failed = true;
      }
      if (Clock::now() > giveUp) failed = true;
    }
    if (failed) break;
  }
  if (failed) {
    state.SkipWithError("a door was dropped or lines went missing");
    return;
  }
  auto pct = [](std::vector<std::int64_t> &v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
  };
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = pct(all, 0.50);
  state.counters["p99_us"] = pct(all, 0.99);
  if (bridges > 1) {
    state.counters["x_p50_us"] = pct(cross, 0.50);
    state.counters["x_p99_us"] = pct(cross, 0.99);
  }
}

int registerAll() {
  std::vector<std::pair<std::string, std::string>> bridges = {{"this", QB_BRIDGE_PROGRAM}};
  if (const char *before = getenv("QB_BEFORE_BRIDGE"); before && *before) bridges.insert(bridges.begin(), {"before", before});
  // The room of 150 doors, then the network's own part of a delivery: one
  // door on each bridge, so that reading 150 sockets does not hide it.
  const std::vector<std::vector<std::int64_t>> rows = {{1, 1, 150}, {3, 1, 150}, {1, 32, 150}, {3, 32, 150},
                                                       {1, 1, 3},   {3, 1, 3}};
  for (const auto &row : rows)
    for (const auto &[name, path] : bridges)
      benchmark::RegisterBenchmark(("OneRoom/" + name).c_str(), BM_OneRoom, path)
          ->ArgNames({"bridges", "window", "doors"})
          ->Args(row)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  return 0;
}

const int gRegistered = registerAll();

}  // namespace
