// tarnwell-probe's pieces without a daemon: the token's reading, the /status reader on answers
// the daemon would not give, and the metrics file's write on folders that refuse it. What the probe
// says of them end to end is test_probe.py's; these pin what the pieces keep and how they word a
// failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tarnwell-probe/http.hpp"
#include "cmd/tarnwell-probe/report.hpp"
#include "cmd/tarnwell-probe/status.hpp"
#include "cmd/tarnwell-probe/token.hpp"
#include "internal/config/config.hpp"
#include "internal/lifecycle/manager.hpp"

namespace tarnwell::probe {
namespace {

// A file that cannot be opened reads as "", the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A records' summary that reads in a failure message: name=state/task/last_fail, one a line.
std::string shown(const Records& records) {
  std::string out;
  // The rows expect qel-auto-1 before web although the document gives web first, so the text
  // relies on Records iterating in name order.
  for (const auto& [name, r] : records) {
    // An empty state or task leaves its place empty and a missing last_fail shows as "-", so a
    // record with just a state of idle reads web=idle//-.
    out += fmt::format("{}={}/{}/{}\n", name, r.state, r.task,
                       r.lastFail ? r.lastFail->RFC3339() : "-");
  }
  return out;
}

// The members web, qel-auto-0 and qel-auto-1.
config::Config pool() {
  config::Config cfg;
  cfg.Pool.Dedicated.push_back(config::DedicatedSession{"web", ""});
  cfg.Pool.Autonomous.Min = 2;
  return cfg;
}

TEST(ReadToken, TheFilesLineForTheVariableOrTheWholeFileAndNoTokenThatCannotBeSent) {
  std::string root = (std::filesystem::temp_directory_path() / "probe-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string file = root + "/token";
  const std::string variable = "TARNWELL_PROBE_TEST_TOKEN";
  const std::string cannot = "the token holds characters a bearer token cannot carry";
  const std::string none = "token file " + file + " holds no token";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // the token file's, none for no --token-file
    std::string variable;             // the configuration's bearer_token_env
    std::string want;                 // the token, or the error's message
    bool fails = false;
  };
  // The variable's name must match up to the "=", so TW_TOKEN_OLD=old is passed over for
  // TW_TOKEN=new. A line that is there but empty is an error and does not fall back to the whole
  // file. White space at the end is dropped: "s3cret \t\r\n\n" gives s3cret, while a space inside,
  // as in "ab cd", is refused.
  const Case cases[] = {
      {"the token alone", "s3cret\n", "", "s3cret"},
      {"the token alone, a variable named", "s3cret \t\r\n\n", "TW_TOKEN", "s3cret"},
      {"the units' environment file", "# token\nOTHER=x\nTW_TOKEN=s3cret\n", "TW_TOKEN", "s3cret"},
      {"CRLF line ends", "TW_TOKEN=s3cret\r\nOTHER=x\r\n", "TW_TOKEN", "s3cret"},
      {"a longer name before it", "TW_TOKEN_OLD=old\nTW_TOKEN=new\n", "TW_TOKEN", "new"},
      {"empty", "", "TW_TOKEN", none, true},
      {"blank lines", "\n \n", "", none, true},
      {"the variable's line empty", "TW_TOKEN=\nOTHER=x\n", "TW_TOKEN", none, true},
      // Without the variable's line the whole file is taken, and it cannot be sent.
      {"an environment file without the line", "OTHER=x\nMORE=y\n", "TW_TOKEN", cannot, true},
      {"a header inside", "abc\nAuthorization: Basic x\n", "", cannot, true},
      {"a space inside", "ab cd", "", cannot, true},
      {"no file: the variable", std::nullopt, variable, "from-env"},
      {"no file and no variable named", std::nullopt, "", ""},
  };
  // Set for the whole loop, so the last row also shows that a variable nobody names is not picked
  // up: the token is then empty, and that is no error.
  ASSERT_EQ(::setenv(variable.c_str(), "from-env", 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening truncates, so a row's text fully replaces the one before. A row without text leaves
    // the old file in place, but passes "" as the path.
    if (c.text) std::ofstream(file, std::ios::binary) << *c.text;
    const base::Result<std::string> got = ReadToken(c.text ? file : "", c.variable);
    ASSERT_EQ(got.ok(), !c.fails) << (got ? got.value() : got.error().Message());
    EXPECT_EQ(got ? got.value() : got.error().Message(), c.want);
  }
  ::unsetenv(variable.c_str());
  const base::Result<std::string> missing = ReadToken(root + "/missing", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), fmt::format("reading token file {0}/missing: open "
                                                   "{0}/missing: no such file or directory",
                                                   root));
  // A value from the environment passes the same check as one from a file. Sent as it is, this one
  // would end its header line at the CR LF and begin another header, X.
  ASSERT_EQ(::setenv(variable.c_str(), "ab\r\nX: y", 1), 0);
  const base::Result<std::string> fromEnv = ReadToken("", variable);
  ::unsetenv(variable.c_str());
  ASSERT_FALSE(fromEnv.ok());
  EXPECT_EQ(fromEnv.error().Message(), cannot);
  std::filesystem::remove_all(root);
}

TEST(ReadStatus, KeepsTheLastOfWhatRepeatsAndOnlyTheMembersRecordsTextFields) {
  struct Case {
    std::string name;
    std::string early;  // the body's bytes that came with the head
    std::string rest;   // those that follow on the connection, which then closes
    int64_t length;     // the Content-Length, -1 for none
    // Counts the objects in the last sessions, members or not, repeats included: web given twice
    // as an object counts 2, but web followed by 5 counts 1, and a second sessions starts again
    // from zero.
    uint64_t count;     // records in the answer
    std::string kept;   // shown(the members' records), or the failure's text
    bool fails = false;
  };
  constexpr std::string_view kNoDocument = "/status is not a status document";
  // {"sessions":{}} is 15 bytes long, so a length of 15 leaves the garbage behind it unread, while
  // with -1 the body runs to the close and the same garbage spoils it. A length of 14 cuts
  // {"sessions":{"web":{}}} right after the quote that opens web. In the last row the document
  // itself is good, so the announced length alone causes the refusal.
  const Case cases[] = {
      {"records of members and of others",
       R"({"sessions":{"web":{"state":"failed","task":"t","last_fail":"2020-01-01T00:00:00Z"},)",
       R"("stranger":{"state":"failed"},"qel-auto-1":{"state":"idle"}}})", -1, 3,
       "qel-auto-1=idle//-\nweb=failed/t/2020-01-01T00:00:00Z\n"},
      {"a record given twice: the last, whole", R"({"sessions":{"web":{"state":"failed",)",
       R"("task":"t"},"web":{"state":"idle"}}})", -1, 2, "web=idle//-\n"},
      {"a record replaced by one that is no object",
       R"({"sessions":{"web":{"state":"failed"},"web":5}})", "", -1, 1, ""},
      {"sessions given twice: the last",
       R"({"sessions":{"web":{"state":"failed"}},"sessions":{"qel-auto-0":{}}})", "", -1, 1,
       "qel-auto-0=//-\n"},
      {"a last sessions that is no object", R"({"sessions":{"web":{}},"sessions":[]})", "", -1, 0,
       std::string(kNoDocument), true},
      {"a state inside a field is not the record's",
       R"({"sessions":{"web":{"state":"idle","task":{"state":"failed"}}}})", "", -1, 1,
       "web=idle//-\n"},
      {"fields that are not text, an instant that does not parse",
       R"({"sessions":{"web":{"state":5,"task":null,"last_fail":"yesterday"}}})", "", -1, 1,
       "web=//-\n"},
      {"sessions below the root", R"({"x":{"sessions":{"web":{"state":"failed"}}}})", "", -1, 0,
       std::string(kNoDocument), true},
      {"split between the head's read and the connection", R"({"sessions":{"we)",
       R"(b":{"state":"failed"}}})", -1, 1, "web=failed//-\n"},
      {"bytes past the Content-Length are not read", R"({"sessions":{}})", "garbage", 15, 0, ""},
      {"bytes after the document to the close", R"({"sessions":{}})", "garbage", -1, 0,
       std::string(kNoDocument), true},
      {"a Content-Length that ends the document early", R"({"sessions":{"web":{}}})", "", 14, 0,
       std::string(kNoDocument), true},
      {"a Content-Length past the cap", "", R"({"sessions":{}})", int64_t{state::kMaxFileSize} + 1,
       0, "/status is larger than the 256 MiB the probe reads", true},
  };
  const config::Config cfg = pool();
  const lifecycle::PoolMembers members(cfg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Owned at once, so that an ASSERT that leaves the test early still closes it.
    base::UniqueFd ours(ends[1]);
    Answer a{.fd = base::UniqueFd(ends[0]), .status = 200, .length = c.length, .early = c.early};
    // Written before anything reads the other end, in the same thread. That works while a row's
    // rest fits the socket's buffer; a much longer one would block here.
    ASSERT_FALSE(base::WriteAll(ours.get(), c.rest));
    // The close marks the end of a body without a Content-Length; the bytes already written can
    // still be read after it.
    ours.reset();

    StatusRecords got;
    // The ten seconds are a limit for a reader that hangs, not a wait: the data and the close are
    // already there.
    const auto failure = ReadStatus(a, members, Clock::now() + std::chrono::seconds(10), got);
    ASSERT_EQ(failure.has_value(), c.fails) << (failure ? failure->text : shown(got.members));
    if (c.fails) {
      EXPECT_EQ(failure->text, c.kept);
      // After a failure the records in got are not compared, so a failing row's count has no
      // effect.
      continue;
    }
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(shown(got.members), c.kept);
  }
}

TEST(WriteAtomically, TheFileIsWhollyNewOrAsItWasAndNoTemporaryStays) {
  std::string root = (std::filesystem::temp_directory_path() / "probe-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string file = root + "/tarnwell.prom";
  // Has to be the very name WriteAtomically builds, the path with the process id and .tmp added
  // (tarnwell.prom.42.tmp for process 42), or the planted link would not stand in its way.
  const std::string tmp = fmt::format("{}.{}.tmp", file, ::getpid());
  const std::string elsewhere = root + "/elsewhere";
  struct Case {
    std::string name;
    // Run after the folder is emptied, to set up what the write meets. The lambdas capture the
    // paths above by reference, so those must outlive the table.
    std::function<void()> plant;
    std::string path;
    std::string want;                 // the error's message, "" for none
    std::vector<std::string> listed;  // the folder's names afterwards
  };
  const Case cases[] = {
      {"an old file replaced", [&] { std::ofstream(file) << "old"; }, file, "", {"tarnwell.prom"}},
      {"a missing folder",
       [] {},
       root + "/missing/tarnwell.prom",
       fmt::format("open {}/missing/tarnwell.prom.{}.tmp: no such file or directory", root,
                   ::getpid()),
       {}},
      {"a folder at the path",
       [&] { std::filesystem::create_directory(file); },
       file,
       "rename " + file + ": is a directory",
       {"tarnwell.prom"}},
      // Whatever stands at the temporary name is never written through.
      {"a link at the temporary name",
       [&] {
         // The link leads to a writable file, so an open that followed it would put the new text
         // there. An exclusive create refuses a link whatever it points to, and the link must
         // still be there afterwards.
         std::ofstream(elsewhere) << "theirs";
         std::filesystem::create_symlink(elsewhere, tmp);
       },
       file,
       "open " + tmp + ": file exists",
       {"elsewhere", tmp.substr(root.size() + 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one folder and leave things behind, such as the folder at the file's path, which
    // would upset the next row's listing. Removing a link does not touch its target.
    for (const auto& e : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(e);
    c.plant();
    const base::Error err = WriteAtomically(c.path, "tarnwell_up 1\n");
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (!err) {
      EXPECT_EQ(slurp(c.path), "tarnwell_up 1\n");
    }
    // The whole listing is compared, so a temporary left behind shows as an extra name. After the
    // failed rename only the planted folder may remain, and for the missing folder nothing may
    // have been created.
    std::vector<std::string> listed;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      listed.push_back(e.path().filename());
    }
    // Directory order is unspecified, so a row must give its names sorted.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listed);
    // Present just in the row with the link, where the error message alone would not prove that
    // the target kept its text.
    if (std::filesystem::exists(elsewhere)) {
      EXPECT_EQ(slurp(elsewhere), "theirs");
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarnwell::probe
