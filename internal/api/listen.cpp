/*
 * Turns the text of a listen address into a bound, listening, non-blocking TCP socket, or checks
 * such a text without keeping a socket. Both paths split host from port, resolve the port, then
 * the host, and pass the resulting sockaddr to listenOn. An empty host travels beside the sockaddr
 * as a flag, since it selects a socket for both IP families and the short ":port" text. Failures
 * come back as error values worded "listen tcp ...", and no state is kept between calls.
 */
#include "internal/api/listen.hpp"
#include "internal/api/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tarnwell::api {
namespace {

base::Error addrError(std::string_view addr, std::string_view why) {
  return base::Error::New(fmt::format("listen tcp: address {}: {}", addr, why));
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<uint16_t> resolvePort(std::string_view port) {
  // An empty port, as in "localhost:", becomes 0, which leaves the choice of port to the kernel at
  // bind.
  if (port.empty()) return uint16_t{0};
  if (allDigits(port)) {
    // The length is checked first so that std::stoul cannot throw on a huge number: five digits
    // give at most 99999. Leading zeros count, so "00080" is 80 and "000080" is refused.
    if (port.size() > 5) return addrError(port, "invalid port");
    unsigned long n = std::stoul(std::string(port));
    if (n > 65535) return addrError(port, "invalid port");
    return static_cast<uint16_t>(n);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  std::string name(port);
  // A lookup without a match can return 0 and leave found null, so both are tested. The entry's
  // strings live in buf, which must outlast its use.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return addrError(fmt::format("tcp/{}", port), "unknown port");
  }
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// The address to bind: a literal, or the first IPv4 result of a lookup (the first of any
// family when there is none). A name gets one listener on one of its addresses, IPv4 first:
// clients of a name that has both most often reach it over IPv4.
base::Result<sockaddr_storage> resolveHost(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  if (host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    return ss;
  }
  // The family stays unspecified, so IPv4 and IPv6 results both come back; the socket type keeps
  // an address from being listed once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Frees the list on every return below. After a failed lookup res is not to be relied on, so the
  // owner then gets null and frees nothing.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(rc == 0 ? res : nullptr,
                                                                   &::freeaddrinfo);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME   ? "no such host"
                      : rc == EAI_SYSTEM ? base::ErrnoText(errno)
                                         : base::LowerFirstLetter(gai_strerror(rc));
    return base::Error::New(fmt::format("listen tcp: lookup {}: {}", host, why));
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    // The first IPv6 result is only remembered while the loop goes on, because a later IPv4 one
    // still wins: for IPv6 A, IPv4 B, IPv4 C the pick is B.
    if (!pick && a->ai_family == AF_INET6) pick = a;
  }
  // The whole sockaddr is copied, which keeps the scope of a link-local IPv6 address. The lookup
  // was given no service, so the port is filled in below.
  if (pick) std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  if (!pick) return base::Error::New(fmt::format("listen tcp: lookup {}: no such host", host));
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  }
  return ss;
}

std::string formatAddr(const sockaddr_storage& ss, bool anyHost) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (anyHost) return fmt::format(":{}", ntohs(in6->sin6_port));
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
}

base::Error opError(std::string_view addr, std::string_view call, int code) {
  return base::SysError(fmt::format("listen tcp {}: {}", addr, call), code);
}

base::Result<Listener> listenOn(sockaddr_storage ss, bool anyHost) {
  const std::string text = formatAddr(ss, anyHost);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return opError(text, "socket", errno);
  Listener l;
  // l takes the descriptor before the next step that can fail, so the error returns below have no
  // close of their own. Each reads errno while l is still alive, before its destructor could
  // change it.
  l.fd = UniqueFd(fd);
  l.family = ss.ss_family;
  int on = 1;
  // Lets a restarted daemon bind while old connections sit in TIME_WAIT; a live listener
  // on the port still makes bind fail.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set for an empty host only; an explicit "[::]" keeps the system's default. It has to come
  // before bind to take effect.
  if (anyHost) {
    int off = 0;  // one socket for IPv4 and IPv6 alike
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return opError(text, "bind", errno);
  }
  if (::listen(fd, kListenBacklog) != 0) return opError(text, "listen", errno);
  // Reads the address back from the socket, because a requested port 0 has become a real port by
  // now and callers need that one.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return opError(text, "getsockname", errno);
  }
  l.addr = formatAddr(bound, anyHost);
  l.port = bound.ss_family == AF_INET
               ? ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port)
               : ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  return l;
}

}  // namespace

// Splits at the last colon. For "[::1]:80", i is 5 and end is 4, giving host "::1" and port "80".
// On an error host may already have been written, so the outputs count only on success.
base::Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) { return addrError(hostport, why); };
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Must precede the next test, which reads the character after ']'.
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The last colon has to stand right behind ']': "[::1]:80:90" has too many colons, and in
    // "[::1]80" the last colon lies inside the brackets, so the port is missing.
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host.assign(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host.assign(hostport.substr(0, i));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // j and k start the searches past the one legal pair of brackets; without brackets both are 0
  // and the whole text is searched, port included.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  port.assign(hostport.substr(i + 1));
  return {};
}

base::Result<Listener> Listen(std::string_view addr) {
  std::string host, portText;
  if (base::Error err = SplitHostPort(addr, host, portText)) return err;
  auto port = resolvePort(portText);
  if (!port) return port.error();
  auto ss = resolveHost(host, *port);
  if (!ss) return ss.error();
  auto l = listenOn(*ss, host.empty());
  // Only an empty host may change family, and only when the system lacks IPv6; any other failure,
  // such as a port in use, is returned as it is.
  if (l || !host.empty() || l.error().Errno() != EAFNOSUPPORT) return l;
  // No IPv6 on this machine: all IPv4 interfaces instead.
  sockaddr_storage v4{};
  auto* in = reinterpret_cast<sockaddr_in*>(&v4);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_ANY);
  in->sin_port = htons(*port);
  return listenOn(v4, false);
}

base::Error SplitListenAddress(std::string_view addr, std::string& host, std::string& port) {
  return SplitHostPort(addr, host, port);
}

// Reports the address and port as asked for, not as bound, so port 0 stays 0. With bind set, a
// real Listen must succeed, and its listener is dropped on return; without it, only the address is
// tried.
base::Result<CheckedAddress> CheckListenAddress(std::string_view addr, bool bind) {
  std::string host, portText;
  if (base::Error err = SplitHostPort(addr, host, portText)) return err;
  auto port = resolvePort(portText);
  if (!port) return port.error();
  auto ss = resolveHost(host, *port);
  if (!ss) return ss.error();
  const CheckedAddress checked{.addr = formatAddr(*ss, host.empty()), .port = *port};
  if (bind) {
    base::Result<Listener> l = Listen(addr);
    if (!l) return l.error();
    return checked;
  }
  // Port 0 asks the kernel whether this host has the address (EADDRNOTAVAIL, EINVAL for a
  // link-local one without its interface) without taking the port from a daemon that holds
  // it; the error names the address as the daemon's bind would.
  sockaddr_storage probe = *ss;
  if (probe.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&probe)->sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6*>(&probe)->sin6_port = 0;
  }
  auto l = listenOn(probe, host.empty());
  if (l) return checked;
  if (host.empty() && l.error().Errno() == EAFNOSUPPORT) return checked;  // Listen's fallback
  // "listen tcp ADDR:0: CALL: reason", worded again with the port the daemon binds.
  const std::string& message = l.error().Message();
  // Built by the same formatAddr call that listenOn made for probe, so it matches the message's
  // start. The search for the call's name begins behind it because the address has colons of its
  // own.
  const std::string head = fmt::format("listen tcp {}: ", formatAddr(probe, host.empty()));
  const size_t end = message.find(':', head.size());
  if (!message.starts_with(head) || end == std::string::npos) return l.error();
  return opError(checked.addr, message.substr(head.size(), end - head.size()), l.error().Errno());
}

}  // namespace tarnwell::api
