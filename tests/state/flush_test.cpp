#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/state/state.hpp"
#include "tests/state/testing.hpp"

namespace tarnwell::state {
namespace {

using testing::Mode;
using testing::ReadAll;
using testing::TempDir;

class StateFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path("state.json");
    tmp_ = path_ + ".tmp";
    store_ = State::New(path_);
    store_->SetIdle("web");
  }

  std::string Marshalled() const {
    base::Result<std::string> doc = Marshal(*store_, Layout::kIndented);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? *doc : std::string();
  }

  TempDir dir_;
  std::string path_;
  std::string tmp_;
  std::unique_ptr<State> store_;
};

TEST_F(StateFlushTest, WritesTheIndentedDocumentOwnerOnly) {
  ::umask(022);
  ASSERT_FALSE(store_->Flush());
  EXPECT_EQ(ReadAll(path_), Marshalled());
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_FALSE(std::filesystem::exists(tmp_));
}

TEST_F(StateFlushTest, ReplacesAnOldFile) {
  testing::WriteAll(path_, "old contents, much longer than nothing at all .................");
  ASSERT_FALSE(store_->Flush());
  EXPECT_EQ(ReadAll(path_), Marshalled());
}

TEST_F(StateFlushTest, LeftoverTmpIsTruncatedAndKeepsItsPermissions) {
  testing::WriteAll(tmp_, std::string(10000, 'x'));
  ASSERT_EQ(::chmod(tmp_.c_str(), 0644), 0);
  ASSERT_FALSE(store_->Flush());
  EXPECT_EQ(ReadAll(path_), Marshalled());
  EXPECT_EQ(Mode(path_), 0644u);
}

TEST_F(StateFlushTest, MissingFolder) {
  const std::string path = dir_.Path("missing/state.json");
  std::unique_ptr<State> s = State::New(path);
  base::Error err = s->Flush();
  EXPECT_EQ(err.Message(), "writing state tmp: open " + path + ".tmp: no such file or directory");
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing")));
}

TEST_F(StateFlushTest, RenameFailureIsReturnedUnchangedAndLeavesTheTmp) {
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  base::Error err = store_->Flush();
  EXPECT_EQ(err.Message(), "rename " + tmp_ + " " + path_ + ": is a directory");
  EXPECT_FALSE(err.Unwrap());
  EXPECT_EQ(err.Errno(), EISDIR);
  EXPECT_EQ(ReadAll(tmp_), Marshalled());

  // The next Flush reuses the leftover.
  std::filesystem::remove(path_);
  ASSERT_FALSE(store_->Flush());
  EXPECT_EQ(ReadAll(path_), Marshalled());
  EXPECT_FALSE(std::filesystem::exists(tmp_));
}

TEST_F(StateFlushTest, FullDiskKeepsTheOldFileAndTheMemoryState) {
  testing::WriteAll(path_, "old");
  // Opening the link truncates /dev/full, which then refuses every write with ENOSPC.
  ASSERT_EQ(::symlink("/dev/full", tmp_.c_str()), 0);
  const std::string before = store_->JSON();
  base::Error err = store_->Flush();
  EXPECT_EQ(err.Message(), "writing state tmp: write " + tmp_ + ": no space left on device");
  EXPECT_EQ(err.Errno(), ENOSPC);
  EXPECT_EQ(ReadAll(path_), "old");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_)));
  EXPECT_EQ(store_->JSON(), before);
}

TEST_F(StateFlushTest, WriteFailingPartWayRemovesThePartialTmp) {
  constexpr rlim_t kLimit = 4096;
  testing::WriteAll(path_, "old");
  for (int i = 0; i < 1000; ++i) store_->SetIdle("session-" + std::to_string(i));
  ASSERT_GT(Marshalled().size(), 2 * kLimit);
  const std::string report = testing::InChild([&] {
    // Under a file-size limit the first write stores part of the document and the next fails
    // with EFBIG; SIGXFSZ would end the child instead.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = kLimit;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("setrlimit failed");
    base::Error err = store_->Flush();
    return fmt::format("{} ({})", err, err.Errno());
  });
  EXPECT_EQ(report, fmt::format("writing state tmp: write {}: file too large ({})", tmp_, EFBIG));
  EXPECT_EQ(ReadAll(path_), "old");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_)));
}

// A FIFO at the tmp path holds the flushing thread in open until a reader comes, which lets a
// signal land inside that open; fsync then fails, since a FIFO cannot be synced.
TEST_F(StateFlushTest, InterruptedOpenIsRetriedAndAFailedSyncRemovesTheTmp) {
  const std::string probe = "/proc/self/task/" + std::to_string(::gettid()) + "/syscall";
  if (!std::ifstream(probe)) GTEST_SKIP() << "no " << probe;
  ASSERT_EQ(::mkfifo(tmp_.c_str(), 0600), 0);

  static std::atomic<bool> delivered;
  delivered = false;
  struct sigaction action {};
  action.sa_handler = [](int) { delivered = true; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the interrupted open returns EINTR to its caller
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  base::Error err;
  std::thread flusher([&] {
    tid = ::gettid();
    err = store_->Flush();
    done = true;
  });
  while (tid == 0) std::this_thread::yield();
  const std::string inOpen = std::to_string(SYS_openat) + " ";
  auto blockedInOpen = [&] {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string line;
    std::getline(in, line);
    return line.starts_with(inOpen);
  };
  while (!done && !blockedInOpen()) std::this_thread::yield();
  const bool sent = !done && ::pthread_kill(flusher.native_handle(), SIGUSR1) == 0;
  while (sent && !delivered) std::this_thread::yield();
  // Non-blocking: when the open was not retried the FIFO may already be gone, or have no writer.
  // Opened whatever happened above, so that a flusher still in open is let go.
  const int reader = ::open(tmp_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  flusher.join();
  std::string written;
  if (reader >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
      written.append(buf, static_cast<size_t>(n));
    }
    ::close(reader);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(sent) << "the flush ended before it opened the tmp: " << err.Message();
  EXPECT_EQ(err.Message(), "writing state tmp: fsync " + tmp_ + ": invalid argument");
  EXPECT_EQ(err.Errno(), EINVAL);
  EXPECT_EQ(written, Marshalled());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_)));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(StateFlushTest, MarshallingFailureWritesNothing) {
  testing::WriteAll(path_, "old");
  store_->Quota.ResumeAt = Instant{0, 0, 86400};  // an offset no RFC 3339 text can carry
  base::Error err = store_->Flush();
  EXPECT_EQ(err.Message(),
            "marshalling state: instant offset is not whole minutes within 24 hours");
  EXPECT_EQ(ReadAll(path_), "old");
  EXPECT_FALSE(std::filesystem::exists(tmp_));
}

// The size of this process's address space: the first field of /proc/self/statm, in pages.
size_t AddressSpaceBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0;
  in >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(StateFlushTest, OutOfMemoryFailsFlushAndJSONAndTouchesNoFile) {
  if (testing::kSanitized) GTEST_SKIP() << "sanitizers cannot run under an address-space limit";
  testing::WriteAll(path_, "old");
  const std::string report = testing::InChild([&] {
    // 4096 records of 16 KiB each: a 64 MiB document against a 16 MiB margin.
    for (int i = 0; i < 4096; ++i) {
      store_->Sessions["session-" + std::to_string(i)] =
          SessionState{"working", "p", std::nullopt, std::string(16 << 10, 'x'), std::nullopt};
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = AddressSpaceBytes() + (16 << 20);
    if (::setrlimit(RLIMIT_AS, &lim) != 0) return std::string("setrlimit failed");
    base::Error err = store_->Flush();
    const bool jsonEmpty = store_->JSON().empty();
    return fmt::format("{} | cause: {} ({}) | JSON {}", err, err.Unwrap(), err.Unwrap().Errno(),
                       jsonEmpty ? "empty" : "not empty");
  });
  EXPECT_EQ(report, fmt::format("marshalling state: cannot allocate memory | cause: cannot "
                                "allocate memory ({}) | JSON empty",
                                ENOMEM));
  EXPECT_EQ(ReadAll(path_), "old");
  EXPECT_FALSE(std::filesystem::exists(tmp_));
}

TEST(StateFlushEmptyPathTest, WritesNothing) {
  std::unique_ptr<State> s = State::New("");
  s->SetIdle("a");
  EXPECT_FALSE(s->Flush());
  EXPECT_FALSE(std::filesystem::exists(".tmp"));
}

}  // namespace
}  // namespace tarnwell::state
