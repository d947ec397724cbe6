// The caller's twit list: chatters whose lines the receive thread drops.
//
// The list lives in a plain text file, one name per line, and in memory as
// the file's text split at line feeds (so a file ending in '\n' gives one
// empty name at the end).  Only the main thread changes the list; the
// receive thread reads it through checkTwit under gChattersLock.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "door.h"

char **gTwits = nullptr;
int gTwitCount = 0;

namespace {

// Messages about the list are built in at most 139 characters.
constexpr std::size_t kTwitMessageSize = 140;

void showTwitMessage(const char *format, const char *name) {
  char text[kTwitMessageSize];
  _snprintf_s(text, sizeof text, static_cast<std::size_t>(-1), format, name);
  displayMessage(text, false);
}

// Replaces the twit file by `text` in one step, so a crash or a full disk
// never leaves the caller without a list.  False when the old file was left
// as it was.
bool replaceTwitFile(const std::string &text) {
  return replaceFileContents(gTwitFile, text.data(), text.size()) == QB_SAVE_OK;
}

const char *const kNotAdded = "|15* |12The twit list could not be saved; |14%s |07was not added.";

enum class TwitFile { kRead, kMissing, kUnreadable };

// Reads the whole twit file into `text`.
TwitFile readTwitFile(std::string *text) {
  text->clear();
  FILE *file = std::fopen(gTwitFile, "r");
  if (file == nullptr) return errno == ENOENT ? TwitFile::kMissing : TwitFile::kUnreadable;
  char piece[40];
  std::size_t got;
  while ((got = std::fread(piece, 1, sizeof piece - 1, file)) > 0) text->append(piece, got);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok ? TwitFile::kRead : TwitFile::kUnreadable;
}

}  // namespace

void loadTwits() {
  std::string text;
  if (readTwitFile(&text) != TwitFile::kRead) return;  // the list stays as it is

  char **fresh = nullptr;
  const int count = split(text.c_str(), '\n', &fresh);
  if (count == 0) return;  // out of memory: keep the list we have

  swapInSplitList(&gTwits, &gTwitCount, fresh, count);
}

bool checkTwit(const char *name) {
  if (name == nullptr) return false;
  std::lock_guard<std::mutex> lock(gChattersLock);
  for (int i = 0; i < gTwitCount; ++i)
    if (gTwits[i] != nullptr && strcasecmp(gTwits[i], name) == 0) return true;
  return false;
}

void addTwit(const char *name) {
  if (name == nullptr) return;
  if (checkTwit(name)) {
    showTwitMessage("|15* |14%s |07already in twit list.", name);
    return;
  }
  // The whole list is written anew in one step: an append that the disk
  // cuts short would leave part of the name, and the next name would be
  // glued to it.
  std::string text;
  if (readTwitFile(&text) == TwitFile::kUnreadable) {
    showTwitMessage(kNotAdded, name);
    return;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += name;
  text += '\n';
  if (!replaceTwitFile(text)) {
    char logged[kTwitMessageSize];
    _snprintf_s(logged, sizeof logged, static_cast<std::size_t>(-1), "Unable to save %s: %s", gTwitFile,
                std::strerror(errno));
    logActivity(logged);
    showTwitMessage(kNotAdded, name);
    return;
  }
  loadTwits();
  if (checkTwit(name)) showTwitMessage("|15* |14%s |07added to twit list.", name);
}

void removeTwit(const char *name) {
  if (name == nullptr) return;
  // Only this thread changes the list, so reading it here needs no lock.
  std::string kept;
  bool seen = false;
  for (int i = 0; i < gTwitCount; ++i) {
    const char *entry = gTwits[i];
    if (entry == nullptr || entry[0] == '\0') continue;
    if (strcasecmp(entry, name) == 0) {
      seen = true;
      continue;
    }
    kept += entry;
    kept += '\n';
  }
  replaceTwitFile(kept);
  loadTwits();
  if (seen && !checkTwit(name)) showTwitMessage("|15* |14%s |07removed from twit list.", name);
}
