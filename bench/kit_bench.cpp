// What the kit costs: output with colour changes, code page conversion,
// and how little processor time a wait for the caller's keys takes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "BXCom.h"
#include "brannix.h"
#include "kit_on_loopback.h"

namespace {


qbbench::KitOnLoopback &kit() {
  static auto *instance = new qbbench::KitOnLoopback;
  return *instance;
}

void BM_PrintfWithColourNames(benchmark::State &state) {
  kit();
  for (auto _ : state) bx_printf("`bright yellow blue`%-10s`` says: `bright white`%s``\r\n", "caller", "hello there");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintfWithColourNames);

void BM_DispStr(benchmark::State &state) {
  kit();
  const char *line = "The quick brown fox jumps over the lazy dog.\r\n";
  for (auto _ : state) bx_disp_str(line);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(strlen(line)));
}
BENCHMARK(BM_DispStr);

void BM_CursorAndClearLine(benchmark::State &state) {
  kit();
  for (auto _ : state) {
    bx_set_cursor(24, 1);
    bx_clr_line();
  }
}
BENCHMARK(BM_CursorAndClearLine);

// A chat area of 21 rows, each a time-stamped line from a caller in that
// caller's colour, as the door shows them.
void fillChatArea(int offset) {
  for (int row = 1; row <= 21; ++row) {
    bx_set_cursor(row, 1);
    int n = row + offset;
    bx_printf("`grey`[21:%02d] `bright %s`<%s>`` %s %d", n % 60, (n % 3) ? "cyan" : "yellow",
              (n % 3) ? "Zephyr" : "moonbeam", "has anyone tried the new door game on node two yet? line", n);
  }
}

// What scrolling the full 21-row chat area by one line costs on the
// caller's line, in bytes, and in time.
void BM_ScrollChatAreaOneLine(benchmark::State &state) {
  qbbench::KitOnLoopback &k = kit();
  uint64_t bytes = 0;
  int64_t scrolls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fillChatArea(static_cast<int>(scrolls));
    bx_set_cursor(25, 1);
    uint64_t before = k.settledBytes();
    state.ResumeTiming();
    bx_scroll(1, 1, 80, 21, 1, 0);
    state.PauseTiming();
    bytes += k.settledBytes() - before;
    ++scrolls;
    state.ResumeTiming();
  }
  state.counters["bytes_per_scroll"] = static_cast<double>(bytes) / static_cast<double>(scrolls);
}
BENCHMARK(BM_ScrollChatAreaOneLine)->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_CP437ToUtf8(benchmark::State &state) {
  uint8_t data[4096];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    int length = sizeof data;
    uint8_t *out = BXComCP437ToUnicode(data, &length);
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof data));
}
BENCHMARK(BM_CP437ToUtf8);

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A caller who types nothing: how much processor time does a wait for a
// key take, per second of waiting?  (A busy loop would be close to 1.)
void BM_IdleKeyWaitCpuShare(benchmark::State &state) {
  kit();
  for (auto _ : state) {
    double before = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    BXInputEvent event;
    bx_get_input(&event, 500, BX_GETIN_NORMAL);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_share"] = (cpuSeconds() - before) / wall;
  }
}
BENCHMARK(BM_IdleKeyWaitCpuShare)->Iterations(4)->Unit(benchmark::kMillisecond);

// The shortest wait: how long does bx_get_input with a 1 ms time-out take
// when no key comes?
void BM_OneMillisecondInputWait(benchmark::State &state) {
  kit();
  for (auto _ : state) {
    BXInputEvent event;
    benchmark::DoNotOptimize(bx_get_input(&event, 1, BX_GETIN_NORMAL));
  }
}
BENCHMARK(BM_OneMillisecondInputWait)->Unit(benchmark::kMicrosecond);

// A wake from another thread ends a long wait: the time from the wake to
// the return.
void BM_WakeLatency(benchmark::State &state) {
  kit();
  for (auto _ : state) {
    std::atomic<bool> waiting{false};
    std::chrono::steady_clock::time_point woke;
    std::thread waker([&] {
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      woke = std::chrono::steady_clock::now();
      bx_wake_input();
    });
    waiting = true;
    BXInputEvent event;
    bx_get_input(&event, 10000, BX_GETIN_NORMAL);
    auto returned = std::chrono::steady_clock::now();
    waker.join();
    state.SetIterationTime(std::chrono::duration<double>(returned - woke).count());
  }
}
BENCHMARK(BM_WakeLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
