// Admission at the connection cap without sockets: connections of each kind on each worker,
// the event at the accept loop, and which connections the policy closes.
#include "internal/api/admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tarnwell::api {
namespace {

constexpr Waiting H = Waiting::kHeadless;
constexpr Waiting I = Waiting::kIdle;
constexpr Waiting B = Waiting::kBusy;

// The workers' threads, played in turn: requests posted to a worker run in the order posted.
class Fake final : public Admission::Actions {
 public:
  struct Posted {
    size_t worker;
    Waiting kind;
    Need need;
    size_t triesLeft;
  };

  explicit Fake(Admission& a) : adm(a) {}

  void Post(size_t worker, Waiting kind, Need need, size_t triesLeft) override {
    posted.push_back({worker, kind, need, triesLeft});
  }
  bool RequestArrived(const Admission::Place& p) override {
    asked.push_back(index(p));
    return arrived.count(index(p)) != 0;
  }
  void Close(Admission::Place& p) override { closed.push_back(index(p)); }

  void drain() {
    while (!posted.empty()) {
      const Posted r = posted.front();
      posted.pop_front();
      adm.CloseOn(r.worker, r.kind, r.need, r.triesLeft, *this);
    }
  }
  int index(const Admission::Place& p) const {
    for (size_t i = 0; i < places.size(); ++i) {
      if (places[i].get() == &p) return static_cast<int>(i);
    }
    return -1;
  }

  Admission& adm;
  std::vector<std::unique_ptr<Admission::Place>> places;
  std::set<int> arrived;
  std::deque<Posted> posted;
  std::vector<int> asked;
  std::vector<int> closed;
};

struct Conn {
  size_t worker;
  Waiting kind;
  bool arrived = false;  // its next bytes are in the socket already
};
struct Move {
  int conn;
  Waiting kind;
};
enum class Event { kBacklogAtCap, kAccepted };

TEST(Admission, WhoMakesRoom) {
  struct Case {
    const char* label;
    size_t cap;
    std::vector<Conn> conns;  // in the order they began to wait as their kind, oldest first
    std::vector<Move> moves;  // then, in order
    Event event;
    int times;  // the event repeated before any worker acts
    std::vector<int> closed;
  };
  const Event kAtCap = Event::kBacklogAtCap, kAccepted = Event::kAccepted;
  const Case cases[] = {
      {"at the cap the oldest idle connection goes",
       4,
       {{0, I}, {0, I}, {0, H}, {0, B}},
       {},
       kAtCap,
       1,
       {0}},
      {"while headless connections fill their share the oldest of them goes",
       4,
       {{0, I}, {0, H}, {0, H}, {0, B}},
       {},
       kAtCap,
       1,
       {1}},
      {"with no idle connection anywhere a headless one goes, below its share too",
       4,
       {{0, H}, {0, B}, {0, B}, {0, B}},
       {},
       kAtCap,
       1,
       {0}},
      {"with the headless share full and none of them closable an idle one goes",
       4,
       {{0, I}, {0, H, true}, {0, H, true}, {0, B}},
       {},
       kAtCap,
       1,
       {0}},
      {"every connection busy: none goes and the newcomer waits",
       2,
       {{0, B}, {0, B}},
       {},
       kAtCap,
       1,
       {}},
      {"an idle candidate whose request has arrived is passed over",
       3,
       {{0, I, true}, {0, I}, {0, B}},
       {},
       kAtCap,
       1,
       {1}},
      {"past the share a new connection closes the oldest headless one",
       8,
       {{0, I}, {0, H}, {0, H}, {0, H}, {0, H}, {0, H}},
       {},
       kAccepted,
       1,
       {1}},
      {"past the share an idle connection never goes, even with no headless one closable",
       8,
       {{0, I}, {0, H, true}, {0, H, true}, {0, H, true}, {0, H, true}, {0, H, true}},
       {},
       kAccepted,
       1,
       {}},
      {"within the share a new connection closes nothing",
       8,
       {{0, H}, {0, H}, {0, H}, {0, H}},
       {},
       kAccepted,
       1,
       {}},
      {"a connection whose head has come leaves the share",
       8,
       {{0, H}, {0, H}, {0, H}, {0, H}, {0, H}},
       {{0, B}},
       kAccepted,
       1,
       {}},
      {"the worker holding the most of the kind closes its oldest",
       4,
       {{1, I}, {0, I}, {0, I}, {1, B}},
       {},
       kAtCap,
       1,
       {1}},
      {"a worker whose candidates have all arrived hands the request on",
       4,
       {{0, I, true}, {0, I, true}, {1, I}, {1, B}},
       {},
       kAtCap,
       1,
       {2}},
      {"handed on, the next worker falls back to the other kind too",
       4,
       {{0, I, true}, {0, I, true}, {1, H}, {1, B}},
       {},
       kAtCap,
       1,
       {2}},
      {"a burst of asks at the cap closes only what the need leaves",
       3,
       {{0, I}, {0, I}, {0, I}},
       {},
       kAtCap,
       3,
       {0}},
      {"a burst of accepts past the share closes one for each beyond it",
       8,
       {{0, H}, {0, H}, {0, H}, {0, H}, {0, H}, {0, H}},
       {},
       kAccepted,
       3,
       {0, 1}},
      {"a connection busy and then idle again is the youngest idle one",
       3,
       {{0, I}, {0, I}, {0, B}},
       {{0, B}, {0, I}},
       kAtCap,
       1,
       {1}},
      {"a headless connection whose bytes trickle in keeps its age",
       4,
       {{0, H}, {0, H}, {0, B}, {0, B}},
       {{0, H}},
       kAtCap,
       1,
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t workers = 1;
    for (const auto& conn : c.conns) workers = std::max(workers, conn.worker + 1);
    Admission adm(workers);
    adm.SetCap(c.cap);
    Fake fake(adm);
    for (size_t i = 0; i < c.conns.size(); ++i) {
      auto& p = *fake.places.emplace_back(std::make_unique<Admission::Place>());
      adm.Accepted(c.conns[i].worker);
      adm.Join(p, c.conns[i].worker);
      adm.Wait(p, c.conns[i].kind);
      if (c.conns[i].arrived) fake.arrived.insert(static_cast<int>(i));
    }
    for (const auto& m : c.moves) adm.Wait(*fake.places[m.conn], m.kind);
    for (int t = 0; t < c.times; ++t) {
      (void)(c.event == kAtCap ? adm.MakeRoom(fake) : adm.KeepHeadlessShare(fake));
    }
    fake.drain();
    EXPECT_EQ(fake.closed, c.closed);
    // Each walk stops at the first candidate it can close: the policy asks about no more
    // connections than it closes and passes over.
    EXPECT_LE(fake.asked.size(), c.closed.size() + fake.arrived.size());
    // Only candidates are ever asked whether their request has arrived.
    for (int asked : fake.asked) {
      if (std::count(fake.closed.begin(), fake.closed.end(), asked) != 0) continue;
      EXPECT_NE(fake.places[asked]->Kind(), B) << "asked about busy connection " << asked;
    }

    // The closed connections end; the counts follow what is left.
    for (int i : fake.closed) (void)adm.Leave(*fake.places[i]);
    EXPECT_EQ(adm.Open(), c.conns.size() - c.closed.size());
    for (size_t w = 0; w < workers; ++w) {
      for (Waiting kind : {H, I}) {
        size_t want = 0;
        for (size_t i = 0; i < c.conns.size(); ++i) {
          const bool gone = std::count(c.closed.begin(), c.closed.end(), static_cast<int>(i)) != 0;
          if (!gone && c.conns[i].worker == w && fake.places[i]->Kind() == kind) ++want;
        }
        EXPECT_EQ(adm.Count(w, kind), want) << "worker " << w;
      }
    }
  }
}

// A connection that was closed to make room frees its room in the need once it has ended, not
// before: until then the next ask at the cap still finds the cap satisfied.
TEST(Admission, AClosedConnectionCountsUntilItEnds) {
  Admission adm(1);
  adm.SetCap(2);
  Fake fake(adm);
  for (int i = 0; i < 2; ++i) {
    auto& p = *fake.places.emplace_back(std::make_unique<Admission::Place>());
    adm.Accepted(0);
    adm.Join(p, 0);
    adm.Wait(p, I);
  }
  ASSERT_TRUE(adm.AtCap());
  ASSERT_TRUE(adm.MakeRoom(fake));
  fake.drain();
  ASSERT_EQ(fake.closed, std::vector<int>{0});
  EXPECT_TRUE(adm.AtCap());
  ASSERT_TRUE(adm.MakeRoom(fake));  // the other one is still idle
  fake.drain();
  EXPECT_EQ(fake.closed, std::vector<int>{0}) << "closed a second one for the same newcomer";
  EXPECT_TRUE(adm.Leave(*fake.places[0])) << "its end was not reported as at the cap";
  EXPECT_FALSE(adm.AtCap());
  // Accepted and never joined: leaving ends its count too.
  adm.Accepted(0);
  EXPECT_TRUE(adm.AtCap());
  EXPECT_EQ(adm.HeadlessNow(), 1u);
  EXPECT_TRUE(adm.Abandon(0));
  EXPECT_EQ(adm.HeadlessNow(), 0u);
  EXPECT_EQ(adm.Open(), 1u);
}

}  // namespace
}  // namespace tarnwell::api
