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
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"
#include "internal/state/state.hpp"
#include "internal/tmux/client.hpp"

namespace tarnwell::probe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: tarnwell-probe [-config FILE] [--recent DURATION] [--token-file FILE] [-v]\n"
    "                      [--prometheus [--output FILE]] [--timeout DURATION]\n";
constexpr std::string_view kDefaultConfig = "config.yaml";  // the daemon's default
constexpr std::string_view kDefaultPrefix = "qel-auto-";    // as the daemon names them
constexpr size_t kMaxAnswer = size_t{256} << 20;

enum Status { kOK = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
constexpr const char* kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

struct Options {
  std::string config{kDefaultConfig};
  int64_t recentNs = int64_t{15} * 60 * 1'000'000'000;
  int64_t timeoutNs = int64_t{5} * 1'000'000'000;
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
  const int n = ::poll(&p, 1, static_cast<int>(left.count()));
  if (n < 0) return base::Error::FromErrno("poll: " + base::ErrnoText(errno), errno);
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

base::Result<Answer> get(const std::string& host, const std::string& port, const std::string& path,
                         const std::string& token, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  base::UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             found->ai_protocol));
  if (!fd) return base::Error::FromErrno("socket: " + base::ErrnoText(errno), errno);
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::Errorf("connect: {}", base::ErrnoText(errno));
    if (base::Error err = waitFor(fd.get(), POLLOUT, deadline))
      return base::Errorf("connect: {}", err);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return base::Errorf("connect: {}", base::ErrnoText(soErr));
  }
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
      return base::Errorf("send: {}", base::ErrnoText(errno));
    }
  }
  std::string raw;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      if (raw.size() > kMaxAnswer) return base::Error::New("answer too large");
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) return base::Errorf("read: {}", base::ErrnoText(errno));
    if (base::Error err = waitFor(fd.get(), POLLIN, deadline)) return base::Errorf("read: {}", err);
  }
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"; the server closes after the answer.
  const size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || end == std::string::npos) {
    return base::Error::New("not an HTTP answer");
  }
  Answer a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  a.body = raw.substr(end + 4);
  return a;
}

// ---- What the probe finds -----------------------------------------------------------------

struct Findings {
  bool apiUp = false;
  std::string apiError;  // why the API did not answer as it should
  std::map<std::string, Record> records;
  std::vector<Member> members;
  double seconds = 0;  // the probe's own duration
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

std::string readToken(const Options& o, const config::Config& cfg, base::Error& err) {
  if (!o.tokenFile.empty()) {
    auto text = base::ReadFile(o.tokenFile, 64 * 1024);
    if (!text) {
      err = base::Errorf("reading token file {}: {}", o.tokenFile, text.error());
      return {};
    }
    std::string t = std::move(*text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    return t;
  }
  if (cfg.MCPHTTP.BearerTokenEnv.empty()) return {};
  const char* v = std::getenv(cfg.MCPHTTP.BearerTokenEnv.c_str());
  return v ? v : "";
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
  std::vector<std::string> names;
  for (const auto& d : cfg.Pool.Dedicated) names.push_back(d.Name);
  const std::string prefix(cfg.Pool.Autonomous.Prefix.empty() ? kDefaultPrefix
                                                              : cfg.Pool.Autonomous.Prefix);
  for (int64_t i = 0; i < cfg.Pool.Autonomous.Min; ++i)
    names.push_back(fmt::format("{}{}", prefix, i));
  tmux::ExecClient client;
  for (const std::string& name : names) {
    Member m{.name = name, .alive = client.HasSession(name)};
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

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + base::Quote(n);
  return out;
}

int pluginReport(const Options& o, const Findings& f, std::string& out) {
  const state::Instant now = state::Instant::Now();
  std::vector<std::string> missing, failed, recent;
  for (const Member& m : f.members) {
    if (!m.alive) missing.push_back(m.name);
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
  if (status == kOK) text = fmt::format("{} members alive", f.members.size());
  const size_t alive = f.members.size() - missing.size();
  out = fmt::format("TARNWELL {} - {} | members={} alive={} failed={} records={} time={:.3f}s\n",
                    kStatusWords[status], text, f.members.size(), alive, failed.size(),
                    f.records.size(), f.seconds);
  if (o.verbose) {
    out += fmt::format("{:<24} {:<10} {:<6} {:<32} {}\n", "member", "record", "alive",
                       "last failure (age)", "task");
    for (const Member& m : f.members) {
      std::string fail = "-";
      if (m.record != nullptr && m.record->lastFail) {
        fail = fmt::format("{} ({:.0f}s)", m.record->lastFail->RFC3339(),
                           age(*m.record->lastFail, now));
      }
      out += fmt::format(
          "{:<24} {:<10} {:<6} {:<32} {}\n", m.name, m.record != nullptr ? m.record->state : "-",
          m.alive ? "yes" : "no", fail,
          m.record != nullptr && !m.record->task.empty() ? base::Quote(m.record->task) : "-");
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
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::SysError("open", tmp, errno);
  if (!base::WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return base::SysError("write", tmp, code);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return base::SysError("rename", tmp, code);
  }
  return {};
}

// ---- Command line -------------------------------------------------------------------------

int usage(std::string_view message) {
  (void)base::WriteAll(STDERR_FILENO, message);
  (void)base::WriteAll(STDERR_FILENO, kUsage);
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
      if (!text) return false;
      auto ns = config::ParseDuration(*text);
      if (!ns || *ns <= 0) {
        error = fmt::format("tarnwell-probe: invalid duration for {}: {}\n", flag, *text);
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
      if (!text) return false;
      (flag == "-config" ? o.config : flag == "-token-file" ? o.tokenFile : o.output) = *text;
    } else if (flag == "-recent") {
      if (!duration(o.recentNs)) return false;
    } else if (flag == "-timeout") {
      if (!duration(o.timeoutNs)) return false;
    } else {
      error = fmt::format("tarnwell-probe: unknown option: {}\n", args[i]);
      return false;
    }
  }
  if (!o.output.empty() && !o.prometheus) {
    error = "tarnwell-probe: --output goes with --prometheus\n";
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
    if (o.output.empty()) return base::WriteAll(STDOUT_FILENO, text) ? kOK : kWarning;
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
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    return tarnwell::base::WriteAll(STDOUT_FILENO, tarnwell::probe::kUsage) ? 0 : 3;
  }
  tarnwell::probe::Options options;
  std::string error;
  if (!tarnwell::probe::parse(args, options, error)) return tarnwell::probe::usage(error);
  return tarnwell::probe::run(options);
}
