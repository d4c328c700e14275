#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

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
  EXPECT_EQ(store_->JSON(), before);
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

TEST(StateFlushEmptyPathTest, WritesNothing) {
  std::unique_ptr<State> s = State::New("");
  s->SetIdle("a");
  EXPECT_FALSE(s->Flush());
  EXPECT_FALSE(std::filesystem::exists(".tmp"));
}

}  // namespace
}  // namespace tarnwell::state
