// The lifecycle manager against a mock tmux client and a real state store: the
// pool's order, the start-up pass, the reconciliation decision for one member and
// the timer that drives the passes.
#include "internal/lifecycle/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/lifecycle/support.hpp"

namespace tarnwell::lifecycle {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;

class MockClient : public tmux::Client {
 public:
  MOCK_METHOD(base::Result<std::string>, CapturePaneTail, (const std::string&, int64_t),
              (override));
  MOCK_METHOD(base::Error, CreateSession, (const std::string&, const std::string&), (override));
  MOCK_METHOD(bool, HasSession, (const std::string&), (override));
  MOCK_METHOD(base::Error, KillSession, (const std::string&), (override));
  MOCK_METHOD(base::Error, SendKeys, (const std::string&, const std::string&), (override));
};

// A state store with a fake tmux and a capturing logger, wired into one manager.
class LifecycleTest : public ::testing::Test {
 protected:
  Manager manager() {
    Manager m = Manager::New(client, *st, cfg);
    ManagerPeer::setLogger(m, *log.logger());
    return m;
  }

  void seed(const std::string& name, const std::string& word,
            std::optional<std::string> task = std::nullopt) {
    st->Sessions[name] = testutil::record(word, std::move(task));
  }
  std::string recordOf(const std::string& name) { return testutil::describe(st->GetSession(name)); }

  std::shared_ptr<StrictMock<MockClient>> client = std::make_shared<StrictMock<MockClient>>();
  std::unique_ptr<state::State> st = state::State::New("");
  config::Config cfg;
  testutil::LogCapture log;
};

// Each index a pool can use has one name, written exactly (the decimal digits, no sign, no
// leading zero), that AutonomousIndex reads back as that index and as nothing else: at every
// change in the number of digits, up to the last index of the largest pool.
TEST(LifecycleNamesTest, EachIndexHasOneExactName) {
  constexpr int64_t kLast = INT64_MAX - 1;  // min is at most INT64_MAX, indices stay below it
  const struct {
    const char* prefix;
    int64_t i;
    const char* want;
  } exact[] = {
      {"qel-auto-", 0, "qel-auto-0"},
      {"qel-auto-", 9, "qel-auto-9"},
      {"qel-auto-", 10, "qel-auto-10"},
      {"w", 12, "w12"},
      {"", 3, "3"},
      {"a1", 0, "a10"},
      {"qel-auto-", kLast, "qel-auto-9223372036854775806"},
  };
  for (const auto& c : exact) EXPECT_EQ(sessionName(c.prefix, c.i), c.want) << c.i;

  std::set<int64_t> indices;
  for (int64_t i = 0; i <= 1100; ++i) indices.insert(i);
  for (int64_t p = 10; p <= INT64_MAX / 10; p *= 10) indices.insert({p - 1, p, p + 1});
  indices.insert({kLast - 1, kLast});
  for (const char* prefix : {"qel-auto-", "w", "", "7"}) {
    SCOPED_TRACE(prefix);
    std::set<std::string> names;
    for (const int64_t i : indices) {
      const std::string name = sessionName(prefix, i);
      EXPECT_TRUE(names.insert(name).second) << name << " names two indices";
      EXPECT_EQ(AutonomousIndex(name, prefix, i + 1), i) << name;
      EXPECT_EQ(AutonomousIndex(name, prefix, i), std::nullopt) << name << " is past min";
    }
  }
}

// New only wires the manager up: it runs no tmux command and leaves the store as it was,
// however the pool is configured, and no setting moves the period off 15 s or the lines off
// the process-wide logger.
TEST_F(LifecycleTest, NewRunsNothingAndKeepsTheFixedPeriod) {
  seed("web", "working", "t");
  seed("qel-auto-1", "failed");
  cfg.Pool.Dedicated = {{"web", "/srv/web"}, {"api", ""}};
  cfg.Pool.Autonomous.Min = 3;
  const int64_t settings[] = {0, 1'000'000, 60'000'000'000};  // ns: unset, 1 ms, 1 min
  for (const int64_t ns : settings) {
    SCOPED_TRACE(ns);
    cfg.Quota.PollInterval.ns = ns;
    cfg.Checkpoint.Interval.ns = ns;
    const std::string before = st->JSON();
    // Not a call of any kind, though every member but web is missing a record.
    EXPECT_CALL(*client, HasSession).Times(0);
    EXPECT_CALL(*client, CreateSession).Times(0);
    const Manager m = Manager::New(client, *st, cfg);
    EXPECT_EQ(st->JSON(), before);
    EXPECT_EQ(st->Sessions.size(), 2u);
    EXPECT_EQ(ManagerPeer::intervalOf(m), std::chrono::seconds(15));
    EXPECT_EQ(ManagerPeer::loggerOf(m), &base::ProcessLogger());
    ::testing::Mock::VerifyAndClearExpectations(client.get());
  }
}

// Both walks over the pool visit the same members in the same order, each with its
// own working directory, duplicates included.
TEST_F(LifecycleTest, PoolOrderIsTheSameForBothWalks) {
  struct Case {
    const char* label;
    std::vector<config::DedicatedSession> dedicated;
    std::string prefix;
    int64_t min;
    std::vector<std::string> visits;  // "name|workdir"
  };
  const Case cases[] = {
      {"default autonomous pair", {}, "", 2, {"qel-auto-0|", "qel-auto-1|"}},
      {"prefix w", {}, "w", 3, {"w0|", "w1|", "w2|"}},
      {"dedicated first, in order",
       {{"web", "/srv/web"}, {"api", ""}},
       "",
       1,
       {"web|/srv/web", "api|", "qel-auto-0|"}},
      {"min zero", {{"web", "/srv/web"}}, "", 0, {"web|/srv/web"}},
      {"min below zero", {{"web", "/srv/web"}}, "", -1, {"web|/srv/web"}},
      {"names neither checked nor merged",
       {{"x", "/a"}, {"x", "/b"}, {"qel-auto-0", "/c"}, {"", ""}},
       "",
       1,
       {"x|/a", "x|/b", "qel-auto-0|/c", "|", "qel-auto-0|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cfg.Pool.Dedicated = c.dedicated;
    cfg.Pool.Autonomous.Prefix = c.prefix;
    cfg.Pool.Autonomous.Min = c.min;
    // Every member is missing and created, so each visit shows its name and folder.
    std::vector<std::string> visits;
    EXPECT_CALL(*client, HasSession).WillRepeatedly(Return(false));
    EXPECT_CALL(*client, CreateSession)
        .WillRepeatedly(Invoke([&](const std::string& name, const std::string& workdir) {
          visits.push_back(name + "|" + workdir);
          return base::Error();
        }));
    Manager m = manager();
    m.EnsureAllSessions();
    EXPECT_EQ(visits, c.visits) << "EnsureAllSessions";
    visits.clear();
    ManagerPeer::reconcile(m);
    EXPECT_EQ(visits, c.visits) << "reconcile";
    ::testing::Mock::VerifyAndClearExpectations(client.get());
  }
}

// The name of index i, and nothing else, reads back as i: no sign, no leading zero, nothing
// at or past min, no overflow.
TEST(LifecycleNamesTest, AutonomousIndexReadsOnlyTheNamesTheWalkWrites) {
  constexpr int64_t kMax = INT64_MAX;
  const struct {
    const char* name;
    const char* prefix;
    int64_t min;
    std::optional<int64_t> want;
  } cases[] = {
      {"qel-auto-0", "qel-auto-", 1, 0},
      {"qel-auto-1", "qel-auto-", 1, std::nullopt},
      {"qel-auto-01", "qel-auto-", 5, std::nullopt},
      {"qel-auto-", "qel-auto-", 5, std::nullopt},
      {"qel-auto-+1", "qel-auto-", 5, std::nullopt},
      {"qel-auto-1x", "qel-auto-", 50, std::nullopt},
      {"qel-Auto-1", "qel-auto-", 5, std::nullopt},
      {"w12", "w", 13, 12},
      {"3", "", 4, 3},
      {"qel-auto-0", "qel-auto-", -1, std::nullopt},
      {"qel-auto-9223372036854775806", "qel-auto-", kMax, kMax - 1},
      {"qel-auto-9223372036854775807", "qel-auto-", kMax, std::nullopt},
      {"qel-auto-9223372036854775808", "qel-auto-", kMax, std::nullopt},
      {"qel-auto-99999999999999999999", "qel-auto-", kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutonomousIndex(c.name, c.prefix, c.min), c.want);
  }
}

// The members the daemon keeps, one per distinct name, in the walk's order: each is visited
// once, at the place Place gives it, and nothing else has a place.
TEST(LifecyclePoolMembersTest, DistinctMembersInTheWalksOrder) {
  const struct {
    const char* label;
    std::vector<config::DedicatedSession> dedicated;
    int64_t min;
    std::vector<std::string> members;
  } cases[] = {
      {"default pair", {}, 2, {"qel-auto-0", "qel-auto-1"}},
      {"none", {}, -3, {}},
      {"dedicated first", {{"web", ""}, {"api", ""}}, 1, {"web", "api", "qel-auto-0"}},
      {"a name given twice, and autonomous names taken",
       {{"x", "/a"}, {"qel-auto-1", ""}, {"x", "/b"}, {"qel-auto-7", ""}},
       3,
       {"x", "qel-auto-1", "qel-auto-7", "qel-auto-0", "qel-auto-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config::Config cfg;
    cfg.Pool.Dedicated = c.dedicated;
    cfg.Pool.Autonomous.Min = c.min;
    const PoolMembers pool(cfg);
    std::vector<std::string> visits;
    pool.ForEach([&](const std::string& name) {
      visits.push_back(name);
      return true;
    });
    EXPECT_EQ(visits, c.members);
    EXPECT_EQ(pool.Size(), c.members.size());
    for (size_t i = 0; i < c.members.size(); ++i) EXPECT_EQ(pool.Place(c.members[i]), i);
    for (const char* stranger : {"qel-auto-3", "qel-auto-00", "y", ""}) {
      EXPECT_EQ(pool.Place(stranger), std::nullopt) << stranger;
    }
  }
}

// A pool as large as min can make it is counted and placed without a walk, and a walk stops
// when told to.
TEST(LifecyclePoolMembersTest, TheLargestPoolIsCountedAndPlacedWithoutAWalk) {
  config::Config cfg;
  cfg.Pool.Dedicated = {{"qel-auto-5", ""}, {"web", ""}, {"qel-auto-9223372036854775806", ""}};
  cfg.Pool.Autonomous.Min = INT64_MAX;
  const PoolMembers pool(cfg);
  EXPECT_EQ(pool.Size(), uint64_t{INT64_MAX} + 1);  // three dedicated, two of them autonomous
  EXPECT_EQ(pool.Place("qel-auto-9223372036854775806"), 2u);
  EXPECT_EQ(pool.Place("qel-auto-4"), 3u + 4);
  EXPECT_EQ(pool.Place("qel-auto-6"), 3u + 6 - 1);
  EXPECT_EQ(pool.Place("qel-auto-9223372036854775805"), uint64_t{INT64_MAX});  // the last
  EXPECT_EQ(pool.Place("qel-auto-9223372036854775807"), std::nullopt);
  std::vector<std::string> visits;
  pool.ForEach([&](const std::string& name) {
    visits.push_back(name);
    return visits.size() < 9;
  });
  EXPECT_EQ(visits, (std::vector<std::string>{"qel-auto-5", "web", "qel-auto-9223372036854775806",
                                              "qel-auto-0", "qel-auto-1", "qel-auto-2",
                                              "qel-auto-3", "qel-auto-4", "qel-auto-6"}));
}

// The client shortens its limits after a hung command for the rest of a round only, so each
// walk must open its round before its first command.
TEST_F(LifecycleTest, EachWalkOpensOneRoundBeforeItsCommands) {
  class RoundClient : public MockClient {
   public:
    MOCK_METHOD(void, StartRound, (), (override));
  };
  auto rounds = std::make_shared<StrictMock<RoundClient>>();
  cfg.Pool.Autonomous.Min = 2;
  Manager m = Manager::New(rounds, *st, cfg);
  ManagerPeer::setLogger(m, *log.logger());
  {
    InSequence order;
    EXPECT_CALL(*rounds, StartRound());
    EXPECT_CALL(*rounds, HasSession("qel-auto-0")).WillOnce(Return(true));
    EXPECT_CALL(*rounds, HasSession("qel-auto-1")).WillOnce(Return(true));
    EXPECT_CALL(*rounds, StartRound());
    EXPECT_CALL(*rounds, HasSession("qel-auto-0")).WillOnce(Return(true));
    EXPECT_CALL(*rounds, HasSession("qel-auto-1")).WillOnce(Return(true));
  }
  m.EnsureAllSessions();
  ManagerPeer::reconcile(m);
}

TEST_F(LifecycleTest, NumericOrderPastNine) {
  cfg.Pool.Autonomous.Min = 12;
  InSequence order;
  for (int i = 0; i < 12; ++i) {
    EXPECT_CALL(*client, HasSession("qel-auto-" + std::to_string(i))).WillOnce(Return(true));
  }
  manager().EnsureAllSessions();
}

// The start-up pass: exact calls and lines, and records touched only by a creation.
TEST_F(LifecycleTest, EnsureAllSessionsCreatesMissingMembers) {
  cfg.Pool.Dedicated = {{"web", "/srv/web"}, {"docs", ""}, {"api", "/srv/api"}, {"bad", "/nope"}};
  cfg.Pool.Autonomous.Min = 12;
  seed("web", "working", "build docs");  // missing: becomes idle, no recovery line
  seed("docs", "failed");                // missing: becomes idle
  seed("api", "working", "t");           // live: untouched
  seed("qel-auto-10", "failed");         // missing, creation fails: untouched
  const base::Error badErr = base::Error::New("tmux new-session \"bad\": no such file (x)");
  const base::Error autoErr = base::Error::New("tmux new-session \"qel-auto-10\": boom ()");
  {
    InSequence order;
    EXPECT_CALL(*client, HasSession("web")).WillOnce(Return(false));
    EXPECT_CALL(*client, CreateSession("web", "/srv/web")).WillOnce(Return(base::Error()));
    EXPECT_CALL(*client, HasSession("docs")).WillOnce(Return(false));
    EXPECT_CALL(*client, CreateSession("docs", "")).WillOnce(Return(base::Error()));
    EXPECT_CALL(*client, HasSession("api")).WillOnce(Return(true));
    EXPECT_CALL(*client, HasSession("bad")).WillOnce(Return(false));
    EXPECT_CALL(*client, CreateSession("bad", "/nope")).WillOnce(Return(badErr));
    for (int i = 0; i < 12; ++i) {
      const std::string name = "qel-auto-" + std::to_string(i);
      const bool live = i != 3 && i != 10;
      EXPECT_CALL(*client, HasSession(name)).WillOnce(Return(live));
      if (i == 3) EXPECT_CALL(*client, CreateSession(name, "")).WillOnce(Return(base::Error()));
      if (i == 10) EXPECT_CALL(*client, CreateSession(name, "")).WillOnce(Return(autoErr));
    }
  }
  manager().EnsureAllSessions();

  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(
                  "[lifecycle] EnsureAllSessions: created session \"web\" (workdir=/srv/web)",
                  "[lifecycle] EnsureAllSessions: created session \"docs\" (workdir=)",
                  "[lifecycle] EnsureAllSessions: failed to create session \"bad\": "
                  "tmux new-session \"bad\": no such file (x)",
                  "[lifecycle] EnsureAllSessions: created autonomous session \"qel-auto-3\"",
                  "[lifecycle] EnsureAllSessions: failed to create autonomous session "
                  "\"qel-auto-10\": tmux new-session \"qel-auto-10\": boom ()"));
  EXPECT_EQ(recordOf("web"), "state=idle");
  EXPECT_EQ(recordOf("docs"), "state=idle");
  EXPECT_EQ(recordOf("api"), "state=working task=t assigned");
  EXPECT_EQ(recordOf("bad"), "<none>");
  EXPECT_EQ(recordOf("qel-auto-3"), "state=idle");
  EXPECT_EQ(recordOf("qel-auto-10"), "state=failed");
  EXPECT_EQ(recordOf("qel-auto-11"), "<none>");  // live and untracked stays untracked
  EXPECT_EQ(st->Sessions.size(), 5u);
}

// The reconciliation decision for one member, row by row, with the outcome of the
// one tmux operation that follows the probe.
TEST_F(LifecycleTest, ReconcileSessionDecisionTable) {
  const std::string kRecreated =
      "[lifecycle] RECREATED: session \"web\" was absent (state=idle) \u2014 creating";
  const std::string kRecovered =
      "[lifecycle] RECOVERED: session \"web\" crashed while working (task=build docs) \u2014 "
      "marking failed and recreating";
  const std::string kCreateErr = "tmux new-session \"web\": exit status 1 (no server)";
  const std::string kCaptureErr = "tmux capture-pane \"web\": exit status 1 (can't find pane)";

  struct Case {
    const char* label;
    bool live;
    std::optional<std::string> word;  // the record's state word; none: no record
    std::optional<std::string> task;
    bool tmuxFails;                  // the capture or creation answers an error
    std::vector<std::string> calls;  // after HasSession, in order: capture, create
    std::vector<std::string> lines;  // the first is logged before any creation
    std::string recordAtCreate;      // as CreateSession sees it
    std::string recordAfter;
    bool staysMissing = false;  // a later pass with the session still missing
  };
  const std::string kFailed = "[lifecycle] reconcile: failed to recreate \"web\": " + kCreateErr;
  const std::string kFailedAfter =
      "[lifecycle] reconcile: failed to recreate \"web\" after recovery: " + kCreateErr;
  const std::string kWorking = "state=working task=build docs assigned";
  // clang-format off
  const Case cases[] = {
      // label, live, word, task, tmuxFails, calls, lines, recordAtCreate, recordAfter, staysMissing
      {"1 live working", true, "working", "build docs", false, {"capture"}, {}, "", kWorking},
      {"1 live working, capture fails", true, "working", "build docs", true, {"capture"},
       {"[lifecycle] reconcile: cannot capture pane for \"web\": " + kCaptureErr}, "", kWorking},
      {"2 live idle", true, "idle", {}, false, {}, {}, "", "state=idle"},
      {"2 live empty word", true, "", {}, false, {}, {}, "", "state="},
      {"2 live failed", true, "failed", {}, false, {}, {}, "", "state=failed"},
      {"2 live Idle", true, "Idle", {}, false, {}, {}, "", "state=Idle"},
      {"3 live untracked", true, {}, {}, false, {}, {}, "", "<none>"},
      {"4 missing untracked", false, {}, {}, false, {"create"}, {kRecreated},
       "<none>", "state=idle"},
      {"4 missing untracked, creation fails", false, {}, {}, true, {"create"},
       {kRecreated, kFailed}, "<none>", "<none>"},
      {"5 missing idle", false, "idle", "stale", false, {"create"}, {kRecreated},
       "state=idle task=stale assigned", "state=idle"},
      {"5 missing empty word", false, "", {}, false, {"create"}, {kRecreated},
       "state=", "state=idle"},
      {"5 missing idle, creation fails", false, "idle", "stale", true, {"create"},
       {kRecreated, kFailed}, "state=idle task=stale assigned", "state=idle task=stale assigned"},
      {"5 missing empty word, creation fails", false, "", {}, true, {"create"},
       {kRecreated, kFailed}, "state=", "state="},
      {"6 missing working", false, "working", "build docs", false, {"create"}, {kRecovered},
       "state=failed task=build docs assigned last_fail", "state=idle last_fail"},
      {"6 missing working without task", false, "working", {}, false, {"create"},
       {"[lifecycle] RECOVERED: session \"web\" crashed while working (task=<nil>) \u2014 "
        "marking failed and recreating"},
       "state=failed last_fail", "state=idle last_fail"},
      {"6 missing working with an empty task", false, "working", "", false, {"create"},
       {"[lifecycle] RECOVERED: session \"web\" crashed while working (task=) \u2014 "
        "marking failed and recreating"},
       "state=failed task= assigned last_fail", "state=idle last_fail"},
      {"6 missing working, creation fails", false, "working", "build docs", true, {"create"},
       {kRecovered, kFailedAfter}, "state=failed task=build docs assigned last_fail",
       "state=failed task=build docs assigned last_fail", true},
      {"7 missing failed", false, "failed", {}, false, {}, {}, "", "state=failed", true},
      {"7 missing Idle", false, "Idle", {}, false, {}, {}, "", "state=Idle", true},
      {"7 missing other word", false, "working ", "t", false, {}, {}, "",
       "state=working  task=t assigned", true},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    st = state::State::New("");
    log.clear();
    if (c.word) seed("web", *c.word, c.task);
    {
      InSequence order;
      EXPECT_CALL(*client, HasSession("web")).WillOnce(Return(c.live));
      for (const std::string& call : c.calls) {
        if (call == "capture") {
          EXPECT_CALL(*client, CapturePaneTail("web", 5))
              .WillOnce(Return(c.tmuxFails
                                   ? base::Result<std::string>(base::Error::New(kCaptureErr))
                                   : base::Result<std::string>(std::string("$ make"))));
          continue;
        }
        EXPECT_CALL(*client, CreateSession("web", "/srv/web"))
            .WillOnce(Invoke([&](const std::string&, const std::string&) {
              // The announcement and any change of word come before the creation.
              EXPECT_EQ(log.lines(), std::vector<std::string>{c.lines.front()});
              EXPECT_EQ(recordOf("web"), c.recordAtCreate);
              return c.tmuxFails ? base::Error::New(kCreateErr) : base::Error();
            }));
      }
    }
    Manager m = manager();
    ManagerPeer::reconcileSession(m, "web", "/srv/web");
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(recordOf("web"), c.recordAfter);
    ::testing::Mock::VerifyAndClearExpectations(client.get());

    if (!c.staysMissing) continue;
    // Row 7 from now on: probed, then left alone, pass after pass.
    log.clear();
    EXPECT_CALL(*client, HasSession("web")).Times(2).WillRepeatedly(Return(false));
    ManagerPeer::reconcileSession(m, "web", "/srv/web");
    ManagerPeer::reconcileSession(m, "web", "/srv/web");
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(recordOf("web"), c.recordAfter);
    ::testing::Mock::VerifyAndClearExpectations(client.get());
  }
}

TEST_F(LifecycleTest, OneMemberFailingDoesNotStopThePass) {
  cfg.Pool.Dedicated = {{"a", ""}, {"b", ""}};
  cfg.Pool.Autonomous.Min = 1;
  seed("b", "working");
  InSequence order;
  EXPECT_CALL(*client, HasSession("a")).WillOnce(Return(false));
  EXPECT_CALL(*client, CreateSession("a", "")).WillOnce(Return(base::Error::New("x")));
  EXPECT_CALL(*client, HasSession("b")).WillOnce(Return(true));
  EXPECT_CALL(*client, CapturePaneTail("b", 5)).WillOnce(Return(base::Error::New("y")));
  EXPECT_CALL(*client, HasSession("qel-auto-0")).WillOnce(Return(false));
  EXPECT_CALL(*client, CreateSession("qel-auto-0", "")).WillOnce(Return(base::Error()));
  Manager m = manager();
  ManagerPeer::reconcile(m);
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(
                  "[lifecycle] RECREATED: session \"a\" was absent (state=idle) \u2014 creating",
                  "[lifecycle] reconcile: failed to recreate \"a\": x",
                  "[lifecycle] reconcile: cannot capture pane for \"b\": y",
                  "[lifecycle] RECREATED: session \"qel-auto-0\" was absent (state=idle) "
                  "\u2014 creating"));
  EXPECT_EQ(recordOf("a"), "<none>");
  EXPECT_EQ(recordOf("qel-auto-0"), "state=idle");
}

// --- The timer -----------------------------------------------------------------

TEST(LifecycleTickTest, OneTickWaitsAndTheGridHolds) {
  using ns = std::chrono::nanoseconds;
  const auto at = [](int64_t n) { return steady_clock::time_point(ns(n)); };
  struct Case {
    const char* label;
    int64_t now;
    int64_t next;
    bool pending;
  };
  // The pass began with the tick at 20 not yet fired; the period is 10.
  const Case cases[] = {
      {"ended before the tick", 15, 20, false},
      {"ended on the tick", 20, 30, true},
      {"ended after one tick", 25, 30, true},
      {"ended after four ticks: one waits, three dropped", 55, 60, true},
      {"ended on the fourth tick", 50, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const detail::TickSchedule s = detail::afterPass(at(20), ns(10), at(c.now));
    EXPECT_EQ(s.next, at(c.next));
    EXPECT_EQ(s.pending, c.pending);
  }
}

// The start and end of each pass, taken in the mock as it is called.
struct PassLog {
  struct Pass {
    steady_clock::time_point start, end;
  };
  std::vector<Pass> passes() {
    std::lock_guard lock(mu);
    return list;
  }
  void add(Pass p) {
    std::lock_guard lock(mu);
    list.push_back(p);
  }
  std::mutex mu;
  std::vector<Pass> list;
};

class LifecycleRunTest : public LifecycleTest {
 protected:
  void SetUp() override { cfg.Pool.Dedicated = {{"m", ""}}; }
  // Each pass is one HasSession("m") that answers true; `slow` sets how long the
  // n-th pass (0-based) takes.
  void recordPasses(PassLog& passes, std::function<milliseconds(size_t)> slow) {
    EXPECT_CALL(*client, HasSession("m"))
        .WillRepeatedly(Invoke([&passes, slow](const std::string&) {
          const auto start = steady_clock::now();
          std::this_thread::sleep_for(slow(passes.passes().size()));
          passes.add({start, steady_clock::now()});
          return true;
        }));
  }
};

TEST_F(LifecycleRunTest, FirstPassOnePeriodAfterStartThenOnTheGrid) {
  const milliseconds period(100);
  PassLog passes;
  recordPasses(passes, [](size_t) { return milliseconds(0); });
  Manager m = manager();
  ManagerPeer::setInterval(m, period);
  const auto t0 = steady_clock::now();
  testutil::Loop loop(m);
  ASSERT_TRUE(testutil::eventually([&] { return passes.passes().size() >= 3; }));
  ASSERT_TRUE(loop.Stop());
  const auto p = passes.passes();
  // The wait never ends before its deadline, so nothing can come earlier than this.
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(p[i].start, t0 + (i + 1) * period) << "pass " << i;
}

TEST_F(LifecycleRunTest, PassesTakingHalfAPeriodDoNotPushTheGrid) {
  // Counted from the start of Run, passes begin every period whatever they last; a timer
  // re-armed after each pass would drift to one and a half periods.
  const milliseconds period(100);
  PassLog passes;
  recordPasses(passes, [&](size_t) { return period / 2; });
  Manager m = manager();
  ManagerPeer::setInterval(m, period);
  testutil::Loop loop(m);
  ASSERT_TRUE(testutil::eventually([&] { return passes.passes().size() >= 11; }));
  ASSERT_TRUE(loop.Stop());
  const auto p = passes.passes();
  const auto mean = (p[10].start - p[0].start) / 10;
  EXPECT_LT(mean, period * 5 / 4) << "mean spacing "
                                  << std::chrono::duration_cast<milliseconds>(mean).count();
}

TEST_F(LifecycleRunTest, SlowPassIsFollowedAtOnceByExactlyOneMore) {
  // The first pass spans two and a quarter periods: two ticks fall due during it, one
  // waits and one is dropped, so one pass follows at once and the next keeps to the
  // grid, three quarters of a period later.
  const milliseconds period(400);
  PassLog passes;
  recordPasses(passes, [&](size_t n) { return n == 0 ? period * 9 / 4 : milliseconds(0); });
  Manager m = manager();
  ManagerPeer::setInterval(m, period);
  const auto t0 = steady_clock::now();
  testutil::Loop loop(m);
  ASSERT_TRUE(testutil::eventually([&] { return passes.passes().size() >= 3; }));
  ASSERT_TRUE(loop.Stop());
  const auto p = passes.passes();
  EXPECT_LT(p[1].start - p[0].end, period / 2) << "the waiting tick is served at once";
  EXPECT_GE(p[2].start - p[0].end, period / 2) << "the dropped tick is not served";
  EXPECT_GE(p[2].start, t0 + 4 * period) << "the third pass waits for the grid";
}

TEST_F(LifecycleRunTest, CancelDuringPassLetsItFinish) {
  cfg.Pool.Dedicated = {{"a", ""}, {"b", ""}};
  std::promise<void> entered, cancelled;
  std::shared_future<void> go = cancelled.get_future().share();
  {
    InSequence order;
    EXPECT_CALL(*client, HasSession("a")).WillOnce(Invoke([&](const std::string&) {
      entered.set_value();
      go.wait();
      return true;
    }));
    EXPECT_CALL(*client, HasSession("b")).WillOnce(Return(true));
  }
  Manager m = manager();
  ManagerPeer::setInterval(m, milliseconds(50));
  testutil::Loop loop(m);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  loop.Cancel();
  EXPECT_FALSE(loop.ReturnedWithin(milliseconds(20))) << "Run returned in the middle of a pass";
  cancelled.set_value();
  EXPECT_TRUE(loop.ReturnedWithin(std::chrono::seconds(20)));
  // The strict mock checks that "b" was still visited and that no pass followed.
}

TEST_F(LifecycleRunTest, CancelWhileWaitingReturnsPromptly) {
  const std::chrono::nanoseconds intervals[] = {std::chrono::hours(1), std::chrono::nanoseconds(0),
                                                std::chrono::nanoseconds(-1)};
  for (const auto interval : intervals) {
    SCOPED_TRACE(interval.count());
    Manager m = manager();  // no tmux call is expected
    ManagerPeer::setInterval(m, interval);
    testutil::Loop loop(m);
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(loop.Stop());
  }
}

// A cancellation raised before Run starts ends it before any pass, whatever the period: no tmux
// command, no line, the store untouched, although a pass would change every member here.
TEST_F(LifecycleRunTest, CancelledBeforeStartRunsNoPass) {
  cfg.Pool.Dedicated = {{"m", ""}, {"gone", ""}};
  cfg.Pool.Autonomous.Min = 1;
  seed("gone", "working", "t");  // a pass would log RECOVERED and mark it failed
  const std::chrono::nanoseconds intervals[] = {
      std::chrono::nanoseconds(1), milliseconds(1), std::chrono::nanoseconds(0),
      std::chrono::nanoseconds(-1), std::chrono::hours(1)};
  for (const auto interval : intervals) {
    SCOPED_TRACE(interval.count());
    EXPECT_CALL(*client, HasSession).Times(0);
    EXPECT_CALL(*client, CreateSession).Times(0);
    EXPECT_CALL(*client, CapturePaneTail).Times(0);
    const std::string before = st->JSON();
    Manager m = manager();
    ManagerPeer::setInterval(m, interval);
    std::stop_source source;
    source.request_stop();
    // Called on this thread: a Run that waited out a period first would hang the hour's case.
    m.Run(source.get_token());
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(st->JSON(), before);
    EXPECT_EQ(recordOf("gone"), "state=working task=t assigned");
    ::testing::Mock::VerifyAndClearExpectations(client.get());
  }
}

}  // namespace
}  // namespace tarnwell::lifecycle
