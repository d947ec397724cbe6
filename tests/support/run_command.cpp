/*
 * Runs a command line through popen with standard error merged into the pipe, and quotes text so
 * it can be spliced into such a command line.
 */
#include "run_command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace qbtest {

CommandResult RunCommand(const std::string &commandLine) {
  CommandResult r;
  FILE *p = ::popen((commandLine + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int st = ::pclose(p);
  // Example: a command killed by signal 9 gives 137; a status that is neither an exit nor a signal
  // gives -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return r;
}

std::string ShellQuote(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Ends the quote, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace qbtest
