// What a chat line costs: the bytes that travel to the caller for each line
// shown on an 80 x 24 screen, and how many lines per second the chat area
// can take.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "door.h"
#include "kit_on_loopback.h"

namespace {


qbbench::KitOnLoopback &kit() {
  static auto *instance = new qbbench::KitOnLoopback(80, 24);
  return *instance;
}

// A fresh chat: the two lists as chat start leaves them.
void freshLists() {
  std::lock_guard<std::mutex> guard(gScrollLock);
  free(gScrollBack);
  free(gMentions);
  gScrollBack = strdup("|15 * * * TOP OF SCROLLBACK * * *|07\n");
  gMentions = strdup("|15 * * * MENTIONS * * *|07\n");
}

// Lines as they come from the network: a coloured display name, the
// sender's text colour, then the text.
const char *kLines[] = {
    "|08<|11Zephyr|08> |07hi all",
    "|08<|14moonbeam|08> |07has anyone tried the new door game on node two yet? it looks fun",
    "|08<|10Alice|08> |15here is a longer thought that goes on for a while, long enough that the chat area has "
    "to wrap it onto a second row and maybe even a third one before it ends",
};
const char *kKindNames[] = {"short", "typical", "wrapped"};

// Other people's lines between the measured ones, so that neighbouring rows
// differ as they do in a running chat.
const char *kChatter[] = {
    "|08<|13Bob|08> |07lol",
    "|08<|12Carol|08> |11anyone up for a game of chess later tonight?",
    "|08<|09dave|08> |07brb, coffee",
    "|08<|10Eve|08> |14welcome back! the file area got some new uploads today, check them out",
};

// A chat area already full of varied lines.
void fillChatArea() {
  for (int i = 0; i < 21; ++i) displayMessage(kChatter[i % 4], false);
}

// Bytes the caller receives for each new line, with the chat area full.
void BM_BytesPerChatLine(benchmark::State &state) {
  qbbench::KitOnLoopback &k = kit();
  const char *line = kLines[state.range(0)];
  const bool mention = state.range(1) != 0;
  state.SetLabel(std::string(kKindNames[state.range(0)]) + (mention ? " mention" : ""));
  freshLists();
  fillChatArea();
  uint64_t bytes = 0;
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t before = k.settledBytes();
    state.ResumeTiming();
    displayMessage(line, mention);
    state.PauseTiming();
    bytes += k.settledBytes() - before;
    ++lines;
    displayMessage(kChatter[lines % 4], false);
    state.ResumeTiming();
  }
  state.counters["bytes_per_line"] = static_cast<double>(bytes) / static_cast<double>(lines);
  state.counters["text_bytes"] = static_cast<double>(strlen(line));
}
BENCHMARK(BM_BytesPerChatLine)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

// Lines shown per second: stamp, wrap, record, scroll and write.  The
// scrollback starts afresh every thousand lines, as the length of a chat
// rather than of the benchmark decides its size.
void BM_LinesPerSecond(benchmark::State &state) {
  kit();
  const char *line = kLines[state.range(0)];
  state.SetLabel(kKindNames[state.range(0)]);
  freshLists();
  int64_t count = 0;
  fillChatArea();
  for (auto _ : state) {
    displayMessage(line, false);
    if (++count % 1000 == 0) {
      state.PauseTiming();
      freshLists();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinesPerSecond)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Recording only, as while the viewer is open: what a line costs when the
// chat already holds this many lines (every line is appended at the end of
// one text, so a long chat makes each append dearer).
void BM_RecordWhilePaused(benchmark::State &state) {
  kit();
  auto refill = [&] {
    freshLists();
    for (int64_t i = 0; i < state.range(0); ++i) addToScrollBack(kLines[1], 0);
  };
  refill();
  gIsChatPaused = true;
  int64_t count = 0;
  for (auto _ : state) {
    displayMessage(kLines[1], false);
    if (++count % 1000 == 0) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
  }
  gIsChatPaused = false;
  state.SetItemsProcessed(state.iterations());
  freshLists();
}
BENCHMARK(BM_RecordWhilePaused)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
