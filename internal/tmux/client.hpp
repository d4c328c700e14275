// The only door to tmux. Client is what the lifecycle manager talks to;
// ExecClient carries out each operation by running the tmux executable once,
// as a child process, and reading what it printed. Nothing is kept between
// calls, so every answer reflects tmux at the moment of the call.
#pragma once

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

}  // namespace tarnwell::tmux
