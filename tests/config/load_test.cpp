/*
 * Checks the path from a file to a finished Config: expandHome and expandPaths for a leading "~/",
 * defaults for settings left at zero, and Load, which reads, decodes, expands and fills in
 * defaults. Expansion depends on the HOME variable, which belongs to the whole process, so the
 * tests that need a known value set it through a HomeIs guard that restores it at the end of its
 * scope. Files that a test writes live in a TempDir, which is deleted with everything in it when
 * the guard goes away.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "internal/config/config.hpp"

namespace tarnwell::config {
namespace {

constexpr int64_t kS = 1'000'000'000;

// Sets HOME (or unsets it for nullptr) for one test and puts the old value back.
class HomeIs {
 public:
  explicit HomeIs(const char* value) {
    // The old value is copied into a string at once, since the pointer from getenv may stop being
    // valid once setenv or unsetenv runs.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeIs() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set before, which is not the same as set to "". The destructor then
  // removes the variable instead of setting it to an empty text.
  std::optional<std::string> old_;
};

// Owns a fresh directory for one test and removes the whole tree in its destructor, including when
// a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
    // path_ can be set only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // The name may contain directories: "conf/bad.yaml" creates conf first. An existing file is
  // overwritten, and the full path is returned.
  std::string write(const std::string& name, std::string_view text) const {
    std::string file = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write aborts too, so that no test runs against a truncated file.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    ::close(fd);
    return file;
  }

 private:
  std::string path_;
};

// Cleaning is part of the expansion only. "a//b" has no "~/" in front and comes back as it was,
// while "~/a//b/./c/../d/" becomes "/srv/ops/a/b/d". Going up past the root stays at the root, but
// a relative home can end up above itself: rel/../../a is "../a". With HOME unset or empty the
// path is left alone.
TEST(ConfigExpandHome, ReplacesOnlyALeadingTildeSlashAndCleans) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* path;
    const char* want;
  } cases[] = {
      {"/srv/ops", "~/", "/srv/ops"},
      {"/srv/ops", "~/a//b/./c/../d/", "/srv/ops/a/b/d"},
      {"/srv/ops", "~/../../../x", "/x"},
      {"/srv/ops/", "~/a", "/srv/ops/a"},
      {"/", "~/", "/"},
      {"rel", "~/../../a", "../a"},
      {"/srv/ops", "~", "~"},
      {"/srv/ops", "~ops/x", "~ops/x"},
      {"/srv/ops", "/tmp/~/x", "/tmp/~/x"},
      {"/srv/ops", "a//b", "a//b"},
      {"/srv/ops", "", ""},
      {nullptr, "~/a", "~/a"},
      {"", "~/a", "~/a"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so HOME is put back before the next case sets its own.
    HomeIs home(c.home);
    EXPECT_EQ(expandHome(c.path), c.want) << (c.home ? c.home : "(unset)") << " " << c.path;
  }
}

TEST(ConfigPaths, ExpandPathsTouchesOnlyThePathSettings) {
  HomeIs home("/srv/ops");
  Config c;
  // The names and the other settings that are not paths get a "~/" as well, so that expanding one
  // setting too many shows up below.
  c.Accounts = {{"~/name", "~/h1", {}, 0}, {"a", "~/h2/", {}, 0}};
  c.Pool.Dedicated = {{"~/d", "~/proj"}};
  c.Pool.Autonomous.Prefix = "~/p";
  c.Pool.SharedProjectsDir = "~/shared";
  c.Checkpoint.Dir = "~/ckpt";
  c.MCPHTTP.Listen = "~/listen";
  c.MCPHTTP.BearerTokenEnv = "~/token";
  c.expandPaths();
  EXPECT_EQ(c.Accounts[0].Home, "/srv/ops/h1");
  EXPECT_EQ(c.Accounts[1].Home, "/srv/ops/h2");
  EXPECT_EQ(c.Pool.Dedicated[0].Project, "/srv/ops/proj");
  EXPECT_EQ(c.Pool.SharedProjectsDir, "/srv/ops/shared");
  EXPECT_EQ(c.Checkpoint.Dir, "/srv/ops/ckpt");
  EXPECT_EQ(c.Accounts[0].Name, "~/name");
  EXPECT_EQ(c.Pool.Dedicated[0].Name, "~/d");
  EXPECT_EQ(c.Pool.Autonomous.Prefix, "~/p");
  EXPECT_EQ(c.MCPHTTP.Listen, "~/listen");
  EXPECT_EQ(c.MCPHTTP.BearerTokenEnv, "~/token");
}

TEST(ConfigDefaults, ReplaceOnlyZero) {
  // ASSERT_TRUE cannot be used here, as it returns without a value and this lambda returns a
  // Config. A failed decode is recorded instead, and the test goes on with an empty record.
  auto decoded = [](std::string_view yaml) {
    auto got = Decode(yaml);
    if (!got.ok()) ADD_FAILURE() << yaml << ": " << got.error().Message();
    Config c = got.ok() ? *got : Config{};
    c.defaults();
    return c;
  };
  Config empty = decoded("");
  EXPECT_TRUE(empty.Accounts.empty());
  EXPECT_TRUE(empty.Pool.Dedicated.empty());
  EXPECT_EQ(empty.Pool.Autonomous.Prefix, "");
  EXPECT_EQ(empty.Pool.Autonomous.Min, 2);
  EXPECT_EQ(empty.Pool.Autonomous.Max, 10);
  EXPECT_EQ(empty.MCPHTTP.Listen, "127.0.0.1:9090");
  EXPECT_EQ(empty.Quota.PollInterval.ns, 30 * kS);
  // The cooldown gets no default: zero stays zero, whether it was left out or written as null.
  EXPECT_EQ(empty.Quota.ReactivateCooldown.ns, 0);
  EXPECT_EQ(empty.Checkpoint.Interval.ns, 60 * kS);
  EXPECT_EQ(empty.Checkpoint.Keep, 20);
  EXPECT_EQ(empty.Checkpoint.Dir, "");
  EXPECT_EQ(empty.MCPHTTP.BearerTokenEnv, "");
  EXPECT_FALSE(empty.MCPHTTP.EnableTrigger);

  // Defaults are filled in after decoding, when a written 0 can no longer be told from a missing
  // key, so keep: 0 becomes 20. A negative number is not zero and stays as written.
  EXPECT_EQ(decoded("checkpoint: {keep: 0}").Checkpoint.Keep, 20);
  EXPECT_EQ(decoded("checkpoint: {keep: -5}").Checkpoint.Keep, -5);
  EXPECT_EQ(decoded("pool: {autonomous: {min: 0}}").Pool.Autonomous.Min, 2);
  EXPECT_EQ(decoded("pool: {autonomous: {min: -1}}").Pool.Autonomous.Min, -1);
  EXPECT_EQ(decoded("pool: {autonomous: {max: 0}}").Pool.Autonomous.Max, 10);
  EXPECT_EQ(decoded("mcp_http: {listen: ''}").MCPHTTP.Listen, "127.0.0.1:9090");
  EXPECT_EQ(decoded("checkpoint: {interval: 0s}").Checkpoint.Interval.ns, 60 * kS);
  // Different ways to arrive at zero, among them an empty value and a null; all of them end up as
  // the 30-second default.
  for (const char* value : {"0", "0s", "-0", "", "~", "0h0m"}) {
    EXPECT_EQ(decoded(std::string("quota:\n  poll_interval: ") + value).Quota.PollInterval.ns,
              30 * kS)
        << value;
  }
  EXPECT_EQ(decoded("quota: {poll_interval: -5s}").Quota.PollInterval.ns, -5 * kS);
  EXPECT_EQ(decoded("quota: {reactivate_cooldown: ~}").Quota.ReactivateCooldown.ns, 0);
}

TEST(ConfigLoad, ReadsDecodesExpandsAndDefaults) {
  HomeIs home("/srv/ops");
  // TARNWELL_FIXTURES must be a macro that gives a string literal, as it is joined with the rest
  // of the path at compile time.
  auto got = Load(TARNWELL_FIXTURES "/config/full.yaml");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Config& c = *got;
  ASSERT_EQ(c.Accounts.size(), 2u);
  EXPECT_EQ(c.Accounts[0].Name, "primary");
  EXPECT_EQ(c.Accounts[0].Home, "/srv/ops/accounts/primary");
  EXPECT_EQ(c.Accounts[0].Limits.HourlyMsgs, 50);
  EXPECT_EQ(c.Accounts[0].Limits.WeeklyMsgs, 2000);
  EXPECT_EQ(c.Accounts[0].Priority, 1);
  EXPECT_EQ(c.Accounts[1].Name, "backup");
  EXPECT_EQ(c.Accounts[1].Home, "/var/lib/backup");
  ASSERT_EQ(c.Pool.Dedicated.size(), 2u);
  EXPECT_EQ(c.Pool.Dedicated[0].Name, "docs");
  EXPECT_EQ(c.Pool.Dedicated[0].Project, "/srv/ops/src/docs");
  EXPECT_EQ(c.Pool.Dedicated[1].Name, "123");
  EXPECT_EQ(c.Pool.Autonomous.Prefix, "worker-");
  EXPECT_EQ(c.Pool.Autonomous.Min, 3);
  EXPECT_EQ(c.Pool.Autonomous.Max, 6);
  EXPECT_EQ(c.Pool.SharedProjectsDir, "/srv/ops/shared");
  EXPECT_EQ(c.Quota.PollInterval.ns, 90 * kS);
  EXPECT_EQ(c.Quota.Window5hThreshold, 0.8);
  EXPECT_EQ(c.Quota.WindowWeekThreshold, 1.0);
  // 5400 seconds is one and a half hours.
  EXPECT_EQ(c.Quota.ReactivateCooldown.ns, 5400 * kS);
  EXPECT_EQ(c.Checkpoint.Dir, "/srv/ops/checkpoints");
  EXPECT_EQ(c.Checkpoint.Interval.ns, 60 * kS);  // written as 0s
  EXPECT_EQ(c.Checkpoint.Keep, 2);               // written as 2.9
  EXPECT_EQ(c.MCPHTTP.Listen, "127.0.0.1:9191");
  EXPECT_EQ(c.MCPHTTP.BearerTokenEnv, "TARNWELL_TOKEN");
  EXPECT_TRUE(c.MCPHTTP.EnableTrigger);
}

TEST(ConfigLoad, ErrorsNameTheExpandedPath) {
  // Declared before the HomeIs guard and so destroyed after it: HOME is restored before the
  // directory it points to is removed.
  TempDir dir;
  HomeIs home(dir.path().c_str());
  const std::string& d = dir.path();
  dir.write("conf/bad.yaml", "checkpoint:\n  keep: many\n");
  dir.write("conf/bad-duration.yaml", "quota:\n  poll_interval: 30\n");
  dir.write("conf/broken.yaml", "pool: [\n");
  // Failures to open or read start with "reading config", and failures in the content with
  // "parsing config". Both give the path after expansion and cleaning, so "~/conf//./bad.yaml" is
  // reported as conf/bad.yaml under the temporary directory.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"~/conf/pool.yaml", "reading config " + d + "/conf/pool.yaml: open " + d +
                               "/conf/pool.yaml: no such file or directory"},
      {"~/conf", "reading config " + d + "/conf: read " + d + "/conf: is a directory"},
      {"~/conf/bad.yaml/x",
       "reading config " + d + "/conf/bad.yaml/x: open " + d + "/conf/bad.yaml/x: not a directory"},
      {"", "reading config : open : no such file or directory"},
      {"~/conf//./bad.yaml", "parsing config " + d +
                                 "/conf/bad.yaml: line 2: cannot decode text \"many\" as integer "
                                 "for checkpoint.keep"},
      {d + "/conf/bad-duration.yaml", "parsing config " + d +
                                          "/conf/bad-duration.yaml: invalid duration \"30\": "
                                          "missing unit"},
      {d + "/conf/broken.yaml",
       "parsing config " + d +
           "/conf/broken.yaml: line 2, column 1: did not find expected node content (while "
           "parsing a flow node started at line 2, column 1)"},
  };
  for (const Case& c : cases) {
    auto got = Load(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().Message(), c.want) << c.path;
  }
  auto missing = Load("~/conf/pool.yaml");
  ASSERT_FALSE(missing.ok());
  // The system error number survives the text added around it, so a caller can tell a missing file
  // from other failures without matching the message.
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST(ConfigLoad, ReadsAFifoToItsEnd) {
  TempDir dir;
  std::string fifo = dir.path() + "/config.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer needs its own thread, because opening a FIFO for writing blocks until someone opens
  // it for reading. Load does that below.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Two writes with a pause, so that the reader sees a short read before the end.
    std::string_view first = "checkpoint:\n", second = "  keep: 7\n";
    (void)!::write(fd, first.data(), first.size());
    // Gives the reader time to take the first part by itself. Were Load to stop at that short
    // read, "checkpoint:" would stand alone as a null section and Keep would not be 7.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!::write(fd, second.data(), second.size());
    ::close(fd);
  });
  auto got = Load(fifo);
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable ends the program.
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Checkpoint.Keep, 7);
}

TEST(ConfigLoad, EndlessInputIsRefusedAtTheSizeCap) {
  // A device that never ends must fail the load, not exhaust memory.
  auto got = Load("/dev/zero");
  // A device has no useful file size to check beforehand, so the cap has to hold for the bytes
  // actually read.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            fmt::format("reading config /dev/zero: read /dev/zero: file larger than {} bytes",
                        kMaxFileBytes));
  EXPECT_EQ(got.error().Errno(), EFBIG);
}

}  // namespace
}  // namespace tarnwell::config
