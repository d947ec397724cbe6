// The door as a caller on a telnet-style connection meets it: the real
// door, handed a TCP socket by a BBSDEV.DRP drop file, chatting with a
// scripted bridge, with a caller's end on 127.0.0.1 that keeps its default
// socket settings (delayed ACKs and all).  Reported per screen update:
// bytes and write calls to the caller (counted inside the door by the
// send_counter library), key-echo latency, burst speed and processor time
// per line, wake-ups of an idle chat, and the time to the main menu.
//
// QB_BEFORE_DOOR=<path of another quibbit> runs every measurement for that
// door as well, right next to this build's, so the two can be compared
// figure by figure in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "door_fixture.h"
#include "process_stats.h"
#include "net.h"
#include "pty_process.h"
#include "scripted_bridge.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct WireCounters {
  std::atomic<uint64_t> calls;
  std::atomic<uint64_t> bytes;
};

std::string bbsdev(int handle, int cols, int rows) {
  const std::vector<std::string> lines = {"1.0",       "socket", std::to_string(handle), "Sysop", "sysop-1",
                                          std::to_string(cols),  std::to_string(rows),   "Y",     "N",
                                          "",          "",       "IBM437",               "en-US", "x",
                                          "Bench BBS", "The Sysop", "100",              "1",     "N"};
  std::string text;
  for (const auto &line : lines) text += line + "\n";
  return text;
}

// One door on a socket, its caller's end, its screen as the caller sees it.
class WireDoor {
 public:
  WireDoor(const std::string &program, int cols, int rows)
      : rows_(rows), screen_(rows, cols, qbtest::VTermScreen::Encoding::Cp437) {
    if (!tmp_.ok()) return;
    const std::string dir = tmp_.path();
    if (!qbtest::WriteDoorConfig(dir, bridge_.port(), "Bench BBS") || !qbtest::WriteReturningUser(dir, "Sysop"))
      return;
    const std::string counterFile = tmp_.write("counters", std::string(sizeof(WireCounters), '\0'));
    int file = open(counterFile.c_str(), O_RDWR);
    if (file < 0) return;
    void *map = mmap(nullptr, sizeof(WireCounters), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    close(file);
    if (map == MAP_FAILED) return;
    counters_ = static_cast<WireCounters *>(map);

    qbtest::FdPair pair;
    if (!qbtest::MakeTcpPair(&pair)) return;
    caller_ = std::move(pair.a);
    int inherited = dup(pair.b.get());  // without close-on-exec, for the door
    pair.b.reset();
    qbtest::PtyOptions options = qbtest::DoorPtyOptions(program, dir, {});
    options.rows = rows;
    options.cols = cols;
    options.unset_env = {"TASK", "SBBSNNUM", "LANG", "LC_ALL", "LC_CTYPE"};
    options.env = {{"BBSDEV_DRP", tmp_.write("BBSDEV.DRP", bbsdev(inherited, cols, rows))},
                   {"LD_PRELOAD", QB_SEND_COUNTER_LIB},
                   {"QB_COUNT_FD", std::to_string(inherited)},
                   {"QB_COUNT_FILE", counterFile}};
    started_ = Clock::now();
    bool ok = door_.start(options);
    close(inherited);
    if (!ok) return;
    menu_ = readUntil([&] { return seen_.find("Make a selection") != std::string::npos; }, 10s);
    if (menu_) menuSeconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
  }
  ~WireDoor() {
    door_.kill();
    if (counters_) munmap(counters_, sizeof(WireCounters));
  }

  bool atMenu() const { return menu_; }
  double secondsToMenu() const { return menuSeconds_; }
  pid_t pid() const { return door_.pid(); }
  const qbtest::VTermScreen &screen() const { return screen_; }
  qbtest::ScriptedBridge &bridge() { return bridge_; }
  uint64_t calls() const { return counters_->calls.load(); }
  uint64_t bytes() const { return counters_->bytes.load(); }
  const std::string &seen() const { return seen_; }

  bool enterChat() {
    if (!menu_ || !qbtest::WriteAll(caller_.get(), "c")) return false;
    if (!bridge_.waitForClient(5s) || !bridge_.waitForBodyContaining("NEWROOM::", 5s)) return false;
    return settle(300ms);
  }
  bool type(std::string_view keys) { return qbtest::WriteAll(caller_.get(), keys); }

  // Reads what arrives, feeding the screen, until `done` holds.
  template <typename Done>
  bool readUntil(Done done, Clock::duration timeout) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !readSome(static_cast<int>(left))) return done();
    }
    return true;
  }
  // Reads until nothing has come for `quiet`.
  bool settle(std::chrono::milliseconds quiet) {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until)
      if (!readSome(static_cast<int>(quiet.count()))) return true;
    return false;
  }
  // The status row that shows the length of the line being typed.
  bool counterShows(int length) const {
    char text[16];
    snprintf(text, sizeof text, "%03d/", length);
    return screen_.row_text(rows_ - 2).find(text) != std::string::npos;
  }
  bool inputRowStartsWith(const std::string &text) const { return screen_.row_text(rows_ - 1).rfind(text, 0) == 0; }

 private:
  bool readSome(int timeout_ms) {
    struct pollfd pfd = {caller_.get(), POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    char buffer[65536];
    ssize_t got = read(caller_.get(), buffer, sizeof buffer);
    if (got <= 0) return false;
    std::string_view data(buffer, static_cast<size_t>(got));
    seen_.append(data);
    screen_.feed(data);
    return true;
  }

  qbtest::TempDir tmp_{"qbwire"};
  int rows_;
  qbtest::ScriptedBridge bridge_;
  qbtest::PtyProcess door_;
  qbtest::UniqueFd caller_;
  WireCounters *counters_ = nullptr;
  qbtest::VTermScreen screen_;
  std::string seen_;
  Clock::time_point started_;
  bool menu_ = false;
  double menuSeconds_ = 0;
};

std::string packet(const std::string &body) { return qbtest::Packet("Ann", "HerBBS", "lobby", "", "", "lobby", body); }

// A chat line of 60 visible characters: "<Ann> " and 54 of text.
std::string sixtyCharacterLine(const std::string &marker) {
  std::string text = marker + " ";
  while (text.size() < 54) text += "the quick brown fox jumps over the lazy dog ";
  text.resize(54);
  return "|08<|11Ann|08> |07" + text;
}

// Background lines so that neighbouring rows differ as in a running chat.
const char *const kChatter[] = {
    "|08<|13Bob|08> |07lol",
    "|08<|12Carol|08> |11anyone up for a game of chess later tonight?",
    "|08<|09dave|08> |07brb, coffee",
    "|08<|10Eve|08> |14welcome back! the file area got some new uploads today, check them out",
};

bool fillChatArea(WireDoor &door, int rows) {
  std::string lines;
  for (int i = 0; i < rows; ++i) lines += packet(kChatter[i % 4]);
  door.bridge().send(lines);
  return door.settle(300ms);
}

// Each screen update is read until the caller's end has been quiet this
// long: longer than a delayed ACK, so a stalled update is still counted
// whole.
constexpr auto kQuiet = 120ms;

void BM_ChatLine(benchmark::State &state, std::string program, int cols, int rows) {
  for (auto _ : state) {
    WireDoor door(program, cols, rows);
    if (!door.enterChat() || !fillChatArea(door, rows)) {
      state.SkipWithError("the door did not get into chat");
      return;
    }
    constexpr int kLines = 20;
    uint64_t bytes = 0, calls = 0;
    for (int i = 0; i < kLines; ++i) {
      const std::string marker = "line" + std::to_string(100 + i);
      const uint64_t bytesBefore = door.bytes(), callsBefore = door.calls();
      door.bridge().send(packet(sixtyCharacterLine(marker)));
      if (!door.readUntil([&] { return door.screen().contains(marker); }, 5s)) {
        state.SkipWithError("a line never arrived");
        return;
      }
      door.settle(kQuiet);
      bytes += door.bytes() - bytesBefore;
      calls += door.calls() - callsBefore;
    }
    state.counters["bytes_per_line"] = static_cast<double>(bytes) / kLines;
    state.counters["writes_per_line"] = static_cast<double>(calls) / kLines;
  }
}

void BM_TypedCharacters(benchmark::State &state, std::string program) {
  for (auto _ : state) {
    WireDoor door(program, 80, 24);
    if (!door.enterChat()) {
      state.SkipWithError("the door did not get into chat");
      return;
    }
    constexpr int kLineLength = 60;
    constexpr int kLinesTyped = 2;
    std::vector<double> latencies;
    uint64_t bytes = 0, calls = 0;
    for (int line = 0; line < kLinesTyped; ++line) {
      std::string typed;
      const uint64_t bytesBefore = door.bytes(), callsBefore = door.calls();
      for (int i = 0; i < kLineLength; ++i) {
        const char key = static_cast<char>('a' + (i + line) % 26);
        typed += key;
        const auto start = Clock::now();
        door.type(std::string(1, key));
        const int length = static_cast<int>(typed.size());
        if (!door.readUntil([&] { return door.counterShows(length) && door.inputRowStartsWith(typed); }, 5s)) {
          state.SkipWithError("a key was never echoed");
          return;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The next key comes as a typist's would, 10 to 60 ms later, not
        // after the connection has gone quiet: the caller's end then
        // acknowledges with its next key, as a real terminal does.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + (i * 37) % 50));
      }
      door.settle(kQuiet);
      bytes += door.bytes() - bytesBefore;
      calls += door.calls() - callsBefore;
      door.type("\r");
      door.bridge().waitForBodyContaining(typed, 5s);
      door.settle(kQuiet);
    }
    std::sort(latencies.begin(), latencies.end());
    const double keys = static_cast<double>(latencies.size());
    state.counters["bytes_per_key"] = static_cast<double>(bytes) / keys;
    state.counters["writes_per_key"] = static_cast<double>(calls) / keys;
    state.counters["echo_p50_ms"] = latencies[latencies.size() / 2];
    state.counters["echo_p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["echo_max_ms"] = latencies.back();
    state.counters["echo_over_10ms"] =
        static_cast<double>(std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > 10; }));
  }
}

void BM_Burst(benchmark::State &state, std::string program, int cols, int rows) {
  for (auto _ : state) {
    WireDoor door(program, cols, rows);
    if (!door.enterChat()) {
      state.SkipWithError("the door did not get into chat");
      return;
    }
    constexpr int kLines = 2000;
    std::string burst;
    for (int i = 0; i < kLines; ++i) burst += packet(sixtyCharacterLine("burst" + std::to_string(10000 + i)));
    const std::string last = "burst" + std::to_string(10000 + kLines - 1);
    const double cpuBefore = qbbench::CpuSeconds(door.pid());
    const size_t from = door.seen().size();
    const auto start = Clock::now();
    door.bridge().send(burst);
    size_t searched = from;
    bool done = door.readUntil(
        [&] {
          const std::string &seen = door.seen();
          size_t at = searched > last.size() ? searched - last.size() : 0;
          searched = seen.size();
          return seen.find(last, at) != std::string::npos;
        },
        120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) {
      state.SkipWithError("the burst never finished");
      return;
    }
    const double cpu = qbbench::CpuSeconds(door.pid()) - cpuBefore;
    state.counters["lines_per_second"] = kLines / seconds;
    state.counters["cpu_us_per_line"] = cpu / kLines * 1e6;
  }
}

void BM_IdleChat(benchmark::State &state, std::string program) {
  for (auto _ : state) {
    WireDoor door(program, 80, 24);
    if (!door.enterChat()) {
      state.SkipWithError("the door did not get into chat");
      return;
    }
    door.settle(500ms);
    constexpr auto kIdle = 5s;
    const uint64_t before = qbbench::ContextSwitches(door.pid());
    const double cpuBefore = qbbench::CpuSeconds(door.pid());
    door.settle(std::chrono::duration_cast<std::chrono::milliseconds>(kIdle));
    const double seconds = std::chrono::duration<double>(kIdle).count();
    state.counters["wakeups_per_second"] = static_cast<double>(qbbench::ContextSwitches(door.pid()) - before) / seconds;
    state.counters["cpu_percent"] = (qbbench::CpuSeconds(door.pid()) - cpuBefore) / seconds * 100;
  }
}

void BM_StartUpToMenu(benchmark::State &state, std::string program) {
  std::vector<double> times;
  for (auto _ : state) {
    WireDoor door(program, 80, 24);
    if (!door.atMenu()) {
      state.SkipWithError("the menu never came");
      return;
    }
    times.push_back(door.secondsToMenu() * 1000);
    // The door counts a write once it has returned, which may be after
    // its bytes have arrived here.
    door.settle(kQuiet);
    state.counters["menu_bytes"] = static_cast<double>(door.bytes());
    state.counters["menu_writes"] = static_cast<double>(door.calls());
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
}

// Every measurement for each door, the one under test and (when named)
// the one to compare with, side by side.
int registerAll() {
  std::vector<std::pair<std::string, std::string>> doors = {{"this", QB_DOOR_PROGRAM}};
  if (const char *before = getenv("QB_BEFORE_DOOR"); before && *before) doors.insert(doors.begin(), {"before", before});
  for (auto [cols, rows] : {std::pair{80, 24}, std::pair{132, 50}})
    for (const auto &[name, path] : doors)
      benchmark::RegisterBenchmark(("ChatLine/" + std::to_string(cols) + "x" + std::to_string(rows) + "/" + name).c_str(),
                                   BM_ChatLine, path, cols, rows)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  for (const auto &[name, path] : doors)
    benchmark::RegisterBenchmark(("TypedCharacters/80x24/" + name).c_str(), BM_TypedCharacters, path)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  for (const auto &[name, path] : doors)
    benchmark::RegisterBenchmark(("Burst/80x24/" + name).c_str(), BM_Burst, path, 80, 24)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  for (const auto &[name, path] : doors)
    benchmark::RegisterBenchmark(("IdleChat/" + name).c_str(), BM_IdleChat, path)->Iterations(1)->Unit(
        benchmark::kSecond);
  for (const auto &[name, path] : doors)
    benchmark::RegisterBenchmark(("StartUpToMenu/" + name).c_str(), BM_StartUpToMenu, path)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  return 0;
}

const int gRegistered = registerAll();

}  // namespace
