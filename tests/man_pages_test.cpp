// The manual pages are written from the options the programs really take:
// every option a program's --help lists appears in its manual page, and
// --help and --version answer on all three.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "run_command.h"
#include "version.h"

namespace {

std::string output(const std::string &command, int *status) {
  const qbtest::CommandResult r = qbtest::RunCommand(command);
  *status = r.status;
  return r.output;
}

// The options of a --help text: the words starting with '-' in the left
// column (up to the first run of two blanks) of the lines that list them.
std::set<std::string> helpOptions(const std::string &help) {
  std::set<std::string> found;
  std::istringstream lines(help);
  std::string line;
  const std::regex word(R"((^|[ ,])(--?[A-Za-z?][A-Za-z0-9-]*))");
  while (std::getline(lines, line)) {
    if (line.rfind("  ", 0) != 0) continue;
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] != '-') continue;
    const std::size_t end = line.find("  ", start);
    const std::string left = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (std::sregex_iterator it(left.begin(), left.end(), word), stop; it != stop; ++it) found.insert((*it)[2]);
  }
  return found;
}

// The manual page as a reader sees its words: roff's "\-" is a '-', and
// font changes are dropped.
std::string manText(const std::string &page) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/man/" + page);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = std::regex_replace(s.str(), std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

TEST(ManPages, EveryOptionInHelpIsInTheManualPage) {
  struct Program {
    const char *path;
    const char *page;
    const char *name;
  };
  const Program programs[] = {
      {QB_BRIDGE_PROGRAM, "quibbit-bridge.8", "quibbit-bridge"},
      {QB_DOOR_PROGRAM, "quibbit.1", "quibbit"},
      {QB_SETUP_PROGRAM, "quibbit-setup.1", "quibbit-setup"},
  };
  for (const Program &p : programs) {
    SCOPED_TRACE(p.page);
    int status = -1;
    const std::string help = output(std::string(p.path) + " --help", &status);
    EXPECT_EQ(status, 0) << help;
    const std::set<std::string> options = helpOptions(help);
    EXPECT_GE(options.size(), 2u) << help;
    EXPECT_TRUE(options.count("--help")) << help;
    EXPECT_TRUE(options.count("--version")) << help;
    const std::string man = manText(p.page);
    ASSERT_FALSE(man.empty());
    for (const std::string &o : options) {
      // A whole word: "-D" must not be found inside "-DROPFILE".
      const std::regex whole("(^|[^A-Za-z0-9?-])" + std::regex_replace(o, std::regex(R"([?])"), R"(\?)") +
                             "($|[^A-Za-z0-9-])");
      EXPECT_TRUE(std::regex_search(man, whole)) << o << " is in --help but not in " << p.page;
    }

    const std::string version = output(std::string(p.path) + " --version", &status);
    EXPECT_EQ(status, 0) << version;
    EXPECT_EQ(version, std::string(p.name) + " " + kQuibbitVersion + " (build " + kQuibbitBuild + ", chat protocol " +
                           kQuibbitProtocol + ", " + kQuibbitOs + " " + kQuibbitCpu + ")\n");
  }
}

// Every key of the bridge's configuration file is in its manual page, shown
// in brackets after the option it sets.
TEST(ManPages, TheBridgeManualPageNamesEveryConfigurationKey) {
  int status = -1;
  const std::string help = output(std::string(QB_BRIDGE_PROGRAM) + " --help", &status);
  const std::string man = manText("quibbit-bridge.8");
  std::istringstream lines(help);
  std::string line;
  int keys = 0;
  const std::regex optionWithValue(R"(--([a-z-]+) [A-Z]+ )");
  for (std::smatch m; std::getline(lines, line);) {
    if (!std::regex_search(line, m, optionWithValue)) continue;
    const std::string key = m[1];
    if (key == "config") continue;  // named on the command line only
    ++keys;
    EXPECT_NE(man.find("[" + key + "]"), std::string::npos) << key;
  }
  EXPECT_GT(keys, 5) << help;
}

}  // namespace
