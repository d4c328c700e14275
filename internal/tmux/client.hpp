// The only door to tmux. Client is what the lifecycle manager talks to;
// ExecClient carries out each operation by running the tmux executable once,
// as a child process, and reading what it printed. Nothing of tmux is kept
// between calls (only whether the round has seen a command hang), so every
// answer reflects tmux at the moment of the call.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

namespace tarnwell::tmux {

// Where the client finds the tmux executable along a PATH value: the first entry that holds an
// executable regular file named tmux, an empty entry standing for the current folder. found is
// empty when no entry holds one; entry is the entry it was found through, which the client
// refuses to run from when it is not absolute. tarnwell-check looks tmux up with it too.
struct PathLookup {
  std::string found;
  std::string entry;
};
PathLookup LookUpTmux(std::string_view path);

// The tmux the client runs: LookUpTmux along the environment's PATH, or an error that names
// the search path ("exec: \"tmux\": not found in PATH ...") or the refused relative hit.
// tarnwell-probe runs the same one.
base::Result<std::string> FindTmux();

class Client {
 public:
  virtual ~Client() = default;
  // The last `lines` lines of the session's pane, trimmed.
  [[nodiscard]] virtual base::Result<std::string> CapturePaneTail(const std::string& session,
                                                                  int64_t lines) = 0;
  // A detached session; `workdir` empty for none.
  [[nodiscard]] virtual base::Error CreateSession(const std::string& name,
                                                  const std::string& workdir) = 0;
  // True only when tmux has a session of exactly this name.
  [[nodiscard]] virtual bool HasSession(const std::string& name) = 0;
  [[nodiscard]] virtual base::Error KillSession(const std::string& name) = 0;
  [[nodiscard]] virtual base::Error SendKeys(const std::string& name, const std::string& keys) = 0;

  // Not a tmux operation: the caller says that a new round of commands begins (a provisioning
  // walk, a reconciliation pass), so that a client which shortened its limits after a hung
  // command gives the next round a full limit again.
  virtual void StartRound() {}
};

// How long one tmux command may take, reading its output to the end included. tmux answers
// in milliseconds; a command still running after this long is stuck and is killed.
inline constexpr std::chrono::nanoseconds kCommandTimeout = std::chrono::seconds(10);
// The limit for the commands that follow one that ran to kCommandTimeout in the same round,
// until one answers in time. A stopped tmux server would otherwise cost every command the
// full limit: two per member, 20 s a member, an hour for 200.
inline constexpr std::chrono::nanoseconds kStalledCommandTimeout = std::chrono::milliseconds(500);

struct ExecOptions {
  std::chrono::nanoseconds timeout = kCommandTimeout;
  std::chrono::nanoseconds stalledTimeout = kStalledCommandTimeout;
  // The descriptor limit every child starts with; unset, children get the daemon's own. The
  // daemon raises its soft limit for its connections and gives tmux, and through it every
  // shell of the pool, the limit it was started with.
  std::optional<rlimit> childNoFile;
};

// Runs the tmux executable found in PATH once per operation. It holds its limits and whether
// the current round has seen a command hang; one instance may be shared by several threads.
//
// Every child starts with standard input on the null device, standard output and error on one
// pipe and no other descriptor, an empty signal mask, every signal at its default disposition,
// the daemon's environment without NOTIFY_SOCKET (no shell of the pool may speak for the
// service) and ExecOptions::childNoFile as its descriptor limit.
class ExecClient final : public Client {
 public:
  explicit ExecClient(std::chrono::nanoseconds timeout = kCommandTimeout)
      : ExecClient(ExecOptions{
            .timeout = timeout, .stalledTimeout = kStalledCommandTimeout, .childNoFile = {}}) {}
  explicit ExecClient(ExecOptions options);

  [[nodiscard]] base::Result<std::string> CapturePaneTail(const std::string& session,
                                                          int64_t lines) override;
  [[nodiscard]] base::Error CreateSession(const std::string& name,
                                          const std::string& workdir) override;
  [[nodiscard]] bool HasSession(const std::string& name) override;
  [[nodiscard]] base::Error KillSession(const std::string& name) override;
  [[nodiscard]] base::Error SendKeys(const std::string& name, const std::string& keys) override;
  void StartRound() override;

 private:
  struct Outcome;
  Outcome run(const std::vector<std::string>& args);

  ExecOptions options_;
  std::atomic<bool> stalled_{false};  // a command of this round ran to its limit
};

}  // namespace tarnwell::tmux
