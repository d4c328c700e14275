// What one reconciliation pass costs over N live members beside the N `tmux has-session`
// probes that the pass amounts to, started by a plain shell loop. Every member is alive and
// recorded idle, the daemon's steady state, so the pass runs no command but the probes; the
// ratio shows what the manager adds to them (the member walk, the record copies under the
// read lock) on top of our child handling.
//
//   reconcile_bench [--members 100,500] [--rounds R]    (default rounds 5)
//
// Both sides run against one private tmux server (its own TMUX_TMPDIR, sessions running
// /bin/sh) that holds exactly N sessions while N is measured. Rounds alternate the sides;
// each side's figure is its median round, and the ratio the median of the rounds' ratios. One
// line per N reads "RESULT reconcile N OURS_US PLAIN_US RATIO" for scripts.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/config/config.hpp"
#include "internal/lifecycle/manager.hpp"
#include "internal/lifecycle/peer.hpp"
#include "internal/state/state.hpp"
#include "internal/tmux/client.hpp"

extern char** environ;

namespace {

using namespace tarnwell;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "qel-auto-";
// Sessions made per tmux command line while the pool is built.
constexpr int kCreateBatch = 100;

// Runs argv (looked up in PATH) to its end with our environment; its exit status, or -1.
int run(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adds sessions [from, to) to the server, a batch of new-session commands per tmux run.
bool createSessions(int from, int to) {
  for (int i = from; i < to;) {
    std::vector<std::string> args{"tmux"};
    for (int k = 0; k < kCreateBatch && i < to; ++k, ++i) {
      if (k > 0) args.emplace_back(";");
      args.insert(args.end(), {"new-session", "-d", "-s", lifecycle::sessionName(kPrefix, i)});
    }
    if (run(args) != 0) return false;
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double elapsedUs(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Counts the lines a pass logs: a pass over live idle members must log none.
struct LineCounter {
  static void sink(void* self, std::string_view) { ++static_cast<LineCounter*>(self)->lines; }
  int lines = 0;
  base::Logger logger{&LineCounter::sink, this};
};

// Microseconds for one shell loop of n probes, one per member; negative when one fails.
double shellRound(int n) {
  std::string loop = "i=0; while [ $i -lt " + std::to_string(n) +
                     " ]; do tmux has-session -t =" + std::string(kPrefix) +
                     "$i || exit 1; i=$((i+1)); done";
  auto start = Clock::now();
  if (run({"sh", "-c", loop}) != 0) return -1;
  return elapsedUs(start);
}

std::vector<int> parseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    out.push_back(std::max(1, std::atoi(p)));
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  return out;
}

const char* flag(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// The private server and its folder go when the run ends, however main returns.
struct PrivateServer {
  fs::path dir;
  ~PrivateServer() {
    (void)run({"tmux", "kill-server"}, true);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = parseList(flag(argc, argv, "--members", "100,500"));
  std::sort(sizes.begin(), sizes.end());
  const int rounds = std::max(1, std::atoi(flag(argc, argv, "--rounds", "5")));

  std::string pattern = (fs::temp_directory_path() / "tarnwell-reconcile-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("TMUX_TMPDIR", pattern.c_str(), 1);
  ::unsetenv("TMUX");
  ::setenv("SHELL", "/bin/sh", 1);  // the cheapest pane process there is
  PrivateServer server{pattern};

  auto client = std::make_shared<tmux::ExecClient>();
  std::unique_ptr<state::State> st = state::State::New("");
  LineCounter quiet;
  int alive = 0;
  std::printf("reconcile pass over N live idle members, %d rounds, one private tmux server\n",
              rounds);
  for (int n : sizes) {
    if (!createSessions(alive, n)) {
      std::fprintf(stderr, "reconcile_bench: creating sessions %d..%d failed\n", alive, n - 1);
      return 1;
    }
    for (int i = alive; i < n; ++i) st->SetIdle(lifecycle::sessionName(kPrefix, i));
    alive = n;

    config::Config cfg;
    cfg.Pool.Autonomous.Min = n;
    lifecycle::Manager m = lifecycle::Manager::New(client, *st, cfg);
    lifecycle::ManagerPeer::setLogger(m, quiet.logger);
    auto pass = [&] {
      auto start = Clock::now();
      lifecycle::ManagerPeer::reconcile(m);
      return elapsedUs(start);
    };

    pass();  // warms the server and the page cache
    std::vector<double> ours;
    std::vector<double> shell;
    for (int r = 0; r < rounds; ++r) {
      const bool oursFirst = r % 2 == 0;
      const double first = oursFirst ? pass() : shellRound(n);
      const double second = oursFirst ? shellRound(n) : pass();
      if (first < 0 || second < 0) {
        std::fprintf(stderr, "reconcile_bench: a plain probe failed\n");
        return 1;
      }
      ours.push_back(oursFirst ? first : second);
      shell.push_back(oursFirst ? second : first);
    }
    if (quiet.lines != 0) {
      // A member read as absent: the pass recreated it, and the figure is not a pass of probes.
      std::fprintf(stderr, "reconcile_bench: the pass logged %d lines over live members\n",
                   quiet.lines);
      return 1;
    }
    const double a = median(ours);
    const double b = median(shell);
    // The two sides of a round run back to back and so share the machine's state of the
    // moment; the median of the rounds' own ratios is steadier than the ratio of the medians.
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(ours[r] / shell[r]);
    const double ratio = median(ratios);
    std::printf(
        "  N=%-4d Manager::reconcile %9.1f ms per pass   sh loop %9.1f ms   ratio %.3f "
        "(median of round ratios)\n",
        n, a / 1000, b / 1000, ratio);
    std::printf("RESULT reconcile %d %.1f %.1f %.4f\n", n, a, b, ratio);
    std::fflush(stdout);
  }
  return 0;
}
