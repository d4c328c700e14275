// What the pool's sessions will run: the tmux executable the daemon will find, and the shell
// tmux starts in each new session, looked up as tmux looks it up.
#pragma once

#include <chrono>
#include <string>

#include "cmd/tarnwell-check/unit.hpp"
#include "internal/base/base.hpp"

namespace tarnwell::check {

// How long the question to a running tmux server may take; tmux answers in milliseconds, and
// a server that does not is hung, which the check must not wait out.
inline constexpr std::chrono::milliseconds kTmuxQuestionTimeout{3000};

// The tmux that the daemon runs: the first executable regular file named tmux along PATH, found
// by the daemon's client's own search (tmux::LookUpTmux: an empty entry is the current folder,
// and a hit through an entry that is not absolute is refused, not skipped). The error says why
// there is none.
[[nodiscard]] base::Result<std::string> FindTmux(const DaemonEnvironment& env);

// The socket of the default tmux server for env's user and TMUX_TMPDIR, as tmux 3.3 forms it:
// the real path of TMUX_TMPDIR, else of /tmp, then "/tmux-UID/default".
std::string TmuxSocket(const DaemonEnvironment& env);

struct ShellChoice {
  enum class From { kServer, kShellVariable, kPasswd, kFallback, kHungServer };
  std::string path;
  std::string source;  // for a finding: "the default-shell option of the tmux server at ..."
  // kFallback: tmux's own /bin/sh, as no other was usable; kHungServer: a server is on the
  // socket (source) but did not answer in time, so no shell is known.
  From from = From::kFallback;
};

// The shell of a new session: the default-shell option of a server that answers on the
// socket (asked with -N, so that no server is started, within kTmuxQuestionTimeout), else the
// first of SHELL and the user's passwd shell that tmux accepts (an absolute path to an
// executable), else tmux's /bin/sh. tmux is empty when none was found: no server is asked.
ShellChoice ChooseShell(const DaemonEnvironment& env, const std::string& tmux);

// Why path is not a login shell that stays up in a session, or "" when it is one: nologin,
// false and true end at once whatever /etc/shells says; any other shell must be listed there
// (getusershell(3)), the list of login shells that login(1) and chsh(1) hold to.
std::string WhyNotLoginShell(const std::string& path);

// Runs argv (argv[0] an absolute path) with envp's variables, standard input and error on the
// null device, and returns what it printed on standard output, with trailing line breaks cut.
// The error is "exit status N", "timed out after T" (ETIMEDOUT; the child killed, whether its
// output was still open or it had closed it and not exited), or a system call's.
[[nodiscard]] base::Result<std::string> RunBounded(const std::vector<std::string>& argv,
                                                   const std::map<std::string, std::string>& envp,
                                                   std::chrono::milliseconds timeout);

}  // namespace tarnwell::check
