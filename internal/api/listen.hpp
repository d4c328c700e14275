// Internal to internal/api: turning a "host:port" text into a listening TCP socket, with
// errors worded the way the daemon reports them ("listen tcp 127.0.0.1:9090: bind: address
// already in use"). Plain POSIX; no Asio.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/base.hpp"

namespace tarnwell::api {

using base::UniqueFd;

// Connections the kernel queues for us while we do not accept (the kernel caps it at
// net.core.somaxconn).
inline constexpr int kListenBacklog = 4096;

struct Listener {
  UniqueFd fd;       // listening, non-blocking, close-on-exec
  int family = 0;    // AF_INET or AF_INET6
  std::string addr;  // the bound address as text: "127.0.0.1:9090", "[::1]:9090", ":9090"
  uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port" at its last colon: the host may be empty (every
// interface) and so may the port (any free port), but the colon must be there; a host holding
// a colon must stand in brackets, with the colon right after the "]". The error reads
// "listen tcp: address ADDR: missing port in address" and the like.
[[nodiscard]] base::Error SplitHostPort(std::string_view hostport, std::string& host,
                                        std::string& port);

// Resolves addr (host name, IPv4, bracketed IPv6 or empty host for all interfaces; port
// number or service name, empty for any free port) and listens on it. Errors name the
// network, the address and the reason.
base::Result<Listener> Listen(std::string_view addr);

}  // namespace tarnwell::api
