// ExecClient against the real tmux, each test on a private server of its own (a fresh
// TMUX_TMPDIR, TMUX unset, the server killed at the end).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/tmux/client.hpp"
#include "tests/tmux/support.hpp"

namespace tarnwell::tmux {
namespace {

using tmuxtest::ReadFile;
using tmuxtest::ScopedCwd;
using tmuxtest::ScopedEnv;
using tmuxtest::TempDir;
namespace fs = std::filesystem;

struct ShellResult {
  int status = -1;
  std::string output;
};

// Runs a fixed command line of the test's own (never one holding outside text).
ShellResult Sh(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = ::pclose(p);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r;
}

class TmuxRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sh("command -v tmux").status != 0) GTEST_SKIP() << "tmux is not installed";
    tmpdir_.emplace("TMUX_TMPDIR", dir_.path().string());
    tmux_.emplace("TMUX", std::nullopt);
    // Panes run a plain sh with no start-up file, whatever the user's own shell reads first.
    shell_.emplace("SHELL", "/bin/sh");
    shellRc_.emplace("ENV", std::nullopt);
  }
  void TearDown() override {
    if (!tmpdir_) return;
    // Still under this test's TMUX_TMPDIR. kill-server makes the server send itself SIGTERM,
    // so a server that inherited a blocked SIGTERM would outlive it: that one is killed by pid.
    ShellResult server = Sh("tmux display-message -p '#{pid}'");
    Sh("tmux kill-server");
    if (server.status != 0 || server.output.empty()) return;
    pid_t pid = std::stoi(server.output);
    for (int i = 0; i < 100 && Running(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Running(pid)) {
      ADD_FAILURE() << "tmux kill-server left the server running";
      ::kill(pid, SIGKILL);
    }
  }

  // True while pid has not ended; an ended server waits as a zombie until init reaps it.
  static bool Running(pid_t pid) {
    std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
  }

  // What the format expands to for the session's current pane.
  static std::string Display(const std::string& session, const std::string& format) {
    return Sh("tmux display-message -p -t '=" + session + ":' '" + format + "'").output;
  }

  // The pane's tail once its last line reads `last`; bounded so that a stuck pane fails.
  std::string CaptureWhenLastLineIs(const std::string& session, int64_t lines,
                                    const std::string& last) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      auto r = client_.CapturePaneTail(session, lines);
      if (r.ok()) got = *r;
      if (got.ends_with("\n" + last) || got == last) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "pane " << session << " never ended with " << last << ", last capture:\n"
                  << got;
    return got;
  }

  TempDir dir_;
  std::optional<ScopedEnv> tmpdir_;
  std::optional<ScopedEnv> tmux_;
  std::optional<ScopedEnv> shell_;
  std::optional<ScopedEnv> shellRc_;
  ExecClient client_;
};

TEST_F(TmuxRealTest, CreateProbeAndKill) {
  EXPECT_FALSE(client_.HasSession("plain"));  // no server yet
  ASSERT_FALSE(client_.CreateSession("plain", ""));
  EXPECT_TRUE(client_.HasSession("plain"));
  EXPECT_FALSE(client_.HasSession("absent"));
  EXPECT_EQ(client_.CreateSession("plain", "").Message(),
            "tmux new-session \"plain\": exit status 1 (duplicate session: plain)");

  ASSERT_FALSE(client_.CreateSession("keeps-the-server", ""));  // tmux exits with its last session
  ASSERT_FALSE(client_.KillSession("plain"));
  EXPECT_FALSE(client_.HasSession("plain"));
  EXPECT_EQ(client_.KillSession("plain").Message(),
            "tmux kill-session \"plain\": exit status 1 (can't find session: plain)");
}

TEST_F(TmuxRealTest, PaneStartsInTheWorkdirOrElseInOurWorkingFolder) {
  fs::path workdir = dir_.path() / "work dir é";
  fs::path cwd = dir_.path() / "cwd";
  fs::create_directories(workdir);
  fs::create_directories(cwd);
  ScopedCwd inCwd(cwd);

  ASSERT_FALSE(client_.CreateSession("with-dir", workdir.string()));
  ASSERT_FALSE(client_.CreateSession("without-dir", ""));
  EXPECT_EQ(Display("with-dir", "#{pane_current_path}"), fs::canonical(workdir).string());
  EXPECT_EQ(Display("without-dir", "#{pane_current_path}"), fs::canonical(cwd).string());
}

// tmux resolves a bare -t NAME to a unique prefix or an fnmatch pattern when no session has
// exactly that name. A pool member killed beside a longer-named one must still read as gone.
TEST_F(TmuxRealTest, ProbeMatchesExactNamesOnly) {
  ASSERT_FALSE(client_.CreateSession("qel-auto-10", ""));
  ASSERT_FALSE(client_.CreateSession("webapp", ""));
  ASSERT_EQ(Sh("tmux has-session -t qel-auto-1").status, 0)
      << "this tmux no longer resolves prefixes, so the pair below proves nothing";

  EXPECT_TRUE(client_.HasSession("qel-auto-10"));
  EXPECT_FALSE(client_.HasSession("qel-auto-1"));
  EXPECT_FALSE(client_.HasSession("web"));
  EXPECT_FALSE(client_.HasSession("qel-auto-1*"));
  EXPECT_FALSE(client_.HasSession("qel-auto-1?"));

  ASSERT_FALSE(client_.CreateSession("qel-auto-1", ""));
  EXPECT_TRUE(client_.HasSession("qel-auto-1"));
  // Killing by a prefix must not take the longer-named session with it.
  ASSERT_FALSE(client_.KillSession("qel-auto-1"));
  EXPECT_TRUE(client_.KillSession("qel-auto-1"));
  EXPECT_TRUE(client_.KillSession("qel-auto"));
  EXPECT_FALSE(client_.HasSession("qel-auto-1"));
  EXPECT_TRUE(client_.HasSession("qel-auto-10"));
}

TEST_F(TmuxRealTest, CaptureReturnsTheTailOfThePane) {
  // A fixed 24-row pane whose program prints 50 lines and stays: rows 28..50 and the cursor's
  // empty row are visible, 1..27 are history.
  ASSERT_EQ(Sh("tmux new-session -d -s counted -x 80 -y 24 'seq 1 50; exec sleep 60'").status, 0);
  std::string visible = CaptureWhenLastLineIs("counted", 0, "50");

  std::string want;
  for (int i = 28; i <= 50; ++i) want += fmt::format("{}{}", i == 28 ? "" : "\n", i);
  EXPECT_EQ(visible, want);
  auto tail = client_.CapturePaneTail("counted", 3);
  ASSERT_TRUE(tail.ok()) << tail.error().Message();
  EXPECT_EQ(*tail, "25\n26\n27\n" + want);

  auto absent = client_.CapturePaneTail("absent", 5);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(),
            "tmux capture-pane \"absent\": exit status 1 (can't find pane: absent)");
}

TEST_F(TmuxRealTest, SendKeysTypesIntoTheExactSession) {
  ASSERT_FALSE(client_.CreateSession("typed", ""));
  // The printed line differs from the typed one, so only running it produces it. Keys that
  // begin with a dash are typed too, not read as send-keys flags.
  ASSERT_FALSE(client_.SendKeys("typed", "printf 'x%sy\\n' 42 "));
  ASSERT_FALSE(client_.SendKeys("typed", "-l"));
  ASSERT_FALSE(client_.SendKeys("typed", "Enter"));
  std::string pane;
  for (int i = 0; i < 100 && pane.find("x-ly") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = client_.CapturePaneTail("typed", 0);
    if (r.ok()) pane = *r;
  }
  // printf reuses its format for the second argument.
  EXPECT_NE(pane.find("x42y\nx-ly"), std::string::npos) << pane;

  EXPECT_EQ(client_.SendKeys("type", "Enter").Message(),
            "tmux send-keys \"type\": exit status 1 (can't find session: type)");
}

// The server that the first new-session starts lives on after the daemon; it must not keep
// the daemon's blocked signals or any of its descriptors (a listening socket, say).
TEST_F(TmuxRealTest, AServerWeStartInheritsNoBlockedSignalNorDescriptor) {
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 200), 200);
  ::close(leaky);
  sigset_t blocked;
  sigset_t old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  base::Error err = client_.CreateSession("first", "");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(200);
  ASSERT_FALSE(err) << err.Message();

  std::string pid = Display("first", "#{pid}");
  ASSERT_FALSE(pid.empty());
  std::string status = ReadFile(fs::path("/proc") / pid / "status");
  auto at = status.find("SigBlk:\t");
  ASSERT_NE(at, std::string::npos) << status;
  unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGINT - 1)), 0u) << status.substr(at, 25);
  EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << status.substr(at, 25);
  EXPECT_FALSE(fs::exists(fs::path("/proc") / pid / "fd" / "200"));
}

}  // namespace
}  // namespace tarnwell::tmux
