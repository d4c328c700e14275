// The session lifecycle: the Manager names the members of the pool, creates the
// missing ones once at start-up (EnsureAllSessions) and then reconciles them
// with tmux on a fixed timer (Run) until the daemon is cancelled.
//
// The manager owns nothing it points at: the main task owns the state and the
// configuration for the life of the process and builds one Manager with New.
// It keeps no memory between visits; every decision is made afresh from what
// tmux answers and what the member's record says at that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/config/config.hpp"
#include "internal/state/state.hpp"
#include "internal/tmux/client.hpp"

namespace tarnwell::lifecycle {

class Manager {
 public:
  // A manager over these objects, logging to the process-wide logger, with a
  // 15 s reconciliation period. Runs no tmux command and touches no record.
  static Manager New(std::shared_ptr<tmux::Client> tc, state::State& s, const config::Config& cfg);

  // The start-up pass: creates every member that tmux lacks and records each one
  // it created as idle. Never reads a record; failures are logged and skipped.
  void EnsureAllSessions();

  // Runs one reconciliation pass per period, the first one period after the call,
  // until ctx is cancelled. The cancellation is noticed only between passes, so a
  // pass under way always runs to its end before Run returns.
  void Run(std::stop_token ctx);

 private:
  // The one door for the folder's tests and benchmark (internal/lifecycle/peer.hpp): it reads
  // the fields, points the lines at another logger, shortens the period and drives single
  // passes. The daemon itself leaves every field as New sets it.
  friend class ManagerPeer;

  Manager(std::shared_ptr<tmux::Client> tc, state::State& s, const config::Config& cfg);

  void reconcile();
  void reconcileSession(const std::string& name, const std::string& workdir);

  std::shared_ptr<tmux::Client> tmux;
  state::State* state;
  const config::Config* config;
  base::Logger* logger;
  std::chrono::nanoseconds interval;
};

// An autonomous member's name: the prefix followed by the decimal index, with no sign and no
// leading zero.
std::string sessionName(std::string_view prefix, int64_t i);
// The prefix of the autonomous names: pool.autonomous.prefix, or "qel-auto-" when it is empty.
std::string AutonomousPrefix(const config::Config& cfg);
// The i for which name is sessionName(prefix, i) with 0 <= i < min, if there is one: the
// digits as sessionName writes them (no sign, no leading zero), so that each member has one
// name.
std::optional<int64_t> AutonomousIndex(std::string_view name, std::string_view prefix, int64_t min);

// The pool's members as the daemon keeps them: one session per distinct name, the dedicated
// entries in order, then the autonomous names that no dedicated entry has taken already. It
// holds the dedicated names alone, so that a pool of any size (pool.autonomous.min goes up
// to 2^63 - 1) costs the memory of its list, and Size and Place are answered without a walk.
class PoolMembers {
 public:
  explicit PoolMembers(const config::Config& cfg);

  // How many distinct members.
  uint64_t Size() const { return dedicated_.size() + autonomous_ - taken_.size(); }
  // Where name comes in the walk (0 for the first member), when it is a member.
  std::optional<uint64_t> Place(std::string_view name) const;
  // Calls visit(name) for each member in the walk's order until visit returns false.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const std::string& name : dedicated_) {
      if (!visit(name)) return;
    }
    auto taken = taken_.begin();
    for (int64_t i = 0; i < autonomous_; ++i) {
      if (taken != taken_.end() && *taken == i) {
        ++taken;
        continue;
      }
      if (!visit(sessionName(prefix_, i))) return;
    }
  }

 private:
  std::vector<std::string> dedicated_;                  // distinct, in order
  std::map<std::string, uint64_t, std::less<>> first_;  // dedicated name -> its place
  std::string prefix_;
  int64_t autonomous_ = 0;      // pool.autonomous.min, 0 when below
  std::vector<int64_t> taken_;  // autonomous indices a dedicated name holds, ascending
};

namespace detail {

// The arithmetic of the reconciliation timer, kept apart from any clock so that it
// can be checked exactly. Ticks fall on the grid start + k * period (k >= 1); at
// most one tick waits while a pass runs, later ones are dropped.
struct TickSchedule {
  std::chrono::steady_clock::time_point next;  // the first grid tick not yet fired
  bool pending = false;                        // a tick fell due and waits to be served
};

// The schedule after a pass that ended at `now`, given the first tick that had not
// fired when the pass began. period must be positive.
TickSchedule afterPass(std::chrono::steady_clock::time_point next, std::chrono::nanoseconds period,
                       std::chrono::steady_clock::time_point now);

}  // namespace detail

}  // namespace tarnwell::lifecycle
