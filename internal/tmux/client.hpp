// The only door to tmux. Client is what the lifecycle manager talks to;
// ExecClient carries out each operation by running the tmux executable once,
// as a child process, and reading what it printed. Nothing is kept between
// calls, so every answer reflects tmux at the moment of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/base.hpp"

namespace tarnwell::tmux {

class Client {
 public:
  virtual ~Client() = default;
  // The last `lines` lines of the session's pane, trimmed.
  virtual base::Result<std::string> CapturePaneTail(const std::string& session, int64_t lines) = 0;
  // A detached session; `workdir` empty for none.
  virtual base::Error CreateSession(const std::string& name, const std::string& workdir) = 0;
  // True only when tmux has a session of exactly this name.
  virtual bool HasSession(const std::string& name) = 0;
  virtual base::Error KillSession(const std::string& name) = 0;
  virtual base::Error SendKeys(const std::string& name, const std::string& keys) = 0;
};

// How long one tmux command may take, reading its output to the end included. tmux answers
// in milliseconds; a command still running after this long is stuck and is killed.
inline constexpr std::chrono::nanoseconds kCommandTimeout = std::chrono::seconds(10);

// Runs the tmux executable found in PATH once per operation. The only thing it holds is the
// time limit, so one instance may be shared by several threads.
class ExecClient final : public Client {
 public:
  explicit ExecClient(std::chrono::nanoseconds timeout = kCommandTimeout) : timeout_(timeout) {}

  base::Result<std::string> CapturePaneTail(const std::string& session, int64_t lines) override;
  [[nodiscard]] base::Error CreateSession(const std::string& name,
                                          const std::string& workdir) override;
  [[nodiscard]] bool HasSession(const std::string& name) override;
  [[nodiscard]] base::Error KillSession(const std::string& name) override;
  [[nodiscard]] base::Error SendKeys(const std::string& name, const std::string& keys) override;

 private:
  std::chrono::nanoseconds timeout_;
};

}  // namespace tarnwell::tmux
