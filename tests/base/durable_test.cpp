// The durable write's steps on real files: which step a failure is charged to, its errno, and
// what is left at the temporary and the final path. Each failure comes from a descriptor that
// cannot do the step (read-only: write; a pipe: fsync) or a path the rename cannot take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "internal/base/base.hpp"

namespace tarnwell::base {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DurableWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (std::filesystem::temp_directory_path() / "durable-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root_.data()), nullptr);
  }
  void TearDown() override {
    for (int fd : pipe_) ::close(fd);
    std::filesystem::remove_all(root_);
  }

  std::string root_;
  int pipe_[2] = {-1, -1};
};

TEST_F(DurableWrite, EachFailureNamesItsStepAndLeavesOnlyAWholeTemporary) {
  const std::string data = "the whole document\n";
  struct Case {
    std::string name;
    std::function<UniqueFd(const std::string& tmp)> open;  // the caller's temporary file
    std::string path;                                      // "" for root_/out
    bool pathIsFolder = false;
    DurableStep step = DurableStep::kWrite;
    int code = 0;  // 0: the write succeeds
    std::string call;
    bool tmpLeft = false;
  };
  auto fresh = [](const std::string& tmp) {
    return UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  };
  const Case cases[] = {
      {"a fresh temporary replaces the old file", fresh, "", false, DurableStep::kWrite, 0, "",
       false},
      {"a descriptor that cannot write",
       [](const std::string& tmp) {
         return UniqueFd(::open(tmp.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
       },
       "", false, DurableStep::kWrite, EBADF, "write"},
      // A pipe takes the bytes and refuses the sync; the file at tmp stands for what was written.
      {"a descriptor that cannot sync",
       [this](const std::string& tmp) {
         std::ofstream(tmp) << "partial";
         if (::pipe2(pipe_, O_CLOEXEC) != 0) return UniqueFd();
         const int writeEnd = pipe_[1];
         pipe_[1] = -1;
         return UniqueFd(writeEnd);
       },
       "", false, DurableStep::kSync, EINVAL, "fsync"},
      {"a folder at the path", fresh, "", true, DurableStep::kRename, EISDIR, "rename", true},
      {"a path in a missing folder", fresh, "missing/out", false, DurableStep::kRename, ENOENT,
       "rename", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/" + (c.path.empty() ? "out" : c.path);
    const std::string tmp = root_ + "/out.tmp";
    std::filesystem::remove_all(root_ + "/out");
    if (c.pathIsFolder) {
      ASSERT_TRUE(std::filesystem::create_directory(path));
    } else if (c.path.empty()) {
      std::ofstream(path) << "old";
    }
    UniqueFd fd = c.open(tmp);
    ASSERT_TRUE(fd);

    const DurableWriteError got = WriteFileDurably(std::move(fd), tmp, path, data);
    EXPECT_EQ(static_cast<bool>(got), c.code != 0);
    EXPECT_EQ(got.code, c.code);
    if (c.code != 0) {
      EXPECT_EQ(got.step, c.step);
      EXPECT_EQ(got.Call(), c.call);
    }
    // Written, the file is in place; failed before the rename, the old one stays.
    if (c.code == 0) {
      EXPECT_EQ(slurp(path), data);
    } else if (!c.pathIsFolder && c.path.empty()) {
      EXPECT_EQ(slurp(path), "old");
    }
    // Only a temporary the rename could not take stays, and it is whole.
    EXPECT_EQ(std::filesystem::exists(tmp), c.tmpLeft);
    if (c.tmpLeft) {
      EXPECT_EQ(slurp(tmp), data);
    }
    std::filesystem::remove(tmp);
  }
}

}  // namespace
}  // namespace tarnwell::base
