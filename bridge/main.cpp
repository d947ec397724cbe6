// quibbit-bridge: the local chat relay that every Quibbit door of one
// machine connects to, so that callers on the nodes of one BBS chat with
// each other in shared rooms.
//
// It listens on the loopback interface only, on the port of "kalo.cfg" (or
// the one given with --port), writes "kalostats.dat" for the doors' main
// menu, and logs to "quibbit.log" — all in its working directory, which
// should be the doors' own (see --dir).
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "server.h"

namespace {

constexpr const char *kUsage =
    "Usage: quibbit-bridge [options]\n"
    "Relays chat between the Quibbit doors of this machine.\n"
    "\n"
    "  -d, --dir DIR               work in DIR: the doors' directory, where kalo.cfg\n"
    "                              is read and kalostats.dat and quibbit.log are written\n"
    "  -c, --config FILE           configuration record to read the port from\n"
    "                              (default kalo.cfg)\n"
    "  -p, --port PORT             listen on PORT instead of the configured one\n"
    "      --motd FILE             message of the day, one line per banner\n"
    "      --queue-limit BYTES     most output held for a door that does not read\n"
    "                              before it is disconnected (default 262144)\n"
    "      --notice-interval MS    time between LATENCY and STATS notices\n"
    "                              (default 60000)\n"
    "      --stats-interval MS     time between rewrites of kalostats.dat\n"
    "                              (default 20000, at most 30000)\n"
    "  -h, --help                  this text\n";

// Whole decimal number within [min, max]; false for anything else.
bool parseNumber(const char *text, unsigned long long min, unsigned long long max, unsigned long long *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

int usageError(const std::string &message) {
  std::fprintf(stderr, "quibbit-bridge: %s\n%s", message.c_str(), kUsage);
  return 2;
}

std::vector<std::string> defaultMotd() {
  return {
      "Welcome to Quibbit chat.",
      "Everyone on the nodes of this BBS meets here. /rooms lists the rooms, /join moves you, /? shows more.",
  };
}

}  // namespace

int main(int argc, char **argv) {
  enum { kOptMotd = 1000, kOptQueue, kOptNotice, kOptStats };
  static const option kOptions[] = {
      {"dir", required_argument, nullptr, 'd'},
      {"config", required_argument, nullptr, 'c'},
      {"port", required_argument, nullptr, 'p'},
      {"motd", required_argument, nullptr, kOptMotd},
      {"queue-limit", required_argument, nullptr, kOptQueue},
      {"notice-interval", required_argument, nullptr, kOptNotice},
      {"stats-interval", required_argument, nullptr, kOptStats},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };

  qbridge::ServerOptions options;
  std::string dir, configPath = "kalo.cfg", portText, motdPath;
  unsigned long long n = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":d:c:p:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': dir = optarg; break;
      case 'c': configPath = optarg; break;
      case 'p': portText = optarg; break;
      case kOptMotd: motdPath = optarg; break;
      case kOptQueue:
        // At least two whole packets, or no door could ever be sent one.
        if (!parseNumber(optarg, 1024, 1ull << 30, &n)) return usageError("--queue-limit needs 1024 to 1073741824 bytes");
        options.queueLimit = n;
        break;
      case kOptNotice:
        if (!parseNumber(optarg, 10, 86400000, &n)) return usageError("--notice-interval needs 10 to 86400000 ms");
        options.noticeInterval = std::chrono::milliseconds(n);
        break;
      case kOptStats:
        if (!parseNumber(optarg, 10, 30000, &n)) return usageError("--stats-interval needs 10 to 30000 ms");
        options.statsInterval = std::chrono::milliseconds(n);
        break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      case ':': return usageError(std::string("option needs a value: ") + argv[optind - 1]);
      default: return usageError(std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument: ") + argv[optind]);

  if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "quibbit-bridge: cannot work in %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }

  if (portText.empty()) {
    cfg config{};
    if (loadData(&config, configPath.c_str()) != 0) {
      std::fprintf(stderr, "quibbit-bridge: cannot read %s; run quibbit-setup or give --port\n", configPath.c_str());
      return 1;
    }
    char port[sizeof config.port + 1] = {};
    safe_strncpy_s(port, sizeof port, config.port, sizeof config.port);
    portText = port;
    if (!parseNumber(portText.c_str(), 1, 65535, &n)) {
      std::fprintf(stderr, "quibbit-bridge: %s holds no valid port ('%s'); run quibbit-setup or give --port\n",
                   configPath.c_str(), portText.c_str());
      return 1;
    }
  } else if (!parseNumber(portText.c_str(), 1, 65535, &n)) {
    return usageError("--port needs a number from 1 to 65535");
  }
  options.port = static_cast<std::uint16_t>(n);

  if (motdPath.empty()) {
    options.motd = defaultMotd();
  } else {
    std::ifstream in(motdPath);
    if (!in) {
      std::fprintf(stderr, "quibbit-bridge: cannot read %s\n", motdPath.c_str());
      return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // '~' ends a packet field; it cannot travel in a banner.
      for (char &ch : line) {
        if (ch == '~') ch = '-';
      }
      options.motd.push_back(line);
    }
  }

  return qbridge::runServer(options);
}
