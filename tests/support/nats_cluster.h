// Real nats-server processes for the network tests and benchmarks: one node
// or a cluster, JetStream on, every port a free loopback port, the stores in
// a temporary directory. Nodes can be killed and started again (same port,
// same store) to play a node failure.
//
//   qbtest::NatsCluster nats;
//   ASSERT_TRUE(nats.start(3)) << nats.error();
//   bridge.start({"--network", nats.urls(0), ...});
//   nats.kill(0);
//
// The program is the one CMake found (QB_NATS_SERVER), or "nats-server" on
// the PATH. When there is none, start() fails with a message that says so:
// a test never skips for want of the server.
#ifndef QBTEST_NATS_CLUSTER_H
#define QBTEST_NATS_CLUSTER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace qbtest {

class NatsCluster {
 public:
  explicit NatsCluster(std::string program = "");
  ~NatsCluster();
  NatsCluster(const NatsCluster &) = delete;
  NatsCluster &operator=(const NatsCluster &) = delete;

  // Starts `nodes` nodes and waits until each accepts clients. `extraConfig`
  // is added to every node's configuration (accounts, permissions).
  bool start(int nodes, const std::string &extraConfig = "");
  const std::string &error() const { return error_; }

  int size() const { return static_cast<int>(nodes_.size()); }
  // The client URL of node `i`.
  std::string url(int i) const;
  // Every node's URL, node `first` first, joined with ','.
  std::string urls(int first = 0) const;
  int clientPort(int i) const { return nodes_[i].port; }

  // SIGKILL to node `i` (its clients see the connection drop at once).
  void kill(int i);
  // Starts node `i` again with its port and store.
  bool restart(int i);
  // The node's log so far.
  std::string log(int i) const;

 private:
  struct Node {
    int port = 0;
    int clusterPort = 0;
    pid_t pid = -1;
    std::string configPath, logPath;
  };
  bool startOnce(int count, const std::string &extraConfig, int attempt);
  bool spawn(int i);
  bool waitReady(int i);

  std::string program_;
  TempDir dir_{"qbnats"};
  std::vector<Node> nodes_;
  std::string error_;
};

}  // namespace qbtest

#endif
