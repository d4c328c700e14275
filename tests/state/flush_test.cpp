#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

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

// ENOSPC from a 64 KiB tmpfs, mounted in a mount namespace of the child's own so that nothing
// of it outlives the test. (A link to /dev/full at the tmp path is no longer followed.)
TEST_F(StateFlushTest, FullDiskKeepsTheOldFileAndTheMemoryState) {
  const std::string disk = dir_.Path("disk");
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  const std::string path = disk + "/state.json";
  const std::string tmp = path + ".tmp";
  const std::string report = testing::InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + base::ErrnoText(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return "skip: mount: " + base::ErrnoText(errno);
    }
    testing::WriteAll(path, "old");
    std::unique_ptr<State> s = State::New(path);
    s->Sessions["big"] =
        SessionState{"working", std::nullopt, std::nullopt, std::string(100000, 'x'), std::nullopt};
    const std::string before = s->JSON();
    base::Error err = s->Flush();
    return fmt::format("{} ({}) | old file: {} | tmp left: {} | memory unchanged: {}", err,
                       err.Errno(), ReadAll(path),
                       std::filesystem::exists(std::filesystem::symlink_status(tmp)),
                       s->JSON() == before);
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << "no tmpfs of our own: " << report;
  EXPECT_EQ(report, fmt::format("writing state tmp: write {}: no space left on device ({}) | old "
                                "file: old | tmp left: false | memory unchanged: true",
                                tmp, ENOSPC));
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

// What another user can leave at the tmp path of a folder they can write. Each is removed and
// the tmp made afresh, this user's own and 0600: nothing reached through the plant is written,
// and no FIFO holds the flush.
TEST_F(StateFlushTest, WhatIsPlantedAtTheTmpPathIsReplacedNotWrittenThrough) {
  ::umask(022);
  const std::string victim = dir_.Path("victim");
  struct Planted {
    std::string skip;                 // why the case cannot run here; empty when it can
    std::function<void()> untouched;  // checks what the plant reached, after the flush
  };
  auto precious = [&] {
    testing::WriteAll(victim, "precious");
    EXPECT_EQ(::chmod(victim.c_str(), 0644), 0);
  };
  auto victimUntouched = [&] {
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_EQ(Mode(victim), 0644u);
  };
  // A reader of a FIFO, or a holder of a file, that sees whatever is written into it.
  int held = -1;
  auto heldReads = [&](const std::string& want) {
    char buf[256];
    const ssize_t n = ::read(held, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), want);
  };
  const std::vector<std::pair<std::string, std::function<Planted()>>> cases = {
      {"a symbolic link to a file",
       [&] {
         precious();
         EXPECT_EQ(::symlink(victim.c_str(), tmp_.c_str()), 0);
         return Planted{"", victimUntouched};
       }},
      {"a dangling symbolic link",
       [&] {
         EXPECT_EQ(::symlink(victim.c_str(), tmp_.c_str()), 0);
         return Planted{"", [&] { EXPECT_FALSE(std::filesystem::exists(victim)); }};
       }},
      {"a second name of another file",
       [&] {
         precious();
         EXPECT_EQ(::link(victim.c_str(), tmp_.c_str()), 0);
         return Planted{"", victimUntouched};
       }},
      {"a FIFO without a reader",
       [&] {
         EXPECT_EQ(::mkfifo(tmp_.c_str(), 0600), 0);
         return Planted{"", [] {}};
       }},
      {"a FIFO with a reader",
       [&] {
         EXPECT_EQ(::mkfifo(tmp_.c_str(), 0600), 0);
         held = ::open(tmp_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         EXPECT_GE(held, 0);
         return Planted{"", [&] { heldReads(""); }};
       }},
      {"another user's file, writable by all",
       [&]() -> Planted {
         if (::geteuid() != 0) return {"needs root to give a file away", nullptr};
         testing::WriteAll(tmp_, "theirs");
         EXPECT_EQ(::chown(tmp_.c_str(), 65534, 65534), 0);
         EXPECT_EQ(::chmod(tmp_.c_str(), 0666), 0);
         held = ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);  // its owner keeps it open
         EXPECT_GE(held, 0);
         return Planted{"", [&] { heldReads("theirs"); }};
       }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(path_);
    std::filesystem::remove(tmp_);
    std::filesystem::remove(victim);
    const Planted planted = plant();
    if (!planted.skip.empty()) {
      std::cerr << "skipped: " << name << ": " << planted.skip << "\n";
      continue;
    }
    base::Error err = store_->Flush();
    EXPECT_FALSE(err) << err.Message();
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(ReadAll(path_), Marshalled());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_)));
    planted.untouched();
    if (held >= 0) ::close(held);
    held = -1;
  }
}

// In a sticky folder another user's file at the tmp path cannot be removed: the flush fails
// and the old state file stays. Flushed as nobody, from a folder open to all, where root
// planted the tmp.
TEST_F(StateFlushTest, AnotherUsersTmpInAStickyFolderFailsTheFlushAndKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(dir_.Root().c_str(), 0711), 0);
  const std::string shared = dir_.Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string path = shared + "/state.json";
  const std::string tmp = path + ".tmp";
  testing::WriteAll(path, "old");
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  testing::WriteAll(tmp, "root's");
  const std::string report = testing::InChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return "cannot become nobody: " + base::ErrnoText(errno);
    }
    std::unique_ptr<State> s = State::New(path);
    s->SetIdle("web");
    base::Error err = s->Flush();
    return fmt::format("{} ({})", err, err.Errno());
  });
  EXPECT_EQ(report,
            fmt::format("writing state tmp: unlink {}: operation not permitted ({})", tmp, EPERM));
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_EQ(ReadAll(tmp), "root's");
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

// Every file the daemon writes, the next start reads: a store whose document is exactly the
// limit is written and read back; one byte more is refused by the writer, which keeps the old
// file, and by the reader alike.
void CheckTheSizeLimit(const std::string& path, size_t limit) {
  std::unique_ptr<State> s = State::New(path, limit);
  SessionState& r = s->Sessions["big"];
  r.State = "working";
  r.Task = "";
  r.Task->assign(limit - Marshal(*s, Layout::kIndented)->size(), 'x');
  ASSERT_FALSE(s->Flush());
  ASSERT_EQ(std::filesystem::file_size(path), limit);
  {
    base::Result<std::unique_ptr<State>> loaded = State::LoadFromFile(path, limit);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_TRUE((*loaded)->Sessions == s->Sessions);
  }

  r.Task->push_back('x');
  base::Error err = s->Flush();
  EXPECT_EQ(err.Message(), fmt::format("marshalling state: the document is {} bytes, larger than "
                                       "the {} bytes that the next start would read",
                                       limit + 1, limit));
  EXPECT_EQ(err.Errno(), EFBIG);
  EXPECT_EQ(std::filesystem::file_size(path), limit);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  std::ofstream(path, std::ios::binary | std::ios::app) << ' ';  // white space JSON allows
  base::Result<std::unique_ptr<State>> refused = State::LoadFromFile(path, limit);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().Message(),
      fmt::format("reading state file {}: read {}: file larger than {} bytes", path, path, limit));
}

TEST_F(StateFlushTest, AFileAtTheSizeLimitIsWrittenAndReadBackOneByteMoreIsNot) {
  CheckTheSizeLimit(path_, 4096);
}

TEST_F(StateFlushTest, AFileAtTheRealSizeLimitIsWrittenAndReadBackOneByteMoreIsNot) {
  // A parse of a quarter of a gigabyte: seconds here, over a minute under the sanitizers.
  if (testing::kSanitized) GTEST_SKIP() << "too slow under sanitizers";
  CheckTheSizeLimit(path_, kMaxFileSize);
}

// A file that the daemon did not write can load under the limit and still serialise past it:
// the writer escapes a raw "<" in six bytes, and indents what was compact. The stop then keeps
// the file that the store came from, which still loads.
TEST_F(StateFlushTest, AStoreThatGrowsPastTheLimitKeepsTheFileItCameFrom) {
  constexpr size_t kLimit = 4096;
  std::string records;
  for (int i = 0; i < 200; ++i)
    records += fmt::format(R"({}"s{}":{{"state":""}})", i ? "," : "", i);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"escapes", R"({"sessions":{"big":{"state":"working","task":")" +
                      std::string(kLimit / 6 + 1, '<') + R"("}}})"},
      {"indentation", R"({"sessions":{)" + records + "}}"},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    ASSERT_LT(file.size(), kLimit);
    testing::WriteAll(path_, file);
    base::Result<std::unique_ptr<State>> loaded = State::LoadFromFile(path_, kLimit);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    base::Error err = (*loaded)->Flush();
    EXPECT_TRUE(err.Message().starts_with("marshalling state: the document is ")) << err.Message();
    EXPECT_EQ(err.Errno(), EFBIG);
    EXPECT_EQ(ReadAll(path_), file);
    EXPECT_FALSE(std::filesystem::exists(tmp_));
    EXPECT_TRUE(State::LoadFromFile(path_, kLimit).ok());
  }
}

TEST(StateFlushEmptyPathTest, WritesNothing) {
  std::unique_ptr<State> s = State::New("");
  s->SetIdle("a");
  EXPECT_FALSE(s->Flush());
  EXPECT_FALSE(std::filesystem::exists(".tmp"));
}

}  // namespace
}  // namespace tarnwell::state
