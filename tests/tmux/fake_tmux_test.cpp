// ExecClient against a fake tmux first on PATH: the argument vectors it passes, how it reads
// and trims the output, and every way a command can fail.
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/tmux/client.hpp"
#include "tests/tmux/support.hpp"

namespace tarnwell::tmux {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tmuxtest::ReadFile;
using tmuxtest::ScopedCwd;
using tmuxtest::ScopedEnv;
using tmuxtest::TempDir;
using tmuxtest::WriteFile;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// The error for a tmux found nowhere on the search path, which it names.
std::string NotFound(const std::optional<std::string>& path) {
  if (!path) return "exec: \"tmux\": not found: PATH is not set";
  return "exec: \"tmux\": not found in PATH " + tarnwell::base::Quote(*path);
}

// True when this process has no child left, reaped or not.
bool noChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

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

class TmuxFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin_);
    Install(bin_);
    // /usr/bin and /bin come after the fake so that its answers can use the usual tools.
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
  }

  static void Install(const fs::path& folder) {
    fs::copy_file(TARNWELL_FIXTURES "/tmux/fake-tmux", folder / "tmux",
                  fs::copy_options::overwrite_existing);
    fs::permissions(folder / "tmux", fs::perms(0755));
  }

  // Shell lines the fake runs after recording its arguments; "$here" is its folder.
  void Answer(std::string_view shell) { WriteFile(bin_ / "answer", shell); }
  // Makes the fake print exactly these bytes on its standard output.
  void AnswerBytes(std::string_view bytes) {
    WriteFile(bin_ / "out", bytes);
    Answer("cat \"$here/out\"\n");
  }

  // The argument vectors the fake living in folder was run with, in order.
  static std::vector<Args> Calls(const fs::path& folder) {
    std::string log = ReadFile(folder / "calls");
    std::vector<std::string> fields;
    for (size_t start = 0, nul; (nul = log.find('\0', start)) != std::string::npos;
         start = nul + 1) {
      fields.push_back(log.substr(start, nul - start));
    }
    std::vector<Args> calls;
    for (size_t i = 0; i < fields.size();) {
      size_t n = std::stoul(fields[i++]);
      calls.emplace_back(fields.begin() + i, fields.begin() + i + n);
      i += n;
    }
    return calls;
  }
  std::vector<Args> Calls() const { return Calls(bin_); }

  // What CapturePaneTail answered: the text, or "error: " and the message.
  static std::string Outcome(ExecClient& client) {
    auto got = client.CapturePaneTail("web", 5);
    return got.ok() ? *got : "error: " + got.error().Message();
  }

  // Runs the table of ways a child ends; one line for each case that came out otherwise.
  std::vector<std::string> RunEndCases() {
    const std::string mib(size_t{1} << 20, 'x');
    const auto full = kCommandTimeout;
    const auto quick = std::chrono::milliseconds(300);
    struct Case {
      const char* label;
      const char* answer;
      std::chrono::nanoseconds timeout;
      std::string want;
    };
    const Case cases[] = {
        {"prints nothing", "exit 0\n", full, ""},
        {"prints and fails", "echo 'bad thing' >&2; exit 3\n", full,
         "error: tmux capture-pane \"web\": exit status 3 (bad thing)"},
        {"is killed", "echo partial; kill -KILL $$\n", full,
         "error: tmux capture-pane \"web\": signal: killed (partial)"},
        {"prints more than a pipe holds",
         "head -c 1048576 /dev/zero | tr '\\0' x; echo; echo end\n", full, mib + "\nend"},
        // SIGUSR1 holds the calling thread until the child has ended, so the call wakes to the
        // child's end and a pipe (grown to 1 MiB: 1031 is F_SETPIPE_SZ) that holds far more
        // than one read takes.
        {"has ended with all it printed still in the pipe",
         "exec perl -e 'fcntl(STDOUT, 1031, 1 << 20) or die \"F_SETPIPE_SZ: $!\"; "
         "kill \"USR1\", getppid(); "
         "syswrite(STDOUT, \"x\" x (1 << 20)) == 1 << 20 or die \"write: $!\"'\n",
         full, mib},
        {"closes its streams, then exits", "echo early; exec >&- 2>&-; sleep 0.2; exit 0\n", full,
         "early"},
        {"closes its streams, then fails", "echo early; exec >&- 2>&-; sleep 0.2; exit 4\n", full,
         "error: tmux capture-pane \"web\": exit status 4 (early)"},
        {"closes its streams, then outlives the limit", "echo early; exec >&- 2>&- sleep 30\n",
         quick, "error: tmux capture-pane \"web\": timed out after 300ms (early)"},
        {"prints, then outlives the limit", "echo started; exec sleep 30\n", quick,
         "error: tmux capture-pane \"web\": timed out after 300ms (started)"},
    };
    auto shown = [](const std::string& s) {
      if (s.size() <= 200) return s;
      return fmt::format("{} bytes: {}...{}", s.size(), s.substr(0, 80), s.substr(s.size() - 80));
    };
    struct sigaction hold {};
    struct sigaction old {};
    hold.sa_sigaction = HoldUntilSenderEnds;
    hold.sa_flags = SA_SIGINFO;
    ::sigaction(SIGUSR1, &hold, &old);
    std::vector<std::string> mismatches;
    for (const auto& c : cases) {
      Answer(c.answer);
      ExecClient client(c.timeout);
      std::string got = Outcome(client);
      if (got != c.want) {
        mismatches.push_back(
            fmt::format("{}: got [{}], want [{}]", c.label, shown(got), shown(c.want)));
      }
      if (!noChildren()) mismatches.push_back(fmt::format("{}: a child was left behind", c.label));
    }
    ::sigaction(SIGUSR1, &old, nullptr);
    return mismatches;
  }

  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  std::optional<ScopedEnv> path_;
  ExecClient client_;
};

// ---- argument vectors -------------------------------------------------------------------

TEST_F(TmuxFakeTest, EachOperationPassesItsArgumentList) {
  struct Case {
    const char* label;
    std::function<void(ExecClient&)> op;
    Args want;
  };
  const Case cases[] = {
      {"probe matches the name exactly",
       [](auto& c) { (void)c.HasSession("web"); },
       {"has-session", "-t", "=web"}},
      {"create without workdir",
       [](auto& c) { (void)c.CreateSession("web", ""); },
       {"new-session", "-d", "-s", "web"}},
      {"create with workdir",
       [](auto& c) { (void)c.CreateSession("web", "/srv/my app"); },
       {"new-session", "-d", "-s", "web", "-c", "/srv/my app"}},
      {"capture five lines",
       [](auto& c) { (void)c.CapturePaneTail("web", 5); },
       {"capture-pane", "-p", "-t", "web", "-S", "-5"}},
      {"capture zero lines",
       [](auto& c) { (void)c.CapturePaneTail("web", 0); },
       {"capture-pane", "-p", "-t", "web", "-S", "-0"}},
      {"capture a negative count as given",
       [](auto& c) { (void)c.CapturePaneTail("web", INT64_MIN); },
       {"capture-pane", "-p", "-t", "web", "-S", "--9223372036854775808"}},
      {"kill", [](auto& c) { (void)c.KillSession("web"); }, {"kill-session", "-t", "=web"}},
      {"send keys as one argument",
       [](auto& c) { (void)c.SendKeys("web", "echo hi; ls"); },
       {"send-keys", "-t", "=web:", "--", "echo hi; ls"}},
      {"send keys that look like a flag",
       [](auto& c) { (void)c.SendKeys("web", "-X"); },
       {"send-keys", "-t", "=web:", "--", "-X"}},
  };
  for (const auto& c : cases) {
    fs::remove(bin_ / "calls");
    c.op(client_);
    EXPECT_THAT(Calls(), ElementsAre(c.want)) << c.label;
  }
}

// Names and folders are never split, expanded or escaped on the way to tmux; only the error
// message quotes them.
TEST_F(TmuxFakeTest, OddNamesArriveAsOneUnchangedArgument) {
  struct Case {
    std::string name;
    std::string workdir;
    std::string quoted;
  };
  const Case cases[] = {
      {"two words", "/tmp/a b", "\"two words\""},
      {"it's \"quoted\"", "/tmp/'q'", "\"it's \\\"quoted\\\"\""},
      {"zürich-東京-🙂", "/srv/проект", "\"zürich-東京-🙂\""},
      {"$(touch pwned) `id` *", "$HOME/~", "\"$(touch pwned) `id` *\""},
      {"-t", "-c", "\"-t\""},
      {"line\nbreak\ttab", "/tmp/x\ny", "\"line\\nbreak\\ttab\""},
  };
  Answer("exit 1\n");
  for (const auto& c : cases) {
    fs::remove(bin_ / "calls");
    base::Error err = client_.CreateSession(c.name, c.workdir);
    EXPECT_THAT(Calls(), ElementsAre(Args{"new-session", "-d", "-s", c.name, "-c", c.workdir}));
    EXPECT_EQ(err.Message(), "tmux new-session " + c.quoted + ": exit status 1 ()");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
}

// ---- output -------------------------------------------------------------------------------

TEST_F(TmuxFakeTest, OutputIsTrimmedOfUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* label;
    std::string printed;
    std::string want;
  };
  const Case cases[] = {
      {"blank lines around, inner ones kept", "\n\n  one\n\n  two  \n\n\n", "one\n\n  two"},
      {"every ASCII space", "\t\v\f\r x y \r\n", "x y"},
      {"NEL and NO-BREAK SPACE", "\u0085\u00a0x\u00a0\u0085", "x"},
      {"separators Zs Zl Zp",
       "\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000\u205f\u202f\u2029\u2028\u200a"
       "\u2000\u1680",
       "x"},
      {"inner Unicode space kept", "a\u3000b\u00a0c", "a\u3000b\u00a0c"},
      {"zero-width space and BOM are not white space", "\u200bx\ufeff", "\u200bx\ufeff"},
      {"a stray continuation byte is not NO-BREAK SPACE", "x\xa0", "x\xa0"},
      {"invalid bytes kept", "\xff x \xc2", "\xff x \xc2"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"only white space", " \n\u3000\t", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    AnswerBytes(c.printed);
    auto got = client_.CapturePaneTail("web", 5);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

TEST_F(TmuxFakeTest, StdoutAndStderrShareOneBufferInOrder) {
  Answer("echo one; echo two >&2; echo three; echo four >&2\n");
  auto got = client_.CapturePaneTail("web", 5);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "one\ntwo\nthree\nfour");
}

TEST_F(TmuxFakeTest, HasSessionIsTrueOnlyOnStatusZero) {
  struct Case {
    const char* answer;
    bool want;
  };
  const Case cases[] = {
      {"exit 0\n", true},
      {"echo 'anything at all'\n", true},
      {"echo \"can't find session: web\" >&2; exit 1\n", false},
      {"exit 2\n", false},
      {"kill -KILL $$\n", false},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    EXPECT_EQ(client_.HasSession("web"), c.want) << c.answer;
  }
}

// ---- failures -----------------------------------------------------------------------------

TEST_F(TmuxFakeTest, FailuresCarryTheCauseAndTheDiagnostic) {
  struct Case {
    const char* answer;
    std::function<base::Error(ExecClient&)> op;
    std::string want;
    std::string cause;
  };
  auto create = [](ExecClient& c) { return c.CreateSession("web", "/srv"); };
  auto capture = [](ExecClient& c) {
    auto r = c.CapturePaneTail("web", 5);
    return r.ok() ? base::Error() : r.error();
  };
  auto kill = [](ExecClient& c) { return c.KillSession("web"); };
  auto send = [](ExecClient& c) { return c.SendKeys("web", "Enter"); };
  const Case cases[] = {
      {"echo 'duplicate session: web' >&2; exit 1\n", create,
       "tmux new-session \"web\": exit status 1 (duplicate session: web)", "exit status 1"},
      {"printf '\\n  bad thing  \\n\\n' >&2; exit 3\n", create,
       "tmux new-session \"web\": exit status 3 (bad thing)", "exit status 3"},
      {"exit 255\n", create, "tmux new-session \"web\": exit status 255 ()", "exit status 255"},
      // What tmux 3.3a does when the server it starts cannot make its socket.
      {"echo 'error creating /run/t/tmux-1/default (Read-only file system)' >&2; exit 0\n", create,
       "tmux new-session \"web\": exit status 0 with an error printed (error creating "
       "/run/t/tmux-1/default (Read-only file system))",
       "exit status 0 with an error printed"},
      {"echo partial; kill -KILL $$\n", create,
       "tmux new-session \"web\": signal: killed (partial)", "signal: killed"},
      {"kill -TERM $$\n", create, "tmux new-session \"web\": signal: terminated ()",
       "signal: terminated"},
      {"echo \"can't find session: web\" >&2; exit 1\n", capture,
       "tmux capture-pane \"web\": exit status 1 (can't find session: web)", "exit status 1"},
      {"echo \"can't find session: web\" >&2; exit 1\n", kill,
       "tmux kill-session \"web\": exit status 1 (can't find session: web)", "exit status 1"},
      {"echo 'no server running' >&2; exit 1\n", send,
       "tmux send-keys \"web\": exit status 1 (no server running)", "exit status 1"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    base::Error err = c.op(client_);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Unwrap().Message(), c.cause) << c.want;
  }
  EXPECT_TRUE(noChildren());
}

TEST_F(TmuxFakeTest, MissingTmuxIsAnErrorWithEmptyParentheses) {
  fs::create_directory(dir_.path() / "empty");
  fs::create_directory(dir_.path() / "plain");
  WriteFile(dir_.path() / "plain" / "tmux", "#!/bin/sh\nexit 0\n");  // not executable
  fs::create_directories(dir_.path() / "folder" / "tmux");
  struct Case {
    const char* label;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"PATH unset", std::nullopt},
      {"PATH empty", ""},
      {"folders that do not exist", "/nonexistent:/nonexistent/too"},
      {"an empty folder", (dir_.path() / "empty").string()},
      {"a file named tmux without execute permission", (dir_.path() / "plain").string()},
      {"a folder named tmux", (dir_.path() / "folder").string()},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    EXPECT_FALSE(client_.HasSession("web")) << c.label;
    EXPECT_EQ(client_.CreateSession("web", "").Message(),
              fmt::format("tmux new-session \"web\": {} ()", NotFound(c.path)))
        << c.label;
    auto capture = client_.CapturePaneTail("web", 5);
    ASSERT_FALSE(capture.ok()) << c.label;
    EXPECT_EQ(capture.error().Message(),
              fmt::format("tmux capture-pane \"web\": {} ()", NotFound(c.path)));
    EXPECT_EQ(capture.error().Unwrap().Message(), NotFound(c.path));
  }
  // A search path too long for a log line is shown cut, and says so.
  const std::string longPath = "/" + std::string(600, 'x');
  ScopedEnv path("PATH", longPath);
  EXPECT_EQ(client_.CreateSession("web", "").Unwrap().Message(),
            "exec: \"tmux\": not found in PATH " + tarnwell::base::Quote(longPath.substr(0, 512)) +
                "...");
}

TEST_F(TmuxFakeTest, LookupSkipsWhatIsNotAnExecutableFile) {
  fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  WriteFile(plain / "tmux", "#!/bin/sh\nexit 0\n");
  fs::create_directories(dir_.path() / "folder" / "tmux");
  ScopedEnv path("PATH", fmt::format("{}:{}:{}", plain.string(), (dir_.path() / "folder").string(),
                                     bin_.string()));
  EXPECT_TRUE(client_.HasSession("web"));
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(TmuxFakeTest, AnExecutableThatCannotStartIsASpawnError) {
  fs::path junk = dir_.path() / "junk";
  fs::create_directories(junk);
  WriteFile(junk / "tmux",
            "\x7f"
            "ELF but not really");
  fs::permissions(junk / "tmux", fs::perms(0755));
  ScopedEnv path("PATH", junk.string());
  EXPECT_EQ(client_.CreateSession("web", "").Message(),
            fmt::format("tmux new-session \"web\": exec {}: exec format error ()",
                        (junk / "tmux").string()));
  EXPECT_TRUE(noChildren());
}

TEST_F(TmuxFakeTest, RelativePathEntriesAreRefusedWhereTheyHit) {
  Install(dir_.path());  // a tmux in the working folder, reachable through relative entries
  ScopedCwd cwd(dir_.path());
  const std::string abs = bin_.string();
  struct Case {
    std::string path;
    std::string refused;  // empty when the absolute fake must run
  };
  const Case cases[] = {
      {":" + abs, R"(refusing "./tmux" found through the relative PATH entry "")"},
      {"/nonexistent:", R"(refusing "./tmux" found through the relative PATH entry "")"},
      {".:" + abs, R"(refusing "./tmux" found through the relative PATH entry ".")"},
      {"bin:" + abs, R"(refusing "bin/tmux" found through the relative PATH entry "bin")"},
      {"./bin/../bin",
       R"(refusing "./bin/../bin/tmux" found through the relative PATH entry "./bin/../bin")"},
      {abs + "::.", ""},
      {"nowhere:" + abs, ""},
  };
  for (const auto& c : cases) {
    fs::remove(bin_ / "calls");
    fs::remove(dir_.path() / "calls");
    ScopedEnv path("PATH", c.path);
    base::Error err = client_.CreateSession("web", "");
    if (c.refused.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
      EXPECT_EQ(Calls().size(), 1u) << c.path;
    } else {
      EXPECT_EQ(err.Message(), "tmux new-session \"web\": exec: \"tmux\": " + c.refused + " ()");
      EXPECT_FALSE(fs::exists(bin_ / "calls")) << c.path;
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "calls")) << c.path;
  }
}

TEST_F(TmuxFakeTest, EachCallLooksTmuxUpAfresh) {
  fs::path later = dir_.path() / "later";
  fs::create_directories(later);
  ScopedEnv path("PATH", fmt::format("{}:{}", bin_.string(), later.string()));
  EXPECT_TRUE(client_.HasSession("web"));
  fs::remove(bin_ / "tmux");
  EXPECT_FALSE(client_.HasSession("web"));
  EXPECT_EQ(client_.CreateSession("web", "").Message(),
            fmt::format("tmux new-session \"web\": {} ()",
                        NotFound(fmt::format("{}:{}", bin_.string(), later.string()))));
  Install(later);
  EXPECT_TRUE(client_.HasSession("web"));
  Install(bin_);
  EXPECT_TRUE(client_.HasSession("web"));
  EXPECT_EQ(Calls(bin_).size(), 2u);
  EXPECT_EQ(Calls(later).size(), 1u);
}

// ---- time limit -----------------------------------------------------------------------------

TEST_F(TmuxFakeTest, ACommandThatNeverEndsIsKilledAtTheTimeLimit) {
  ExecClient quick(std::chrono::milliseconds(300));
  struct Case {
    const char* label;
    const char* answer;
    std::string want;
  };
  const Case cases[] = {
      {"sleeps", "exec sleep 30\n", "tmux new-session \"web\": timed out after 300ms ()"},
      {"prints, then sleeps", "echo started; exec sleep 30\n",
       "tmux new-session \"web\": timed out after 300ms (started)"},
      {"closes its streams, then sleeps", "exec >&- 2>&-; exec sleep 30\n",
       "tmux new-session \"web\": timed out after 300ms ()"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quick.CreateSession("web", "").Message(), c.want) << c.label;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.label;
    EXPECT_TRUE(noChildren()) << c.label;
  }
  Answer("exec sleep 30\n");
  EXPECT_FALSE(quick.HasSession("web"));
  EXPECT_TRUE(noChildren());
}

// A hung server would cost every command of a round the full limit. After one command has run
// to it, the rest of the round get the short one, until a command answers in time or a new
// round begins.
TEST_F(TmuxFakeTest, AfterOneCommandHangsTheRoundMovesOnQuickly) {
  ExecClient client(ExecOptions{.timeout = std::chrono::milliseconds(400),
                                .stalledTimeout = std::chrono::milliseconds(100),
                                .childNoFile = {}});
  const std::string hangs = "exec sleep 30\n";
  const std::string answers = "exit 0\n";
  const std::string fails = "echo no such session; exit 1\n";
  const std::string full = "tmux new-session \"web\": timed out after 400ms ()";
  const std::string cut = "tmux new-session \"web\": timed out after 100ms ()";
  struct Step {
    const char* label;
    bool newRound;
    const std::string& answer;
    std::string want;
  };
  const Step steps[] = {
      {"the first hang waits the full limit", true, hangs, full},
      {"the next one is cut short", false, hangs, cut},
      {"and the one after it", false, hangs, cut},
      {"an answer in time", false, answers, ""},
      {"gives the full limit back", false, hangs, full},
      {"a quick failure is an answer in time", false, fails,
       "tmux new-session \"web\": exit status 1 (no such session)"},
      {"so the limit is full again", false, hangs, full},
      {"a new round starts with the full limit", true, hangs, full},
  };
  for (const auto& step : steps) {
    if (step.newRound) client.StartRound();
    Answer(step.answer);
    EXPECT_EQ(client.CreateSession("web", "").Message(), step.want) << step.label;
  }
  EXPECT_TRUE(noChildren());
}

// tmux's own server lets go of the pipe when it daemonises; a helper that does not must not
// hold the call: the child's own end finishes it, with what the child printed.
TEST_F(TmuxFakeTest, ADescendantHoldingThePipeDoesNotHoldTheCall) {
  struct Case {
    const char* label;
    const char* answer;
    std::string want;
  };
  const Case cases[] = {
      {"the child succeeds", "sleep 30 & echo $! >\"$here/descendant\"; echo hello\n", "hello"},
      {"the child fails", "sleep 30 & echo $! >\"$here/descendant\"; echo hello; exit 3\n",
       "error: tmux capture-pane \"web\": exit status 3 (hello)"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    EXPECT_EQ(Outcome(client_), c.want) << c.label;
    EXPECT_TRUE(noChildren()) << c.label;
    pid_t descendant = std::stoi(ReadFile(bin_ / "descendant"));
    ASSERT_GT(descendant, 1) << c.label;
    ::kill(descendant, SIGKILL);
  }
}

// Every way a child can end, seen through its pidfd; the next test runs the same table where
// the kernel has none and the client reads the pipe to its end, then polls for the exit.
TEST_F(TmuxFakeTest, TheCallEndsWithTheChild) {
  for (const auto& mismatch : RunEndCases()) ADD_FAILURE() << mismatch;
}

// Kernels before 5.3 have no pidfd_open. A seccomp filter makes it fail as there, in a child
// process of the test's own, which reports each mismatch on its standard error.
TEST_F(TmuxFakeTest, WithoutPidfdsTheCallEndsWithTheChildAllTheSame) {
  EXPECT_EXIT(
      {
        if (std::string err = DenyPidfdOpen(); !err.empty()) {
          std::fprintf(stderr, "%s\n", err.c_str());
          std::_Exit(2);
        }
        std::vector<std::string> mismatches = RunEndCases();
        // Without a pidfd only the pipe's end of file tells that the child is done, so a
        // descendant holding the pipe holds the call until the limit.
        ExecClient quick(std::chrono::milliseconds(300));
        Answer("sleep 30 & echo $! >\"$here/descendant\"; echo hello\n");
        std::string got = Outcome(quick);
        ::kill(std::stoi(ReadFile(bin_ / "descendant")), SIGKILL);
        if (got != "error: tmux capture-pane \"web\": timed out after 300ms (hello)") {
          mismatches.push_back("descendant holding the pipe: got " + got);
        }
        if (!noChildren()) mismatches.push_back("a child was left behind");
        for (const auto& m : mismatches) std::fprintf(stderr, "%s\n", m.c_str());
        std::_Exit(mismatches.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TmuxFakeTest, EndlessOutputIsCutOff) {
  // What was read, cut at the cap, comes back with the error, as any other output does.
  Answer("exec yes tarnwell\n");
  const std::string prefix = "tmux new-session \"web\": output of more than 64 MiB (";
  const std::string message = client_.CreateSession("web", "").Message();
  EXPECT_TRUE(noChildren());
  ASSERT_TRUE(message.starts_with(prefix)) << message.substr(0, 200);
  ASSERT_TRUE(message.ends_with("tarnwell\ntarn)")) << message.substr(message.size() - 40);
  // 64 MiB is 7,456,540 lines of "tarnwell\n" and four more bytes.
  EXPECT_EQ(message.size(), prefix.size() + (size_t{64} << 20) + 1);
}

// ---- what the child inherits ------------------------------------------------------------------

TEST_F(TmuxFakeTest, TheChildGetsNoOtherDescriptor) {
  // Descriptors opened without close-on-exec, as a library's sockets may be.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 100), 100);
  ASSERT_EQ(::dup2(leaky, 200), 200);
  ::close(leaky);
  Answer(R"sh(for n in 100 200; do [ -e /proc/$$/fd/$n ] && echo "fd $n leaked"; done
echo "0 is $(readlink /proc/$$/fd/0)"
case $(readlink /proc/$$/fd/1) in pipe:*) echo "1 is a pipe" ;; esac
[ "$(readlink /proc/$$/fd/1)" = "$(readlink /proc/$$/fd/2)" ] && echo "2 is the same pipe"
)sh");
  auto got = client_.CapturePaneTail("web", 5);
  ::close(100);
  ::close(200);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "0 is /dev/null\n1 is a pipe\n2 is the same pipe");
}

TEST_F(TmuxFakeTest, TheChildGetsAnEmptySignalMaskAndDefaultDispositions) {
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

  // grep in the fake's place: the shell itself blocks every signal while it waits for a child.
  Answer("exec grep -E '^Sig(Blk|Ign):' /proc/self/status\n");
  auto got = client_.CapturePaneTail("web", 5);

  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_THAT(*got, ::testing::MatchesRegex("SigBlk:\t[0-9a-f]{16}\nSigIgn:\t[0-9a-f]{16}"));
  EXPECT_EQ(std::stoull(got->substr(8, 16), nullptr, 16), 0u) << *got;
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; no program can
  // set or send them through the usual interfaces, so only the others count.
  constexpr unsigned long long kGlibcInternal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(std::stoull(got->substr(33, 16), nullptr, 16) & ~kGlibcInternal, 0u) << *got;
}

// With SIGCHLD ignored the kernel reaps the child itself and its status is lost; that must
// not read as a success.
TEST_F(TmuxFakeTest, ALostExitStatusIsAnError) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  Answer("exit 0\n");
  base::Error err = client_.CreateSession("web", "");
  bool found = client_.HasSession("web");
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(err.Message(), "tmux new-session \"web\": wait: no child processes ()");
  EXPECT_FALSE(found);
}

// The daemon raises its own soft limit for its connections; programs in the pool's shells
// (select() users, loops over every descriptor) must get the limit it was started with.
TEST_F(TmuxFakeTest, TheChildGetsTheGivenDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t soft = std::min<rlim_t>(own.rlim_cur, 200);
  ExecClient limited(ExecOptions{.timeout = kCommandTimeout,
                                 .stalledTimeout = kStalledCommandTimeout,
                                 .childNoFile = rlimit{soft, own.rlim_max}});
  Answer("ulimit -Sn; ulimit -Hn\n");
  const std::string hard =
      own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  auto got = limited.CapturePaneTail("web", 5);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, fmt::format("{}\n{}", soft, hard));
  // Without the option the child keeps ours.
  got = client_.CapturePaneTail("web", 5);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, fmt::format("{}\n{}", own.rlim_cur, hard));

  // The daemon may hold far more descriptors than the limit it hands on (clients at its raised
  // cap): the child starts all the same, and only then gets the lower limit.
  ExecClient low(ExecOptions{.timeout = kCommandTimeout,
                             .stalledTimeout = kStalledCommandTimeout,
                             .childNoFile = rlimit{16, own.rlim_max}});
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  got = low.CapturePaneTail("web", 5);
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, fmt::format("16\n{}", hard));
}

// NOTIFY_SOCKET lets its holder speak for the service; tmux and the pool's shells never get it.
// The daemon's own copy stays, for its readiness and stopping notices.
TEST_F(TmuxFakeTest, TheChildGetsNoNotifySocket) {
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv token("TARNWELL_TEST_TOKEN", "secret");
  Answer("echo \"notify=${NOTIFY_SOCKET-unset} token=${TARNWELL_TEST_TOKEN-unset}\"\n");
  auto got = client_.CapturePaneTail("web", 5);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "notify=unset token=secret");
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), "/run/systemd/notify");
}

TEST_F(TmuxFakeTest, TheChildKeepsTheEnvironmentAndWorkingFolder) {
  ScopedEnv marker("TARNWELL_TEST_MARKER", "kept value");
  ScopedCwd cwd(dir_.path());
  Answer("echo \"$TARNWELL_TEST_MARKER\"; pwd\n");
  auto got = client_.CapturePaneTail("web", 5);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "kept value\n" + fs::canonical(dir_.path()).string());
}

// Each call has its own child and buffer, so concurrent calls never see each other's output.
TEST_F(TmuxFakeTest, ConcurrentCallsKeepTheirOwnOutput) {
  Answer("printf '%s\\n' \"$4\"\n");
  constexpr int kThreads = 8;
  constexpr int kCalls = 5;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string name = fmt::format("member-{}", t);
      for (int i = 0; i < kCalls; ++i) {
        auto got = client_.CapturePaneTail(name, 5);
        if (!got.ok() || *got != name) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(wrong, ::testing::Each(0));
  EXPECT_EQ(Calls().size(), size_t{kThreads * kCalls});
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace tarnwell::tmux
