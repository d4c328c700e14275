// What one HasSession costs through ExecClient beside the same probe started by a plain
// shell loop (`tmux has-session -t =NAME` in a `while` loop of sh), both against one tmux
// server of our own. tmux itself dominates both; the ratio shows what our child handling
// (PATH lookup, posix_spawn, the pipe, poll and the pidfd) adds or saves against the shell's
// fork and exec.
//
//   tmux_bench [--calls N] [--rounds R]    (defaults 200 and 5)
//
// Rounds alternate the two sides; each side's figure is its median round, and the last line
// gives the median of the rounds' own ratios (both sides of a round share the load of the moment).
// Beside the times it gives how often the calling thread slept per probe (its voluntary context
// switches): one while the clone waits for the child's exec, one for the child's end.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/tmux/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwell::tmux::ExecClient;
namespace fs = std::filesystem;

constexpr char kSession[] = "bench";

std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long threadSleeps() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Microseconds per probe over `calls` probes through the client; negative on a failed probe.
// sleeps, when given, gets the calling thread's sleeps per probe.
double execClientRound(ExecClient& client, int calls, double* sleeps = nullptr) {
  const long before = threadSleeps();
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!client.HasSession(kSession)) return -1;
  }
  auto elapsed = Clock::now() - start;
  if (sleeps != nullptr) *sleeps = static_cast<double>(threadSleeps() - before) / calls;
  return std::chrono::duration<double, std::micro>(elapsed).count() / calls;
}

// Microseconds per probe over `calls` probes started by one sh loop; negative on failure.
double shellRound(int calls) {
  std::string loop = "i=0; while [ $i -lt " + std::to_string(calls) +
                     " ]; do tmux has-session -t =" + kSession + " || exit 1; i=$((i+1)); done";
  std::string command = "sh -c '" + loop + "'";
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

int parseFlag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

// The private server's folder and the server itself go when the run ends, however it ends.
struct PrivateServer {
  fs::path dir;
  ~PrivateServer() {
    std::string pid = shellOutput("tmux display-message -p '#{pid}' 2>/dev/null");
    shellOutput("tmux kill-server 2>/dev/null");
    if (!pid.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(std::atoi(pid.c_str()), SIGKILL);  // gone already unless it ignored kill-server
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = parseFlag(argc, argv, "--calls", 200);
  const int rounds = parseFlag(argc, argv, "--rounds", 5);

  std::string pattern = (fs::temp_directory_path() / "tarnwell-tmux-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("TMUX_TMPDIR", pattern.c_str(), 1);
  ::unsetenv("TMUX");
  ::setenv("SHELL", "/bin/sh", 1);
  PrivateServer server{pattern};

  ExecClient client;
  if (auto err = client.CreateSession(kSession, ""); err) {
    std::fprintf(stderr, "tmux_bench: %s\n", err.Message().c_str());
    return 1;
  }
  // The first rounds warm the server and the page cache.
  if (execClientRound(client, 20) < 0 || shellRound(20) < 0) {
    std::fprintf(stderr, "tmux_bench: a probe of %s failed\n", kSession);
    return 1;
  }
  std::vector<double> ours;
  std::vector<double> shell;
  std::vector<double> sleeps(rounds);
  for (int r = 0; r < rounds; ++r) {
    bool oursFirst = r % 2 == 0;
    double first = oursFirst ? execClientRound(client, calls, &sleeps[r]) : shellRound(calls);
    double second = oursFirst ? shellRound(calls) : execClientRound(client, calls, &sleeps[r]);
    if (first < 0 || second < 0) {
      std::fprintf(stderr, "tmux_bench: a probe of %s failed\n", kSession);
      return 1;
    }
    ours.push_back(oursFirst ? first : second);
    shell.push_back(oursFirst ? second : first);
  }
  double a = median(ours);
  double b = median(shell);
  // Each round's two sides run back to back, under the same load of the moment.
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) ratios.push_back(ours[r] / shell[r]);
  std::printf("tmux has-session, %d rounds of %d probes against one private server\n", rounds,
              calls);
  std::printf("  ExecClient::HasSession   %8.1f us per probe (median round)\n", a);
  std::printf("  sh while-loop            %8.1f us per probe (median round)\n", b);
  std::printf("  ratio ExecClient / shell %8.2f\n", a / b);
  std::printf("  median of round ratios   %8.3f\n", median(ratios));
  std::printf("  ExecClient thread sleeps %8.2f per probe (median round)\n", median(sleeps));
  return 0;
}
