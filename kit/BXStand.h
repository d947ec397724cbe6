// Sysop paging and chat: the pieces other kit modules share.
#ifndef BXSTAND_H
#define BXSTAND_H

#include <ctime>

// The "Continue? [Y/n/=]" prompt that a display shows after each screenful
// while *pausing is set.  True when the caller chose to stop the display
// (or the kit stopped meanwhile); false to go on.  The non-stop answer
// clears *pausing.  The prompt is erased again before it returns.
bool BXPagePrompt(bool *pausing);

// Chat has started (it ends the paging rings).
extern bool bChatted;
// A before- or after-chat hook of the program is running.
extern bool bShellChatActive;
// The colour in effect in chat is the sysop's.
extern bool bSysopColor;
// The attribute to restore when chat ends.
extern int nChatOriginalAttrib;

// Test seam: replaces the clock that decides the paging hours (null
// restores time()).  The hours are read from it as local time.
void BXStandSetClockForTest(time_t (*source)());

#endif
