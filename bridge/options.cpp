// The bridge's option table and the readers of the command line and the
// configuration file; see options.h.
#include "options.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <algorithm>

namespace qbridge {

namespace {

// Whole decimal number within [min, max]; false for anything else.
bool parseNumber(std::string_view text, unsigned long long min, unsigned long long max, unsigned long long *out) {
  // More than 20 digits cannot fit in 64 bits, and signs, spaces and empty text fail here or at
  // the digit check.
  if (text.empty() || text.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Stops before v * 10 + digit could pass ~0ull. With v = 1844674407370955161, digit 6 gives
    // (18446744073709551615 - 6) / 10 = 1844674407370955160, which is below v, so it fails; digit
    // 5 passes and gives exactly ~0ull.
    if (v > (~0ull - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // *out is written only when the value is in range, so on failure it keeps what it held.
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// A number option: its value, or *error naming the option and its range.
bool number(std::string_view option, std::string_view value, unsigned long long min, unsigned long long max,
            const char *unit, unsigned long long *out, std::string *error) {
  // The unit is appended as given, so it starts with a space when it is not empty, as in "--port
  // needs 1 to 65535" or "--stats-interval needs 10 to 30000 ms".
  if (parseNumber(value, min, max, out)) return true;
  *error = "--" + std::string(option) + " needs " + std::to_string(min) + " to " + std::to_string(max) + unit;
  return false;
}

// An empty value is refused, so a text option can never be set back to empty, not even by "key ="
// in the configuration file.
bool setText(std::string *field, std::string_view value, std::string_view option, std::string *error) {
  if (value.empty()) {
    *error = "--" + std::string(option) + " needs a value";
    return false;
  }
  field->assign(value);
  return true;
}

// Declared ahead because the --network row's setter uses it before its definition below.
std::string_view trim(std::string_view s);

// A bridge's network name is part of NATS subjects and permissions.
bool validBridgeName(std::string_view name) {
  // Only ASCII letters, digits, '-' and '_', 1 to 32 of them, so the name cannot hold '.', '*' or
  // '>'.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Each row holds the long name, the short letter (0 for none), the configuration-file key (empty:
// the file cannot set it), the value's name (empty: the option takes no value), the default text,
// the help text and the setter. resolveSettings runs each default through the same setter as a
// given value, so defaults obey the same ranges, and helpText lists rows in this order.
const OptionRow kOptions[] = {
    {"dir", 'd', "dir", "DIR", "",
     "work in DIR: the doors' directory, where the door configuration is read and kalostats.dat and "
     "quibbit.log are written",
     [](BridgeSettings &s, std::string_view v, std::string *e) { return setText(&s.dir, v, "dir", e); }},
    {"config", 'c', "", "FILE", "",
     "read options from FILE, one \"key = value\" a line, keys named as the long options; the command line "
     "wins",
     [](BridgeSettings &s, std::string_view v, std::string *e) { return setText(&s.configFile, v, "config", e); }},
    {"door-config", 0, "door-config", "FILE", "kalo.cfg", "the doors' configuration record to read the port from",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       return setText(&s.doorConfig, v, "door-config", e);
     }},
    {"port", 'p', "port", "PORT", "", "listen on PORT instead of the port of the door configuration",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       // The number is only checked; the port is kept as the text that was given.
       if (!number("port", v, 1, 65535, "", &n, e)) return false;
       s.port.assign(v);
       return true;
     }},
    {"motd", 0, "motd", "FILE", "", "message of the day, one line per banner",
     [](BridgeSettings &s, std::string_view v, std::string *e) { return setText(&s.motdFile, v, "motd", e); }},
    {"queue-limit", 0, "queue-limit", "BYTES", "262144",
     "most output held for a door that does not read before it is disconnected",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       // At least two whole packets, or no door could ever be sent one.
       if (!number("queue-limit", v, 1024, 1ull << 30, " bytes", &n, e)) return false;
       s.server.queueLimit = n;
       return true;
     }},
    {"notice-interval", 0, "notice-interval", "MS", "60000", "time between LATENCY and STATS notices",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       // The lower bound of 10 ms keeps the notices from being sent without pause.
       if (!number("notice-interval", v, 10, 86400000, " ms", &n, e)) return false;
       s.server.noticeInterval = std::chrono::milliseconds(n);
       return true;
     }},
    {"stats-interval", 0, "stats-interval", "MS", "20000", "time between rewrites of kalostats.dat (at most 30000)",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       if (!number("stats-interval", v, 10, 30000, " ms", &n, e)) return false;
       s.server.statsInterval = std::chrono::milliseconds(n);
       return true;
     }},
    {"network", 0, "network", "URLS", "",
     "link this bridge to the chat network through these NATS servers (nats://host:port or tls://host:port, "
     "comma-separated, this BBS's nearest node first); without it the bridge serves this machine's doors only",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       // Clearing first means a later source (the command line after the file) replaces the list
       // instead of adding to it.
       s.network.urls.clear();
       // The loop runs while pos <= size, so the piece after the last comma is read too. "a, b,,"
       // gives "a" and "b"; empty pieces are skipped, and when comma equals size, pos becomes size
       // + 1 and the loop ends.
       for (std::size_t pos = 0; pos <= v.size();) {
         const std::size_t comma = std::min(v.find(',', pos), v.size());
         const std::string_view url = trim(v.substr(pos, comma - pos));
         if (!url.empty()) s.network.urls.emplace_back(url);
         pos = comma + 1;
       }
       // Only commas or blanks, such as ",", leave the list empty and fail.
       if (!s.network.urls.empty()) return true;
       *e = "--network needs at least one nats://host:port";
       return false;
     }},
    {"network-name", 0, "network-name", "NAME", "",
     "this bridge's name on the network, the same after every restart: letters, digits, '-' and '_', at most "
     "32 (default: the host name)",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       if (!validBridgeName(v)) {
         *e = "--network-name needs 1 to 32 letters, digits, '-' or '_'";
         return false;
       }
       s.network.bridge.assign(v);
       return true;
     }},
    {"network-credentials", 0, "network-credentials", "FILE", "",
     "NATS credentials file (user JWT and seed) to authenticate with",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       return setText(&s.network.credsFile, v, "network-credentials", e);
     }},
    {"network-user", 0, "network-user", "USER", "",
     "NATS user name; its password comes from --network-password-file or the environment variable "
     "QUIBBIT_NETWORK_PASSWORD",
     [](BridgeSettings &s, std::string_view v, std::string *e) { return setText(&s.network.user, v, "network-user", e); }},
    {"network-password-file", 0, "network-password-file", "FILE", "",
     "file whose first line is the NATS password (keep it readable by the bridge only)",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       return setText(&s.networkPasswordFile, v, "network-password-file", e);
     }},
    {"network-tls", 0, "network-tls", "", "", "require TLS on the connection to the NATS servers",
     [](BridgeSettings &s, std::string_view, std::string *) { return s.network.tls = true; }},
    {"network-ca", 0, "network-ca", "FILE", "", "certificate authorities to check the NATS servers against (PEM)",
     [](BridgeSettings &s, std::string_view v, std::string *e) { return setText(&s.network.caFile, v, "network-ca", e); }},
    {"network-cert", 0, "network-cert", "FILE", "", "this bridge's TLS client certificate (PEM), with --network-key",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       return setText(&s.network.certFile, v, "network-cert", e);
     }},
    {"network-key", 0, "network-key", "FILE", "", "the private key of --network-cert (PEM)",
     [](BridgeSettings &s, std::string_view v, std::string *e) { return setText(&s.network.keyFile, v, "network-key", e); }},
    {"network-replicas", 0, "network-replicas", "N", "",
     "copies of the chat stream and the name store the NATS cluster keeps when this bridge creates them "
     "(default 3 with three or more servers listed, else 1)",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       if (!number("network-replicas", v, 1, 5, "", &n, e)) return false;
       // The value is stored apart from the network settings; finishNetworkSettings turns it into
       // replicas later.
       s.networkReplicas = static_cast<int>(n);
       return true;
     }},
    {"heartbeat-interval", 0, "heartbeat-interval", "MS", "5000",
     "time between this bridge's \"alive\" messages to the network",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       if (!number("heartbeat-interval", v, 50, 600000, " ms", &n, e)) return false;
       s.server.networkTimes.heartbeat = std::chrono::milliseconds(n);
       return true;
     }},
    {"presence-timeout", 0, "presence-timeout", "MS", "120000",
     "a bridge not heard from this long is gone: its callers time out on this bridge",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       if (!number("presence-timeout", v, 200, 86400000, " ms", &n, e)) return false;
       s.server.networkTimes.presence = std::chrono::milliseconds(n);
       return true;
     }},
    {"max-doors", 0, "max-doors", "N", "0",
     "most doors served at once; more are refused with a notice (0: as many as the descriptor limit allows)",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       // 0 is allowed here and, according to the help text, means no fixed limit.
       if (!number("max-doors", v, 0, 1000000, "", &n, e)) return false;
       s.server.maxDoors = n;
       return true;
     }},
    {"packet-rate", 0, "packet-rate", "N", "20",
     "packets a second one connection may send after its burst; the excess is dropped (0: no limit)",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       if (!number("packet-rate", v, 0, 1000000, " packets a second", &n, e)) return false;
       s.server.limits.packetRate = static_cast<double>(n);
       return true;
     }},
    {"packet-burst", 0, "packet-burst", "N", "60", "packets one connection may send at once (a paste, a long line)",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       if (!number("packet-burst", v, 1, 1000000, " packets", &n, e)) return false;
       s.server.limits.packetBurst = static_cast<double>(n);
       return true;
     }},
    {"flood-timeout", 0, "flood-timeout", "MS", "10000",
     "a connection still sending too fast this long after it was told is disconnected",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       // 0 is allowed, unlike for packet-burst, whose least value is 1.
       if (!number("flood-timeout", v, 0, 86400000, " ms", &n, e)) return false;
       s.server.limits.floodTimeout = std::chrono::milliseconds(n);
       return true;
     }},
    {"log-max-bytes", 0, "log-max-bytes", "BYTES", "10485760",
     "size at which quibbit.log is moved aside to quibbit.log.1 (the older ones move up)",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       // At least 4096 bytes, so the log is not moved aside after every few lines.
       if (!number("log-max-bytes", v, 4096, 1ull << 40, " bytes", &n, e)) return false;
       s.server.log.maxBytes = n;
       return true;
     }},
    {"log-files", 0, "log-files", "N", "3", "moved-aside logs kept; 0: a full log is emptied instead",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       unsigned long long n = 0;
       if (!number("log-files", v, 0, 99, "", &n, e)) return false;
       s.server.log.files = static_cast<unsigned>(n);
       return true;
     }},
    {"log-level", 0, "log-level", "LEVEL", "warning",
     "least important entries copied to standard error: error, warning, info or debug",
     [](BridgeSettings &s, std::string_view v, std::string *e) {
       // The level is converted by parseLogLevel; any text it does not accept gives this option's
       // error.
       if (parseLogLevel(v, &s.server.log.stderrLevel)) return true;
       *e = "--log-level needs error, warning, info or debug";
       return false;
     }},
    {"help", 'h', "", "", "", "show this text and exit",
     [](BridgeSettings &s, std::string_view, std::string *) { return s.help = true; }},
    {"version", 'V', "", "", "", "show the version, build and chat protocol version and exit",
     [](BridgeSettings &s, std::string_view, std::string *) { return s.version = true; }},
};

// A linear search over the table; on duplicate names the first row wins.
const OptionRow *findLong(std::string_view name) {
  for (const OptionRow &o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Rows without a short letter hold 0 and are skipped, so they are never matched.
const OptionRow *findShort(char c) {
  for (const OptionRow &o : kOptions) {
    if (o.shortName != 0 && o.shortName == c) return &o;
  }
  return nullptr;
}

// Rows with an empty key are skipped, so config, help and version cannot come from the file.
const OptionRow *findKey(std::string_view key) {
  for (const OptionRow &o : kOptions) {
    if (!o.key.empty() && o.key == key) return &o;
  }
  return nullptr;
}

// A trailing '\r' is removed along with spaces and tabs, so configuration files with CRLF line
// ends read the same.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Stops at the first setter that fails, and the settings changed by earlier entries stay changed.
bool apply(const std::vector<GivenOption> &given, BridgeSettings *settings, std::string *error) {
  for (const GivenOption &g : given) {
    if (!g.row->set(*settings, g.value, error)) return false;
  }
  return true;
}

}  // namespace

// Exposes the table in its order, the order the help text uses.
std::span<const OptionRow> bridgeOptions() { return kOptions; }

// Accepts --name, --name=value, -x, -xVALUE, or the value as the next argument. It only records
// what was given; the setters run later, in resolveSettings.
bool parseCommandLine(int argc, char **argv, std::vector<GivenOption> *given, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const OptionRow *row = nullptr;
    std::string value;
    bool hasValue = false;
    // The length must be over 2, so a bare "--" falls through to "unexpected argument".
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      std::string_view name = arg.substr(2);
      const std::size_t eq = name.find('=');
      if (eq != std::string_view::npos) {
        value.assign(name.substr(eq + 1));
        hasValue = true;
        name = name.substr(0, eq);
      }
      row = findLong(name);
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      row = findShort(arg[1]);
      if (arg.size() > 2) {
        value.assign(arg.substr(2));
        hasValue = true;
      }
    } else {
      *error = "unexpected argument: " + std::string(arg);
      return false;
    }
    if (row == nullptr) {
      *error = "unknown option: " + std::string(arg);
      return false;
    }
    // "--name=" counts as having a value, so a flag given that way fails here, and an option that
    // needs a value gets an empty one, which its setter refuses.
    if (row->valueName.empty()) {
      if (hasValue) {
        *error = "option takes no value: " + std::string(arg);
        return false;
      }
    } else if (!hasValue) {
      if (i + 1 >= argc) {
        *error = "option needs a value: " + std::string(arg);
        return false;
      }
      // The next argument is taken as the value even when it starts with '-'.
      value = argv[++i];
    }
    given->push_back({row, std::move(value)});
  }
  return true;
}

// Blank lines and lines starting with '#' are skipped. A key may appear more than once; apply runs
// them in order, so the last one wins.
bool parseConfigFile(const std::string &path, std::vector<GivenOption> *given, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  // Counts from 1 so the error names the line as it appears in the file.
  for (unsigned number = 1; std::getline(in, line); ++number) {
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    // Splits at the first '=', so the value itself may contain '='.
    const std::size_t eq = text.find('=');
    const std::string where = path + " line " + std::to_string(number);
    if (eq == std::string_view::npos) {
      *error = where + ": expected \"key = value\"";
      return false;
    }
    const std::string_view key = trim(text.substr(0, eq));
    const OptionRow *row = findKey(key);
    if (row == nullptr) {
      *error = where + ": unknown key '" + std::string(key) + "'";
      return false;
    }
    // The value is trimmed and may be empty; the row's setter decides whether that is allowed.
    given->push_back({row, std::string(trim(text.substr(eq + 1)))});
  }
  return true;
}

// Applies the defaults, then the file, then the command line, each overriding the one before.
// Everything is built in a local copy, so *settings is left unchanged on any error.
bool resolveSettings(const std::vector<GivenOption> &commandLine, BridgeSettings *settings, std::string *error) {
  BridgeSettings s;
  std::vector<GivenOption> defaults;
  for (const OptionRow &o : kOptions) {
    if (!o.defaultText.empty()) defaults.push_back({&o, std::string(o.defaultText)});
  }
  if (!apply(defaults, &s, error)) return false;
  // The configuration file is named on the command line only.
  for (const GivenOption &g : commandLine) {
    // When --config is given more than once, the last one wins.
    if (g.row->name == "config") s.configFile = g.value;
  }
  if (!s.configFile.empty()) {
    std::vector<GivenOption> fromFile;
    if (!parseConfigFile(s.configFile, &fromFile, error)) return false;
    // The setter's error does not say where it came from, so the file's name is put in front; the
    // line number is no longer known at this point.
    if (!apply(fromFile, &s, error)) {
      *error = s.configFile + ": " + *error;
      return false;
    }
  }
  if (!apply(commandLine, &s, error)) return false;
  *settings = std::move(s);
  return true;
}

bool finishNetworkSettings(BridgeSettings *settings, std::string *error) {
  NatsSettings &n = settings->network;
  if (n.urls.empty()) {
    // Without --network, giving a network name, user, credentials file or --network-tls is an
    // error rather than something silently ignored.
    if (!n.bridge.empty() || !n.user.empty() || !n.credsFile.empty() || n.tls) {
      *error = "the network options need --network";
      return false;
    }
    return true;
  }
  if (n.bridge.empty()) {
    // A zeroed buffer with one byte held back keeps the name NUL-terminated even if gethostname
    // cuts it short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string name;
    // Takes the host name up to its first '.', at most 32 characters, and turns each character
    // that may not appear into '-': "my host.example" becomes "my-host". An empty host name leaves
    // the name empty and fails below.
    for (const char *p = host; *p != '\0' && *p != '.' && name.size() < 32; ++p) {
      name += validBridgeName(std::string_view(p, 1)) ? *p : '-';
    }
    if (!validBridgeName(name)) {
      *error = "give --network-name: the host name cannot be used";
      return false;
    }
    n.bridge = name;
  }
  if (!n.user.empty()) {
    if (!settings->networkPasswordFile.empty()) {
      std::ifstream in(settings->networkPasswordFile);
      // Only the first line is the password, and a CRLF file's trailing '\r' is removed from it.
      if (!in || !std::getline(in, n.password)) {
        *error = "cannot read " + settings->networkPasswordFile;
        return false;
      }
      if (!n.password.empty() && n.password.back() == '\r') n.password.pop_back();
    } else if (const char *env = std::getenv("QUIBBIT_NETWORK_PASSWORD")) {
      n.password = env;
    }
  }
  if (n.certFile.empty() != n.keyFile.empty()) {
    *error = "--network-cert and --network-key go together";
    return false;
  }
  // A positive value from --network-replicas (1 to 5) is used as given; otherwise it is 3 when at
  // least three servers are listed, else 1.
  n.replicas = settings->networkReplicas > 0 ? settings->networkReplicas : (n.urls.size() >= 3 ? 3 : 1);
  // Names outlive a bridge that stops renewing them by the presence time.
  n.nameTtl = std::max(settings->server.networkTimes.presence, std::chrono::milliseconds(1000));
  settings->server.networkTimes.renew = n.nameTtl / 3;
  // Four heartbeats, at least 3000 ms: the default 5000 gives 20000, and the least 50 gives 3000.
  n.silenceLimit = std::max(std::chrono::milliseconds(3000), settings->server.networkTimes.heartbeat * 4);
  // Copied last, so the server's copy holds the bridge name, password and times worked out above.
  settings->server.network = n;
  return true;
}

// Each entry is a left side padded to 30 columns, then the help text with its default, wrapped to
// 80 columns.
std::string helpText() {
  std::string out =
      "Usage: quibbit-bridge [options]\n"
      "Relays chat between the Quibbit doors of this machine.\n\n";
  for (const OptionRow &o : kOptions) {
    std::string left = "  ";
    // Options without a short letter get four spaces, so all the long names start in the same
    // column.
    left += o.shortName != 0 ? std::string("-") + o.shortName + ", " : std::string("    ");
    left += "--" + std::string(o.name);
    if (!o.valueName.empty()) left += " " + std::string(o.valueName);
    std::string text(o.help);
    if (!o.defaultText.empty()) text += " (default " + std::string(o.defaultText) + ")";
    // Help texts are wrapped at 80 columns under a 30-column left side.
    constexpr std::size_t kIndent = 30, kWidth = 80;
    // A left side that leaves fewer than two spaces before column 30 goes on a line of its own,
    // and the text starts on the next line.
    if (left.size() + 2 > kIndent) {
      out += left + "\n";
      left.clear();
    }
    left.resize(kIndent, ' ');
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t take = rest.size();
      // Text gets 50 columns. It breaks at the last space within them; with no such space, or one
      // only at the start, it cuts hard at 50.
      if (take > kWidth - kIndent) {
        take = rest.rfind(' ', kWidth - kIndent);
        if (take == std::string_view::npos || take == 0) take = kWidth - kIndent;
      }
      out += left + std::string(rest.substr(0, take)) + "\n";
      rest.remove_prefix(take);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      // Every line after the first starts at column 30 with an empty left side.
      left.assign(kIndent, ' ');
    }
  }
  return out;
}

}  // namespace qbridge
