// A quibbit-bridge process for the bridge benchmarks: started on a free
// loopback port in a directory of its own, ready once it listens (and, with
// --network, once it has joined the network), stopped with SIGTERM.
#ifndef QUIBBIT_BENCH_BRIDGE_RUN_H
#define QUIBBIT_BENCH_BRIDGE_RUN_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "temp_dir.h"

class BridgeRun {
 public:
  // `program` is another build of the bridge to compare with, when given.
  bool start(std::vector<std::string> args, std::string program = QB_BRIDGE_PROGRAM) {
    if (!dir_.ok()) return false;
    port_ = qbtest::FreeLoopbackPort();
    args.insert(args.begin(), {std::move(program), "--port", std::to_string(port_)});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_.file("bridge.out");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(o, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const bool networked = std::find(args.begin(), args.end(), "--network") != args.end();
    for (int i = 0; i < 6000; ++i) {
      const std::string log = dir_.read("quibbit.log");
      if (dir_.read("bridge.out").find("listening on") != std::string::npos &&
          (!networked || log.find("network: up") != std::string::npos))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  ~BridgeRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }

 private:
  qbtest::TempDir dir_{"qbbridgebench"};
  int port_ = 0;
  pid_t pid_ = -1;
};

#endif
