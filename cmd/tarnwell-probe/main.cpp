// tarnwell-probe [-config FILE] [options]: the monitor's view of a tarnwell host. It reads the
// configuration as the daemon does (the pool, the API address and the token variable), asks
// the API for /health and /status, and asks tmux, with the daemon's own client and time
// limit, whether each configured member is alive. The daemon's records say what it last saw;
// the probe says what tmux has now.
//
// Output: one line and the monitoring-plugins statuses (0 OK, 1 WARNING, 2 CRITICAL,
// 3 UNKNOWN); -v adds a table. --prometheus writes the text exposition format instead, to
// standard output or atomically to --output FILE, and exits 0 once it is written (1 when it
// could not be, 3 when the configuration did not load), whatever the health it reports.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"
#include "internal/lifecycle/manager.hpp"
#include "internal/state/state.hpp"
#include "internal/tmux/client.hpp"

namespace tarnwell::probe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: tarnwell-probe [-config FILE] [--recent DURATION] [--token-file FILE] [-v]\n"
    "                      [--prometheus [--output FILE]] [--timeout DURATION]\n";
constexpr std::string_view kDefaultConfig = "config.yaml";  // the daemon's default
constexpr size_t kMaxAnswer = size_t{256} << 20;

enum Status { kOK = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
constexpr const char* kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

struct Options {
  std::string config{kDefaultConfig};
  int64_t recentNs = int64_t{15} * 60 * 1'000'000'000;
  int64_t timeoutNs = int64_t{5} * 1'000'000'000;
  int64_t tmuxBudgetNs = int64_t{20} * 1'000'000'000;  // under the timer unit's 25 s
  std::string tokenFile;
  std::string output;
  bool verbose = false;
  bool prometheus = false;
};

struct Record {
  std::string state;
  std::optional<state::Instant> lastFail;
  std::string task;
};

struct Member {
  std::string name;
  bool asked = false;  // tmux was asked before the probe ran out of time
  bool alive = false;
  const Record* record = nullptr;
};

// ---- HTTP, just enough for our own API ----------------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
};

base::Error waitFor(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return base::Error::New("timed out");
  pollfd p{.fd = fd, .events = events, .revents = 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
  if (n < 0) return base::SysError("poll", errno);
  if (n == 0) return base::Error::New("timed out");
  return {};
}

// The API's host and port as a client reaches them: a listen address for every interface is
// asked on loopback.
base::Result<std::pair<std::string, std::string>> apiAddress(const std::string& listen) {
  std::string host, port;
  if (base::Error err = api::SplitListenAddress(listen, host, port)) return err;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return std::pair{host, port};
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
    if (base::Error err = waitFor(fd.get(), POLLOUT, deadline))
      return base::Errorf("connect: {}", err);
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
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    constexpr std::string_view kName = "content-length:";
    if (!base::EqualFoldASCII(line.substr(0, kName.size()), kName)) continue;
    int64_t n = 0;
    bool digits = false;
    for (char c : line.substr(kName.size())) {
      if (c == ' ' || c == '\t') continue;
      if (c < '0' || c > '9' || n > (int64_t{1} << 40)) return -1;
      n = n * 10 + (c - '0');
      digits = true;
    }
    return digits ? n : -1;
  }
  return -1;
}

base::Result<Answer> get(const std::string& host, const std::string& port, const std::string& path,
                         const std::string& token, Clock::time_point deadline) {
  auto connected = connectTo(host, port, deadline);
  if (!connected) return connected.error();
  base::UniqueFd fd = std::move(connected).value();
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", path,
                                    host.find(':') == std::string::npos ? host : "[" + host + "]");
  if (!token.empty()) request += fmt::format("Authorization: Bearer {}\r\n", token);
  request += "\r\n";
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (base::Error err = waitFor(fd.get(), POLLOUT, deadline))
        return base::Errorf("send: {}", err);
    } else {
      return base::SysError("send", errno);
    }
  }
  // Read to the end of the body its Content-Length gives, or to the close.
  std::string raw;
  char buf[65536];
  size_t headEnd = std::string::npos;
  int64_t length = -1;
  while (headEnd == std::string::npos || length < 0 ||
         raw.size() - (headEnd + 4) < static_cast<uint64_t>(length)) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      if (raw.size() > kMaxAnswer) return base::Error::New("answer too large");
      if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
        length = contentLength(std::string_view(raw).substr(0, headEnd));
      }
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) return base::SysError("read", errno);
    if (base::Error err = waitFor(fd.get(), POLLIN, deadline)) return base::Errorf("read: {}", err);
  }
  // "HTTP/1.1 200 OK": the version, one space, three digits, and a space or the line's end.
  const bool statusLine = raw.size() >= 13 && raw.starts_with("HTTP/1.") && raw[8] == ' ' &&
                          std::isdigit(static_cast<unsigned char>(raw[9])) &&
                          std::isdigit(static_cast<unsigned char>(raw[10])) &&
                          std::isdigit(static_cast<unsigned char>(raw[11])) &&
                          (raw[12] == ' ' || raw[12] == '\r');
  if (!statusLine || headEnd == std::string::npos) return base::Error::New("not an HTTP answer");
  Answer a;
  a.status = (raw[9] - '0') * 100 + (raw[10] - '0') * 10 + (raw[11] - '0');
  a.body = raw.substr(headEnd + 4);
  if (length >= 0 && a.body.size() > static_cast<uint64_t>(length))
    a.body.resize(static_cast<size_t>(length));
  return a;
}

// ---- What the probe finds -----------------------------------------------------------------

struct Findings {
  bool apiUp = false;
  std::string apiError;  // why the API did not answer as it should
  std::map<std::string, Record> records;
  std::vector<Member> members;
  std::vector<std::string> unasked;  // members tmux was not asked about in time
  double seconds = 0;                // the probe's own duration
};

base::Error readStatus(const std::string& body, std::map<std::string, Record>& out) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("sessions") ||
      !doc["sessions"].is_object()) {
    return base::Error::New("/status is not a status document");
  }
  for (const auto& [name, r] : doc["sessions"].items()) {
    if (!r.is_object()) continue;
    Record rec;
    if (r.contains("state") && r["state"].is_string()) rec.state = r["state"].get<std::string>();
    if (r.contains("task") && r["task"].is_string()) rec.task = r["task"].get<std::string>();
    if (r.contains("last_fail") && r["last_fail"].is_string()) {
      if (auto t = state::Instant::Parse(r["last_fail"].get<std::string>())) rec.lastFail = *t;
    }
    out.emplace(name, std::move(rec));
  }
  return {};
}

// The token from --token-file: the token alone, or the units' environment file, from its line
// NAME=TOKEN for the variable the configuration names. Else the variable itself.
std::string readToken(const Options& o, const config::Config& cfg, base::Error& err) {
  const std::string& name = cfg.MCPHTTP.BearerTokenEnv;
  std::string t;
  if (!o.tokenFile.empty()) {
    auto text = base::ReadFile(o.tokenFile, 64 * 1024);
    if (!text) {
      err = base::Errorf("reading token file {}: {}", o.tokenFile, text.error());
      return {};
    }
    t = std::move(*text);
    if (!name.empty()) {
      for (size_t at = 0; at < t.size();) {
        const size_t nl = std::min(t.find('\n', at), t.size());
        const std::string_view line(t.data() + at, nl - at);
        if (line.starts_with(name + "=")) {
          t = std::string(line.substr(name.size() + 1));
          break;
        }
        at = nl + 1;
      }
    }
    while (!t.empty() &&
           (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) {
      t.pop_back();
    }
    if (t.empty()) err = base::Errorf("token file {} holds no token", o.tokenFile);
  } else if (!name.empty()) {
    const char* v = std::getenv(name.c_str());
    t = v ? v : "";
  }
  // Checked before it goes into a request: a line break would end the header.
  if (!err && !t.empty() && !api::IsBearerToken(t)) {
    err = base::Error::New("the token holds characters a bearer token cannot carry");
  }
  return t;
}

Findings look(const Options& o, const config::Config& cfg, const std::string& token) {
  const auto start = Clock::now();
  Findings f;
  const auto deadline = start + std::chrono::nanoseconds(o.timeoutNs);
  auto address = apiAddress(cfg.MCPHTTP.Listen);
  if (!address) {
    f.apiError = address.error().Message();
  } else {
    const auto& [host, port] = *address;
    auto health = get(host, port, "/health", token, deadline);
    auto status =
        health && health->status == 200 ? get(host, port, "/status", token, deadline) : health;
    if (!health) {
      f.apiError = health.error().Message();
    } else if (health->status == 401) {
      f.apiError = "/health answered 401: the API refused the token";
    } else if (health->status != 200) {
      f.apiError = fmt::format("/health answered {}", health->status);
    } else if (!status) {
      f.apiError = status.error().Message();
    } else if (status->status != 200) {
      f.apiError = fmt::format("/status answered {}", status->status);
    } else if (base::Error err = readStatus(status->body, f.records)) {
      f.apiError = err.Message();
    } else {
      f.apiUp = true;
    }
  }
  // The daemon runs one session for a name given twice; so the probe asks once.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::string& name : lifecycle::MemberNames(cfg)) {
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  // Each question gets the daemon's limit, or what is left of the probe's own: a hung tmux
  // server must not hold the probe past the run its timer allows.
  const auto tmuxDeadline = start + std::chrono::nanoseconds(o.tmuxBudgetNs);
  for (const std::string& name : names) {
    Member m{.name = name};
    const auto left = tmuxDeadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      f.unasked.push_back(name);
    } else {
      tmux::ExecClient client(std::min<std::chrono::nanoseconds>(tmux::kCommandTimeout, left));
      m.alive = client.HasSession(name);
      m.asked = true;
    }
    if (auto it = f.records.find(name); it != f.records.end()) m.record = &it->second;
    f.members.push_back(std::move(m));
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// ---- Reports ------------------------------------------------------------------------------

double age(const state::Instant& t, const state::Instant& now) {
  return static_cast<double>(now.sec - t.sec) + (now.nsec - t.nsec) / 1e9;
}

// A text for the plugin line with "|" written \x7c, since the first "|" of the line starts its
// performance data.
std::string noPipe(std::string text) {
  for (size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at)) {
    text.replace(at, 1, "\\x7c");
  }
  return text;
}

std::string shown(std::string_view text) { return noPipe(base::Quote(text)); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + shown(n);
  return out;
}

int pluginReport(const Options& o, const Findings& f, std::string& out) {
  const state::Instant now = state::Instant::Now();
  std::vector<std::string> missing, failed, recent;
  for (const Member& m : f.members) {
    if (m.asked && !m.alive) missing.push_back(m.name);
    if (m.record == nullptr) continue;
    if (m.record->state == "failed") {
      failed.push_back(m.name);
    } else if (m.record->lastFail && age(*m.record->lastFail, now) * 1e9 <= o.recentNs) {
      recent.push_back(m.name);
    }
  }
  Status status = kOK;
  std::string text;
  if (!f.apiUp) {
    status = kCritical;
    text = "API did not answer: " + f.apiError;
  }
  if (!missing.empty()) {
    status = kCritical;
    text += fmt::format("{}{} of {} members missing from tmux: {}", text.empty() ? "" : "; ",
                        missing.size(), f.members.size(), joined(missing));
  }
  if (!failed.empty() || !recent.empty()) {
    if (status == kOK) status = kWarning;
    if (!failed.empty()) {
      text += fmt::format("{}failed: {}", text.empty() ? "" : "; ", joined(failed));
    }
    if (!recent.empty()) {
      text += fmt::format("{}failed within {}: {}", text.empty() ? "" : "; ",
                          base::FormatDuration(o.recentNs), joined(recent));
    }
  }
  if (!f.unasked.empty()) {
    if (status == kOK) status = kUnknown;
    text += fmt::format("{}tmux did not answer in time about {} members", text.empty() ? "" : "; ",
                        f.unasked.size());
  }
  if (status == kOK) text = fmt::format("{} members alive", f.members.size());
  const size_t alive = f.members.size() - missing.size() - f.unasked.size();
  out = fmt::format("TARNWELL {} - {} | members={} alive={} failed={} records={} time={:.3f}s\n",
                    kStatusWords[status], text, f.members.size(), alive, failed.size(),
                    f.records.size(), f.seconds);
  if (o.verbose) {
    out += fmt::format("{:<24} {:<10} {:<6} {:<32} {}\n", "member", "record", "alive",
                       "last failure (age)", "task");
    for (const Member& m : f.members) {
      if (!m.asked) continue;
      std::string fail = "-";
      if (m.record != nullptr && m.record->lastFail) {
        fail = fmt::format("{} ({:.0f}s)", m.record->lastFail->RFC3339(),
                           age(*m.record->lastFail, now));
      }
      out +=
          fmt::format("{:<24} {:<10} {:<6} {:<32} {}\n", noPipe(m.name),
                      m.record != nullptr ? m.record->state : "-", m.alive ? "yes" : "no", fail,
                      m.record != nullptr && !m.record->task.empty() ? shown(m.record->task) : "-");
    }
  }
  return status;
}

// A label value of the exposition format: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Seconds since the epoch as an exact decimal, also before 1970 (-0.5 is sec -1, nsec 5e8).
std::string decimalSeconds(const state::Instant& t) {
  if (t.sec >= 0 || t.nsec == 0) return fmt::format("{}.{:09}", t.sec, t.nsec);
  return fmt::format("-{}.{:09}", -(t.sec + 1), 1'000'000'000 - t.nsec);
}

std::string prometheusReport(const Findings& f) {
  std::string out;
  auto family = [&](std::string_view name, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
  };
  family("tarnwell_up", "1 when the tarnwell API answered /health and /status.");
  out += fmt::format("tarnwell_up {}\n", f.apiUp ? 1 : 0);
  family("tarnwell_session_alive", "1 when tmux has the configured member's session.");
  for (const Member& m : f.members) {
    if (!m.asked) continue;  // no sample rather than a wrong one
    out += fmt::format("tarnwell_session_alive{{session=\"{}\"}} {}\n", label(m.name),
                       m.alive ? 1 : 0);
  }
  family("tarnwell_session_state", "1 for the state word of the member's record.");
  for (const Member& m : f.members) {
    if (m.record == nullptr) continue;
    out += fmt::format("tarnwell_session_state{{session=\"{}\",state=\"{}\"}} 1\n", label(m.name),
                       label(m.record->state));
  }
  family("tarnwell_session_last_fail_timestamp_seconds",
         "When the member's record last failed, in seconds since the epoch.");
  for (const Member& m : f.members) {
    if (m.record == nullptr || !m.record->lastFail) continue;
    out += fmt::format("tarnwell_session_last_fail_timestamp_seconds{{session=\"{}\"}} {}\n",
                       label(m.name), decimalSeconds(*m.record->lastFail));
  }
  family("tarnwell_records", "Records in the daemon's /status answer.");
  out += fmt::format("tarnwell_records {}\n", f.records.size());
  family("tarnwell_probe_duration_seconds", "How long this probe took.");
  out += fmt::format("tarnwell_probe_duration_seconds {:.6f}\n", f.seconds);
  return out;
}

// The whole text at path or nothing: a temporary file beside it, renamed over it, so that a
// collector reading the folder never sees half a file.
base::Error writeAtomically(const std::string& path, std::string_view text) {
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  // O_EXCL: a file or link already at the temporary name is never written through.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return base::SysError("open", tmp, errno);
  // Readable by the collector's user whatever the umask.
  base::Error failed;
  if (::fchmod(fd.get(), 0644) != 0 || (failed = base::WriteAll(fd.get(), text)) ||
      ::fsync(fd.get()) != 0) {
    const int code = failed ? failed.Errno() : errno;
    ::unlink(tmp.c_str());
    return base::SysError("write", tmp, code);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return base::SysError("rename", path, code);
  }
  base::SyncFolderOf(path);
  return {};
}

// ---- Command line -------------------------------------------------------------------------

// Plugins answer on standard output, a usage error included, with status UNKNOWN.
int usage(std::string_view message) {
  (void)base::WriteAll(STDOUT_FILENO, message.empty()
                                          ? std::string("TARNWELL UNKNOWN - usage error\n")
                                          : fmt::format("TARNWELL UNKNOWN - {}", message));
  (void)base::WriteAll(STDOUT_FILENO, kUsage);
  return kUnknown;
}

// Options as flags with one or two hyphens, values after a space or "=".
bool parse(std::vector<std::string> args, Options& o, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    if (flag.starts_with("--")) flag.erase(0, 1);
    if (const size_t eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto duration = [&](int64_t& into) {
      auto text = take();
      if (!text) {
        error = fmt::format("{} needs a value\n", args[i]);
        return false;
      }
      auto ns = config::ParseDuration(*text);
      if (!ns || *ns <= 0) {
        error = fmt::format("invalid duration for {}: {}\n", flag, *text);
        return false;
      }
      into = *ns;
      return true;
    };
    if (flag == "-v" && !value) {
      o.verbose = true;
    } else if (flag == "-prometheus" && !value) {
      o.prometheus = true;
    } else if (flag == "-config" || flag == "-token-file" || flag == "-output") {
      auto text = take();
      if (!text) {
        error = fmt::format("{} needs a value\n", args[i]);
        return false;
      }
      (flag == "-config" ? o.config : flag == "-token-file" ? o.tokenFile : o.output) = *text;
    } else if (flag == "-recent") {
      if (!duration(o.recentNs)) return false;
    } else if (flag == "-timeout") {
      if (!duration(o.timeoutNs)) return false;
    } else {
      error = fmt::format("unknown option: {}\n", args[i]);
      return false;
    }
  }
  if (!o.output.empty() && !o.prometheus) {
    error = "--output goes with --prometheus\n";
    return false;
  }
  return true;
}

int run(const Options& o) {
  auto cfg = config::Load(o.config);
  if (!cfg) {
    const std::string line =
        fmt::format("TARNWELL UNKNOWN - config load failed: {}\n", cfg.error().Message());
    (void)base::WriteAll(o.prometheus ? STDERR_FILENO : STDOUT_FILENO, line);
    return kUnknown;
  }
  base::Error tokenErr;
  const std::string token = readToken(o, *cfg, tokenErr);
  if (tokenErr) {
    (void)base::WriteAll(o.prometheus ? STDERR_FILENO : STDOUT_FILENO,
                         fmt::format("TARNWELL UNKNOWN - {}\n", tokenErr.Message()));
    return kUnknown;
  }
  const Findings f = look(o, *cfg, token);
  if (o.prometheus) {
    const std::string text = prometheusReport(f);
    if (o.output.empty()) return base::WriteAll(STDOUT_FILENO, text) ? kWarning : kOK;
    if (base::Error err = writeAtomically(o.output, text)) {
      (void)base::WriteAll(STDERR_FILENO, fmt::format("tarnwell-probe: {}\n", err.Message()));
      return kWarning;
    }
    return kOK;
  }
  std::string out;
  const int status = pluginReport(o, f, out);
  (void)base::WriteAll(STDOUT_FILENO, out);
  return status;
}

}  // namespace
}  // namespace tarnwell::probe

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const std::string& a : args) {
    if (a == "-h" || a == "-help" || a == "--help") {
      return tarnwell::base::WriteAll(STDOUT_FILENO, tarnwell::probe::kUsage) ? 3 : 0;
    }
    if (a == "-V" || a == "--version") {
      return tarnwell::base::WriteAll(STDOUT_FILENO,
                                      fmt::format("tarnwell-probe {}\n", tarnwell::base::kVersion))
                 ? 3
                 : 0;
    }
  }
  tarnwell::probe::Options options;
  std::string error;
  if (!tarnwell::probe::parse(args, options, error)) return tarnwell::probe::usage(error);
  return tarnwell::probe::run(options);
}
