// The reconciliation loop against the real tmux, on a private server that each test
// starts under its own TMUX_TMPDIR and kills at its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/lifecycle/manager.hpp"
#include "internal/tmux/client.hpp"
#include "tests/lifecycle/support.hpp"

// Drives a lifecycle Manager through a real tmux client and checks both the sessions tmux holds
// and the records in the state. The fixture first points the environment at a private server, then
// each test fills cfg, builds a Manager and runs its loop on a second thread. The tests break or
// preset something, poll until the loop has repaired it, and stop the loop before comparing the
// full log and the records.
extern char** environ;

namespace tarnwell::lifecycle {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Runs "tmux ARGS..." found through PATH, its output discarded; the exit status, or -1.
int runTmux(const std::vector<std::string>& args) {
  // argv points into the strings of words, so words must not change or go away before the spawn.
  std::vector<std::string> words{"tmux"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn comes back as the return value and leaves no child to wait for.
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private tmux server: TMUX_TMPDIR set to a fresh folder and TMUX unset for the test,
// the server killed and the folder removed at its end. The user's own server is never
// reached.
class LifecycleRealTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the path needs a writable string. dir is set only on
    // success, which TearDown relies on.
    std::string tmpl = (fs::temp_directory_path() / "lifecycle-tmux-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    if (const char* old = getenv("TMUX_TMPDIR")) savedTmpdir = old;
    ASSERT_EQ(setenv("TMUX_TMPDIR", dir.c_str(), 1), 0);
    // Inside a tmux session TMUX names that session's socket and wins over TMUX_TMPDIR.
    ASSERT_EQ(unsetenv("TMUX"), 0);
    if (runTmux({"-V"}) != 0) GTEST_SKIP() << "tmux is not installed";
    project = dir / "project";
    fs::create_directory(project);
  }
  void TearDown() override {
    // kill-server must run while TMUX_TMPDIR still names the private folder; after the restore
    // below it would hit the user's server. An empty dir means the variable was never redirected,
    // so nothing is killed.
    if (!dir.empty()) {
      runTmux({"kill-server"});
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
    if (savedTmpdir) {
      setenv("TMUX_TMPDIR", savedTmpdir->c_str(), 1);
    } else {
      unsetenv("TMUX_TMPDIR");
    }
  }

  // Call it once cfg is filled, as New receives cfg here. The 100 ms interval fits many passes
  // into the 20 s polling bound.
  Manager manager(state::State& st) {
    Manager m = Manager::New(client, st, cfg);
    ManagerPeer::setLogger(m, *log.logger());
    ManagerPeer::setInterval(m, milliseconds(100));
    return m;
  }

  fs::path dir, project;
  std::optional<std::string> savedTmpdir;
  std::shared_ptr<tmux::Client> client = std::make_shared<tmux::ExecClient>();
  config::Config cfg;
  testutil::LogCapture log;
};

TEST_F(LifecycleRealTmuxTest, SessionKilledBehindTheLoopIsRecreated) {
  cfg.Pool.Dedicated = {{"web", project.string()}};
  cfg.Pool.Autonomous.Prefix = "lc-";
  cfg.Pool.Autonomous.Min = 1;
  std::unique_ptr<state::State> st = state::State::New("");
  Manager m = manager(*st);
  m.EnsureAllSessions();
  ASSERT_EQ(log.lines(),
            (std::vector<std::string>{
                "[lifecycle] EnsureAllSessions: created session \"web\" (workdir=" +
                    project.string() + ")",
                "[lifecycle] EnsureAllSessions: created autonomous session \"lc-0\""}));
  ASSERT_TRUE(client->HasSession("web"));
  // Drops the two creation lines so that the final comparison covers only what the loop logs.
  log.clear();

  testutil::Loop loop(m);
  // The "=" asks tmux for an exact name instead of a prefix match.
  ASSERT_EQ(runTmux({"kill-session", "-t", "=web"}), 0);
  const std::string recreated =
      "[lifecycle] RECREATED: session \"web\" was absent (state=idle) \u2014 creating";
  ASSERT_TRUE(testutil::eventually([&] { return log.contains(recreated); }));
  // The log line announces the creation, so the session may appear only after it.
  ASSERT_TRUE(testutil::eventually([&] { return client->HasSession("web"); }));
  ASSERT_TRUE(loop.Stop());

  EXPECT_EQ(log.lines(), std::vector<std::string>{recreated});  // lc-0 was never touched
  EXPECT_EQ(testutil::describe(st->GetSession("web")), "state=idle");
  EXPECT_EQ(testutil::describe(st->GetSession("lc-0")), "state=idle");
  EXPECT_TRUE(client->HasSession("lc-0"));
}

TEST_F(LifecycleRealTmuxTest, WorkingRecordOfVanishedSessionIsRecovered) {
  const fs::path file = dir / "state.json";
  std::ofstream(file) << R"({"sessions": {"web": {"state": "working", "task": "build docs",
      "assigned_at": "2026-03-01T08:00:00Z", "project": "p"}}})";
  auto loaded = state::State::LoadFromFile(file.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  std::unique_ptr<state::State> st = std::move(loaded.value());
  cfg.Pool.Dedicated = {{"web", project.string()}};
  // The record says working while no such session exists, which is the mismatch the loop must
  // find.
  ASSERT_FALSE(client->HasSession("web"));

  Manager m = manager(*st);
  testutil::Loop loop(m);
  ASSERT_TRUE(testutil::eventually([&] { return st->GetSession("web")->State == "idle"; }));
  ASSERT_TRUE(loop.Stop());

  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[lifecycle] RECOVERED: session \"web\" crashed while working "
                                     "(task=build docs) \u2014 marking failed and recreating"});
  const std::optional<state::SessionState> rec = st->GetSession("web");
  // describe would add "task=" or "assigned" if either were still set, so this text also proves
  // that both were cleared.
  EXPECT_EQ(testutil::describe(rec), "state=idle last_fail");
  EXPECT_EQ(rec->Project, "p");
  EXPECT_TRUE(client->HasSession("web"));
}

}  // namespace
}  // namespace tarnwell::lifecycle
