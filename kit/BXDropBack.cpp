// Writing a text drop file back at exit: the family's lines with the
// caller's remaining time and settings, and every line and byte the kit
// does not own as the BBS wrote them.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BXDropFile.h"

using namespace bxdrop;

bool BXDropFileOpen(BXDropFileRecord *record, const char *path, const char *mode) {
  record->error = 0;
  record->saved_errno = 0;
  record->file = fopen(path, mode);
  if (record->file) return true;
  record->error = BX_ERR_FILEOPEN;
  record->saved_errno = errno;
  bx_control.bx_error = BX_ERR_FILEOPEN;
  return false;
}

namespace {
void recordFailure(BXDropFileRecord *record) {
  if (record->error != 0) return;
  record->error = BX_ERR_FAILED;
  record->saved_errno = errno;
}
}  // namespace

bool BXDropFileWrite(BXDropFileRecord *record, const void *bytes, size_t length) {
  if (!record->file || record->error != 0) return false;
  if (length == 0) return true;
  if (fwrite(bytes, 1, length, record->file) != length) {
    recordFailure(record);
    return false;
  }
  return true;
}

bool BXTextDropFileWrite(BXDropFileRecord *record, const char *format, ...) {
  if (!record->file || record->error != 0) return false;
  char line[512];
  va_list args;
  va_start(args, format);
  int length = BXVsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) >= sizeof line) {
    if (errno == 0) errno = EOVERFLOW;
    recordFailure(record);
    return false;
  }
  return BXDropFileWrite(record, line, static_cast<size_t>(length));
}

bool BXDropFileClose(BXDropFileRecord *record) {
  if (record->file) {
    if (fclose(record->file) != 0) recordFailure(record);
    record->file = nullptr;
  }
  if (record->error == 0) return true;
  bx_control.bx_error = static_cast<uint16_t>(record->error);
  errno = record->saved_errno;
  return false;
}

namespace {

// A name field in upper case, as DOOR.SYS gives names back.
struct UpperText {
  char text[64];
};
UpperText upper(const char *field) {
  UpperText copy;
  BXStringCopy(copy.text, field, sizeof copy.text);
  bx_strupr(copy.text);
  return copy;
}
static_assert(sizeof(UpperText::text) > sizeof bx_control.user_name && sizeof(UpperText::text) > sizeof bx_control.user_handle);

// TRIBBS.SYS writes the birth date with slashes.
void slashBirthday(char *date) {
  size_t length = strlen(date);
  if (length > 2) date[2] = '/';
  if (length > 5) date[5] = '/';
}

const char *trueFalse(bool on) { return on ? "TRUE\n" : "FALSE\n"; }
char yesNo(bool on) { return on ? 'Y' : 'N'; }

void writeKept(BXDropFileRecord *out, int k) {
  BXDropFileWrite(out, apszDropFileInfo[k], strnlen(apszDropFileInfo[k], sizeof apszDropFileInfo[k]));
}

void writeChain(BXDropFileRecord *out) {
  const bx_control_t &c = bx_control;
  BXTextDropFileWrite(out, "%d\n", c.user_num);
  BXTextDropFileWrite(out, "%s\n", c.user_handle);
  BXTextDropFileWrite(out, "%s\n", c.user_name);
  BXTextDropFileWrite(out, "%s\n", c.user_callsign);
  writeKept(out, 0);
  // No sex letter writes an empty line rather than a NUL byte.
  if (c.user_sex != '\0')
    BXTextDropFileWrite(out, "%c\n", c.user_sex);
  else
    BXTextDropFileWrite(out, "\n");
  writeKept(out, 1);
  BXTextDropFileWrite(out, "%s\n", c.user_lastdate);
  BXTextDropFileWrite(out, "%d\n", c.user_screenwidth);
  BXTextDropFileWrite(out, "%d\n", c.user_screen_length);
  BXTextDropFileWrite(out, "%d\n", c.user_security);
  BXTextDropFileWrite(out, "%d\n", bIsSysop);
  BXTextDropFileWrite(out, "%d\n", bIsCoSysop);
  BXTextDropFileWrite(out, "%d\n", c.user_ansi ? 1 : 0);
  BXTextDropFileWrite(out, "%s", c.baud != 0 ? "1\n" : "0\n");
  BXTextDropFileWrite(out, "    %d.00\n", c.user_timelimit * 60);
  for (int k : {3, 4, 5}) writeKept(out, k);
  if (c.baud == 0)
    BXTextDropFileWrite(out, "KB\n");
  else
    BXTextDropFileWrite(out, "%u\n", c.baud);
  BXTextDropFileWrite(out, "%d\n", c.port + 1);
  writeKept(out, 6);
  BXTextDropFileWrite(out, "%s\n", c.user_password);
  for (int k : {2, 7, 8, 9, 10, 11, 12}) writeKept(out, k);
}

void writeSFDoors(BXDropFileRecord *out) {
  const bx_control_t &c = bx_control;
  BXTextDropFileWrite(out, "%u\n", c.user_num);
  BXTextDropFileWrite(out, "%s\n", c.user_name);
  BXTextDropFileWrite(out, "%s\n", c.user_password);
  writeKept(out, 0);
  BXTextDropFileWrite(out, "%u\n", c.baud);
  BXTextDropFileWrite(out, "%d\n", c.port + 1);
  BXTextDropFileWrite(out, "%d\n", c.user_timelimit);
  writeKept(out, 13);
  writeKept(out, 14);
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_ansi));
  BXTextDropFileWrite(out, "%u\n", c.user_security);
  BXTextDropFileWrite(out, "%u\n", c.user_uploads);
  BXTextDropFileWrite(out, "%u\n", c.user_downloads);
  for (int k : {1, 2, 3}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_sysop_next));
  for (int k : {4, 5, 6}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_error_free));
  BXTextDropFileWrite(out, "%u\n", user_msg_area);
  BXTextDropFileWrite(out, "%u\n", user_file_area);
  BXTextDropFileWrite(out, "%u\n", c.node);
  for (int k : {10, 11, 12}) writeKept(out, k);
  BXTextDropFileWrite(out, "%u\n", c.user_todayk);
  BXTextDropFileWrite(out, "%u\n", c.user_upk);
  BXTextDropFileWrite(out, "%u\n", c.user_downk);
  BXTextDropFileWrite(out, "%s\n", c.user_homephone);
  BXTextDropFileWrite(out, "%s\n", c.user_location);
  if (apszDropFileInfo[15][0] == '\0') return;
  writeKept(out, 15);
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_rip));
  BXTextDropFileWrite(out, "%s", trueFalse(c.user_wantchat));
  writeKept(out, 17);
  BXTextDropFileWrite(out, "%d\n", c.port_irq);
  BXTextDropFileWrite(out, "%d\n", static_cast<int16_t>(c.port_address));
  writeKept(out, 18);
}

void writeDoorSys(BXDropFileRecord *out) {
  const bx_control_t &c = bx_control;
  if (c.baud == 0)
    BXTextDropFileWrite(out, "COM0:\n");
  else
    BXTextDropFileWrite(out, "COM%d:\n", c.port + 1);
  writeKept(out, 0);
  writeKept(out, 1);
  BXTextDropFileWrite(out, "%u\n", c.node);
  if (btDoorSYSLock == 2)
    BXTextDropFileWrite(out, "Y\n");
  else if (btDoorSYSLock == 1)
    BXTextDropFileWrite(out, "N\n");
  else
    BXTextDropFileWrite(out, "%u\n", c.baud);
  for (int k : {3, 4, 5, 22}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s\n", upper(c.user_name).text);
  BXTextDropFileWrite(out, "%s\n", c.user_location);
  BXTextDropFileWrite(out, "%s\n", c.user_homephone);
  BXTextDropFileWrite(out, "%s\n", c.user_dataphone);
  BXTextDropFileWrite(out, "%s\n", c.user_password);
  BXTextDropFileWrite(out, "%u\n", c.user_security);
  BXTextDropFileWrite(out, "%u\n", c.user_numcalls);
  BXTextDropFileWrite(out, "%s\n", c.user_lastdate);
  BXTextDropFileWrite(out, "%u\n", static_cast<unsigned>(c.user_timelimit * 60));
  BXTextDropFileWrite(out, "%d\n", c.user_timelimit);
  BXTextDropFileWrite(out, "%s", c.user_rip ? "RIP\n" : c.user_ansi ? "GR\n" : "NG\n");
  BXTextDropFileWrite(out, "%d\n", c.user_screen_length);
  for (int k : {8, 9, 10}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s\n", c.user_subdate);
  BXTextDropFileWrite(out, "%u\n", c.user_num);
  writeKept(out, 6);
  BXTextDropFileWrite(out, "%u\n", c.user_uploads);
  BXTextDropFileWrite(out, "%u\n", c.user_downloads);
  BXTextDropFileWrite(out, "%u\n", c.user_todayk);
  writeKept(out, 21);
  if (c.info_type != kInfoDoorSysFull) return;
  BXTextDropFileWrite(out, "%s\n", c.user_birthday);
  writeKept(out, 11);
  writeKept(out, 12);
  BXTextDropFileWrite(out, "%s\n", c.sysop_name);
  BXTextDropFileWrite(out, "%s\n", upper(c.user_handle).text);
  BXTextDropFileWrite(out, "%s\n", c.event_starttime);
  BXTextDropFileWrite(out, "%s", c.user_error_free ? "Y\n" : "N\n");
  for (int k : {7, 13, 14, 15, 16}) writeKept(out, k);
  BXTextDropFileWrite(out, "%s\n", c.user_logintime);
  BXTextDropFileWrite(out, "%s\n", c.user_lasttime);
  writeKept(out, 18);
  writeKept(out, 19);
  BXTextDropFileWrite(out, "%u\n", c.user_upk);
  BXTextDropFileWrite(out, "%u\n", c.user_downk);
  BXTextDropFileWrite(out, "%s\n", c.user_comment);
  writeKept(out, 20);
  BXTextDropFileWrite(out, "%u\n", c.user_messages);
}

void writeDoorSysShort(BXDropFileRecord *out) {
  const bx_control_t &c = bx_control;
  BXTextDropFileWrite(out, "%s\n", c.user_name);
  if (c.baud == 0)
    BXTextDropFileWrite(out, "-1\n");
  else
    BXTextDropFileWrite(out, "%d\n", c.port + 1);
  BXTextDropFileWrite(out, "%u\n", c.baud);
  BXTextDropFileWrite(out, "%d\n", c.user_timelimit);
  BXTextDropFileWrite(out, "%s", c.user_ansi ? "G\n" : "M\n");
}

void writeTriBBS(BXDropFileRecord *out) {
  const bx_control_t &c = bx_control;
  BXTextDropFileWrite(out, "%u\n", c.user_num);
  BXTextDropFileWrite(out, "%s\n", c.user_name);
  BXTextDropFileWrite(out, "%s\n", c.user_password);
  BXTextDropFileWrite(out, "%u\n", c.user_security);
  BXTextDropFileWrite(out, "%c\n", yesNo(c.user_expert));
  BXTextDropFileWrite(out, "%c\n", yesNo(c.user_ansi));
  BXTextDropFileWrite(out, "%d\n", c.user_timelimit);
  BXTextDropFileWrite(out, "%s\n", c.user_homephone);
  BXTextDropFileWrite(out, "%s\n", c.user_location);
  char birthday[sizeof c.user_birthday];
  BXStringCopy(birthday, c.user_birthday, sizeof birthday);
  slashBirthday(birthday);
  BXTextDropFileWrite(out, "%s\n", birthday);
  BXTextDropFileWrite(out, "%d\n", c.node);
  BXTextDropFileWrite(out, "%d\n", c.port + 1);
  BXTextDropFileWrite(out, "%u\n", c.connect_bps);
  BXTextDropFileWrite(out, "%u\n", c.baud);
  BXTextDropFileWrite(out, "%c\n", yesNo(c.flow_control == 1));
  BXTextDropFileWrite(out, "%c\n", yesNo(c.user_error_free));
  BXTextDropFileWrite(out, "%s\n", c.system_name);
  BXTextDropFileWrite(out, "%s\n", c.sysop_name);
  BXTextDropFileWrite(out, "%s\n", c.user_handle);
  BXTextDropFileWrite(out, "%c\n", yesNo(c.user_rip));
}

}  // namespace

namespace {

using Writer = void (*)(BXDropFileRecord *);

Writer writerFor(uint8_t info_type) {
  switch (info_type) {
    case kInfoChain:
      return writeChain;
    case kInfoSFDoors:
      return writeSFDoors;
    case kInfoDoorSys:
    case kInfoDoorSysFull:
      return writeDoorSys;
    case kInfoDoorSysShort:
      return writeDoorSysShort;
    case kInfoTriBBS:
      return writeTriBBS;
    default:
      return nullptr;
  }
}

// What the writer gives for the control block as it stands.  False when
// it could not be built.
bool render(Writer writer, std::string *out) {
  char *buffer = nullptr;
  size_t length = 0;
  FILE *memory = open_memstream(&buffer, &length);
  if (!memory) return false;
  BXDropFileRecord record;
  record.file = memory;
  writer(&record);
  const bool ok = fclose(memory) == 0 && record.error == 0;
  if (ok) out->assign(buffer, length);
  free(buffer);
  return ok;
}

// One line of a text: its bytes without the line end, and the line end
// ("\r\n", "\n" or none for a last line without one).
struct Line {
  std::string text;
  std::string end;
};

std::vector<Line> splitLines(const std::string &bytes) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t newline = bytes.find('\n', start);
    Line line;
    if (newline == std::string::npos) {
      line.text = bytes.substr(start);
      start = bytes.size();
    } else {
      size_t stop = newline;
      if (stop > start && bytes[stop - 1] == '\r') --stop;
      line.text = bytes.substr(start, stop - start);
      line.end = bytes.substr(stop, newline + 1 - stop);
      start = newline + 1;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Files larger than this are not real drop files; they are written back
// the plain way.
constexpr long kLargestKeptFile = 64 * 1024;

// The drop file as the BBS wrote it, and what the writer gave for it right
// after it was read.
std::string sOriginal;
std::string sAsRead;
bool bSnapshot;

bool readOriginal(const char *path, std::string *out) {
  UniqueFile file(fopen(path, "rb"));
  if (!file || fseek(file.get(), 0, SEEK_END) != 0) return false;
  long size = ftell(file.get());
  if (size < 0 || size > kLargestKeptFile || fseek(file.get(), 0, SEEK_SET) != 0) return false;
  out->resize(static_cast<size_t>(size));
  return fread(out->data(), 1, out->size(), file.get()) == out->size();
}

// The reader cut the BBS's text `line` short to `text` (a date, a name, a
// list).  A number is a cut only at the length where kept lines are cut:
// "1" is the speed the door works out, not "115200" cut short.
bool cutFrom(const std::string &text, const std::string &line) {
  size_t at = text.find_first_not_of(' ');
  if (at != std::string::npos && (text[at] == '+' || text[at] == '-')) ++at;
  const bool number = at < text.size() && text.find_first_not_of("0123456789.", at) == std::string::npos;
  if (number && text.size() < static_cast<size_t>(kKeptLimit - 2)) return false;
  return line.compare(0, text.size(), text) == 0;
}

// The file to write back: the writer's lines where the door changed a
// value, the BBS's own bytes everywhere else.  A line is the BBS's when
// the writer gives for it what it gave right after reading (the door did
// not change the value) and the BBS's line is that text, or that text cut short by the
// reader (dates, long lists).  Each line keeps
// the BBS's line end; lines past the writer's last are carried over.
std::string merge(const std::string &now) {
  const std::vector<Line> original = splitLines(sOriginal);
  const std::vector<Line> asRead = splitLines(sAsRead);
  const std::vector<Line> fresh = splitLines(now);
  std::string usualEnd = "\n";
  for (const Line &line : original)
    if (!line.end.empty()) {
      usualEnd = line.end;
      break;
    }
  std::string out;
  for (size_t i = 0; i < fresh.size() || i < original.size(); ++i) {
    if (i >= fresh.size()) {
      out += original[i].text + original[i].end;
      continue;
    }
    if (i >= original.size()) {
      out += fresh[i].text + usualEnd;
      continue;
    }
    const bool unchanged = i < asRead.size() && asRead[i].text == fresh[i].text;
    if (unchanged && (original[i].text == fresh[i].text || cutFrom(fresh[i].text, original[i].text))) {
      out += original[i].text + original[i].end;
      continue;
    }
    // A last line without a line end stays without one.
    const bool last = i + 1 >= fresh.size() && i + 1 >= original.size();
    out += fresh[i].text + (original[i].end.empty() && !last ? usualEnd : original[i].end);
  }
  return out;
}

}  // namespace

namespace bxdrop {

void snapshotForWriteBack() {
  forgetSnapshot();
  Writer writer = writerFor(bx_control.info_type);
  if (!writer || bDropFileLinesFolded || szDropFilePath[0] == '\0') return;
  bSnapshot = readOriginal(szDropFilePath, &sOriginal) && render(writer, &sAsRead);
}

void forgetSnapshot() {
  bSnapshot = false;
  std::string().swap(sOriginal);
  std::string().swap(sAsRead);
}

}  // namespace bxdrop

void BXDropFileWriteBack(bool hang_up) {
  bx_control_t &c = bx_control;
  if (c.info_is_exitinfo) writeExitinfo(hang_up);
  Writer writer = writerFor(c.info_type);
  if (!writer || szDropFilePath[0] == '\0') return;
  // DOOR.SYS gives the names back in upper case and TRIBBS.SYS the birth
  // date with slashes; the fields themselves change with them.
  if (c.info_type == kInfoDoorSys || c.info_type == kInfoDoorSysFull) {
    bx_strupr(c.user_name);
    if (c.info_type == kInfoDoorSysFull) bx_strupr(c.user_handle);
  }
  if (c.info_type == kInfoTriBBS) slashBirthday(c.user_birthday);
  std::string now;
  if (!render(writer, &now)) {
    c.bx_error = BX_ERR_FAILED;
    return;
  }
  const std::string bytes = bSnapshot ? merge(now) : now;
  BXDropFileRecord out;
  if (!BXDropFileOpen(&out, szDropFilePath, "w")) return;
  BXDropFileWrite(&out, bytes.data(), bytes.size());
  BXDropFileClose(&out);
}
