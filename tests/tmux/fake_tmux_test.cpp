// ExecClient against a fake tmux first on PATH: the argument vectors it passes, how it trims
// the output, how each operation reports a failure, the look-up of tmux, the limits and the
// environment it hands the runner. How a child ends and what it starts with are the runner's
// own tests (runner_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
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
using tmuxtest::NoChildren;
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
      // The count is written after a minus sign, never negated: -INT64_MIN does not exist.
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
  EXPECT_TRUE(NoChildren());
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

// The runner's tests go through every way a child outlives its limit; here, what each
// operation makes of it: an error that carries what was printed, and a session not found.
TEST_F(TmuxFakeTest, ACommandThatNeverEndsIsAFailureAtTheTimeLimit) {
  ExecClient quick(std::chrono::milliseconds(300));
  Answer("echo started; exec sleep 600\n");
  EXPECT_EQ(quick.CreateSession("web", "").Message(),
            "tmux new-session \"web\": timed out after 300ms (started)");
  EXPECT_TRUE(NoChildren());
  quick.StartRound();
  EXPECT_FALSE(quick.HasSession("web"));
  EXPECT_TRUE(NoChildren());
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
  EXPECT_TRUE(NoChildren());
}

TEST_F(TmuxFakeTest, EndlessOutputIsCutOff) {
  // What was read, cut at the cap, comes back with the error, as any other output does.
  Answer("exec yes tarnwell\n");
  const std::string prefix = "tmux new-session \"web\": output of more than 64 MiB (";
  const std::string message = client_.CreateSession("web", "").Message();
  EXPECT_TRUE(NoChildren());
  ASSERT_TRUE(message.starts_with(prefix)) << message.substr(0, 200);
  ASSERT_TRUE(message.ends_with("tarnwell\ntarn)")) << message.substr(message.size() - 40);
  // 64 MiB is 7,456,540 lines of "tarnwell\n" and four more bytes.
  EXPECT_EQ(message.size(), prefix.size() + (size_t{64} << 20) + 1);
}

// ---- what the child inherits ------------------------------------------------------------------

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
  EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace tarnwell::tmux
