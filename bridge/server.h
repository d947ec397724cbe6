// The bridge's event loop: the loopback listeners, every door's connection
// in one poll() loop, the bounded output queue of each door, the periodic
// notices and the statistics file.
#ifndef QUIBBIT_BRIDGE_SERVER_H
#define QUIBBIT_BRIDGE_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <vector>

#include "hub.h"
#include "log.h"
#include "nats_link.h"

namespace qbridge {

struct ServerOptions {
  std::uint16_t port = 0;
  // Most bytes queued for one door; a door that lets more pile up is not
  // reading and is disconnected, so it cannot hold the others up.
  std::size_t queueLimit = 256 * 1024;
  // Time between LATENCY and STATS notices to every door.
  std::chrono::milliseconds noticeInterval{60000};
  // Time between rewrites of "kalostats.dat". Doors count the network as
  // online while the file is at most a minute old.
  std::chrono::milliseconds statsInterval{20000};
  std::vector<std::string> motd;
  // The chat network this bridge joins; none: this machine's doors only.
  std::optional<NatsSettings> network;
  Hub::NetworkTimes networkTimes;
  HubLimits limits;
  LogOptions log;
  // Most doors served at once; 0: as many as the descriptor limit allows.
  // Connections beyond it are refused with a notice.
  std::size_t maxDoors = 0;
  // Reads the configuration again (on SIGHUP): false with *error set when
  // it is not usable, and the running settings stay.
  std::function<bool(ServerOptions *options, std::string *error)> reload;
};

// Runs until SIGTERM, SIGINT or SIGQUIT; SIGHUP reads the configuration and
// the message of the day again. Returns the process exit code: 0 after a
// requested stop, 1 when the listeners could not be set up (the reason is
// on standard error and in the log).
int runServer(const ServerOptions &options);

}  // namespace qbridge

#endif
