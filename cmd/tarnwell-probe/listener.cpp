#include "cmd/tarnwell-probe/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarnwell::probe {

bool Endpoint::SameAddress(const Endpoint& o) const {
  if (family != o.family) return false;
  return family == AF_INET ? v4.s_addr == o.v4.s_addr : std::memcmp(&v6, &o.v6, sizeof v6) == 0;
}

bool Endpoint::Loopback() const {
  return family == AF_INET ? (ntohl(v4.s_addr) >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string Endpoint::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port);
}

std::optional<Endpoint> EndpointOf(const sockaddr_storage& a) {
  Endpoint e;
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    e.family = AF_INET;
    e.v4 = in.sin_addr;
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (a.ss_family != AF_INET6) return std::nullopt;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  e.port = ntohs(in6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    e.family = AF_INET;
    std::memcpy(&e.v4, in6.sin6_addr.s6_addr + 12, 4);
    return e;
  }
  e.family = AF_INET6;
  e.v6 = in6.sin6_addr;
  return e;
}

namespace {

// A hex field of /proc/net/tcp: its value, or nullopt for anything else.
std::optional<uint32_t> hex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// A row's local address ("0100007F:2382"; for tcp6 four such words before the port). The
// kernel prints each 32-bit word of the address as it lies in memory, read as a native
// integer, so writing the words back in native order gives the address's bytes.
std::optional<Endpoint> rowAddress(std::string_view field, bool six) {
  const size_t colon = field.find(':');
  const size_t words = six ? 4 : 1;
  if (colon != words * 8) return std::nullopt;
  const auto port = hex32(field.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  unsigned char bytes[16];
  for (size_t i = 0; i < words; ++i) {
    const auto w = hex32(field.substr(i * 8, 8));
    if (!w) return std::nullopt;
    std::memcpy(bytes + i * 4, &*w, 4);
  }
  sockaddr_storage a{};
  if (six) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, bytes, 16);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, bytes, 4);
  }
  auto e = EndpointOf(a);
  if (e) e->port = static_cast<uint16_t>(*port);
  return e;
}

// Whether a listening socket bound at local takes connections made to peer: bound to the
// peer's own address, or to the wildcard of either family (an IPv6 wildcard takes IPv4 too,
// unless it is IPV6_V6ONLY, which /proc does not show; it is counted).
bool takes(const Endpoint& local, const Endpoint& peer) {
  if (local.port != peer.port) return false;
  if (local.family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&local.v6)) return true;
  if (local.family == AF_INET && local.v4.s_addr == htonl(INADDR_ANY)) {
    return peer.family == AF_INET;
  }
  return local.SameAddress(peer);
}

// The owners (the uid column) of the listening sockets in one of the tables that take
// connections made to peer, added to out.
base::Error listenersIn(const std::string& path, bool six, const Endpoint& peer,
                        std::vector<uid_t>& out) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (six && errno == ENOENT) return {};
    return base::SysError("open", path, errno);
  }
  // Read in pieces: a busy host lists hundreds of thousands of sockets here. A row is about
  // 150 bytes; a longer line is no row.
  constexpr size_t kMaxRow = 4096;
  std::string line;
  bool overlong = false;
  char buf[65536];
  auto row = [&](std::string_view text) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view fields[8];
    size_t n = 0;
    for (size_t at = 0; n < 8;) {
      at = text.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      const size_t end = std::min(text.find(' ', at), text.size());
      fields[n++] = text.substr(at, end - at);
      at = end;
    }
    if (n < 8 || fields[3] != "0A") return;  // 0A: TCP_LISTEN
    const auto local = rowAddress(fields[1], six);
    if (!local || !takes(*local, peer)) return;
    uint64_t uid = 0;
    for (char c : fields[7]) {
      if (!base::IsDigitASCII(c)) return;
      uid = uid * 10 + static_cast<uint64_t>(c - '0');
      if (uid > UINT32_MAX) return;
    }
    out.push_back(static_cast<uid_t>(uid));
  };
  while (true) {
    const ssize_t n = base::RetryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return base::SysError("read", path, errno);
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;
         chunk.remove_prefix(nl + 1)) {
      line.append(chunk.substr(0, std::min(nl, kMaxRow)));
      if (!overlong && line.size() <= kMaxRow) row(line);
      line.clear();
      overlong = false;
    }
    line.append(chunk.substr(0, std::min(chunk.size(), kMaxRow)));
    if (line.size() > kMaxRow) {
      overlong = true;
      line.clear();
    }
  }
  if (!overlong && !line.empty()) row(line);
  return {};
}

}  // namespace

base::Error ListenerOwners(const Endpoint& peer, std::vector<uid_t>& owners,
                           const std::string& procNet) {
  if (peer.family == AF_INET) {
    if (base::Error err = listenersIn(procNet + "/tcp", false, peer, owners)) return err;
  }
  return listenersIn(procNet + "/tcp6", true, peer, owners);
}

}  // namespace tarnwell::probe
