// The probe itself: what it is asked to look at, and what it finds. It asks the API for
// /health and /status, and asks tmux, with the daemon's question and time limit, whether each
// configured member is alive. The daemon's records say what it last saw; tmux says what it has
// now. What could not be found out is kept apart from what was seen, for the reports to tell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tarnwell-probe/http.hpp"
#include "cmd/tarnwell-probe/status.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"

namespace tarnwell::probe {

// What the command line asks of the probe.
struct Options {
  std::string config{"config.yaml"};  // the daemon's default
  int64_t recentNs = int64_t{15} * 60 * 1'000'000'000;
  int64_t timeoutNs = int64_t{5} * 1'000'000'000;
  int64_t tmuxBudgetNs = int64_t{20} * 1'000'000'000;  // under the timer unit's 25 s
  std::string tokenFile;
  std::string output;
  std::optional<uid_t> daemonUser;
  bool verbose = false;
  bool prometheus = false;
};

// A member tmux answered about, with its record when /status gave one.
struct Member {
  std::string name;
  bool alive = false;
  const Record* record = nullptr;
};

// What the probe found, for the reports.
struct Findings {
  Api api = Api::kDown;
  bool answered = false;  // an HTTP answer came, whatever its status
  std::string apiError;   // why the API did not answer as it should
  uint64_t records = 0;   // in the /status answer
  Records memberRecords;  // the configured members' records, the only ones reported
  std::vector<const Records::value_type*> recordsInOrder;  // those, in the pool's order
  uint64_t members = 0;
  std::vector<Member> asked;  // the members tmux answered about, in the pool's order
  // Why tmux could not be asked about the members after those: its own first line, a time-out,
  // a tmux that could not be run. Empty when the walk ended only because the budget ran out.
  std::string tmuxError;
  double seconds = 0;  // the probe's own duration

  bool tmuxAnswered() const { return asked.size() == members; }
};

// Looks at the host for cfg's pool. With tokenFault (the token could not be read), /health is
// asked without one, only to learn whether the API answers, and the API is not read.
Findings Look(const Options& o, const config::Config& cfg, const std::string& token,
              const base::Error& tokenFault);

}  // namespace tarnwell::probe
