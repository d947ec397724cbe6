// Quibbit door-only helpers, module `func`: the chat
// packet, splitting, case-insensitive search, file-name cleaning, time stamps
// and the other string helpers the door uses. Built into the door.
//
// Ownership: every returned new string or split result comes from malloc;
// strings are released with free(), split results with freeSplitResult().
#ifndef QUIBBIT_FUNC_H
#define QUIBBIT_FUNC_H

#include <cstddef>
#include <ctime>

#include "common.h"

// Largest packet, in bytes, without the terminator.
inline constexpr std::size_t QB_PACKET_MAX = 512;

// "%s~%s~%s~%s~%s~%s~%s~\n", cut to 512 bytes (a cut packet has no line
// feed). Null fields count as empty. Null only if memory runs out.
char *createPacket(const char *fromUser, const char *fromSite, const char *fromRoom, const char *toUser,
                   const char *extension, const char *toRoom, const char *body);

// Splits text at separator into separately allocated copies. Sets *result to
// null first; returns 0 (result null) for a null text or a failed
// allocation, otherwise the number of separators plus one. A null `result`
// pointer returns 0.
int split(const char *text, char separator, char ***result);

// Frees `count` strings and the array; a null array does nothing.
void freeSplitResult(char **array, int count);

// Every non-overlapping occurrence of pattern replaced, left to right; the
// result holds at most 511 characters. Null text gives null; a null or empty
// pattern, or null replacement, gives a (bounded) copy of text.
char *strReplace(const char *text, const char *pattern, const char *replacement);

// While pattern occurs, deletes its first occurrence. Null/empty pattern: no-op.
void removeSubstr(char *text, const char *pattern);

// Index of the first ch, or -1 (also for a null text).
int indexOfChar(const char *text, char ch);

// First case-insensitive match of needle in haystack, or null. An empty
// needle matches at the start. Null arguments give null.
char *stristr(const char *haystack, const char *needle);

// Keeps only locale-alphanumeric bytes below 128.
void removeNonAlphanumeric(char *text);

// Size of the buffer cleanUpFilename works on.
inline constexpr std::size_t QB_FILENAME_BUFFER = 36;

// Makes a chat name usable as a file name; `name` must point to a buffer of
// at least 36 bytes (QB_FILENAME_BUFFER). Replaces < > : " / \ | ? * by '_'
// and appends '_' (bounded to 36 bytes) to reserved device names.
void cleanUpFilename(char *name);

// qsort comparator over an array of char* (strcasecmp of the pointed-to strings).
int compareStringsIgnoreCase(const void *a, const void *b);

// Pointer into text just after the (n+1)-th line feed from the end, or text
// itself. Null text gives null.
const char *lastNLines(const char *text, int n);
char *lastNLines(char *text, int n);

// Local time "hh:mm" / "MM/DD/YY hh:mm", new strings (null if memory runs out).
char *getTimestamp();
char *getCtcpDatetime();
// The same for a given time.
char *getTimestampAt(std::time_t when);
char *getCtcpDatetimeAt(std::time_t when);

#endif
