// tarnwell-check [-config] CONFIG [--bind-test] [--unit FILE]: loads a configuration file
// exactly as the daemon would at start and prints the configuration the daemon would run with,
// every default filled and every "~/" expanded, as YAML that loads back to the same
// configuration. On a file the daemon would refuse it prints the daemon's own fatal message,
// without a timestamp, and fails. On a file the daemon would load it also reports, on standard
// error, what else ends the daemon at start (fatal: a state file it refuses, a listen address
// it cannot use) and what the daemon accepts but the operator almost certainly did not mean
// (advice: unknown keys, zeros that mean a default, cut fractions, member names tmux rewrites,
// a pool too large for one pass, folders that are not there, a token no request can match, no
// tmux, a shell that ends at once). With --unit it predicts the daemon's environment and user
// from the systemd unit that runs it instead of taking the check's own.
// Operators and configuration-management tools run it before a restart.
//
// Status: 0 loaded and nothing found, 1 not loaded or a fatal finding (or the output could not
// be written), 2 usage error, 3 loaded with advice only: the daemon starts.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnwell-check/lint.hpp"
#include "cmd/tarnwell-check/render.hpp"
#include "cmd/tarnwell-check/unit.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tarnwell-check [-config] CONFIG [--bind-test] [--unit FILE]\n";
constexpr int kFatal = 1;
constexpr int kAdvice = 3;

int usageError(std::string_view message) {
  (void)tarnwell::base::WriteAll(STDERR_FILENO, message);
  (void)tarnwell::base::WriteAll(STDERR_FILENO, kUsage);
  return 2;
}

bool isHelp(std::string_view a) { return a == "-h" || a == "-help" || a == "--help"; }

int check(const std::string& path, const tarnwell::check::HostOptions& options) {
  using tarnwell::base::WriteAll;
  std::string text;
  auto loaded = tarnwell::config::Load(path, &text);
  if (!loaded) {
    // The same words as the daemon's fatal line, which adds only the timestamp.
    (void)WriteAll(STDERR_FILENO, fmt::format("config load failed: {}\n", loaded.error()));
    return 1;
  }
  if (tarnwell::base::Error err = WriteAll(STDOUT_FILENO, tarnwell::check::Render(*loaded))) {
    (void)WriteAll(STDERR_FILENO, fmt::format("tarnwell-check: writing standard output: {}\n",
                                              tarnwell::base::ErrnoText(err.Errno())));
    return 1;
  }
  using tarnwell::check::Finding;
  using tarnwell::check::Kind;
  const tarnwell::config::Lint lint = tarnwell::config::LintText(text);
  std::vector<Finding> findings;
  for (const auto& f : lint.findings)
    findings.push_back(Finding{.at = f, .kind = Kind::kAdvice, .file = {}});
  for (Finding& f : tarnwell::check::HostFindings(*loaded, lint, options)) {
    findings.push_back(std::move(f));
  }
  // The configuration's lines in order, then the unit's.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.file.empty() != b.file.empty()) return a.file.empty();
    return a.at.line < b.at.line;
  });
  if (findings.empty()) return 0;
  const std::string file = tarnwell::config::expandHome(path);
  std::string report;
  bool fatal = false;
  for (const Finding& f : findings) {
    report += tarnwell::check::FormatFinding(file, f);
    fatal = fatal || f.kind == Kind::kFatal;
  }
  (void)WriteAll(STDERR_FILENO, report);
  return fatal ? kFatal : kAdvice;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (tarnwell-check FILE | head -1) must end in status 1 with a
  // message, not in SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && isHelp(args[0])) {
    if (args.size() > 1) return usageError("");
    return tarnwell::base::WriteAll(STDOUT_FILENO, kUsage) ? 1 : 0;
  }
  tarnwell::check::HostOptions options;
  std::vector<std::string> paths;
  std::optional<std::string> unit;
  bool sawConfigFlag = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Lets a path that begins with a hyphen through.
      paths.insert(paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "--bind-test" || a == "-bind-test") {
      options.bindTest = true;
    } else if (a == "--unit" || a == "-unit") {
      if (unit || i + 1 == args.size()) return usageError("");
      unit = args[++i];
    } else if (a.starts_with("--unit=") || a.starts_with("-unit=")) {
      if (unit) return usageError("");
      unit = a.substr(a.find('=') + 1);
    } else if (a == "-config" || a == "--config") {
      if (sawConfigFlag || i + 1 == args.size()) return usageError("");
      sawConfigFlag = true;
      paths.push_back(args[++i]);
    } else if (a.starts_with("-config=") || a.starts_with("--config=")) {
      // The daemon's own spellings of the flag.
      if (sawConfigFlag) return usageError("");
      sawConfigFlag = true;
      paths.push_back(a.substr(a.find('=') + 1));
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError(fmt::format("tarnwell-check: unknown option: {}\n", a));
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 1) return usageError("");
  tarnwell::check::DaemonEnvironment env;
  if (unit) {
    auto read = tarnwell::check::UnitEnvironment(*unit);
    if (!read) return usageError(fmt::format("tarnwell-check: --unit: {}\n", read.error()));
    env = std::move(read).value();
  } else {
    env = tarnwell::check::CurrentEnvironment();
  }
  options.env = &env;
  if (!unit) return check(paths[0], options);
  // The file is named from the operator's side, but the daemon expands the "~/" in it with the
  // HOME the unit gives it (none for root without User=: the paths then stay as written).
  const std::string path = tarnwell::config::expandHome(paths[0]);
  if (const std::string* home = env.Get("HOME")) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  return check(path, options);
}
