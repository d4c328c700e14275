#include "internal/base/base.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain name", R"("plain name")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each offending byte on its own, valid neighbours untouched.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      // Non-printable code points as \u or \U.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200d", R"("\u200d")"},
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0001", R"("\U000e0001")"},
      // Printable non-ASCII stands unescaped.
      {"é", R"("é")"},
      {"日本", R"("日本")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
      {"qel-auto-0", R"("qel-auto-0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
}

TEST(FormatDuration, Table) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1µs"},
      {5'000'000, "5ms"},
      {640'000'000, "640ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {60'000'000'000, "1m0s"},
      {5'400'000'000'000, "1h30m0s"},
      {-5'000'000, "-5ms"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

TEST(LogLine, Layout) {
  // 2026-03-07 09:05:03.0071239 UTC: the microseconds are truncated, not rounded.
  WallTime at{1772874303, 7'123'900};
  EXPECT_EQ(FormatLogLine(at, "hello"), "2026/03/07 09:05:03.007123 hello\n");
  EXPECT_EQ(FormatLogLine(at, "already ends\n"), "2026/03/07 09:05:03.007123 already ends\n");
  EXPECT_EQ(FormatLogLine(at, ""), "2026/03/07 09:05:03.007123 \n");
  EXPECT_EQ(FormatLogLine(WallTime{-62135596800, 999'999'999}, "x"),
            "0001/01/01 00:00:00.999999 x\n");
}

TEST(Logger, SinkGetsWholeLines) {
  std::vector<std::string> lines;
  Logger log(
      [](void* ctx, std::string_view line) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
      },
      &lines);
  log.Printf("[lifecycle] created {} ({})", Quote("web"), 3);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(26), " [lifecycle] created \"web\" (3)\n");
}

TEST(Logger, FatalEndsWithStatusOne) {
  EXPECT_EXIT(ProcessLogger().Fatalf("config load failed: {}", Error::New("boom")),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:.]{15} config load failed: boom\n$");
}

TEST(Logger, NoLineFollowsTheFatalOne) {
  // The child starts threads: a fresh process, not a fork of this threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Another thread logging at the same moment must not get a line in after the fatal one.
  EXPECT_EXIT(
      {
        for (int i = 0; i < 4; ++i) {
          std::thread([] {
            for (;;) ProcessLogger().Print("busy");
          }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ProcessLogger().Fatal("API server error: boom");
      },
      testing::ExitedWithCode(1), "API server error: boom\n$");
}

// A pipe whose reader sleeps: one page of room, filled, so that the next write blocks.
struct StalledPipe {
  int r = -1, w = -1;
  size_t filled = 0, unread = 0;
  StalledPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    r = fds[0];
    w = fds[1];
    (void)::fcntl(w, F_SETPIPE_SZ, 4096);
    (void)::fcntl(w, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::write(w, "filler\n", 7)) > 0;) filled += static_cast<size_t>(n);
    (void)::fcntl(w, F_SETFL, 0);
    unread = filled;
  }
  ~StalledPipe() {
    ::close(r);
    ::close(w);
  }
  // Reads until what it has read ends with `until` (or the pipe ends); returns it, the filler
  // left out.
  std::string readUntil(std::string_view until) {
    std::string got;
    char buf[4096];
    while (got.size() < unread + until.size() ||
           std::string_view(got).substr(got.size() - until.size()) != until) {
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) break;  // a test that fails, not one that hangs
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const size_t skip = std::min(unread, got.size());
    unread -= skip;
    return got.substr(skip);
  }
};

std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    out.push_back(line.size() > 27 ? line.substr(27) : "<cut: " + line + ">");
    at = nl + 1;
  }
  return out;
}

TEST(Logger, AStalledReaderCostsDroppedLinesThatAreCountedOnceItReadsAgain) {
  (void)::signal(SIGPIPE, SIG_IGN);
  StalledPipe pipe;
  ASSERT_GT(pipe.filled, 0u);
  {
    // A bound long beside any scheduling delay of a loaded machine: a line that waits out the
    // bound is dropped by design, and "flowing again" below must not be, whatever else runs.
    Logger log(pipe.w, /*waitBoundMs=*/1'000);
    // The first line waits out the bound and stays with the writer; the ones after it are
    // dropped at once, so that 50 lines cost one bound, not 50.
    log.Print("begun while the reader sleeps");
    for (int i = 0; i < 50; ++i) log.Printf("dropped {}", i);
    const std::string got = pipe.readUntil(DroppedLinesMessage(50) + "\n");
    EXPECT_EQ(messagesOf(got),
              (std::vector<std::string>{"begun while the reader sleeps", DroppedLinesMessage(50)}));
    // The log flows again: lines are written whole and at once.
    log.Print("flowing again");
    EXPECT_EQ(messagesOf(pipe.readUntil("flowing again\n")),
              std::vector<std::string>{"flowing again"});
  }
  EXPECT_EQ(DroppedLinesMessage(3),
            "log: 3 line(s) dropped while standard error was not being read");
}

TEST(Logger, LinesOfManyThreadsArriveWholeAndInOrderWhileTheLogFlows) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr int kThreads = 4, kLines = 300;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  });
  {
    // A generous bound: this is about order and wholeness, not about a slow machine.
    Logger log(fds[1], /*waitBoundMs=*/10'000);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i)
          log.Printf("thread {} line {} {}", t, i, std::string(64, 'x'));
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  int next[kThreads] = {};
  const std::vector<std::string> messages = messagesOf(got);
  ASSERT_EQ(messages.size(), size_t{kThreads * kLines});
  for (const std::string& m : messages) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "thread %d line %d", &t, &i), 2) << m;
    ASSERT_EQ(m, fmt::format("thread {} line {} {}", t, i, std::string(64, 'x')));
    EXPECT_EQ(i, next[t]++) << m;
  }
}

TEST(Logger, OfFatalLinesLoggedAtOnceOnlyOneIsWritten) {
  // The child starts threads: a fresh process, not a fork of this threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A race: ten rounds catch a second line that gets in one round in two.
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(
        {
          std::atomic<bool> go{false};
          std::vector<std::thread> threads;
          for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&go, t] {
              while (!go) {
              }
              ProcessLogger().Fatalf("fatal {}", t);
            });
          }
          go = true;
          for (auto& t : threads) t.join();
        },
        testing::ExitedWithCode(1), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:.]{15} fatal [0-3]\n$");
  }
}

TEST(Logger, AForkedChildLogsWithoutItsParentsWriter) {
  // The parent's writer thread, lock and condition variables are not the child's to use.
  ProcessLogger().Print("the parent's line, before the fork");
  EXPECT_EXIT(
      {
        ProcessLogger().Print("child 1");
        ProcessLogger().Print("child 2");
        ProcessLogger().Fatal("child fatal");
      },
      testing::ExitedWithCode(1), " child 1\n.* child 2\n.* child fatal\n$");
}

TEST(Logger, AFatalLineOnAStalledLogStillEndsTheProcess) {
  // The child starts threads: a fresh process, not a fork of this threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StalledPipe pipe;
        Logger log(pipe.w);
        log.Print("begun");
        log.Fatal("API server error: boom");
      },
      testing::ExitedWithCode(1), "");
}

TEST(Error, WrapKeepsCauseInspectable) {
  Error cause = SysError("open", "/x/state.json.tmp", ENOENT);
  EXPECT_EQ(cause.Message(), "open /x/state.json.tmp: no such file or directory");
  Error wrapped = Errorf("writing state tmp: {}", cause);
  EXPECT_EQ(wrapped.Message(),
            "writing state tmp: open /x/state.json.tmp: no such file or directory");
  EXPECT_TRUE(wrapped.Unwrap().Is(cause));
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_EQ(wrapped.Errno(), ENOENT);

  // The first error argument is the cause wherever it stands in the format.
  Error mid = Errorf("tmux new-session {}: {} ({})", Quote("a b"), Error::New("exit status 1"),
                     "no server");
  EXPECT_EQ(mid.Message(), "tmux new-session \"a b\": exit status 1 (no server)");
  EXPECT_EQ(mid.Unwrap().Message(), "exit status 1");

  EXPECT_FALSE(Errorf("no cause {}", 1).Unwrap());
  EXPECT_FALSE(Error());
}

// A Result is a value or an error, never neither: one made from an empty Error (a caller's
// fault) reads as a failure that says so, while a real error passes through as it is.
TEST(Result, NeverHoldsAnEmptyError) {
  const Result<std::string> fromEmpty = Error();
  EXPECT_FALSE(fromEmpty.ok());
  ASSERT_TRUE(fromEmpty.error());
  EXPECT_EQ(fromEmpty.error().Message(), "internal error: Result made from an empty error");
  EXPECT_EQ(fmt::format("{}", fromEmpty.error()),
            "internal error: Result made from an empty error");

  const Error cause = SysError("open", "/x", ENOENT);
  const Result<int> fromCause = cause;
  EXPECT_FALSE(fromCause.ok());
  EXPECT_TRUE(fromCause.error().Is(cause));
  EXPECT_EQ(fromCause.error().Errno(), ENOENT);

  const Result<std::string> value = std::string();  // an empty value is still a value
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "");
}

// Only a call that failed with EINTR is made again: a result, even one that leaves a stale
// EINTR in errno, and any other failure are given back after the one call that made them.
TEST(RetryOnEintr, RepeatsOnlyAnInterruptedCall) {
  struct Step {
    ssize_t result;
    int code;  // errno as the call leaves it
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // what each call does, in turn
    ssize_t want;
    int wantErrno;  // errno afterwards, when want is -1
    size_t calls;
  };
  const Case cases[] = {
      {"a success", {{3, 0}, {9, 0}}, 3, 0, 1},
      {"a success over a stale EINTR", {{0, EINTR}, {9, 0}}, 0, 0, 1},
      {"interrupted twice, then a success", {{-1, EINTR}, {-1, EINTR}, {7, 0}, {9, 0}}, 7, 0, 3},
      {"another failure", {{-1, EAGAIN}, {9, 0}}, -1, EAGAIN, 1},
      {"interrupted, then another failure", {{-1, EINTR}, {-1, EIO}, {9, 0}}, -1, EIO, 2},
      {"a result below -1 is no failure", {{-2, EINTR}, {9, 0}}, -2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    const ssize_t got = RetryOnEintr([&]() -> ssize_t {
      const Step& s = c.steps.at(calls++);
      errno = s.code;
      return s.result;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(calls, c.calls);
    if (c.want == -1) {
      EXPECT_EQ(errno, c.wantErrno);
    }
  }
}

TEST(Error, SystemCallErrorsReadOneWay) {
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  const Error bare = SysError("pipe2", EMFILE);
  EXPECT_EQ(bare.Message(), "pipe2: too many open files");
  EXPECT_EQ(bare.Errno(), EMFILE);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // No reader: EPIPE (the test runner ignores SIGPIPE as the daemon does not, so block it).
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const Error failed = WriteAll(fds[1], "x");
  timespec none{};
  (void)sigtimedwait(&pipe, nullptr, &none);  // the pending SIGPIPE, taken before unblocking
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[1]);
  EXPECT_EQ(failed.Message(), "write: broken pipe");
  EXPECT_EQ(failed.Errno(), EPIPE);
  EXPECT_FALSE(WriteAll(STDOUT_FILENO, ""));
}

TEST(TextRules, Table) {
  struct Fold {
    std::string_view a, b;
    bool equal;
  };
  const Fold folds[] = {
      {"Bearer", "bearer", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"gzip", "gzi", false},
      // Bytes that differ from a letter only in bit 0x20 are not letters and never match.
      {"@", "`", false},
      {"[", "{", false},
      {"100\r", "100-", false},
      {"\x11", "1", false},
      {"\xC9", "\xE9", false},
  };
  for (const Fold& f : folds) {
    EXPECT_EQ(EqualFoldASCII(f.a, f.b), f.equal) << Quote(f.a) << " " << Quote(f.b);
  }

  const std::pair<std::string_view, std::string_view> lowered[] = {
      {"No such file or directory", "no such file or directory"},
      {"Killed", "killed"},
      {"EOF", "EOF"},
      {"A", "a"},
      {"", ""},
      {"already lower", "already lower"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
  };
  for (const auto& [in, want] : lowered) EXPECT_EQ(LowerFirstLetter(std::string(in)), want) << in;

  const std::pair<std::string_view, std::string_view> cleaned[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"/a/b/../..", "/"},
      {"a/../../b", "../b"},
      {"./a/.", "a"},
      {"..", ".."},
      {"a/..", "."},
      {"/home/u/./projects//x/", "/home/u/projects/x"},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(CleanPath(in), want) << Quote(in);

  // The ten ASCII digits and no other byte, superscripts and other locales' digits included.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(IsDigitASCII(c), b >= '0' && b <= '9') << b;
  }

  EXPECT_EQ(QuoteShort("short", 8), "\"short\"");
  // Cut before the two-byte character that would straddle the limit.
  EXPECT_EQ(QuoteShort("abcdefg\xC3\xA9", 8), "\"abcdefg\"...");
  EXPECT_EQ(QuoteShort("a\nbcdefghij", 4), "\"a\\nbc\"...");
}

TEST(TextRules, DecodeUtf8FollowsTheWellFormedTable) {
  struct Case {
    std::string_view bytes;
    size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xAF", 0, 0},          // overlong '/'
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},      // a continuation byte on its own
      {"\xE2\x82", 0, 0},  // cut short
      {"\xC3(", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, cp), c.len) << Quote(c.bytes);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << Quote(c.bytes);
    }
  }
}

// The first block device under /dev that this process may open, or "" (containers often have
// none).
std::string OpenableBlockDevice() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    if (!entry.is_block_file(ec)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    return entry.path().string();
  }
  return {};
}

TEST(ReadFile, RefuseDevicesStopsOnlyDevices) {
  std::string root = (std::filesystem::temp_directory_path() / "base-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string file = root + "/file";
  std::ofstream(file) << "hello";
  const std::string fifo = root + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = root + "/missing";

  struct Case {
    std::string path;
    bool refuseDevices;
    std::string want;  // the contents, or the error's message when errnum is set
    int errnum = 0;
  };
  std::vector<Case> cases = {
      {file, false, "hello"},
      {file, true, "hello"},
      {fifo, true, ""},  // no writer: empty under O_NONBLOCK
      {root, false, "read " + root + ": is a directory", EISDIR},
      {root, true, "read " + root + ": is a directory", EISDIR},
      {missing, true, "open " + missing + ": no such file or directory", ENOENT},
      // Without the option a device reads like any stream, up to the cap.
      {"/dev/null", false, ""},
      {"/dev/zero", false, "read /dev/zero: file larger than 16 bytes", EFBIG},
      {"/dev/null", true, "read /dev/null: is a character device, not a regular file", EINVAL},
      {"/dev/zero", true, "read /dev/zero: is a character device, not a regular file", EINVAL},
  };
  if (const std::string block = OpenableBlockDevice(); !block.empty()) {
    cases.push_back(
        {block, true, "read " + block + ": is a block device, not a regular file", EINVAL});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.refuseDevices ? " refusing devices" : ""));
    Result<std::string> got = ReadFile(c.path, 16, O_NONBLOCK, c.refuseDevices);
    if (c.errnum == 0) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_EQ(got.error().Errno(), c.errnum);
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarnwell::base
