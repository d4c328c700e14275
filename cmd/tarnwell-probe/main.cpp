// tarnwell-probe [-config FILE] [options]: the monitor's view of a tarnwell host. It reads the
// configuration as the daemon does (the pool, the API address and the token variable), asks
// the API for /health and /status, and asks tmux, with the daemon's question and time limit,
// whether each configured member is alive. The daemon's records say what it last saw; the
// probe says what tmux has now. What it could not find out (tmux could not be asked, the API
// refused its token) is UNKNOWN, never a member missing or the daemon down.
//
// Nothing is sent before the probe knows that the listener on the API's port is the daemon's
// (for an address on this host: its owner, from /proc/net/tcp, is the probe's own user, root or
// --daemon-user), and /status is read as it arrives, under the state reader's size and depth
// caps, keeping only what the reports show: the pool may hold billions of members and the
// answer need not be the daemon's.
//
// Output: one line and the monitoring-plugins statuses (0 OK, 1 WARNING, 2 CRITICAL,
// 3 UNKNOWN); -v adds a table. --prometheus writes the text exposition format instead, to
// standard output or atomically to --output FILE, and exits 0 once it is written (1 when it
// could not be, 3 when the configuration did not load or, the file written all the same, when
// the token could not be read), whatever the health it reports.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnwell-probe/probe.hpp"
#include "cmd/tarnwell-probe/report.hpp"
#include "cmd/tarnwell-probe/token.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"

namespace tarnwell::probe {
namespace {

constexpr std::string_view kUsage =
    "usage: tarnwell-probe [-config FILE] [--recent DURATION] [--token-file FILE] [-v]\n"
    "                      [--prometheus [--output FILE]] [--timeout DURATION]\n"
    "                      [--daemon-user USER]\n";

// Plugins answer on standard output, a usage error included, with status UNKNOWN.
int usage(std::string_view message) {
  (void)base::WriteAll(STDOUT_FILENO, message.empty()
                                          ? std::string("TARNWELL UNKNOWN - usage error\n")
                                          : fmt::format("TARNWELL UNKNOWN - {}", message));
  (void)base::WriteAll(STDOUT_FILENO, kUsage);
  return kUnknown;
}

// A user name, or a uid in decimal.
std::optional<uid_t> userId(const std::string& text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), base::IsDigitASCII)) {
    if (text.size() > 10) return std::nullopt;
    const uint64_t n = std::stoull(text);
    // (uid_t)-1 stands for "no uid" in the calls that take one.
    if (n >= UINT32_MAX) return std::nullopt;
    return static_cast<uid_t>(n);
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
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
    } else if (flag == "-daemon-user") {
      auto text = take();
      if (!text) {
        error = fmt::format("{} needs a value\n", args[i]);
        return false;
      }
      o.daemonUser = userId(*text);
      if (!o.daemonUser) {
        error = fmt::format("unknown user for {}: {}\n", flag, *text);
        return false;
      }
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
  const base::Result<std::string> read = ReadToken(o.tokenFile, cfg->MCPHTTP.BearerTokenEnv);
  const base::Error tokenErr = read ? base::Error() : read.error();
  const std::string token = read ? read.value() : std::string();
  if (tokenErr && !o.prometheus) {
    (void)base::WriteAll(STDOUT_FILENO, fmt::format("TARNWELL UNKNOWN - {}\n", tokenErr.Message()));
    return kUnknown;
  }
  // The metrics are written all the same: a file left as it was would go on saying the API
  // was read and the members alive.
  const Findings f = Look(o, *cfg, token, tokenErr);
  if (o.prometheus) {
    const std::string text = PrometheusReport(f);
    int status = kOK;
    if (o.output.empty()) {
      if (base::WriteAll(STDOUT_FILENO, text)) status = kWarning;
    } else if (base::Error err = WriteAtomically(o.output, text)) {
      (void)base::WriteAll(STDERR_FILENO, fmt::format("tarnwell-probe: {}\n", err.Message()));
      status = kWarning;
    }
    if (tokenErr) {
      (void)base::WriteAll(STDERR_FILENO,
                           fmt::format("TARNWELL UNKNOWN - {}\n", tokenErr.Message()));
      return kUnknown;
    }
    return status;
  }
  std::string out;
  const int status = PluginReport(o, f, out);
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
