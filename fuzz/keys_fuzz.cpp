// Arbitrary bytes from a telnet caller: the kit's telnet layer and its key
// decoder must never crash, never hand out an event of an unknown kind,
// and must take every byte (nothing stays stuck in the connection).
//
// Input: one selector byte, then the bytes the caller sends.  Selector
// bits 0-1 give the flags of bx_get_input (raw, control keys as
// characters).
#include <sys/ioctl.h>

#include <cstdint>
#include <cstring>

#include "kit_fuzz_session.h"

namespace {

int gCaller = -1;

void writeAll(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qbfuzz::EnterWorkDir("bxkeys");
  gCaller = qbfuzz::StartKit(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One input at a time fits in the connection's buffer.
  if (size < 1 || size > 65536) return 0;
  const uint16_t flags = data[0] & (BX_GETIN_RAW | BX_GETIN_NO_CONTROL_KEYS);
  writeAll(gCaller, data + 1, size - 1);
  // Each call runs a kernel pass that moves what arrived into the queue;
  // a few empty answers in a row mean everything has been taken.
  for (int idle = 0; idle < 3;) {
    BXInputEvent event;
    memset(&event, 0, sizeof event);
    if (bx_get_input(&event, 0, flags)) {
      idle = 0;
      if (event.event_type != BX_EVENT_CHARACTER && event.event_type != BX_EVENT_EXTENDED_KEY) __builtin_trap();
    } else {
      ++idle;
    }
  }
  if (eBXLifecycleState != BX_LIFECYCLE_RUNNING) __builtin_trap();
  return 0;
}
