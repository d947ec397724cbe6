// Real nats-server nodes; see nats_cluster.h.
#include "nats_cluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "net.h"

#ifndef QB_NATS_SERVER
// An empty default means no path was fixed at build time, so findProgram goes on to search
// directories.
#define QB_NATS_SERVER ""
#endif

namespace qbtest {

namespace {

// The program's path: given, found by CMake, or looked up on the PATH and
// in the system directories where Debian installs servers.
std::string findProgram(const std::string &given) {
  if (!given.empty()) return given;
  if (*QB_NATS_SERVER != '\0') return QB_NATS_SERVER;
  // PATH is searched first and the fixed system directories are appended after it, so a
  // nats-server on the PATH wins. An unset PATH leaves only the fixed list.
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin:/usr/local/bin:/usr/bin";
  for (std::size_t pos = 0; pos <= dirs.size();) {
    std::size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(pos, colon - pos) + "/nats-server";
    // `colon > pos` skips empty entries, such as the one left by a trailing ':'. An empty result
    // lets start() report that the server is missing.
    if (colon > pos && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = colon + 1;
  }
  return "";
}

}  // namespace

NatsCluster::NatsCluster(std::string program) : program_(findProgram(program)) {}

// Every node gets SIGTERM first so all of them shut down at the same time. Each node then has up
// to 500 polls of 10 ms (about 5 s) to exit before SIGKILL and a blocking wait.
NatsCluster::~NatsCluster() {
  for (Node &n : nodes_) {
    if (n.pid > 0) {
      ::kill(n.pid, SIGTERM);
    }
  }
  for (Node &n : nodes_) {
    if (n.pid <= 0) continue;
    int st = 0;
    for (int i = 0; i < 500 && ::waitpid(n.pid, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a successful reap this waitpid returns an error rather than 0, so only a node that is
    // still running gets SIGKILL.
    if (::waitpid(n.pid, &st, WNOHANG) == 0) {
      ::kill(n.pid, SIGKILL);
      ::waitpid(n.pid, &st, 0);
    }
  }
}

std::string NatsCluster::url(int i) const { return "nats://127.0.0.1:" + std::to_string(nodes_[i].port); }

std::string NatsCluster::urls(int first) const {
  std::string out;
  // Rotates the list so that node `first` leads; with 3 nodes and first = 1 the order is nodes 1,
  // 2, 0.
  for (int k = 0; k < size(); ++k) {
    if (!out.empty()) out += ',';
    out += url((first + k) % size());
  }
  return out;
}

std::string NatsCluster::log(int i) const { return ReadFile(nodes_[i].logPath); }

bool NatsCluster::start(int count, const std::string &extraConfig) {
  if (program_.empty() || ::access(program_.c_str(), X_OK) != 0) {
    error_ = "nats-server is not installed (looked on the PATH and in /usr/sbin): the network tests need it; "
             "run scripts/install-deps";
    return false;
  }
  if (!dir_.ok()) {
    error_ = "no temporary directory";
    return false;
  }
  // A port that was free a moment ago may be taken by a test running side
  // by side before the node binds it; then start again on other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A failed attempt kills the nodes it spawned before anything else happens. Only a bind
    // conflict is retried: it shows up as "address already in use" in the node log that waitReady
    // copied into error_. Any other failure returns at once.
    if (startOnce(count, extraConfig, attempt)) return true;
    for (int i = 0; i < size(); ++i) kill(i);
    if (error_.find("address already in use") == std::string::npos) return false;
  }
  return false;
}

bool NatsCluster::startOnce(int count, const std::string &extraConfig, int attempt) {
  nodes_.clear();
  // nodes_ is rebuilt so that a retry gets fresh ports. All ports are picked before any config is
  // written, because each node's routes list the cluster ports of every other node.
  nodes_.resize(static_cast<std::size_t>(count));
  for (Node &n : nodes_) {
    n.port = FreeLoopbackPort();
    // A single node gets no cluster block, so it needs no cluster port.
    n.clusterPort = count > 1 ? FreeLoopbackPort() : 0;
    if (n.port == 0 || (count > 1 && n.clusterPort == 0)) {
      error_ = "no free loopback port";
      return false;
    }
  }
  for (int i = 0; i < count; ++i) {
    Node &n = nodes_[static_cast<std::size_t>(i)];
    const std::string name = "n" + std::to_string(i + 1);
    // The store directory carries the attempt number, so a retry never reuses a store from a
    // failed attempt. restart() keeps the node's config, and with it the node's store.
    std::string conf = "server_name: " + name + "\nlisten: 127.0.0.1:" + std::to_string(n.port) +
                       "\njetstream {\n  store_dir: \"" + dir_.path() + "/" + name + "-" + std::to_string(attempt) +
                       "\"\n  max_memory_store: 64MB\n  max_file_store: 512MB\n}\n";
    if (count > 1) {
      conf += "cluster {\n  name: qbtest\n  listen: 127.0.0.1:" + std::to_string(n.clusterPort) + "\n  routes: [\n";
      for (int k = 0; k < count; ++k) {
        if (k != i) conf += "    nats-route://127.0.0.1:" + std::to_string(nodes_[k].clusterPort) + "\n";
      }
      conf += "  ]\n}\n";
    }
    conf += extraConfig;
    n.configPath = dir_.write(name + ".conf", conf);
    n.logPath = dir_.file(name + ".log");
  }
  for (int i = 0; i < count; ++i) {
    if (!spawn(i)) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (!waitReady(i)) return false;
  }
  return true;
}

bool NatsCluster::spawn(int i) {
  Node &n = nodes_[static_cast<std::size_t>(i)];
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::execl(program_.c_str(), program_.c_str(), "-c", n.configPath.c_str(), "-l", n.logPath.c_str(),
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  // A child whose execl fails exits with 127. waitReady then sees it end and reports its log.
  n.pid = pid;
  return true;
}

bool NatsCluster::waitReady(int i) {
  Node &n = nodes_[static_cast<std::size_t>(i)];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Readiness is judged only from this log line, polled every 20 ms for up to 20 s. A node that
    // exits first is reaped below, and its log goes into error_.
    if (log(i).find("Server is ready") != std::string::npos) return true;
    int st = 0;
    if (::waitpid(n.pid, &st, WNOHANG) == n.pid) {
      // A pid of -1 marks the node as already reaped, so kill() and the destructor skip it.
      n.pid = -1;
      error_ = "nats-server node " + std::to_string(i + 1) + " ended at start: " + log(i);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "nats-server node " + std::to_string(i + 1) + " did not get ready: " + log(i);
  return false;
}

void NatsCluster::kill(int i) {
  Node &n = nodes_[static_cast<std::size_t>(i)];
  if (n.pid <= 0) return;
  ::kill(n.pid, SIGKILL);
  int st = 0;
  ::waitpid(n.pid, &st, 0);
  n.pid = -1;
}

bool NatsCluster::restart(int i) {
  kill(i);
  // The next readiness line is the new run's.
  WriteFile(nodes_[static_cast<std::size_t>(i)].logPath, "");
  // spawn reuses the node's config file, so the node comes back on the same ports with the same
  // store.
  return spawn(i) && waitReady(i);
}

}  // namespace qbtest
