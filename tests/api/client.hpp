// Real clients for the API tests: a raw loopback socket that sends exact bytes and reads
// answers back, and curl run through posix_spawn with a fixed argument vector.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarnwell::api::testing {

// Every wait in these clients gives up after this long: it catches hangs, it times nothing.
inline constexpr int kTimeoutMs = 10'000;

struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  size_t count(const std::string& name) const { return headers.count(name); }
};

inline std::string lowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(RawClient&& o) noexcept
      : fd_(o.fd_), connected_(o.connected_), buf_(std::move(o.buf_)) {
    o.fd_ = -1;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer; nullopt when the connection ends first or nothing comes in time.
  // headOnly: the answer to a HEAD request, which has no body whatever its Content-Length.
  std::optional<Answer> read(bool headOnly = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer a;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    a.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      a.headers.emplace(lowerCase(line.substr(0, colon)), value);
      pos = next + 2;
    }
    if (headOnly) return a;
    const size_t length =
        std::stoul(a.header("content-length").empty() ? "0" : a.header("content-length"));
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // Whether the server ends the connection (EOF or reset) within the time limit, with no
  // further bytes than those already read.
  bool closedByPeer(int timeoutMs = kTimeoutMs) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
      buf_.append(c, static_cast<size_t>(n));
    }
  }
  const std::string& pending() const { return buf_; }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) return false;
    char c[16384];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<Answer> Fetch(uint16_t port, std::string_view request, bool headOnly = false) {
  RawClient c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read(headOnly);
}

inline std::string Get(std::string_view method, std::string_view target,
                       std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra) + "\r\n";
}

struct Outcome {
  int exitStatus = -1;
  std::string out;
};

// Runs argv (no shell) with stdout and stderr on one pipe, to completion.
inline Outcome Run(const std::vector<std::string>& argv) {
  Outcome o;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return o;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) o.out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// curl's view of one exchange: -i prints the status line and headers before the body.
inline std::optional<Answer> Curl(uint16_t port, std::vector<std::string> extra,
                                  const std::string& target = "/health") {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "10", "--path-as-is"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  Outcome o = Run(argv);
  if (o.exitStatus != 0) return std::nullopt;
  // With -L every answer is printed; the last one counts.
  for (size_t next; (next = o.out.find("\r\n\r\nHTTP/")) != std::string::npos;) {
    o.out.erase(0, next + 4);
  }
  Answer a;
  size_t end = o.out.find("\r\n\r\n");
  if (end == std::string::npos || o.out.rfind("HTTP/", 0) != 0) return std::nullopt;
  a.status = std::stoi(o.out.substr(o.out.find(' ') + 1, 3));
  size_t pos = o.out.find("\r\n") + 2;
  while (pos < end) {
    size_t next = o.out.find("\r\n", pos);
    std::string line = o.out.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    a.headers.emplace(lowerCase(line.substr(0, colon)), value);
    pos = next + 2;
  }
  a.body = o.out.substr(end + 4);
  return a;
}

}  // namespace tarnwell::api::testing
