// The twit list: its file, its copy in memory and the messages about it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "door_wire.h"
#include "temp_dir.h"
using qbtest::ReadFile;
using qbtest::WriteFile;

namespace {

// Copies the list under gChattersLock, so the copy is a whole list even while another thread
// changes it.
std::vector<std::string> twitList() {
  std::lock_guard<std::mutex> lock(gChattersLock);
  return std::vector<std::string>(gTwits, gTwits + gTwitCount);
}

// Every file in userdata (a left-over temporary file would show here).
std::vector<std::string> userdataFiles() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator("userdata"))
    names.push_back(entry.path().filename().string());
  // Sorted because directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

// Fixture for the twit tests: the twit file is userdata/joe.twit, relative to the working
// directory, and the scroll-back starts as an empty heap string so messages can be appended and
// read back.
class Twits : public qbtest::DoorWire {
 protected:
  void SetUp() override {
    DoorWire::SetUp();
    mkdir("userdata", 0700);
    safe_strcpy_s(gTwitFile, sizeof gTwitFile, "userdata/joe.twit");
    std::lock_guard<std::mutex> lock(gScrollLock);
    // Must be non-null and heap-allocated, since TearDown frees it and shown() copies it.
    gScrollBack = strdup("");
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(gScrollLock);
      free(gScrollBack);
      gScrollBack = nullptr;
    }
    DoorWire::TearDown();
  }

  // The chat lines shown since the last call, without their time stamps.
  std::vector<std::string> shown() {
    // Only text after seen_ is split into lines, so each call returns just the messages added
    // since the previous call. Each line keeps what lies between the first "|07 " and the last
    // "\x1b[0m".
    std::string all;
    {
      std::lock_guard<std::mutex> lock(gScrollLock);
      all = gScrollBack;
    }
    std::istringstream in(all.substr(seen_));
    seen_ = all.size();
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      std::size_t start = line.find("|07 ");
      std::size_t end = line.rfind("\x1b[0m");
      lines.push_back(line.substr(start + 4, end - start - 4));
    }
    return lines;
  }

  std::size_t seen_ = 0;
};

struct LoadCase {
  std::string file;
  std::vector<std::string> names;
};

class TwitLoading : public Twits, public ::testing::WithParamInterface<LoadCase> {};

// The file is split at every line feed, so a trailing newline leaves an empty last entry and an
// empty file gives one empty entry, as the cases record.
TEST_P(TwitLoading, SplitsTheFileAtLineFeeds) {
  WriteFile(gTwitFile, GetParam().file);
  loadTwits();
  EXPECT_EQ(twitList(), GetParam().names);
}

const std::string kSixty(60, 'x');

INSTANTIATE_TEST_SUITE_P(Files, TwitLoading,
                         ::testing::Values(LoadCase{"bob\n", {"bob", ""}}, LoadCase{"bob", {"bob"}},
                                           LoadCase{"", {""}},
                                           LoadCase{"alice\n" + kSixty + "\n", {"alice", kSixty, ""}}));

// The 60-character name is stored whole. Its 39-character prefix does not match, so names are
// compared in full, and case does not matter.
TEST_F(Twits, ALongNameIsOneNameAndCaseDoesNotMatter) {
  WriteFile(gTwitFile, "alice\n" + kSixty + "\n");
  loadTwits();
  EXPECT_TRUE(checkTwit(kSixty.c_str()));
  EXPECT_TRUE(checkTwit("ALICE"));
  EXPECT_FALSE(checkTwit(kSixty.substr(0, 39).c_str()));
  EXPECT_FALSE(checkTwit("bob"));
}

TEST_F(Twits, AMissingFileKeepsTheList) {
  qbtest::SetTwits("ann\n");
  // With no file at gTwitFile, loadTwits leaves the list that was already in memory.
  loadTwits();
  EXPECT_TRUE(checkTwit("ann"));
}

// The duplicate check ignores case. The message repeats the name as it was typed, and the file
// gets only the first spelling, each name followed by a line feed.
TEST_F(Twits, AddingStoresOnceAndSaysSo) {
  addTwit("bob");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |14bob |07added to twit list."});
  addTwit("BOB");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |14BOB |07already in twit list."});
  addTwit("carl");
  EXPECT_EQ(ReadFile(gTwitFile), "bob\ncarl\n");
  EXPECT_TRUE(checkTwit("Carl"));
}

const std::string kNotAdded = "|15* |12The twit list could not be saved; |14bob |07was not added.";

TEST_F(Twits, AddingWithoutAFileToWriteChangesNothingAndSaysSo) {
  qbtest::SetTwits("ann\n");
  // The directory does not exist, so saving fails and the list in memory stays as it was.
  safe_strcpy_s(gTwitFile, sizeof gTwitFile, "no_such_dir/joe.twit");
  addTwit("bob");
  EXPECT_EQ(shown(), std::vector<std::string>{kNotAdded});
  EXPECT_EQ(twitList(), (std::vector<std::string>{"ann", ""}));
}

// The file ends without a line feed, so the added name must start on a new line instead of being
// glued onto "ann".
TEST_F(Twits, AddingAfterALastLineWithoutLineFeedKeepsTheNamesApart) {
  WriteFile(gTwitFile, "ann");
  loadTwits();
  addTwit("bob");
  EXPECT_EQ(ReadFile(gTwitFile), "ann\nbob\n");
  EXPECT_TRUE(checkTwit("ann"));
  EXPECT_TRUE(checkTwit("bob"));
}

// Runs `body` while files may grow to `bytes` only, as on a full disk.
template <typename Body>
void WithFileSizeLimit(rlim_t bytes, Body body) {
  // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the
  // process. The signal is set before the limit is lowered and put back after the limit is
  // restored.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = saved;
  small.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  body();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
}

// The disk fills while "Carlos" is added: the file keeps the old list (no
// part of the name), the caller is told, and the next add is not glued to
// a partial line.
TEST_F(Twits, AddingOnAFullDiskKeepsTheOldListAndSaysSo) {
  const std::string before = "alice\nbob\n";
  WriteFile(gTwitFile, before);
  loadTwits();
  shown();
  // The limit is 10 + 3 = 13 bytes, enough for "Car" but not "Carlos\n", so the append would be
  // cut short.
  WithFileSizeLimit(before.size() + 3, [] { addTwit("Carlos"); });
  EXPECT_EQ(ReadFile(gTwitFile), before);
  EXPECT_FALSE(checkTwit("Carlos"));
  EXPECT_EQ(shown(),
            std::vector<std::string>{"|15* |12The twit list could not be saved; |14Carlos |07was not added."});
  // Only joe.twit remains, so no temporary file was left behind.
  EXPECT_EQ(userdataFiles(), std::vector<std::string>{"joe.twit"});

  // "Dave" follows straight after "bob\n", so no part of "Carlos" stayed in the file.
  addTwit("Dave");
  EXPECT_EQ(ReadFile(gTwitFile), before + "Dave\n");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |14Dave |07added to twit list."});
}

TEST_F(Twits, RemovingRewritesTheFileWithoutTheName) {
  // The file holds a blank line and "Bob" next to "bob", and is given mode 0640 so the test can
  // check the mode survives the rewrite.
  WriteFile(gTwitFile, "alice\n\nbob\nBob\ncarol\n");
  chmod(gTwitFile, 0640);
  loadTwits();
  removeTwit("BOB");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |14BOB |07removed from twit list."});
  // Both spellings of "bob" go and so does the blank line, while the list in memory still ends
  // with an empty entry.
  EXPECT_EQ(ReadFile(gTwitFile), "alice\ncarol\n");
  EXPECT_EQ(twitList(), (std::vector<std::string>{"alice", "carol", ""}));
  struct stat info {};
  ASSERT_EQ(stat(gTwitFile, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(userdataFiles(), std::vector<std::string>{"joe.twit"});
}

TEST_F(Twits, RemovingANameNotListedRewritesQuietly) {
  // Even with no match the file is rewritten, which drops the blank line, and no message is shown.
  WriteFile(gTwitFile, "alice\n\ncarol\n");
  loadTwits();
  removeTwit("zed");
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(ReadFile(gTwitFile), "alice\ncarol\n");
}

// A full disk while the list is rewritten must not cost the caller the list.
TEST_F(Twits, RemovingKeepsTheOldFileWhenTheNewOneCannotBeWritten) {
  const std::string before = "alice\nbob\ncarol\n";
  WriteFile(gTwitFile, before);
  loadTwits();

  // Files may grow to 4 bytes only: the rewrite fails as on a full disk.
  WithFileSizeLimit(4, [] { removeTwit("bob"); });

  // The old file stays, the name stays listed, and nothing is reported.
  EXPECT_EQ(ReadFile(gTwitFile), before);
  EXPECT_TRUE(checkTwit("bob"));
  EXPECT_TRUE(shown().empty()) << "nothing was removed, so nothing is reported";
  EXPECT_EQ(userdataFiles(), std::vector<std::string>{"joe.twit"});

  // Once the limit is lifted, the same removal works and reports.
  removeTwit("bob");
  EXPECT_EQ(ReadFile(gTwitFile), "alice\ncarol\n");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |14bob |07removed from twit list."});
}

// The receive thread checks names while the caller edits the list: it
// always sees a whole list.
TEST_F(Twits, CheckingWhileTheListChanges) {
  WriteFile(gTwitFile, "alice\n");
  loadTwits();
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  // This thread keeps checking one name that never leaves the list, while the main thread adds and
  // removes another name 30 times; any failed check is counted as a miss.
  std::thread checker([&] {
    while (!stop) {
      if (!checkTwit("alice")) ++misses;
    }
  });
  for (int i = 0; i < 30; ++i) {
    addTwit("bob");
    removeTwit("bob");
  }
  stop = true;
  checker.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(ReadFile(gTwitFile), "alice\n");
}

}  // namespace
