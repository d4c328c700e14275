// The child-process runner on its own, with /bin/sh scripts for children: every way a run
// ends (status, signal, time limit, output cap), what a child starts with, and the look-up
// along PATH. No tmux anywhere.
#include "internal/tmux/runner.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/tmux/support.hpp"

namespace tarnwell::tmux::runner {
namespace {

using tmuxtest::NoChildren;
using tmuxtest::ReadFile;
using tmuxtest::ScopedCwd;
using tmuxtest::ScopedEnv;
using tmuxtest::TempDir;
using tmuxtest::WriteFile;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr size_t kMiB = size_t{1} << 20;

// script run by /bin/sh, with a generous limit and cap unless the case says otherwise.
Command Sh(std::string script, std::chrono::nanoseconds timeout = std::chrono::seconds(10),
           size_t maxOutput = 64 * kMiB) {
  return Command{.path = "/bin/sh",
                 .argv = {"sh", "-c", std::move(script)},
                 .envp = nullptr,
                 .timeout = timeout,
                 .maxOutput = maxOutput,
                 .noFile = {}};
}

std::string Shown(const std::string& s) {
  if (s.size() <= 200) return s;
  return fmt::format("{} bytes: {}...{}", s.size(), s.substr(0, 80), s.substr(s.size() - 80));
}

// A signal handler that keeps the thread it interrupts until the sender has ended, leaving the
// sender unreaped for its parent.
void HoldUntilSenderEnds(int, siginfo_t* info, void*) {
  const int saved = errno;
  siginfo_t ended;
  while (::waitid(P_PID, info->si_pid, &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  errno = saved;
}

// Makes pidfd_open fail with ENOSYS, as on a kernel that lacks it, in this process and every
// process it starts; empty on success, else what went wrong. The call has the same number in
// every ABI, so the filter need not look at the architecture.
std::string DenyPidfdOpen() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return fmt::format("installing the seccomp filter: {}", std::strerror(errno));
  }
  if (::syscall(SYS_pidfd_open, ::getpid(), 0) != -1 || errno != ENOSYS) {
    return "pidfd_open still works under the filter";
  }
  return "";
}

// "yes tarnwell" cut at n bytes.
std::string Yes(size_t n) {
  std::string s;
  while (s.size() < n) s += "tarnwell\n";
  s.resize(n);
  return s;
}

// Runs the table of ways a child ends; one line for each case that came out otherwise. Children
// that outlive their limit sleep far longer than the test may run, so a runner that waited for
// them would fail the test by its own time-out.
std::vector<std::string> RunEndCases() {
  const std::string mib(kMiB, 'x');
  const auto full = std::chrono::seconds(10);
  const auto quick = milliseconds(300);
  const size_t cap = 64 * kMiB;
  struct Case {
    const char* label;
    const char* script;
    std::chrono::nanoseconds timeout;
    size_t cap;
    std::string output;
    std::string err;
    bool timedOut;
  };
  const Case cases[] = {
      {"prints nothing", "exit 0", full, cap, "", "", false},
      {"prints on both streams, in order", "echo one; echo two >&2; echo three; echo four >&2",
       full, cap, "one\ntwo\nthree\nfour\n", "", false},
      {"prints and fails", "echo 'bad thing' >&2; exit 3", full, cap, "bad thing\n",
       "exit status 3", false},
      {"exits 255", "exit 255", full, cap, "", "exit status 255", false},
      {"is killed", "echo partial; kill -KILL $$", full, cap, "partial\n", "signal: killed", false},
      {"is terminated", "kill -TERM $$", full, cap, "", "signal: terminated", false},
      {"prints more than a pipe holds", "head -c 1048576 /dev/zero | tr '\\0' x; echo; echo end",
       full, cap, mib + "\nend\n", "", false},
      // SIGUSR1 holds the calling thread until the child has ended, so the call wakes to the
      // child's end and a pipe (grown to 1 MiB: 1031 is F_SETPIPE_SZ) that holds far more
      // than one read takes.
      {"has ended with all it printed still in the pipe",
       "exec perl -e 'fcntl(STDOUT, 1031, 1 << 20) or die \"F_SETPIPE_SZ: $!\"; "
       "kill \"USR1\", getppid(); "
       "syswrite(STDOUT, \"x\" x (1 << 20)) == 1 << 20 or die \"write: $!\"'",
       full, cap, mib, "", false},
      {"closes its streams, then exits", "echo early; exec >&- 2>&-; sleep 0.2; exit 0", full, cap,
       "early\n", "", false},
      {"closes its streams, then fails", "echo early; exec >&- 2>&-; sleep 0.2; exit 4", full, cap,
       "early\n", "exit status 4", false},
      {"sleeps", "exec sleep 600", quick, cap, "", "timed out after 300ms", true},
      {"prints, then outlives the limit", "echo started; exec sleep 600", quick, cap, "started\n",
       "timed out after 300ms", true},
      {"closes its streams, then outlives the limit", "echo early; exec >&- 2>&- sleep 600", quick,
       cap, "early\n", "timed out after 300ms", true},
      {"prints exactly the cap", "head -c 1000 /dev/zero | tr '\\0' x", full, 1000,
       std::string(1000, 'x'), "", false},
      {"prints one byte more than the cap", "head -c 1001 /dev/zero | tr '\\0' x", full, 1000,
       std::string(1000, 'x'), "output of more than 1000 bytes", false},
      {"prints without end", "exec yes tarnwell", full, kMiB, Yes(kMiB),
       "output of more than 1 MiB", false},
  };
  struct sigaction hold {};
  struct sigaction old {};
  hold.sa_sigaction = HoldUntilSenderEnds;
  hold.sa_flags = SA_SIGINFO;
  ::sigaction(SIGUSR1, &hold, &old);
  std::vector<std::string> mismatches;
  for (const auto& c : cases) {
    Outcome got = runner::Run(Sh(c.script, c.timeout, c.cap));
    if (got.output != c.output || got.err.Message() != c.err || got.timedOut != c.timedOut) {
      mismatches.push_back(fmt::format("{}: got [{}] [{}] timedOut={}, want [{}] [{}] timedOut={}",
                                       c.label, Shown(got.output), got.err.Message(), got.timedOut,
                                       Shown(c.output), c.err, c.timedOut));
    }
    if (!NoChildren()) mismatches.push_back(fmt::format("{}: a child was left behind", c.label));
  }
  ::sigaction(SIGUSR1, &old, nullptr);
  return mismatches;
}

// ---- how a run ends --------------------------------------------------------------------------

// Every way a child can end, seen through its pidfd; the next test runs the same table where
// the kernel has none and the runner reads the pipe to its end, then polls for the exit.
TEST(Runner, EndsWithTheChild) {
  for (const auto& mismatch : RunEndCases()) ADD_FAILURE() << mismatch;
}

// Kernels before 5.3 have no pidfd_open. A seccomp filter makes it fail as there, in a child
// process of the test's own, which reports each mismatch on its standard error.
TEST(Runner, WithoutPidfdsEndsWithTheChildAllTheSame) {
  TempDir dir;
  const fs::path descendant = dir.path() / "descendant";
  EXPECT_EXIT(
      {
        if (std::string err = DenyPidfdOpen(); !err.empty()) {
          std::fprintf(stderr, "%s\n", err.c_str());
          std::_Exit(2);
        }
        std::vector<std::string> mismatches = RunEndCases();
        // Without a pidfd only the pipe's end of file tells that the child is done, so a
        // descendant holding the pipe holds the call until the limit.
        Outcome got = runner::Run(
            Sh(fmt::format("sleep 600 & echo $! >'{}'; echo hello", descendant.string()),
               milliseconds(300)));
        ::kill(std::stoi(ReadFile(descendant)), SIGKILL);
        if (got.output != "hello\n" || got.err.Message() != "timed out after 300ms" ||
            !got.timedOut) {
          mismatches.push_back(fmt::format("descendant holding the pipe: got [{}] [{}]", got.output,
                                           got.err.Message()));
        }
        if (!NoChildren()) mismatches.push_back("a child was left behind");
        for (const auto& m : mismatches) std::fprintf(stderr, "%s\n", m.c_str());
        std::_Exit(mismatches.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// tmux's own server lets go of the pipe when it daemonises; a helper that does not must not
// hold the call: the child's own end finishes it, with what the child printed.
TEST(Runner, ADescendantHoldingThePipeDoesNotHoldTheCall) {
  TempDir dir;
  const fs::path descendant = dir.path() / "descendant";
  struct Case {
    const char* label;
    const char* ending;
    std::string err;
  };
  const Case cases[] = {
      {"the child succeeds", "", ""},
      {"the child fails", "; exit 3", "exit status 3"},
  };
  for (const auto& c : cases) {
    Outcome got = runner::Run(
        Sh(fmt::format("sleep 600 & echo $! >'{}'; echo hello{}", descendant.string(), c.ending)));
    EXPECT_EQ(got.output, "hello\n") << c.label;
    EXPECT_EQ(got.err.Message(), c.err) << c.label;
    EXPECT_TRUE(NoChildren()) << c.label;
    pid_t pid = std::stoi(ReadFile(descendant));
    ASSERT_GT(pid, 1) << c.label;
    ::kill(pid, SIGKILL);
  }
}

// With SIGCHLD ignored the kernel reaps the child itself and its status is lost; that must
// not read as a success.
TEST(Runner, ALostExitStatusIsAnError) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  Outcome got = runner::Run(Sh("exit 0"));
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(got.err.Message(), "wait: no child processes");
  EXPECT_FALSE(got.timedOut);
}

TEST(Runner, AProgramThatCannotStartIsAnExecError) {
  TempDir dir;
  const fs::path junk = dir.path() / "junk";
  WriteFile(junk,
            "\x7f"
            "ELF but not really");
  fs::permissions(junk, fs::perms(0755));
  const fs::path plain = dir.path() / "plain";
  WriteFile(plain, "#!/bin/sh\nexit 0\n");
  fs::permissions(plain, fs::perms(0644));
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {junk.string(), fmt::format("exec {}: exec format error", junk.string())},
      {(dir.path() / "missing").string(),
       fmt::format("exec {}: no such file or directory", (dir.path() / "missing").string())},
      {dir.path().string(), fmt::format("exec {}: permission denied", dir.path().string())},
      // Root may read any file, but no one may execute one without an execute bit.
      {plain.string(), fmt::format("exec {}: permission denied", plain.string())},
  };
  for (const auto& c : cases) {
    Outcome got = runner::Run({.path = c.path,
                               .argv = {"prog"},
                               .envp = nullptr,
                               .timeout = std::chrono::seconds(10),
                               .maxOutput = kMiB,
                               .noFile = {}});
    EXPECT_EQ(got.err.Message(), c.err) << c.path;
    EXPECT_EQ(got.output, "") << c.path;
    EXPECT_TRUE(NoChildren()) << c.path;
  }
}

// ---- what the child starts with ----------------------------------------------------------

// argv[0] included: it is what the child's process listing shows.
TEST(Runner, TheChildGetsTheArgumentVectorAsGiven) {
  const std::string script = "tr '\\0' '|' </proc/$$/cmdline";
  const std::vector<std::string> argv = {"named-zero", "-c",          script, "a b", "",
                                         "$(id) *",    "line\nbreak", "--",   "-x"};
  Outcome got = runner::Run({.path = "/bin/sh",
                             .argv = argv,
                             .envp = nullptr,
                             .timeout = std::chrono::seconds(10),
                             .maxOutput = kMiB,
                             .noFile = {}});
  ASSERT_FALSE(got.err) << got.err.Message();
  std::string want;
  for (const auto& a : argv) want += a + "|";
  EXPECT_EQ(got.output, want);
}

TEST(Runner, TheChildGetsNoOtherDescriptor) {
  // Descriptors opened without close-on-exec, as a library's sockets may be.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 100), 100);
  ASSERT_EQ(::dup2(leaky, 200), 200);
  ::close(leaky);
  Outcome got =
      runner::Run(Sh(R"sh(for n in 100 200; do [ -e /proc/$$/fd/$n ] && echo "fd $n leaked"; done
echo "0 is $(readlink /proc/$$/fd/0)"
case $(readlink /proc/$$/fd/1) in pipe:*) echo "1 is a pipe" ;; esac
[ "$(readlink /proc/$$/fd/1)" = "$(readlink /proc/$$/fd/2)" ] && echo "2 is the same pipe"
)sh"));
  ::close(100);
  ::close(200);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.output, "0 is /dev/null\n1 is a pipe\n2 is the same pipe\n");
}

TEST(Runner, TheChildGetsAnEmptySignalMaskAndDefaultDispositions) {
  sigset_t blocked;
  sigset_t old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  struct sigaction ignore {};
  struct sigaction oldUsr1 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &oldUsr1), 0);  // ignored dispositions survive exec

  // grep in the shell's place: the shell itself blocks every signal while it waits for a child.
  Outcome got = runner::Run(Sh("exec grep -E '^Sig(Blk|Ign):' /proc/self/status"));

  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_THAT(got.output,
              ::testing::MatchesRegex("SigBlk:\t[0-9a-f]{16}\nSigIgn:\t[0-9a-f]{16}\n"));
  EXPECT_EQ(std::stoull(got.output.substr(8, 16), nullptr, 16), 0u) << got.output;
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; no program can
  // set or send them through the usual interfaces, so only the others count.
  constexpr unsigned long long kGlibcInternal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(std::stoull(got.output.substr(33, 16), nullptr, 16) & ~kGlibcInternal, 0u)
      << got.output;
}

TEST(Runner, TheChildGetsTheGivenDescriptorLimitOrOurs) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  const rlim_t soft = std::min<rlim_t>(own.rlim_cur, 200);
  struct Case {
    const char* label;
    std::optional<rlimit> noFile;
    int held;  // descriptors this process holds during the run
    std::string want;
  };
  const Case cases[] = {
      {"unset: ours", std::nullopt, 0, fmt::format("{}\n{}\n", own.rlim_cur, hard)},
      {"given", rlimit{soft, own.rlim_max}, 0, fmt::format("{}\n{}\n", soft, hard)},
      // We may hold far more descriptors than the limit handed on (clients at a raised cap):
      // the child starts all the same, and only then gets the lower limit.
      {"below what we hold", rlimit{16, own.rlim_max}, 40, fmt::format("16\n{}\n", hard)},
  };
  for (const auto& c : cases) {
    std::vector<int> held;
    for (int i = 0; i < c.held; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Command command = Sh("ulimit -Sn; ulimit -Hn");
    command.noFile = c.noFile;
    Outcome got = runner::Run(command);
    for (int fd : held) ::close(fd);
    ASSERT_FALSE(got.err) << c.label << ": " << got.err.Message();
    EXPECT_EQ(got.output, c.want) << c.label;
  }
}

TEST(Runner, TheChildGetsTheGivenEnvironmentOrOursAndOurWorkingFolder) {
  ScopedEnv marker("TARNWELL_TEST_MARKER", "ours");
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string script = "echo \"${TARNWELL_TEST_MARKER-unset} ${OTHER-unset}\"; pwd";
  const std::string where = fs::canonical(dir.path()).string() + "\n";

  Outcome got = runner::Run(Sh(script));
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.output, "ours unset\n" + where);

  std::string other = "OTHER=given value";
  char* const envp[] = {other.data(), nullptr};
  Command command = Sh(script);
  command.envp = envp;
  got = runner::Run(command);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.output, "unset given value\n" + where);
}

// ---- the look-up along PATH ---------------------------------------------------------------

TEST(RunnerLookPath, FindsTheFirstExecutableFileOfThatName) {
  TempDir dir;
  const fs::path root = dir.path();
  for (const char* folder : {"plain", "folder/prog", "a", "b", "empty"}) {
    fs::create_directories(root / folder);
  }
  WriteFile(root / "plain" / "prog", "#!/bin/sh\n");  // not executable
  for (const char* folder : {"a", "b"}) {
    WriteFile(root / folder / "prog", "#!/bin/sh\n");
    fs::permissions(root / folder / "prog", fs::perms(0755));
  }
  ScopedCwd cwd(root / "a");
  const std::string a = (root / "a").string();
  const std::string b = (root / "b").string();
  const std::string skipped = fmt::format("{}:{}:{}", (root / "plain").string(),
                                          root.string() + "/folder", (root / "empty").string());
  struct Case {
    std::string path;
    std::string found;
    std::string entry;
  };
  const Case cases[] = {
      {"", "", ""},  // lists no folder, not the current one
      {"/nonexistent", "", ""},
      {skipped, "", ""},
      {skipped + ":" + b, b + "/prog", b},
      {a + ":" + b, a + "/prog", a},
      {b + ":" + a, b + "/prog", b},
      {"/nonexistent:", "./prog", ""},
      {"::" + b, "./prog", ""},
      {".", "./prog", "."},
  };
  for (const auto& c : cases) {
    Found got = LookPath(c.path, "prog");
    EXPECT_EQ(got.path, c.found) << c.path;
    EXPECT_EQ(got.entry, c.entry) << c.path;
  }
}

TEST(RunnerLookPath, FindInPathNamesTheProgramAndRefusesRelativeHits) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  WriteFile(dir.path() / "bin" / "prog", "#!/bin/sh\n");
  fs::permissions(dir.path() / "bin" / "prog", fs::perms(0755));
  ScopedCwd cwd(dir.path());
  const std::string abs = (dir.path() / "bin").string();
  struct Case {
    std::optional<std::string> path;
    std::string want;  // the path found, or the error
  };
  const Case cases[] = {
      {abs, abs + "/prog"},
      {"/nonexistent:" + abs, abs + "/prog"},
      {std::nullopt, "exec: \"prog\": not found: PATH is not set"},
      {"/nonexistent", "exec: \"prog\": not found in PATH \"/nonexistent\""},
      {"bin:" + abs,
       R"(exec: "prog": refusing "bin/prog" found through the relative PATH entry "bin")"},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto got = FindInPath("prog");
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.path.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tarnwell::tmux::runner
