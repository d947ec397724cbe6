// The 80 x 25 local copy of the caller's screen.
#ifndef BXSCRN_H
#define BXSCRN_H

#include <cstdint>

enum { BX_SCRN_COLUMNS = 80, BX_SCRN_ROWS = 25 };

struct BXScrnTextInfo {
  uint8_t left, top, right, bottom;  // 1-based screen coordinates
  uint8_t attribute;
  uint8_t cursor_column, cursor_row;  // 1-based, window coordinates
};

extern uint8_t *pScrnBuffer;  // 80 x 25 cells of (character, attribute)

int BXScrnInitialize();
void BXScrnShutdown();
void BXScrnClear();
void BXScrnSetBoundary(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void BXScrnSetCursorPos(int column, int row);
void BXScrnSetAttribute(uint8_t attribute);
void BXScrnEnableScrolling(bool enable);
void BXScrnEnableCaret(bool enable);
void BXScrnGetTextInfo(BXScrnTextInfo *info);
void BXScrnDisplayChar(uint8_t ch);
void BXScrnDisplayBuffer(const void *data, int length);
void BXScrnDisplayString(const char *text);
int BXScrnPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void BXScrnScrollUpAndInvalidate();
void BXScrnClearToEndOfLine();
bool BXScrnGetText(int left, int top, int right, int bottom, void *block);
bool BXScrnPutText(int left, int top, int right, int bottom, const void *block);
void BXScrnCopyText(int left, int top, int right, int bottom, int new_left, int new_top);

// The caller-sized session screen takes over once it exists; until then
// every output goes to the local screen alone.
bool BXSessionScreenAvailable();

#endif
