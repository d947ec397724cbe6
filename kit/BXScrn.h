// The 80 x 25 local copy of the caller's screen.
#ifndef BXSCRN_H
#define BXSCRN_H

#include <cstddef>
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

// ---- the session screen -----------------------------------------------------
//
// A shadow of the caller's whole screen, sized to the caller's terminal
// (at least 80 x 25).  Output is written into it, the emulator interprets
// into it, and the part that changed is presented into the 80 x 25 local
// screen, which shows its top-left corner.  It exists only for a remote
// caller.  While it is "emulating", the local-screen operations above are
// redirected to it.

struct BXSessionScreenInfo {
  int left, top, right, bottom;  // 1-based screen coordinates
  uint8_t attribute;
  int cursor_column, cursor_row;  // 1-based, window coordinates
  bool scrolling;
};

enum { BX_SNAPSHOT_HEADER_SIZE = 48 };

void BXSessionScreenInitialize(int width, int height);
void BXSessionScreenShutdown();
bool BXSessionScreenAvailable();
int BXSessionScreenError();
int BXSessionScreenWidth();
int BXSessionScreenHeight();
bool BXSessionScreenIsEmulating();
void BXSessionScreenBeginEmulation();
void BXSessionScreenEndEmulation();
void BXSessionScreenSetBoundary(int left, int top, int right, int bottom);
void BXSessionScreenSetCursorPos(int column, int row);
void BXSessionScreenSetAttribute(uint8_t attribute);
void BXSessionScreenEnableScrolling(bool enable);
void BXSessionScreenGetInfo(BXSessionScreenInfo *info);
void BXSessionScreenDisplayChar(uint8_t ch);
void BXSessionScreenDisplayString(const char *text);
void BXSessionScreenDisplayBuffer(const void *data, int length);
void BXSessionScreenClear();
void BXSessionScreenClearToEndOfLine();
void BXSessionScreenScrollUpOneLine();
bool BXSessionScreenGetText(int left, int top, int right, int bottom, void *out);
bool BXSessionScreenPutText(int left, int top, int right, int bottom, const void *block);
bool BXSessionScreenCopyText(int left, int top, int right, int bottom, int new_left, int new_top);
void BXSessionScreenMarkDirty(int left, int top, int right, int bottom);
void BXSessionScreenPresent();
int BXSessionScreenSnapshotSize();
bool BXSessionSnapshotDimensions(int *width, int *height);
bool BXSessionScreenSave(void *buffer, size_t size);
bool BXSessionScreenRestore(const void *image, size_t size);

// ---- the screen output goes to -----------------------------------------------
//
// The session screen when it exists (each change presented into the local
// screen at once), the local screen otherwise.  The output, cursor and
// screen-block calls go through these so they have one path for both.

struct BXDisplayInfo {
  int width, height;    // of the window
  int column, row;      // cursor, 1-based in the window
  uint8_t attribute;
};

BXDisplayInfo BXDisplayGetInfo();
// The window starts at the screen's top-left corner and spans every column,
// so window rows are the caller's terminal rows, whole.
bool BXDisplayWindowIsFullWidth();
void BXDisplayWrite(const void *data, size_t length);
void BXDisplaySetAttribute(uint8_t attribute);
void BXDisplaySetCursor(int column, int row);
void BXDisplayClear();
// Blanks from the cursor through the window's last column; the cursor stays.
void BXDisplayClearToEndOfLine();
bool BXDisplayGetText(int left, int top, int right, int bottom, void *block);
bool BXDisplayPutText(int left, int top, int right, int bottom, const void *block);
bool BXDisplayCopyText(int left, int top, int right, int bottom, int new_left, int new_top);

// ---- local pop-up windows ---------------------------------------------------

struct BXScrnWindow;

BXScrnWindow *BXScrnCreateWindow(int left, int top, int right, int bottom, uint8_t frame_attribute,
                                 const char *title, uint8_t title_attribute);
void BXScrnDestroyWindow(BXScrnWindow *window);
BXScrnWindow *BXScrnShowMessage(const char *text);
void BXScrnRemoveMessage(BXScrnWindow *window);

#endif
