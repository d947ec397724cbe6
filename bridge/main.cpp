// quibbit-bridge: the local chat relay that every Quibbit door of one
// machine connects to, so that callers on the nodes of one BBS chat with
// each other in shared rooms.
//
// It listens on the loopback interface only, on the port of "kalo.cfg" (or
// the one given with --port), writes "kalostats.dat" for the doors' main
// menu, and logs to "quibbit.log" — all in its working directory, which
// should be the doors' own (see --dir). Its options are in options.cpp.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common.h"
#include "options.h"
#include "server.h"
#include "version.h"

namespace {

int usageError(const std::string &message) {
  std::fprintf(stderr, "quibbit-bridge: %s\nTry 'quibbit-bridge --help' for the options.\n", message.c_str());
  return 2;
}

std::vector<std::string> defaultMotd() {
  return {
      "Welcome to Quibbit chat.",
      "Everyone on the nodes of this BBS meets here. /rooms lists the rooms, /join moves you, /? shows more.",
  };
}

// The message of the day of `path`, or the built-in one when it is empty.
bool loadMotd(const std::string &path, std::vector<std::string> *lines, std::string *error) {
  if (path.empty()) {
    *lines = defaultMotd();
    return true;
  }
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  lines->clear();
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // '~' ends a packet field; it cannot travel in a banner.
    for (char &ch : line) {
      if (ch == '~') ch = '-';
    }
    lines->push_back(line);
  }
  return true;
}

// The port to listen on: --port, else the port of the doors' configuration.
bool resolvePort(const qbridge::BridgeSettings &s, std::uint16_t *port, std::string *error) {
  std::string text = s.port;
  if (text.empty()) {
    cfg config{};
    if (loadData(&config, s.doorConfig.c_str()) != 0) {
      *error = "cannot read " + s.doorConfig + "; run quibbit-setup or give --port";
      return false;
    }
    char field[sizeof config.port + 1] = {};
    safe_strncpy_s(field, sizeof field, config.port, sizeof config.port);
    text = field;
  }
  unsigned long value = 0;
  const char *p = text.c_str();
  for (; *p >= '0' && *p <= '9' && value <= 65535; ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
  if (text.empty() || *p != '\0' || value < 1 || value > 65535) {
    *error = s.doorConfig + " holds no valid port ('" + text + "'); run quibbit-setup or give --port";
    return false;
  }
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// The server's settings for these options: the port and the message of
// the day read where they are kept.
bool prepare(const qbridge::BridgeSettings &settings, qbridge::ServerOptions *options, std::string *error) {
  *options = settings.server;
  return resolvePort(settings, &options->port, error) && loadMotd(settings.motdFile, &options->motd, error);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<qbridge::GivenOption> commandLine;
  std::string error;
  if (!qbridge::parseCommandLine(argc, argv, &commandLine, &error)) return usageError(error);
  // The configuration file is read again after the move to --dir.
  for (qbridge::GivenOption &g : commandLine) {
    if (g.row->name != "config" || g.value.empty() || g.value.front() == '/') continue;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) g.value = std::string(cwd) + "/" + g.value;
  }
  qbridge::BridgeSettings settings;
  if (!qbridge::resolveSettings(commandLine, &settings, &error)) return usageError(error);
  if (settings.help) {
    std::fputs(qbridge::helpText().c_str(), stdout);
    return 0;
  }
  if (settings.version) {
    std::printf("quibbit-bridge %s (build %s, chat protocol %s, %s %s)\n", kQuibbitVersion, kQuibbitBuild,
                kQuibbitProtocol, kQuibbitOs, kQuibbitCpu);
    return 0;
  }

  if (!settings.dir.empty() && ::chdir(settings.dir.c_str()) != 0) {
    std::fprintf(stderr, "quibbit-bridge: cannot work in %s: %s\n", settings.dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (!qbridge::finishNetworkSettings(&settings, &error)) return usageError(error);
  qbridge::ServerOptions options;
  if (!prepare(settings, &options, &error)) {
    std::fprintf(stderr, "quibbit-bridge: %s\n", error.c_str());
    return 1;
  }
  options.reload = [commandLine](qbridge::ServerOptions *fresh, std::string *why) {
    qbridge::BridgeSettings again;
    return qbridge::resolveSettings(commandLine, &again, why) && qbridge::finishNetworkSettings(&again, why) &&
           prepare(again, fresh, why);
  };
  return qbridge::runServer(options);
}
