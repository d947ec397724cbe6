// Data files beside the door or installed; see datadir.h.
#include "datadir.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"

namespace {

bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// share/quibbit beside the running program's bin directory, or empty.
std::string besideProgram() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  std::string dir(exe);
  for (int up = 0; up < 2; ++up) {  // the program's name, then bin
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return {};
    dir.erase(slash);
  }
  return dir + "/share/quibbit";
}

}  // namespace

const char *findDataFile(const char *relative, char *out, std::size_t size) {
  if (relative == nullptr || out == nullptr || size == 0 || exists(relative)) return relative;
  for (const std::string &base : {besideProgram(), std::string(QB_DATADIR)}) {
    if (base.empty()) continue;
    const std::string path = base + "/" + relative;
    if (path.size() < size && exists(path)) {
      safe_strcpy_s(out, size, path.c_str());
      return out;
    }
  }
  return relative;
}
