// The probe's reading of a /status answer, as it arrives and under the state reader's size and
// depth caps, keeping only what the reports show: a count of the records and the records of
// the pool's members. The pool may hold billions of members, and the answer need not be the
// daemon's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "cmd/tarnwell-probe/http.hpp"
#include "internal/lifecycle/manager.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::probe {

// Members' records kept from /status, some 200 bytes each: a pool of any min may be answered
// with a record for each of millions of its names, and every one kept would be reported. It is
// far beyond the pool a tmux server can keep (the README advises fewer than 600 members) and
// beyond what tmux can be asked about in the probe's 20 s.
constexpr size_t kMaxKeptRecords = 100'000;

struct Record {
  std::string state;
  std::optional<state::Instant> lastFail;
  std::string task;
};

using Records = std::map<std::string, Record, std::less<>>;

// What the probe keeps of a /status answer.
struct StatusRecords {
  uint64_t count = 0;  // the records in the answer
  Records members;     // the configured members' records, the only ones reported
};

// Reads the /status body of a (whose head has been read) into out, never more of it than a
// state document can be, nor past the deadline. When a key repeats, the last one wins, as in
// the daemon's own reader; a record that is not an object, or a field that is not text, counts
// as absent. A failure is kDown for an answer that is not a status document (or broke off) and
// kUnsure for one beyond the probe's limits; out is then to be dropped.
std::optional<Failure> ReadStatus(Answer& a, const lifecycle::PoolMembers& pool,
                                  Clock::time_point deadline, StatusRecords& out);

}  // namespace tarnwell::probe
