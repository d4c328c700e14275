// Internal to internal/tmux: running one program as a child process and collecting what it
// prints, within a time limit and an output cap. It knows nothing of tmux; the client decides
// what is run, with which environment and limits, and what the output means.
//
// Every child starts with standard input on the null device, standard output and error on one
// pipe and no other descriptor, an empty signal mask, every signal at its default disposition,
// the given environment and, when one is given, the given descriptor limit. The call returns
// only once the child has ended and been reaped; one still running at the limit is killed.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

namespace tarnwell::tmux::runner {

// Where a search along a PATH value found an executable regular file of the given name: the
// first entry that holds one, an empty entry standing for the current folder. path is empty
// when no entry holds one; entry is the entry it was found through.
struct Found {
  std::string path;
  std::string entry;
};
Found LookPath(std::string_view searchPath, std::string_view name);

// LookPath along the environment's PATH. A hit through a relative entry is refused; the errors
// name the program and the search path ("exec: \"NAME\": not found in PATH \"...\"").
base::Result<std::string> FindInPath(std::string_view name);

struct Command {
  std::string path;               // the executable, as found
  std::vector<std::string> argv;  // argv[0] included
  // The child's environment, ending in a null pointer; null gives it ours.
  char* const* envp = nullptr;
  // How long the child may take, reading its output to the end included.
  std::chrono::nanoseconds timeout{};
  // Output past this many bytes ends the run; what came before it is kept.
  size_t maxOutput = 0;
  // The descriptor limit the child starts with; unset, it keeps ours.
  std::optional<rlimit> noFile;
};

struct Outcome {
  std::string output;  // both streams as printed, up to the cap; also when err is set
  // Empty only when the child started and exited with status 0; otherwise "exit status 3",
  // "signal: killed", "timed out after 10s", "output of more than 64 MiB", or the system call
  // that failed ("exec /x/tmux: exec format error", "wait: no child processes").
  base::Error err;
  bool timedOut = false;  // the child was still running (or its output open) at the limit
};

Outcome Run(const Command& command);

}  // namespace tarnwell::tmux::runner
