// tarnwell-check's findings about the loaded configuration: member names that tmux or the
// pool will not keep apart, a pool larger than one pass can visit, and what it names that this
// machine will not give the daemon as the operator expects (folders, the state file's folder, the
// listen address, the token). The findings about the file's own text come from config::LintText;
// both are printed alike.
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace tarnwell::check {

struct HostOptions {
  bool bindTest = false;  // bind the listen address and release it, beyond resolving it
};

// Findings for cfg (loaded, so paths expanded and defaults filled), placed at the lines that
// lint.lines gives for their keys. The host is checked as the user running the check, in its
// environment.
std::vector<config::Finding> HostFindings(const config::Config& cfg, const config::Lint& lint,
                                          const HostOptions& options);

// One finding as a line of standard error: "FILE:LINE: KEY: PROBLEM (hint: HINT)".
std::string FormatFinding(const std::string& file, const config::Finding& f);

}  // namespace tarnwell::check
