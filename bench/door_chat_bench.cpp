// The door end to end, as a caller on a pseudo-terminal sees it, against a
// scripted bridge: how fast a line from the bridge reaches the caller's
// screen, how many lines a burst moves per second, and what an idle chat
// costs in processor time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common.h"
#include "door_fixture.h"
#include "process_stats.h"
#include "pty_process.h"
#include "scripted_bridge.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

// One door in chat, kept for the whole run.
struct ChattingDoor {
  qbtest::TempDir tmp{"qbbench"};
  std::string dir;
  qbtest::ScriptedBridge bridge;
  qbtest::PtyProcess door;
  bool ready = false;

  // Each setup step returns early on failure and leaves `ready` false; the door must reach its
  // menu before the chat key is sent, and the bridge must then see a client and a NEWROOM body.
  ChattingDoor() {
    if (!tmp.ok()) return;
    dir = tmp.path();
    if (!qbtest::WriteDoorConfig(dir, bridge.port(), "Bench BBS") || !qbtest::WriteReturningUser(dir, "Sysop")) return;
    qbtest::PtyOptions options = qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir, {"-L"});
    if (!door.start(options) || !door.read_until("Make a selection", 5s)) return;
    door.write("c");
    ready = bridge.waitForClient(5s) && bridge.waitForBodyContaining("NEWROOM::", 5s);
    // Drains what entering chat printed, so the first measured line does not wait behind it.
    door.read_until_quiet(200ms, 2s);
  }
  ~ChattingDoor() { door.kill(); }
};

ChattingDoor &door() {
  // Built once and never deleted, so all three benchmarks share one door and bridge, and the
  // destructor does not run at exit.
  static ChattingDoor *instance = new ChattingDoor;
  return *instance;
}

void BM_LineLatency(benchmark::State &state) {
  ChattingDoor &d = door();
  if (!d.ready) {
    state.SkipWithError("the door did not get into chat");
    return;
  }
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    std::string marker = "latency-" + std::to_string(n++);
    // Searching only output after `from`, with a new marker each iteration, keeps earlier lines
    // from matching.
    size_t from = d.door.output().size();
    auto start = std::chrono::steady_clock::now();
    d.bridge.send(qbtest::Packet("Ann", "HerBBS", "lobby", "", "", "lobby", marker));
    if (!d.door.read_until(marker, 5s, from)) {
      state.SkipWithError("line never arrived");
      return;
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    samples.push_back(seconds);
    // With manual time, only the interval from sending to the marker appearing is counted.
    state.SetIterationTime(seconds);
  }
  std::sort(samples.begin(), samples.end());
  // With 1000 samples this takes index 500.
  state.counters["median_ms"] = samples[samples.size() / 2] * 1000;
  // With 1000 samples, 1000 * 99 / 100 = 990; the min keeps the index in range, e.g. one sample
  // gives index 0.
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1000;
}
BENCHMARK(BM_LineLatency)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

void BM_BurstOfLines(benchmark::State &state) {
  ChattingDoor &d = door();
  if (!d.ready) {
    state.SkipWithError("the door did not get into chat");
    return;
  }
  for (auto _ : state) {
    std::string burst;
    for (int i = 0; i < 1000; ++i)
      burst += qbtest::Packet("Ann", "HerBBS", "lobby", "", "", "lobby", "burst line " + std::to_string(i));
    // The burst is built before the clock starts, so only delivery and display are timed.
    size_t from = d.door.output().size();
    auto start = std::chrono::steady_clock::now();
    d.bridge.send(burst);
    if (!d.door.read_until("burst line 999", 60s, from)) {
      state.SkipWithError("burst never finished");
      return;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    // Set anew each iteration, so the last of the three is what gets reported.
    state.counters["lines_per_second"] = 1000 / seconds;
  }
}
BENCHMARK(BM_BurstOfLines)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IdleChatCpu(benchmark::State &state) {
  ChattingDoor &d = door();
  if (!d.ready) {
    state.SkipWithError("the door did not get into chat");
    return;
  }
  for (auto _ : state) {
    // Lets output left by earlier benchmarks die down before CPU is sampled.
    d.door.read_until_quiet(300ms, 2s);
    double before = qbbench::CpuSeconds(d.door.pid());
    d.door.read_for(10s);
    double used = qbbench::CpuSeconds(d.door.pid()) - before;
    // CPU seconds over the 10 s window as a share of one core: 0.05 s used gives 0.5.
    state.counters["cpu_percent_of_a_core"] = used / 10.0 * 100;
  }
}
BENCHMARK(BM_IdleChatCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
