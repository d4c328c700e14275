/*
 * Exercises the session store from disk to memory and back: a state is created fresh or loaded
 * from a path, changed through SetIdle and SetFailed or directly through its Sessions table, then
 * read with GetSession, JSON() or Flush. Tests that write work in a TempDir, so the fixtures stay
 * as they are. Time checks bracket a call between two instants instead of expecting exact values.
 * Error checks compare both the message and the errno, because the store wraps the cause of a
 * failure in its own text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/state/state.hpp"
#include "tests/state/testing.hpp"

namespace tarnwell::state {
namespace {

using testing::Fixture;
using testing::ReadAll;
using testing::TempDir;

// Compares seconds first and nanoseconds on a tie, and leaves the offset out, since both fields
// already count from the epoch. Equal instants pass: two clock reads in quick succession may give
// the same value, so a strict comparison could fail by chance.
bool NotEarlier(const Instant& a, const Instant& b) {
  return a.sec > b.sec || (a.sec == b.sec && a.nsec >= b.nsec);
}

// Reports a failed load without ending the test, as ASSERT_TRUE needs a function returning void.
// The fallback to a fresh state keeps callers from dereferencing a null pointer after such a
// failure.
std::unique_ptr<State> MustLoad(const std::string& path) {
  base::Result<std::unique_ptr<State>> s = State::LoadFromFile(path);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(s).value() : State::New("");
}

TEST(StateStoreTest, FreshStore) {
  Instant before = Instant::Now();
  std::unique_ptr<State> s = State::New("");
  EXPECT_TRUE(s->Sessions.empty());
  EXPECT_EQ(s->Quota, QuotaState{});
  EXPECT_EQ(s->UpdatedAt.offset, 0);
  EXPECT_TRUE(NotEarlier(s->UpdatedAt, before));
}

TEST(StateStoreTest, MissingFileOrFolderIsAFreshStoreBoundToThePath) {
  TempDir dir;
  for (const std::string& path : {dir.Path("state.json"), dir.Path("missing/state.json")}) {
    SCOPED_TRACE(path);
    std::unique_ptr<State> s = MustLoad(path);
    EXPECT_TRUE(s->Sessions.empty());
    // Setting an unknown name creates its record, which gives Flush an entry to write and the
    // check below something to find.
    s->SetIdle("a");
    // Flush writes where the store was loaded from; it creates no folder.
    base::Error err = s->Flush();
    // The expected text shows that Flush first opens a sibling named path + ".tmp". With the
    // folder missing that open fails, although the load from the same path succeeded.
    if (path.ends_with("missing/state.json")) {
      EXPECT_EQ(err.Message(),
                "writing state tmp: open " + path + ".tmp: no such file or directory");
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_NE(ReadAll(path).find(R"("a": {)"), std::string::npos);
    }
  }
}

TEST(StateStoreTest, LoadFailuresNameThePathAndCause) {
  TempDir dir;
  const std::string file = dir.Path("file");
  testing::WriteAll(file, "x");
  const std::string empty = dir.Path("empty.json");
  testing::WriteAll(empty, "");
  const std::string big = dir.Path("big.json");
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 257 << 20 is 269484032 bytes, one MiB above the 268435456 (256 MiB) named in the expected
    // error.
    ASSERT_EQ(::ftruncate(fd, off_t{257} << 20), 0);  // sparse: costs no disk
    ::close(fd);
  }
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Devices are refused before a read: /dev/zero would be read up to the cap.
  const std::string zero = dir.Path("zero.json");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string null = dir.Path("null.json");
  ASSERT_EQ(::symlink("/dev/null", null.c_str()), 0);
  const std::string linked = dir.Path("linked.json");
  ASSERT_EQ(::symlink(Fixture("worked_example.json").c_str(), linked.c_str()), 0);

  // An empty error means the load must succeed. An error ending in "..." is matched as a prefix,
  // any other in full. errnum stays 0 for parse failures, which come from no system call.
  struct Case {
    std::string path;
    std::string error;
    int errnum = 0;
  };
  const Case cases[] = {
      {dir.Root(), "reading state file " + dir.Root() + ": read " + dir.Root() + ": is a directory",
       EISDIR},
      // A file where a folder belongs is not a missing file.
      {file + "/state.json",
       "reading state file " + file + "/state.json: open " + file + "/state.json: not a directory",
       ENOTDIR},
      {empty, "parsing state file " + empty + ": parse error at line 1, column 1: ..."},
      {big, "reading state file " + big + ": read " + big + ": file larger than 268435456 bytes",
       EFBIG},
      // A FIFO without a writer reads as empty instead of blocking the start.
      {fifo, "parsing state file " + fifo + ": parse error at line 1, column 1: ..."},
      {zero,
       "reading state file " + zero + ": read " + zero +
           ": is a character device, not a regular file",
       EINVAL},
      {null,
       "reading state file " + null + ": read " + null +
           ": is a character device, not a regular file",
       EINVAL},
      {Fixture("worked_example.json") + "x", ""},  // missing: fine
      {linked, ""},                                // a link to a regular file: fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<std::unique_ptr<State>> s = State::LoadFromFile(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Errno(), c.errnum);
    const std::string& msg = s.error().Message();
    // Cuts off the three dots and compares what is left, so the position of the parse error is
    // fixed while the parser's own wording after it may change.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
  }
}

TEST(StateStoreTest, WrappedCauseStaysInspectable) {
  TempDir dir;
  base::Result<std::unique_ptr<State>> s = State::LoadFromFile(dir.Root());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Errno(), EISDIR);
  // The full message is "reading state file <root>: " followed by this cause; Unwrap gives the
  // cause without that prefix, and the errno is readable from the outer error too.
  EXPECT_EQ(s.error().Unwrap().Message(), "read " + dir.Root() + ": is a directory");
}

TEST(StateStoreTest, WorkedExampleRoundTripsByteForByte) {
  TempDir dir;
  const std::string path = dir.Path("state.json");
  // Flush writes to the path the state was loaded from, so the fixture is copied first; loading it
  // directly would let the test overwrite its own reference.
  testing::WriteAll(path, ReadAll(Fixture("worked_example.json")));
  std::unique_ptr<State> s = MustLoad(path);
  ASSERT_FALSE(s->Flush());
  EXPECT_EQ(ReadAll(path), ReadAll(Fixture("worked_example.json")));
}

TEST(StateStoreTest, HandEditedFileIsWrittenBackInOurForm) {
  TempDir dir;
  const std::string path = dir.Path("state.json");
  testing::WriteAll(path, ReadAll(Fixture("hand_edited.json")));
  std::unique_ptr<State> s = MustLoad(path);
  ASSERT_FALSE(s->Flush());
  EXPECT_EQ(ReadAll(path), ReadAll(Fixture("hand_edited.flushed.json")));
}

TEST(StateStoreTest, SetIdleClearsTheAssignmentAndKeepsTheRest) {
  // Loading the fixture in place is fine here because nothing in this test flushes.
  std::unique_ptr<State> s = MustLoad(Fixture("hand_edited.json"));
  const SessionState before = *s->GetSession("web");
  ASSERT_EQ(before.State, "working");
  const Instant loadedAt = s->UpdatedAt;

  s->SetIdle("web");
  SessionState after = *s->GetSession("web");
  EXPECT_EQ(after.State, "idle");
  EXPECT_EQ(after.Project, before.Project);
  EXPECT_EQ(after.LastFail, before.LastFail);
  EXPECT_FALSE(after.Task);
  EXPECT_FALSE(after.AssignedAt);
  // The loaded time comes from the file, so a touch must change it. The second SetIdle below is
  // held to "not earlier" instead, as the clock may not have advanced between the two calls.
  EXPECT_NE(s->UpdatedAt, loadedAt);
  EXPECT_EQ(s->UpdatedAt.offset, 0);

  // Again: nothing but updated_at moves.
  const Instant first = s->UpdatedAt;
  s->SetIdle("web");
  EXPECT_EQ(*s->GetSession("web"), after);
  EXPECT_TRUE(NotEarlier(s->UpdatedAt, first));
}

TEST(StateStoreTest, SetFailedCreatesARecordAndTouchesAfterIt) {
  std::unique_ptr<State> s = State::New("");
  Instant before = Instant::Now();
  s->SetFailed("new");
  std::optional<SessionState> r = s->GetSession("new");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->LastFail);
  // The fields run State, Project, AssignedAt, Task, LastFail. LastFail is taken from the record
  // itself, so this line checks the other four; the time is checked separately, giving before <=
  // LastFail <= UpdatedAt.
  EXPECT_EQ(*r, (SessionState{"failed", std::nullopt, std::nullopt, std::nullopt, r->LastFail}));
  EXPECT_TRUE(NotEarlier(*r->LastFail, before));
  EXPECT_EQ(r->LastFail->offset, 0);
  EXPECT_TRUE(NotEarlier(s->UpdatedAt, *r->LastFail));
}

// Unlike SetIdle, which clears Task and AssignedAt, SetFailed leaves both in place and replaces
// State and LastFail.
TEST(StateStoreTest, SetFailedKeepsAssignmentAndTask) {
  std::unique_ptr<State> s = MustLoad(Fixture("hand_edited.json"));
  const SessionState before = *s->GetSession("web");
  s->SetFailed("web");
  SessionState after = *s->GetSession("web");
  EXPECT_EQ(after.State, "failed");
  EXPECT_EQ(after.Task, before.Task);
  EXPECT_EQ(after.AssignedAt, before.AssignedAt);
  EXPECT_EQ(after.Project, before.Project);
  EXPECT_NE(after.LastFail, before.LastFail);
}

TEST(StateStoreTest, NullTableAndNullRecordsBehaveAsAbsent) {
  TempDir dir;
  const std::string path = dir.Path("state.json");
  testing::WriteAll(path, R"({"sessions":null})");
  std::unique_ptr<State> s = MustLoad(path);
  EXPECT_TRUE(s->Sessions.empty());
  s->SetIdle("a");
  EXPECT_EQ(s->GetSession("a")->State, "idle");

  // hand_edited.json gives "gone" as null.
  std::unique_ptr<State> h = MustLoad(Fixture("hand_edited.json"));
  // A null record reads as no record, yet its name can still be set: SetFailed gives it a real
  // one.
  EXPECT_FALSE(h->GetSession("gone"));
  h->SetFailed("gone");
  EXPECT_EQ(h->GetSession("gone")->State, "failed");
}

// The reconciliation decides on the record GetSession gives: it must be the named record whole,
// never a neighbour that the table's search lands on, and nothing for a name without one (a
// record created empty would read as idle and have a missing session recreated).
TEST(StateStoreTest, GetSessionGivesTheNamedRecordWholeOrNothing) {
  const Instant at = Instant::Parse("2026-03-01T08:15:42.5Z").value();
  const std::map<std::string, SessionState> records = {
      {"a", {"idle", "p-a", std::nullopt, std::nullopt, at}},
      {"ab", {"working", "p-ab", at, "task of ab", std::nullopt}},
      {"b", {"failed", std::nullopt, std::nullopt, std::nullopt, at}},
      {"b\xc3\xa9", {"working", std::nullopt, at, "task of b\xc3\xa9", std::nullopt}},
  };
  std::unique_ptr<State> s = State::New("");
  // Fills the table directly, so the records hold exact times and field mixes that the setters
  // would not produce.
  s->Sessions = SessionTable(records);
  for (const auto& [name, record] : records) {
    SCOPED_TRACE(name);
    const std::optional<SessionState> got = s->GetSession(name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, record);
  }
  // Before the first, between two, a prefix of one, past one, after the last.
  for (const std::string name : {"", "A", "aa", "b\xc3", "abc", "c", "\xff"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(s->GetSession(name));
  }
  EXPECT_EQ(s->Sessions, SessionTable(records));  // looking created and changed nothing
}

// The table keeps byte order whatever order the names come in: appended, inserted before
// others, at the front; bytes from 0x80 up sort after ASCII, as unsigned bytes.
TEST(StateStoreTest, TableKeepsNamesInByteOrder) {
  SessionTable t;
  const std::string names[] = {"m", "z", "a", "\xc3\xa9", "B", "ma", "", "m"};
  // "m" comes twice, and the second time operator[] finds the existing record, so eight names
  // leave seven entries. "z" is appended, "a", "B" and "" each go to the front, and "ma" lands
  // between "m" and "z".
  for (const std::string& name : names) t[name].State = "seen " + name;
  std::vector<std::string> order;
  for (const auto& [name, record] : t) {
    order.push_back(name);
    EXPECT_EQ(record.State, "seen " + name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"", "B", "a", "m", "ma", "z", "\xc3\xa9"}));

  EXPECT_TRUE(t.contains("ma"));
  EXPECT_FALSE(t.contains("mb"));
  EXPECT_EQ(t.find("q"), t.end());
  EXPECT_EQ(t.erase("ma"), 1u);
  EXPECT_EQ(t.erase("ma"), 0u);
  EXPECT_EQ(t.erase("zz"), 0u);
  // Seven entries less "ma"; erasing it again, or erasing the absent "zz", returns 0 and removes
  // nothing.
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(t.find("z")->second.State, "seen z");
  // The empty string is an ordinary key that sorts first, so this reaches the existing record at
  // begin() and the size stays 6.
  t[""].Task = "kept";
  EXPECT_EQ(t.begin()->second.Task, "kept");
  EXPECT_EQ(t.size(), 6u);
}

TEST(StateStoreTest, UnknownKeysDoNotSurvive) {
  std::unique_ptr<State> s = MustLoad(Fixture("hand_edited.json"));
  const std::string doc = s->JSON();
  for (const char* gone : {"extra", "owner", "notes", "Sessions", "Updated_At"}) {
    // The search is case-sensitive and covers the whole document, so "Sessions" and "Updated_At"
    // do not match the lower-case keys the store writes, while a leftover in a key or a value
    // would be found.
    EXPECT_EQ(doc.find(gone), std::string::npos) << gone;
  }
}

}  // namespace
}  // namespace tarnwell::state
