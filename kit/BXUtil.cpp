// Directory search, file tests and path building.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "BXPlat.h"

namespace {
// Derives kit attributes from the owner's permission bits only: no owner write gives
// BX_ATTR_READONLY, no owner read gives BX_ATTR_SYSTEM. Hidden and volume are never set.
uint16_t attributesOf(const struct stat &st) {
  uint16_t attributes = 0;
  if (!(st.st_mode & S_IWUSR)) attributes |= BX_ATTR_READONLY;
  if (!(st.st_mode & S_IRUSR)) attributes |= BX_ATTR_SYSTEM;
  if (S_ISDIR(st.st_mode)) attributes |= BX_ATTR_DIRECTORY;
  return attributes;
}
}  // namespace

// Returns 0 with *out owning a new BXDir for BXDirClose, 2 when memory runs out, or 4 when glob
// fails or nothing matches; *out stays null on every failure.
int BXDirOpen(const char *pattern, uint16_t wanted, BXDir **out) {
  *out = nullptr;
  glob_t matches;
  int rc = glob(pattern, GLOB_NOSORT, nullptr, &matches);
  if (rc == GLOB_NOSPACE) {
    globfree(&matches);
    return 2;
  }
  if (rc != 0 || matches.gl_pathc == 0) {
    globfree(&matches);
    return 4;
  }
  BXDir *dir = new (std::nothrow) BXDir;
  if (!dir) {
    globfree(&matches);
    return 2;
  }
  dir->paths.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  dir->wanted = wanted;
  globfree(&matches);
  *out = dir;
  return 0;
}

// Returns 0 with entry filled, or 5 once the matches run out. Paths that stat can no longer see,
// and entries failing the wanted filter, are skipped. The size is cut to 32 bits.
int BXDirRead(BXDir *dir, BXDirEntry *entry) {
  while (!dir->exhausted && dir->next < dir->paths.size()) {
    const std::string &path = dir->paths[dir->next++];
    // Taking the last path marks the search exhausted, so every later call returns 5 at once.
    if (dir->next == dir->paths.size()) dir->exhausted = true;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    size_t slash = path.rfind('/');
    const char *name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    BXStringCopy(entry->name, name, sizeof entry->name);
    entry->attributes = attributesOf(st);
    entry->modified = static_cast<int64_t>(st.st_mtime);
    entry->size = static_cast<uint32_t>(st.st_size);
    if (BXDirAttributesMatch(entry->attributes, dir->wanted)) return 0;
  }
  dir->exhausted = true;
  return 5;
}

void BXDirClose(BXDir *dir) { delete dir; }

// Read-only never excludes an entry; one of the special attributes does unless `wanted` names it.
// For example, a directory fails with wanted 0 but passes with BX_ATTR_DIRECTORY in wanted.
bool BXDirAttributesMatch(uint16_t entry_attributes, uint16_t wanted) {
  const uint16_t special = BX_ATTR_HIDDEN | BX_ATTR_SYSTEM | BX_ATTR_VOLUME | BX_ATTR_DIRECTORY;
  return (entry_attributes & special & ~wanted) == 0;
}

void BXDirChangeCurrent(const char *path) {
  if (chdir(path) != 0) {
    // A directory that cannot be entered leaves the current one in place.
  }
}

void BXDirGetCurrent(char *buffer, size_t size) {
  if (size == 0) return;
  if (!getcwd(buffer, size)) buffer[0] = '\0';
}

// True means unlink failed.
bool BXFileDelete(const char *path) { return unlink(path) != 0; }

// True means not accessible. Only the first glob match is tested: mode 0 checks existence, 2 opens
// for append, 4 for reading, anything else for update.
bool BXFileAccessMode(const char *path, int mode) {
  glob_t matches;
  int rc = glob(path, GLOB_NOSORT, nullptr, &matches);
  bool found = rc == 0 && matches.gl_pathc > 0;
  std::string first = found ? matches.gl_pathv[0] : "";
  globfree(&matches);
  if (!found) return true;
  if (mode == 0) return false;
  const char *how = mode == 2 ? "a" : mode == 4 ? "r" : "r+";
  FILE *file = fopen(first.c_str(), how);
  if (!file) return true;
  fclose(file);
  return false;
}

// The old position is restored only when the first ftell succeeded; a failed seek or a negative
// size gives 0.
uint32_t BXFileSize(FILE *stream) {
  long here = ftell(stream);
  if (fseek(stream, 0, SEEK_END) != 0) return 0;
  long size = ftell(stream);
  if (here >= 0) fseek(stream, here, SEEK_SET);
  return size < 0 ? 0 : static_cast<uint32_t>(size);
}

// Returns 10 unless size holds the joined path and its terminator: "doors" and "x.cfg" need 5 + 5
// + 1 slash + 1 = 12. out may be directory itself, hence memmove.
int BXMakeFilename(char *out, const char *directory, const char *name, size_t size) {
  size_t dirLength = strlen(directory);
  size_t needed = 0;
  bool addSlash = dirLength > 0 && directory[dirLength - 1] != '/';
  if (!BXSizeAdd(dirLength, strlen(name), &needed) || !BXSizeAdd(needed, 1, &needed) ||
      (addSlash && !BXSizeAdd(needed, 1, &needed)) || needed > size)
    return 10;
  if (out != directory) memmove(out, directory, dirLength + 1);
  size_t length = strlen(out);
  if (length > 0 && out[length - 1] != '/') {
    out[length++] = '/';
    out[length] = '\0';
  }
  memmove(out + length, name, strlen(name) + 1);
  return 0;
}

