// tarnwell-check CONFIG: loads a configuration file exactly as the daemon would at start and
// prints the configuration the daemon would run with, every default filled and every "~/"
// expanded, as YAML that loads back to the same configuration. On a file the daemon would
// refuse it prints the daemon's own fatal message, without a timestamp, and fails. Operators
// and configuration-management tools run it before a restart.
//
// Status: 0 loaded, 1 not loaded (or the output could not be written), 2 usage error.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnwell-check/render.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"

namespace {

constexpr std::string_view kUsage = "usage: tarnwell-check CONFIG\n";

int usageError(std::string_view message) {
  (void)tarnwell::base::WriteAll(STDERR_FILENO, message);
  (void)tarnwell::base::WriteAll(STDERR_FILENO, kUsage);
  return 2;
}

bool isHelp(std::string_view a) { return a == "-h" || a == "-help" || a == "--help"; }

int check(const std::string& path) {
  using tarnwell::base::WriteAll;
  auto loaded = tarnwell::config::Load(path);
  if (!loaded) {
    // The same words as the daemon's fatal line, which adds only the timestamp.
    (void)WriteAll(STDERR_FILENO, fmt::format("config load failed: {}\n", loaded.error()));
    return 1;
  }
  if (!WriteAll(STDOUT_FILENO, tarnwell::check::Render(*loaded))) {
    const int code = errno;
    (void)WriteAll(STDERR_FILENO, fmt::format("tarnwell-check: writing standard output: {}\n",
                                              tarnwell::base::ErrnoText(code)));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && isHelp(args[0])) {
    if (args.size() > 1) return usageError("");
    return tarnwell::base::WriteAll(STDOUT_FILENO, kUsage) ? 0 : 1;
  }
  // "--" lets a path that begins with a hyphen through.
  if (!args.empty() && args[0] == "--") {
    args.erase(args.begin());
  } else if (!args.empty() && args[0].size() > 1 && args[0][0] == '-') {
    return usageError(fmt::format("tarnwell-check: unknown option: {}\n", args[0]));
  }
  if (args.size() != 1) return usageError("");
  return check(args[0]);
}
