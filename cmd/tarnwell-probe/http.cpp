/*
 * Sends one GET to the daemon's API on a fresh non-blocking socket and returns its status,
 * declared length and any body bytes that came with the head. Get connects, has the listener's
 * owner checked, and only then writes the request and reads up to the blank line that ends the
 * head. Socket waits go through waitFor against one absolute deadline, so the steps share a single
 * budget instead of each getting its own. The body is then read by BodyStream, which holds the
 * Answer by reference and receives on its socket, so the Answer must outlive the stream.
 */
#include "cmd/tarnwell-probe/http.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "cmd/tarnwell-probe/listener.hpp"
#include "internal/api/server.hpp"

namespace tarnwell::probe {
namespace {

// An answer's status line and fields; the daemon's take a few hundred bytes.
constexpr size_t kMaxHead = 64 * 1024;

// ---- Who listens on the port ---------------------------------------------------------------

// Before anything is sent on fd: for a connection within this host (to a loopback address,
// or to the very address it leaves from), every listening socket that could have taken it
// must belong to one of owners, or whoever bound the port while the daemon was down would get
// the token and answer in its name. A peer on another host cannot be seen from here.
std::optional<Failure> checkListener(int fd, const std::vector<uid_t>& owners) {
  sockaddr_storage peerAddr{}, ownAddr{};
  socklen_t peerLen = sizeof peerAddr, ownLen = sizeof ownAddr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddr), &peerLen) != 0) {
    return Failure{Api::kDown, base::SysError("getpeername", errno).Message()};
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ownAddr), &ownLen) != 0) {
    return Failure{Api::kDown, base::SysError("getsockname", errno).Message()};
  }
  const auto peer = EndpointOf(peerAddr), own = EndpointOf(ownAddr);
  if (!peer || !own || (!peer->Loopback() && !peer->SameAddress(*own))) return std::nullopt;
  std::vector<uid_t> found;
  if (base::Error err = ListenerOwners(*peer, found)) {
    return Failure{Api::kUnsure,
                   fmt::format("cannot tell whose the listener on {} is: {}", peer->Text(), err)};
  }
  if (found.empty()) {
    return Failure{Api::kUnsure,
                   fmt::format("the listener on {} is not in /proc/net: whose it is cannot be told",
                               peer->Text())};
  }
  // One stranger is enough to refuse, since a wildcard and a specific socket can both match the
  // peer: with owners {1000} and found {1000, 1001}, uid 1001 stops the request.
  for (uid_t uid : found) {
    if (std::find(owners.begin(), owners.end(), uid) == owners.end()) {
      return Failure{Api::kUnsure, fmt::format("the listener on {} belongs to uid {}, not the "
                                               "daemon's",
                                               peer->Text(), uid)};
    }
  }
  return std::nullopt;
}

// ---- The request and its answer --------------------------------------------------------

base::Error waitFor(int fd, short events, Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left counts as 0 and is already a timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return base::Error::New("timed out");
  pollfd p{.fd = fd, .events = events, .revents = 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
  if (n < 0) return base::SysError("poll", errno);
  if (n == 0) return base::Error::New("timed out");
  // Success means only that poll reported something, which may be POLLERR or POLLHUP; the caller
  // learns the real outcome from its next call on the socket.
  return {};
}

// A connected socket to one of host:port's addresses, tried in the resolver's order.
base::Result<base::UniqueFd> connectTo(const std::string& host, const std::string& port,
                                       Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  base::Error last = base::Error::New("connect: no address");
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = base::SysError("socket", errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = base::SysError("connect", errno);
      continue;
    }
    // A failed wait ends the whole search, not just this address, because the deadline is common
    // to all of them.
    if (base::Error err = waitFor(fd.get(), POLLOUT, deadline))
      return base::Errorf("connect: {}", err);
    // Writable means the connect has finished, not that it succeeded. SO_ERROR holds the result: 0
    // when connected, otherwise the errno, such as ECONNREFUSED, and the next address is tried.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) return fd;
    last = base::SysError("connect", soErr);
  }
  return last;
}

// The length the header block gives, or -1 when it gives none.
int64_t contentLength(std::string_view head) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    // The caller cuts the head before its final blank line, so the last field has no CRLF after
    // it; find then gives npos and substr takes the rest.
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    constexpr std::string_view kName = "content-length:";
    if (!base::EqualFoldASCII(line.substr(0, kName.size()), kName)) continue;
    int64_t n = 0;
    bool digits = false;
    for (char c : line.substr(kName.size())) {
      if (c == ' ' || c == '\t') continue;
      // Testing n before it is multiplied keeps the sum far inside int64_t: the largest n let
      // through is 2^40, which grows to about 1.1e13. A longer number reads as no length at all.
      if (!base::IsDigitASCII(c) || n > (int64_t{1} << 40)) return -1;
      n = n * 10 + (c - '0');
      digits = true;
    }
    return digits ? n : -1;
  }
  return -1;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> ApiAddress(const std::string& listen) {
  std::string host, port;
  if (base::Error err = api::SplitListenAddress(listen, host, port)) return err;
  // Each family keeps its own loopback, so a daemon listening on the IPv6 wildcard is asked over
  // IPv6; an empty host is asked over IPv4.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return std::pair{host, port};
}

std::variant<Answer, Failure> Get(const Target& t, const std::string& path) {
  auto down = [](const base::Error& err) { return Failure{Api::kDown, err.Message()}; };
  auto connected = connectTo(t.host, t.port, t.deadline);
  if (!connected) return down(connected.error());
  base::UniqueFd fd = std::move(connected).value();
  // This must stay between the connect and the first send: it needs the connected socket's two
  // addresses, and the request carries the token.
  if (auto refused = checkListener(fd.get(), t.owners)) return *refused;
  // An IPv6 literal needs brackets in Host, so ::1 is sent as [::1]. "Connection: close" lets the
  // end of the connection mark the end of a body without a Content-Length.
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", path,
                  t.host.find(':') == std::string::npos ? t.host : "[" + t.host + "]");
  if (!t.token.empty()) request += fmt::format("Authorization: Bearer {}\r\n", t.token);
  request += "\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (base::Error err = waitFor(fd.get(), POLLOUT, t.deadline))
        return down(base::Errorf("send: {}", err));
    } else {
      return down(base::SysError("send", errno));
    }
  }
  std::string raw;
  char buf[65536];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      // Up to three of the terminator's four bytes may have come with earlier reads, so the search
      // steps back that far: with 100 bytes held it starts at 97.
      const size_t from = raw.size() < 3 ? 0 : raw.size() - 3;
      raw.append(buf, static_cast<size_t>(n));
      headEnd = raw.find("\r\n\r\n", from);
      if (headEnd == std::string::npos && raw.size() > kMaxHead) {
        return Failure{Api::kUnsure, fmt::format("the answer to {} has a head larger than the "
                                                 "{} KiB the probe reads",
                                                 path, kMaxHead / 1024)};
      }
      continue;
    }
    // A close before the blank line leaves headEnd at npos, which is reported below as no HTTP
    // answer.
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) return down(base::SysError("read", errno));
    if (base::Error err = waitFor(fd.get(), POLLIN, t.deadline))
      return down(base::Errorf("read: {}", err));
  }
  // "HTTP/1.1 200 OK": the version, one space, three digits, and a space or the line's end.
  const bool statusLine = raw.size() >= 13 && raw.starts_with("HTTP/1.") && raw[8] == ' ' &&
                          base::IsDigitASCII(raw[9]) && base::IsDigitASCII(raw[10]) &&
                          base::IsDigitASCII(raw[11]) && (raw[12] == ' ' || raw[12] == '\r');
  if (!statusLine || headEnd == std::string::npos) {
    return down(base::Error::New("not an HTTP answer"));
  }
  Answer a;
  a.fd = std::move(fd);
  a.status = (raw[9] - '0') * 100 + (raw[10] - '0') * 10 + (raw[11] - '0');
  a.length = contentLength(std::string_view(raw).substr(0, headEnd));
  a.early = raw.substr(headEnd + 4);
  return a;
}

BodyStream::int_type BodyStream::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // The end is sticky: after an error, an exceeded limit or a completed length, later calls read
  // nothing more. A left_ of -1 never matches 0, so such a body runs until the close.
  if (err_ || over_ || left_ == 0) return traits_type::eof();
  char* data = buf_;
  size_t n = 0;
  if (!a_.early.empty()) {
    // The get area will point into these bytes after this call returns, so they move into a
    // member. Clearing the source makes the next call go to the socket.
    early_ = std::move(a_.early);
    a_.early.clear();
    data = early_.data();
    n = early_.size();
  } else {
    // Checked here as well as in each wait: a server that always has more to send would
    // otherwise never make the reader wait, and hold the probe for as long as it reads.
    if (Clock::now() >= deadline_) {
      err_ = base::Error::New("read: timed out");
      return traits_type::eof();
    }
    while (true) {
      const ssize_t got = ::recv(a_.fd.get(), buf_, sizeof buf_, 0);
      if (got > 0) {
        n = static_cast<size_t>(got);
        break;
      }
      if (got == 0) return traits_type::eof();
      if (errno != EAGAIN && errno != EINTR) {
        err_ = base::SysError("read", errno);
        return traits_type::eof();
      }
      if (base::Error err = waitFor(a_.fd.get(), POLLIN, deadline_)) {
        err_ = base::Errorf("read: {}", err);
        return traits_type::eof();
      }
    }
  }
  // Bytes past the Content-Length are dropped: with 10 left and 4096 received, n becomes 10. The
  // sign test comes first because -1 cast to unsigned would be huge.
  if (left_ >= 0 && n > static_cast<uint64_t>(left_)) n = static_cast<size_t>(left_);
  // A chunk that would cross the limit is withheld whole: with limit_ 100 and taken_ 90, a chunk
  // of 20 yields nothing, while one of 10 still passes.
  if (taken_ + n > limit_) {
    over_ = true;
    return traits_type::eof();
  }
  taken_ += n;
  if (left_ >= 0) left_ -= static_cast<int64_t>(n);
  setg(data, data, data + n);
  // n is at least 1 here, so there is a byte to return; to_int_type keeps a 0xFF byte distinct
  // from eof.
  return traits_type::to_int_type(*data);
}

}  // namespace tarnwell::probe
