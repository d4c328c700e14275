// tarnwell-check [-config] CONFIG [--bind-test]: loads a configuration file exactly as the
// daemon would at start and prints the configuration the daemon would run with, every default
// filled and every "~/" expanded, as YAML that loads back to the same configuration. On a file
// the daemon would refuse it prints the daemon's own fatal message, without a timestamp, and
// fails. On a file the daemon would load it also reports, on standard error, what the daemon
// accepts but the operator almost certainly did not mean: unknown keys, zeros that mean a
// default, cut fractions, member names tmux rewrites, a pool too large for one pass, folders
// that are not there, a listen address that will not work, a token no request can match.
// Operators and configuration-management tools run it before a restart.
//
// Status: 0 loaded and nothing found, 1 not loaded (or the output could not be written),
// 2 usage error, 3 loaded with findings.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnwell-check/lint.hpp"
#include "cmd/tarnwell-check/render.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"

namespace {

constexpr std::string_view kUsage = "usage: tarnwell-check [-config] CONFIG [--bind-test]\n";
constexpr int kFindings = 3;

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
  tarnwell::config::Lint lint = tarnwell::config::LintText(text);
  std::vector<tarnwell::config::Finding> host =
      tarnwell::check::HostFindings(*loaded, lint, options);
  lint.findings.insert(lint.findings.end(), host.begin(), host.end());
  std::stable_sort(lint.findings.begin(), lint.findings.end(),
                   [](const auto& a, const auto& b) { return a.line < b.line; });
  if (lint.findings.empty()) return 0;
  const std::string file = tarnwell::config::expandHome(path);
  std::string report;
  for (const auto& f : lint.findings) report += tarnwell::check::FormatFinding(file, f);
  (void)WriteAll(STDERR_FILENO, report);
  return kFindings;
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
  return check(paths[0], options);
}
