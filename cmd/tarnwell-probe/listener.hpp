// Who holds a TCP port on this host, as the kernel's socket tables (/proc/net/tcp and tcp6)
// tell it: the probe asks before it sends its token to whatever answers on the daemon's port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/base.hpp"

namespace tarnwell::probe {

// One end of a TCP connection. An IPv4-mapped IPv6 address is held as the IPv4 address, which
// is how an IPv4 listener sees it.
struct Endpoint {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  in_addr v4{};
  in6_addr v6{};
  uint16_t port = 0;  // host order

  bool SameAddress(const Endpoint& o) const;
  bool Loopback() const;
  // 127.0.0.1:9090, [::1]:9090.
  std::string Text() const;
};

// The endpoint of an AF_INET or AF_INET6 address; nullopt for any other family.
std::optional<Endpoint> EndpointOf(const sockaddr_storage& a);

// Appends to owners the uid of every listening socket in procNet's tcp and tcp6 tables that
// takes connections made to peer: one bound to peer's address, or to the wildcard address (an
// IPv6 wildcard counts for IPv4 peers too, since /proc does not show IPV6_V6ONLY). A missing
// tcp6 (IPv6 off) lists none. Errors name the file: "open /proc/net/tcp: ...".
[[nodiscard]] base::Error ListenerOwners(const Endpoint& peer, std::vector<uid_t>& owners,
                                         const std::string& procNet = "/proc/net");

}  // namespace tarnwell::probe
