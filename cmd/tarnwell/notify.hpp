// Readiness notices for a service manager (the systemd notification protocol).
//
// When the daemon runs as a Type=notify service, the manager names a datagram socket in
// NOTIFY_SOCKET and waits for READY=1 before it counts the service as started; STOPPING=1
// tells it that the orderly stop has begun. Outside a service manager the variable is unset
// and both calls do nothing at all. A notice that cannot be sent is dropped silently: the
// daemon's own output never changes because of one, and a stuck manager cannot hold the
// daemon up for more than a moment.
#pragma once

#include <thread>

namespace tarnwell::notify {

// READY=1: the API listener is bound, so connections to the port are accepted from now on.
void Ready();
// STOPPING=1: the orderly stop has begun (the shutdown line is being logged).
void Stopping();

// While it lives, tells the manager every few seconds that the start goes on
// (EXTEND_TIMEOUT_USEC), so that provisioning a large pool, or one whose tmux server hangs and
// has every command wait out its limit, is not killed by the unit's start timeout. Provisioning
// always ends, since every tmux command is bounded. The first notice comes after the first
// period, so a quick start sends none. Starts no thread outside a service manager.
class StartExtender {
 public:
  StartExtender();
  ~StartExtender();
  StartExtender(const StartExtender&) = delete;
  StartExtender& operator=(const StartExtender&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace tarnwell::notify
