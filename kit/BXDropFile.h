// Drop-file internals shared by the modules that read drop files and
// write them back (BXInEx2.cpp finds the file; BXDropText.cpp reads the
// line-based families, BXDropExit.cpp EXITINFO.BBS, BXDropBack.cpp writes
// the text families back, BXBBSDev.cpp reads BBSDEV.DRP).  Not part of the
// kit's interface.
#ifndef BXDROPFILE_H
#define BXDROPFILE_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "BXInEx.h"
#include "BXInEx2.h"
#include "BXPlat.h"
#include "brannix.h"

namespace bxdrop {

constexpr int kLineLimit = 255;  // line reader limit for interpreted lines
constexpr int kKeptLimit = 80;   // and for kept lines
constexpr int kKeptLines = 25;
static_assert(sizeof apszDropFileInfo == kKeptLines * 81, "25 kept lines of 80 bytes and a NUL");
static_assert(kKeptLimit + 1 <= static_cast<int>(sizeof apszDropFileInfo[0]), "a kept line fits its buffer");

// Line buffer of the readers.
extern char szIFTemp[256];
static_assert(kLineLimit + 1 <= static_cast<int>(sizeof szIFTemp), "a line fits the line buffer");

// The EXITINFO.BBS file actually read, written back under the same name:
// the BBS looks for the file it wrote, whatever the case of its name.
extern char szExitinfoFile[kDropFileFoundPathSize];

struct FileCloser {
  void operator()(FILE *file) const {
    if (file) fclose(file);
  }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Lines of a drop file as the C library's line reader gives them: at most
// limit - 1 bytes, each keeping its line end, and a line longer than the
// limit split, the rest becoming the next line.  One thing differs: a line
// that fills the limit exactly keeps the line end that follows it, instead
// of leaving a bare line end to be read as an extra (empty) line that would
// shift every line after it.
class LineReader {
 public:
  explicit LineReader(FILE *file) : file_(file) {}

  // Reads into a buffer of at least limit + 1 bytes.  A missing line leaves
  // the buffer empty.
  bool read(char *buffer, int limit) {
    int count = 0;
    int ch = EOF;
    while (count < limit - 1 && (ch = get()) != EOF) {
      buffer[count++] = static_cast<char>(ch);
      if (ch == '\n') break;
    }
    buffer[count] = '\0';
    if (count == 0) return ch != EOF && limit > 1;
    if (count == limit - 1 && buffer[count - 1] != '\n') {
      int next = get();
      if (next == '\n') {
        buffer[count++] = '\n';
      } else if (next == '\r') {
        int after = get();
        if (after == '\n') {
          buffer[count++] = '\n';
        } else {
          unget(after);
          unget(next);
        }
      } else {
        unget(next);
      }
      buffer[count] = '\0';
    }
    return true;
  }
  bool line() { return read(szIFTemp, kLineLimit); }
  bool kept(int k) { return read(apszDropFileInfo[k], kKeptLimit); }
  void skipRestOfLine() {
    int ch;
    while ((ch = get()) != EOF && ch != '\n') {
    }
  }

 private:
  int get() { return pendingCount_ > 0 ? pending_[--pendingCount_] : getc(file_); }
  void unget(int ch) {
    if (ch != EOF) pending_[pendingCount_++] = ch;
  }

  FILE *file_;
  int pending_[2] = {};
  int pendingCount_ = 0;
};

// The C library's decimal conversion (white space, sign, digits, the rest
// ignored), saturating instead of overflowing.
int64_t number(const char *text);
// A text field from a line: cut to `cut` characters, without its line end,
// in name case when asked, stored within the field.
void storeText(char *field, size_t size, const char *line, size_t cut, bool nameCase);
// A last name after a first name, in name case, with the whole name kept
// within `total` characters.
void appendName(char *field, size_t size, const char *line, size_t total);
// The first character of a line, or NUL for an empty one.
inline char firstChar(const char *line) { return line[0]; }
// "COMn" gives n - 1 (so COM1 is 0 and COM0 is -1).
int16_t portFromCom(const char *line);
bool startsWith(const char *text, const char *prefix);
// The line without its line end equals `word` (a final line may have none).
bool lineIs(const char *line, const char *word);
void setEightBit(const char *framing);
// A line read with a small limit straight into a field, in name case.
bool readNameField(LineReader &in, char *field, size_t size, int limit);
bool skipLines(LineReader &in, int count);
// Lines in a file (a last line without a line end counts).
int countLines(const char *path);

// The next line as a number, stored into the field's width.
template <typename Field>
bool readNumber(LineReader &in, Field &field) {
  if (!in.line()) return false;
  field = static_cast<Field>(number(szIFTemp));
  return true;
}

// The next line as a text field, cut and cased as storeText does.
template <size_t Size>
bool readText(LineReader &in, char (&field)[Size], size_t cut, bool nameCase) {
  if (!in.line()) return false;
  storeText(field, Size, szIFTemp, cut, nameCase);
  return true;
}

// The readers of the line-based families (BXDropText.cpp); true when the
// file held every required line.
bool readDorinfo(const char *path);
bool readDoorSys(const char *path);
bool readChain(const char *path);
bool readCallinfo(const char *path);
bool readTriBBS(const char *path);
bool readDoor32(const char *path);

// EXITINFO.BBS (BXDropExit.cpp): the record, then its DORINFO1.DEF
// companion; the write-back of the record; forgetting it.
bool readExitinfoWithDorinfo();
void writeExitinfo(bool hang_up);
void freeExitinfo();
// The directory part of a path ("" for a bare name).
void directoryOf(const char *path, char *out, size_t size);

// The text write-back (BXDropBack.cpp): what the file said, as read, so
// that at exit only the lines whose values changed are written anew.
void snapshotForWriteBack();
void forgetSnapshot();
// The DOOR.SYS reader folded a conference list continued over several
// lines into one: the file's lines no longer match line for line.
extern bool bDropFileLinesFolded;

}  // namespace bxdrop

#endif
