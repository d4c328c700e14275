// The probe's question to tmux about one member: has-session -t =NAME under a time limit, as
// the daemon asks it, but with what tmux printed kept. The daemon needs only yes or no; the
// probe must tell "no such session" from "tmux could not be asked", since tmux exits 1 for
// both and only its message differs.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/base.hpp"

namespace tarnwell::probe {

enum class Presence { kAlive, kMissing, kUnknown };

struct TmuxAnswer {
  Presence presence = Presence::kUnknown;
  // For kUnknown: tmux's first line, or how the question failed when tmux said nothing.
  std::string reason;
  bool timedOut = false;
};

// The socket tmux 3.3 uses for this environment without TMUX: $TMUX_TMPDIR (resolved, as tmux
// resolves it) or /tmp, then tmux-UID/default. A TMUX_TMPDIR that does not resolve is an
// error: tmux would skip it silently and ask the server under /tmp, which is not the pool's.
[[nodiscard]] base::Result<std::string> TmuxSocket();

// Why the folder of socket is not the pool's, as tmux would judge it, or no error. Asked
// before tmux is: the folder is the pool server's, made at its start, and a probe that finds
// none is not looking at the pool (another user, another TMUX_TMPDIR).
[[nodiscard]] base::Error TmuxFolderError(const std::string& socket);

// Asks tmux whether it has the session named exactly name, on socket (TmuxSocket()'s) alone:
// "no server" is a definite "missing" only there, in a folder that is ours.
TmuxAnswer AskTmux(const std::string& name, const std::string& socket,
                   std::chrono::nanoseconds timeout);

}  // namespace tarnwell::probe
