// Arbitrary bytes as a BBSDEV.DRP file, and as a language tag and a text
// to cut: the reader must never crash, must refuse without touching the
// control block, and must leave every field it fills terminated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "BXInEx.h"
#include "BXInEx2.h"
#include "brannix.h"

namespace {

std::string gDir;
std::string gFile;

void removeDir() {
  std::error_code ignored;
  std::filesystem::remove_all(gDir, ignored);
}

void requireTerminated(const char *text, size_t size) {
  if (strnlen(text, size) >= size) __builtin_trap();
}

// A cut never ends inside a UTF-8 character: the first byte left out
// does not continue one (unless nothing at all was copied).
void checkCut(const char *text, size_t size) {
  std::vector<char> out(size == 0 ? 1 : size, '\x7f');
  BXBBSDevCopyText(out.data(), size, text);
  if (size == 0) return;
  size_t length = strnlen(out.data(), size);
  if (length >= size || memcmp(out.data(), text, length) != 0) __builtin_trap();
  if (length < strlen(text) && length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Files are written for every input: memory-backed storage when there
  // is some keeps the runs fast.
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/bxdevfuzzXXXXXX";
  std::vector<char> pattern(templ.begin(), templ.end());
  pattern.push_back('\0');
  if (!mkdtemp(pattern.data())) abort();
  gDir = pattern.data();
  gFile = gDir + "/BBSDEV.DRP";
  atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *file = fopen(gFile.c_str(), "wb");
  if (!file) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);

  memset(&bx_control, 0x01, sizeof bx_control);
  static unsigned char before[sizeof bx_control];
  memcpy(before, &bx_control, sizeof bx_control);
  if (BXInitReadBBSDevDropFile(gFile.c_str())) {
    const bx_control_t &c = bx_control;
    requireTerminated(c.user_name, sizeof c.user_name);
    requireTerminated(c.user_handle, sizeof c.user_handle);
    requireTerminated(c.system_name, sizeof c.system_name);
    requireTerminated(c.sysop_name, sizeof c.sysop_name);
    requireTerminated(szBBSDevUserId, sizeof szBBSDevUserId);
    if (c.info_type != 14 || !pszBBSDevUserID || pszBBSDevUserID[0] == '\0') __builtin_trap();
  } else if (memcmp(before, &bx_control, sizeof bx_control) != 0 || bBBSDevSession || pszBBSDevStorage) {
    __builtin_trap();
  }
  BXInitClearBBSDevState();

  // The same bytes as a language tag and as a text to cut.
  std::string text(reinterpret_cast<const char *>(data), size < 512 ? size : 512);
  text = text.c_str();
  BXBBSDevLanguageTagValid(text.c_str());
  checkCut(text.c_str(), size > 0 ? data[0] % 48 : 0);
  return 0;
}
