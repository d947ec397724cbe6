// The remote link: the caller's connection over standard input/output or
// an inherited socket, with telnet handling and CP437 to UTF-8 output.
#ifndef BXCOM_H
#define BXCOM_H

#include <cstddef>
#include <cstdint>

// Result codes of the link operations.
enum {
  BX_COM_OK = 0,
  BX_COM_FAIL = 1,
  BX_COM_NOMEM = 2,
  BX_COM_TIMEOUT = 3,
  BX_COM_WRONG_METHOD = 8,
  BX_COM_UNSUPPORTED = 14,
};

struct BXCom;
typedef BXCom *tBXComHandle;

// The kit's one link, created and opened by start-up.
extern tBXComHandle hSerialPort;

// Kit-wide limit of a non-waiting receive, in milliseconds (capped at 200
// by the link); set by the input queue and the kernel.
extern uint32_t nBXComMaxWaitMs;

int BXComAlloc(tBXComHandle *out);
int BXComFree(tBXComHandle link);
int BXComSetPort(tBXComHandle link, uint8_t port);
int BXComSetSpeed(tBXComHandle link, uint64_t speed);
int BXComSetPortAddress(tBXComHandle link, uint32_t address);
int BXComSetIRQ(tBXComHandle link, uint8_t irq);
int BXComSetWordFormat(tBXComHandle link, uint8_t format);
int BXComSetRXBuf(tBXComHandle link, uint32_t size);
int BXComSetTXBuf(tBXComHandle link, uint32_t size);
int BXComSetFIFO(tBXComHandle link, uint8_t fifo);
int BXComSetFlowControl(tBXComHandle link, uint8_t setting);
int BXComSetIdleFunction(tBXComHandle link, void (*idle)(void));
int BXComSetPreferredMethod(tBXComHandle link, uint32_t method);
int BXComGetMethod(tBXComHandle link, uint32_t *method);
int BXComOpen(tBXComHandle link);
int BXComOpenFromExistingHandle(tBXComHandle link, intptr_t handle);
int BXComClose(tBXComHandle link);
int BXComCarrier(tBXComHandle link, bool *carrier);
int BXComSetDTR(tBXComHandle link, bool on);
int BXComOutbound(tBXComHandle link, int *count);
int BXComClearOutbound(tBXComHandle link);
int BXComClearInbound(tBXComHandle link);
int BXComInbound(tBXComHandle link, int *count);
int BXComGetByte(tBXComHandle link, uint8_t *out, bool wait);
int BXComGetBuffer(tBXComHandle link, uint8_t *buffer, int size, int *count);
int BXComSendByte(tBXComHandle link, uint8_t byte);
int BXComSendBuffer(tBXComHandle link, const uint8_t *data, int length);
// Writes out what sends made under the kit lock have collected, in one
// write; 0 when nothing was waiting or it all went out.
int BXComFlush(tBXComHandle link);
bool BXComCP437ToUnicodeLen(const uint8_t *data, int length, size_t *size);
uint8_t *BXComCP437ToUnicode(const uint8_t *data, int *length);

// The caller's window.  On a telnet socket, asks the client to report its
// size (IAC DO NAWS); 14 on other methods.  BXComGetWindowSize gives the
// size when it is known (the last telnet report, or the terminal's own size
// on standard input/output); *reports changes whenever a new report came.
int BXComRequestWindowSize(tBXComHandle link);
bool BXComGetWindowSize(tBXComHandle link, uint16_t *rows, uint16_t *cols, uint32_t *reports);

// Waits until the link has input (or has hung up), the time has passed
// (-1: no limit) or a wake comes, without reading anything; the kit lock is
// let go of meanwhile.  A null link waits for the time or a wake only.
// 0 input, 3 time-out or wake, 1 failure.
int BXComWaitInput(tBXComHandle link, int timeout_ms);

// Cuts short a receive wait of the link (any thread; async-signal-safe).
void BXComWakeWaiter();

#endif
