// Arbitrary bytes as a drop file of each kind: the readers must never
// crash or leave a field unterminated, and the write-back of whatever
// they read must go through.
//
// Input: one selector byte, then the file.  Selector bits 0-3 pick the
// file name (index into the kit's name table, modulo 12), bit 4 names the
// file directly instead of letting the search find it, bits 5-6 the node,
// bit 7 the hang-up flag of the write-back.  For EXITINFO.BBS the two bytes
// after the selector give the record's length; the rest is its
// DORINFO1.DEF companion.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "BXInEx.h"
#include "BXInEx2.h"
#include "brannix.h"

namespace {

std::string gDir;

void removeDir() {
  std::error_code ignored;
  std::filesystem::remove_all(gDir, ignored);
}

void writeFile(const std::string &name, const uint8_t *data, size_t size) {
  FILE *file = fopen((gDir + "/" + name).c_str(), "wb");
  if (!file) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);
}

void clearDir() {
  for (int i = 0; i < kDropFileNameCount; ++i) unlink((gDir + "/" + apszDropFileNames[i]).c_str());
  for (const char *name : {"dorinfo0.def", "dorinfo1.def", "dorinfo2.def", "dorinfo3.def"})
    unlink((gDir + "/" + name).c_str());
}

void requireTerminated(const char *text, size_t size) {
  if (strnlen(text, size) >= size) __builtin_trap();
}

void checkFields() {
  const bx_control_t &c = bx_control;
#define CHECK(member) requireTerminated(c.member, sizeof c.member)
  CHECK(system_name);
  CHECK(sysop_name);
  CHECK(user_name);
  CHECK(user_location);
  CHECK(user_password);
  CHECK(user_dataphone);
  CHECK(user_homephone);
  CHECK(user_lasttime);
  CHECK(user_lastdate);
  CHECK(event_starttime);
  CHECK(user_logintime);
  CHECK(user_handle);
  CHECK(user_comment);
  CHECK(user_birthday);
  CHECK(user_subdate);
  CHECK(bx_chat_reason);
  CHECK(user_callsign);
#undef CHECK
  for (const auto &kept : apszDropFileInfo) requireTerminated(kept, sizeof kept);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Files are written for every input: memory-backed storage when there
  // is some keeps the runs fast.
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/bxfuzzXXXXXX";
  std::vector<char> pattern(templ.begin(), templ.end());
  pattern.push_back('\0');
  if (!mkdtemp(pattern.data())) abort();
  gDir = pattern.data();
  atexit(removeDir);
  // The search also looks in the working directory and the BBS
  // variables' directories: an empty directory of our own, no variables.
  std::string work = gDir + "/work";
  mkdir(work.c_str(), 0700);
  if (chdir(work.c_str()) != 0) abort();
  for (const char *name : {"RA", "QUICK", "PCB", "BBS", "WCNODEID", "SBBSNODE", "TASK", "SBBSNNUM"}) unsetenv(name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const int index = (selector & 0x0F) % kDropFileNameCount;
  const bool named = (selector & 0x10) != 0;
  const uint16_t node = static_cast<uint16_t>((selector >> 5) & 0x03);
  const bool hangUp = (selector & 0x80) != 0;
  ++data;
  --size;

  clearDir();
  memset(&bx_control, 0, sizeof bx_control);
  bx_control.node = node;
  bTelnetSocket = false;

  std::string name;
  if (index == 0) {
    if (size < 2) return 0;
    size_t length = static_cast<size_t>(data[0] | (data[1] << 8));
    data += 2;
    size -= 2;
    if (length > size) length = size;
    name = "exitinfo.bbs";
    writeFile(name, data, length);
    writeFile("dorinfo1.def", data + length, size - length);
  } else {
    name = index == 1 ? "dorinfo" + std::to_string(node) + ".def" : apszDropFileNames[index];
    writeFile(name, data, size);
  }
  const std::string where = named ? gDir + "/" + name : gDir;
  snprintf(bx_control.info_path, sizeof bx_control.info_path, "%s", where.c_str());

  if (BXInitReadDropFile()) {
    checkFields();
    nStartupUnixTime = time(nullptr);
    nInitialRemaining = bx_control.user_timelimit;
    BXDropFileWriteBack(hangUp);
    checkFields();
  } else {
    checkFields();
  }
  BXDropFileFreeAll();
  return 0;
}
