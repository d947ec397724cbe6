// The kit, started once for a whole benchmark run, with the caller on a
// loopback socket whose far end a thread keeps reading and counting.
#ifndef QBBENCH_KIT_ON_LOOPBACK_H
#define QBBENCH_KIT_ON_LOOPBACK_H

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "brannix.h"
#include "net.h"

namespace qbbench {

struct KitOnLoopback {
  int caller = -1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytesToCaller{0};
  std::thread drain;

  // A width or length of 0 keeps the kit's defaults.
  explicit KitOnLoopback(uint8_t width = 0, uint16_t length = 0) {
    qbtest::FdPair pair;
    qbtest::MakeTcpPair(&pair);
    caller = pair.a.release();
    bx_control.bx_force_local = true;
    bx_control.bx_disable = BX_DISABLE_NAME_PROMPT;
    bx_control.use_socket = true;
    bx_control.open_handle = pair.b.release();
    bx_control.bx_noexit = true;
    bx_control.user_screenwidth = width;
    bx_control.user_screen_length = length;
    bx_init();
    bx_control.user_ansi = true;
    bx_control.bx_inactivity = 0;
    drain = std::thread([this] {
      char buffer[65536];
      ssize_t got;
      while (!stop && (got = read(caller, buffer, sizeof buffer)) > 0) bytesToCaller += static_cast<uint64_t>(got);
    });
  }
  // Waits until everything sent so far has reached the caller's end.
  uint64_t settledBytes() {
    uint64_t last = bytesToCaller.load();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      uint64_t now = bytesToCaller.load();
      if (now == last) return now;
      last = now;
    }
  }
  ~KitOnLoopback() {
    stop = true;
    bx_exit(0, false);
    shutdown(caller, SHUT_RDWR);
    drain.join();
    close(caller);
  }
};

}  // namespace qbbench

#endif
