#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/state/state.hpp"

namespace tarnwell::state {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: only a starved writer or a hang takes this long.
constexpr auto kHangBound = 60s;

TEST(StateRWLockTest, WaitingWriterHoldsOffNewReaders) {
  RWLock mu;
  std::atomic<bool> holding{false}, release{false}, written{false};
  std::thread holder([&] {
    mu.lock_shared();
    holding = true;
    while (!release) std::this_thread::sleep_for(1ms);
    mu.unlock_shared();
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  std::thread writer([&] {
    mu.lock();
    written = true;
    mu.unlock();
  });

  // Once the writer queues behind the holder, a new reader must not get in. A lock that
  // prefers readers lets every attempt through until the deadline.
  bool heldOff = false;
  for (auto deadline = Clock::now() + kHangBound; !heldOff && Clock::now() < deadline;) {
    if (!mu.try_lock_shared()) {
      heldOff = true;
      break;
    }
    mu.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(heldOff);
  EXPECT_FALSE(written);
  release = true;
  holder.join();
  writer.join();
  EXPECT_TRUE(written);
}

// One reader's view of a document: states over s0..s9 in order.
std::string CheckSnapshot(const State& doc, int names) {
  // The writer fails s0..s9 in order, then sets them idle in order, round after round, and
  // records are only ever added in name order. So a document that shows each change whole
  // reads as present names s0..sK, and at most one switch between failed and idle (a
  // missing record counts as idle).
  int switches = 0;
  std::string prev;
  bool gap = false;
  for (int i = 0; i < names; ++i) {
    auto it = doc.Sessions.find("s" + std::to_string(i));
    if (it == doc.Sessions.end()) {
      gap = true;
    } else if (gap) {
      return "record after a missing one";
    }
    std::string word = it == doc.Sessions.end() ? "idle" : it->second.State;
    if (word != "idle" && word != "failed") return "unexpected state word " + word;
    if (it != doc.Sessions.end() && word == "failed" && !it->second.LastFail) {
      return "failed without last_fail";
    }
    if (i > 0 && word != prev) ++switches;
    prev = word;
    // touch runs under the same write lock as the change, after it.
    if (it != doc.Sessions.end() && it->second.LastFail) {
      const Instant& f = *it->second.LastFail;
      const Instant& u = doc.UpdatedAt;
      if (u.sec < f.sec || (u.sec == f.sec && u.nsec < f.nsec))
        return "updated_at before last_fail";
    }
  }
  if (switches > 1) return "a change seen in part";
  return {};
}

TEST(StateConcurrencyTest, ReadersSeeWholeChangesAndTheWriterIsNotStarved) {
  constexpr int kReaders = 16;
  constexpr int kNames = 10;
  constexpr int kRounds = 200;
  // Readers that hold the lock back to back with a table this size overlap without a gap: a
  // reader-preferring lock then keeps the writer out until the deadline (seen every time on
  // 15 cores), while this one lets the 4,000 writes through in a fraction of a second.
  constexpr int kFiller = 5000;
  constexpr int kCheckEvery = 16;
  std::unique_ptr<State> s = State::New("");
  for (int i = 0; i < kFiller; ++i) s->Sessions["z" + std::to_string(i)].State = "idle";

  std::atomic<bool> stop{false};
  std::atomic<long> documents{0};
  std::atomic<int> started{0};
  std::mutex failMu;
  std::string firstFailure;
  long failures = 0;
  const auto deadline = Clock::now() + kHangBound;

  auto reader = [&](int id) {
    for (long n = 0; !stop && Clock::now() < deadline; ++n) {
      std::string problem;
      std::string json = s->JSON();
      ++documents;
      if (n == 0) ++started;
      // Readers mostly just read, back to back, as a burst of status requests would.
      if (n % kCheckEvery != 0) continue;
      std::unique_ptr<State> doc = State::New("");
      if (base::Error err = Decode(json, *doc)) {
        problem = "document does not parse: " + err.Message();
      } else {
        problem = CheckSnapshot(*doc, kNames);
      }
      std::optional<SessionState> r = s->GetSession("s" + std::to_string((id + n) % kNames));
      if (problem.empty() && r && r->State == "failed" && !r->LastFail) {
        problem = "GetSession: failed without last_fail";
      }
      if (!problem.empty()) {
        std::lock_guard lock(failMu);
        if (failures++ == 0) firstFailure = problem + " in " + json.substr(0, 400);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader, i);
  // The writer starts once every reader is in its loop.
  while (started < kReaders && Clock::now() < deadline) std::this_thread::yield();

  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kNames; ++i) s->SetFailed("s" + std::to_string(i));
    for (int i = 0; i < kNames; ++i) s->SetIdle("s" + std::to_string(i));
  }
  const bool writerInTime = Clock::now() < deadline;
  stop = true;
  for (std::thread& t : readers) t.join();

  EXPECT_TRUE(writerInTime) << "the writer was starved by " << kReaders << " readers";
  EXPECT_EQ(failures, 0) << firstFailure;
  EXPECT_GT(documents.load(), 0);
  EXPECT_EQ(s->Sessions.size(), static_cast<size_t>(kNames + kFiller));
}

}  // namespace
}  // namespace tarnwell::state
