// tarnwell-check's findings about the loaded configuration: member names that tmux or the
// pool will not keep apart, a pool larger than one pass can visit, and what it names that this
// machine will not give the daemon as the operator expects (folders, the state file, the listen
// address, the token, tmux and the sessions' shell). The findings about the file's own text come
// from config::LintText; both are printed alike.
//
// A finding is fatal when the daemon will not reach its started line with the file, or ends
// right after it (the state file refused, the listen address not parsed, resolved or bound); it
// is advice when the daemon runs, but probably not as the operator meant.
#pragma once

#include <string>
#include <vector>

#include "cmd/tarnwell-check/unit.hpp"
#include "internal/config/config.hpp"

namespace tarnwell::check {

enum class Kind { kAdvice, kFatal };

struct Finding {
  config::Finding at;
  Kind kind = Kind::kAdvice;
  std::string file;  // the file the line is in; empty for the configuration
};

struct HostOptions {
  bool bindTest = false;  // bind the listen address and release it, beyond resolving it
  // The environment and user the daemon will have: the check's own, or a unit's (--unit).
  // Never null when HostFindings is called.
  const DaemonEnvironment* env = nullptr;
};

// Findings for cfg (loaded, so paths expanded and defaults filled), placed at the lines that
// lint.lines gives for their keys, then those about the unit file. Folders are checked as the
// user running the check; the token, tmux and the shell in options.env.
std::vector<Finding> HostFindings(const config::Config& cfg, const config::Lint& lint,
                                  const HostOptions& options);

// One finding as a line of standard error: "FILE:LINE: KEY: PROBLEM (hint: HINT) [KIND]", with
// KIND "fatal" or "advice". The kind comes last so that the place, the key and the problem stand
// where scripts written before it found them.
std::string FormatFinding(const std::string& file, const Finding& f);

}  // namespace tarnwell::check
