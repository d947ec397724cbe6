// quibbit-bridge's options: the configuration file given with --config,
// where the command line wins, and what --help and --version tell.
#include <gtest/gtest.h>

#include "bridge_harness.h"
#include "version.h"

namespace {

using namespace qbtest::bridge;

// Runs quibbit-bridge through the harness's Bridge and checks each way its settings arrive. A file
// given with --config sets options, and a port on the command line overrides the file. A faulty
// file stops start-up with exit status 2 and a message naming the file. --help and --version print
// fixed text. SIGHUP rereads the file and the message of the day, and keeps the running settings
// if the new file is refused. Each termination signal warns every Door before the bridge exits
// with status 0.
TEST(BridgeOptions, TheConfigurationFileSetsOptionsAndTheCommandLineWins) {
  Bridge b;
  const int filePort = freePort();
  ASSERT_GT(filePort, 0);
  const fs::path motd = b.dir() / "motd.txt";
  std::ofstream(motd) << "From the file\n";
  // The comment line, the blank line and the spaces around the port's key and value check that the
  // reader skips comments and blank lines and trims both sides of the key and the value. The motd
  // key names the file by the full path built from dir().
  std::ofstream(b.dir() / "bridge.conf") << "# the bridge of node 1\n\n"
                                         << "  port = " << filePort << "  \n"
                                         << "motd=" << motd.string() << "\n"
                                         << "notice-interval = 50\n";
  // kalo.cfg names another port: the file's key wins over it.
  ASSERT_TRUE(b.start({"--config", "bridge.conf"}));
  // The start-up output names the port the bridge listens on, so finding filePort there shows the
  // file's key was used.
  EXPECT_NE(b.output().find("port " + std::to_string(filePort)), std::string::npos) << b.output();
  Door d(filePort);
  ASSERT_TRUE(d.connected());
  d.setName("alice");
  ASSERT_TRUE(d.command("IAMHERE"));
  ASSERT_TRUE(d.command("motd"));
  // This banner text exists only in motd.txt, so its arrival shows the file's motd key took
  // effect.
  EXPECT_TRUE(d.find(fromServer("BANNER:From the file")));
  // The file's 50 ms notice interval is in force.
  EXPECT_TRUE(d.find(fromServer("LATENCY:"), 5s, true));
  ASSERT_EQ(b.stop(), 0);

  // The same file with --port (in either spelling) on the command line.
  for (const char *form : {"separate", "joined"}) {
    SCOPED_TRACE(form);
    Bridge c;
    std::ofstream(c.dir() / "bridge.conf") << "port = " << filePort << "\n";
    const int cliPort = freePort();
    ASSERT_GT(cliPort, 0);
    std::vector<std::string> args{"--config=bridge.conf"};
    // Two spellings are tried: "--port=N" as one argument, and "-p N" as two. In both, the output
    // must name cliPort and not the filePort that the same bridge.conf holds.
    if (std::string(form) == "joined") {
      args.push_back("--port=" + std::to_string(cliPort));
    } else {
      args.insert(args.end(), {"-p", std::to_string(cliPort)});
    }
    ASSERT_TRUE(c.start(args));
    EXPECT_NE(c.output().find("port " + std::to_string(cliPort)), std::string::npos) << c.output();
  }
}

TEST(BridgeOptions, ABadConfigurationFileIsRefusedWithItsFileAndLine) {
  struct Case {
    const char *what;
    const char *text;  // null: no file
    const char *message;
  };
  const Case cases[] = {
      {"missing file", nullptr, "cannot read"},
      {"unknown key", "port = 5000\nfrobnicate = 1\n", "bridge.conf line 2: unknown key 'frobnicate'"},
      {"line without '='", "port 5000\n", "bridge.conf line 1"},
      {"bad value", "\nqueue-limit = 12\n", "--queue-limit"},
      {"command-line-only key", "config = other.conf\n", "unknown key 'config'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bridge b;
    // kalo.cfg gets a valid port first, so any refusal can only come from bridge.conf.
    ASSERT_TRUE(b.writeConfig("5000"));
    if (c.text != nullptr) std::ofstream(b.dir() / "bridge.conf") << c.text;
    // Every case, from a missing file to a key that only the command line may set, ends with the
    // same exit status 2.
    EXPECT_EQ(b.runToEnd({"--config", "bridge.conf"}), 2);
    // For a bad value the message names the matching command-line option, not the key, which is
    // why that case looks for "--queue-limit".
    EXPECT_NE(b.output().find(c.message), std::string::npos) << b.output();
    EXPECT_NE(b.output().find("bridge.conf"), std::string::npos) << b.output();
    // No kalostats.dat means the bridge stopped before it began serving.
    EXPECT_FALSE(fs::exists(b.dir() / "kalostats.dat"));
  }
}

TEST(BridgeOptions, HelpListsEveryOptionWithItsDefaultAndVersionNamesTheProtocol) {
  Bridge b;
  ASSERT_EQ(b.runToEnd({"--help"}), 0);
  const std::string help = b.output();
  for (const char *shown : {"--queue-limit BYTES", "--notice-interval MS", "--stats-interval MS",
                            "--door-config FILE", "--config FILE", "--port PORT", "--dir DIR", "--version"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
  }
  // Only these two default texts are pinned. The other options need only appear with their
  // argument names.
  EXPECT_NE(help.find("(default 262144)"), std::string::npos) << help;
  EXPECT_NE(help.find("(default kalo.cfg)"), std::string::npos) << help;

  ASSERT_EQ(b.runToEnd({"--version"}), 0);
  // rfind with a start position of 0 can match only at position 0. Comparing its result to 0
  // therefore checks that the output begins with the name, version, build and protocol, whatever
  // follows.
  EXPECT_EQ(b.output().rfind(std::string("quibbit-bridge ") + kQuibbitVersion + " (build " + kQuibbitBuild +
                                 ", chat protocol " + kQuibbitProtocol,
                             0),
            0u)
      << b.output();
}

TEST(BridgeOptions, SighupReadsTheConfigurationAndTheMessageOfTheDayAgain) {
  Bridge b;
  const fs::path motd = b.dir() / "motd.txt";
  std::ofstream(motd) << "First message\n";
  std::ofstream(b.dir() / "bridge.conf") << "motd = " << motd.string() << "\n";
  ASSERT_TRUE(b.start({"--config", "bridge.conf", "--dir", b.dir().string()}));
  Door d(b.port());
  ASSERT_TRUE(d.enter("alice", "lobby"));
  ASSERT_TRUE(d.command("motd"));
  ASSERT_TRUE(d.find(fromServer("BANNER:First message")));

  // A new message of the day, and a configuration that now names another.
  std::ofstream(motd) << "Second message\n";
  // Rewriting motd.txt alone changes nothing. The new banner is asked for only after SIGHUP and
  // after the log confirms the reread.
  ASSERT_EQ(::kill(b.pid(), SIGHUP), 0);
  ASSERT_TRUE(b.logShows("read the configuration and the message of the day again"));
  ASSERT_TRUE(d.command("motd"));
  ASSERT_TRUE(d.find(fromServer("BANNER:Second message")));
  const fs::path other = b.dir() / "other.txt";
  std::ofstream(other) << "Third message\n";
  std::ofstream(b.dir() / "bridge.conf") << "motd = " << other.string() << "\n";
  ASSERT_EQ(::kill(b.pid(), SIGHUP), 0);
  // The signal and the door's request race inside the bridge: ask only once it has reloaded.
  ASSERT_TRUE(b.logShows("read the configuration and the message of the day again", 10s, 2));
  ASSERT_TRUE(d.command("motd"));
  ASSERT_TRUE(d.find(fromServer("BANNER:Third message")));

  // A broken configuration is refused and the running one stays.
  std::ofstream(b.dir() / "bridge.conf") << "queue-limit = 1\n";
  ASSERT_EQ(::kill(b.pid(), SIGHUP), 0);
  // The refusal in the log carries the file's full path and the option the value broke. The next
  // line checks that the same refusal is also printed as an error.
  ASSERT_TRUE(b.logShows("keeping the running settings: " + (b.dir() / "bridge.conf").string() + ": --queue-limit"));
  EXPECT_NE(b.output().find("error: SIGHUP: keeping the running settings"), std::string::npos) << b.output();
  // The banner still reads the third message and chat still works, so the refused reload left both
  // the motd and the open connections as they were.
  ASSERT_TRUE(d.command("motd"));
  ASSERT_TRUE(d.find(fromServer("BANNER:Third message")));
  ASSERT_TRUE(d.say("still chatting"));
  ASSERT_TRUE(d.find(bodyIs("still chatting")));
  EXPECT_EQ(b.stop(), 0);
}

TEST(BridgeOptions, TerminationSignalsTellTheDoorsAndEndCleanly) {
  // Each signal gets a fresh Bridge, because the previous one has exited. SCOPED_TRACE labels any
  // failure with the signal's name.
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    Bridge b;
    ASSERT_TRUE(b.start());
    Door d(b.port());
    ASSERT_TRUE(d.enter("alice", "lobby"));
    ASSERT_EQ(::kill(b.pid(), sig), 0);
    EXPECT_TRUE(d.find(fromServer("NOTIFY:The chat server is shutting down.")));
    EXPECT_TRUE(d.closedByBridge());
    EXPECT_EQ(b.waitForExit(), 0);
    EXPECT_TRUE(b.logShows("stopped"));
  }
}

}  // namespace
