// The bridge's settings and the one table of its options. Every option has
// a row: its long name, the key that sets it in a configuration file (given
// with --config), its default, its help text and the function that applies
// a value. The command line, the configuration file, --help and the default
// values all come from that table, so an option added as a row is at once
// settable, documented and defaulted everywhere.
#ifndef QUIBBIT_BRIDGE_OPTIONS_H
#define QUIBBIT_BRIDGE_OPTIONS_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server.h"

namespace qbridge {

struct BridgeSettings {
  std::string dir;                   // working directory, empty for the current one
  std::string configFile;            // the bridge's own configuration file, if any
  std::string doorConfig;            // the doors' configuration record (for the port)
  std::string port;                  // as given; empty: the port of the door configuration
  std::string motdFile;              // empty: the built-in message of the day
  bool help = false;
  bool version = false;
  ServerOptions server;
  // The chat network: used when `network.urls` is not empty (completed by
  // finishNetworkSettings once every option is in).
  NatsSettings network;
  std::string networkPasswordFile;
  int networkReplicas = 0;  // 0: 3 with three or more nodes listed, else 1
};

struct OptionRow {
  std::string_view name;       // long option: --name
  char shortName;              // single-letter form, or 0
  std::string_view key;        // key in the configuration file; empty: command line only
  std::string_view valueName;  // shown in --help; empty for a switch
  std::string_view defaultText;  // applied before anything else; empty: none
  std::string_view help;
  // Applies one value (empty for a switch); false with *error set when the
  // value is not acceptable.
  bool (*set)(BridgeSettings &settings, std::string_view value, std::string *error);
};

std::span<const OptionRow> bridgeOptions();

// One option as given, before it is applied.
struct GivenOption {
  const OptionRow *row;
  std::string value;
};

// Splits the command line into options (both "--name value" and
// "--name=value", and "-x value"). False with *error set on an unknown
// option, a missing value or a stray argument.
bool parseCommandLine(int argc, char **argv, std::vector<GivenOption> *given, std::string *error);

// Reads "key = value" lines; '#' starts a comment line, blank lines are
// skipped. False with *error set (naming the file and line) for an unknown
// key, a line without '=', or an unreadable file.
bool parseConfigFile(const std::string &path, std::vector<GivenOption> *given, std::string *error);

// The settings for a command line: the defaults, then the configuration
// file named by --config (if any), then the command line, which wins.
// Re-running it re-reads the configuration file.
bool resolveSettings(const std::vector<GivenOption> &commandLine, BridgeSettings *settings, std::string *error);

// Completes the network settings: the bridge name (default: the host's
// name), the password (from --network-password-file or the environment
// variable QUIBBIT_NETWORK_PASSWORD, never the command line), the replicas;
// then moves them into settings->server. False with *error set.
bool finishNetworkSettings(BridgeSettings *settings, std::string *error);

// The --help text, built from the table.
std::string helpText();

}  // namespace qbridge

#endif
