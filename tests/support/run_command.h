// Runs a shell command line to its end and keeps what it wrote: for tests
// of whole programs and tools (cpack, dpkg, systemd-analyze, --help).
#ifndef QUIBBIT_TEST_RUN_COMMAND_H
#define QUIBBIT_TEST_RUN_COMMAND_H

#include <string>

namespace qbtest {

struct CommandResult {
  int status = -1;     // exit status; 128 + the signal when one ended it; -1 when it did not run
  std::string output;  // standard output and standard error together
};

CommandResult RunCommand(const std::string &commandLine);

// `text` quoted for the shell.
std::string ShellQuote(const std::string &text);

}  // namespace qbtest

#endif
