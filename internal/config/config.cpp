// Load and the steps around decoding: reading the file whole, "~/" expansion with lexical
// cleaning, and the defaults.
#include "internal/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::config {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr std::string_view kDefaultListen = "127.0.0.1:9090";
constexpr int64_t kDefaultPollInterval = 30 * kSecond;
constexpr int64_t kDefaultCheckpointInterval = 60 * kSecond;
constexpr int64_t kDefaultKeep = 20;
constexpr int64_t kDefaultMin = 2;
constexpr int64_t kDefaultMax = 10;

void defaultText(std::string& value, std::string_view fallback) {
  if (value.empty()) value = fallback;
}

void defaultNumber(int64_t& value, int64_t fallback) {
  if (value == 0) value = fallback;
}

}  // namespace

std::string expandHome(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(path);
  std::string joined = home;
  joined += '/';
  joined += path.substr(2);
  return base::CleanPath(joined);
}

void Config::expandPaths() {
  for (AccountConfig& a : Accounts) a.Home = expandHome(a.Home);
  for (DedicatedSession& d : Pool.Dedicated) d.Project = expandHome(d.Project);
  Pool.SharedProjectsDir = expandHome(Pool.SharedProjectsDir);
  Checkpoint.Dir = expandHome(Checkpoint.Dir);
}

void Config::defaults() {
  defaultText(MCPHTTP.Listen, kDefaultListen);
  defaultNumber(Quota.PollInterval.ns, kDefaultPollInterval);
  defaultNumber(Checkpoint.Interval.ns, kDefaultCheckpointInterval);
  defaultNumber(Checkpoint.Keep, kDefaultKeep);
  defaultNumber(Pool.Autonomous.Min, kDefaultMin);
  defaultNumber(Pool.Autonomous.Max, kDefaultMax);
}

base::Result<Config> Load(std::string_view path, std::string* textOut) {
  std::string expanded = expandHome(path);
  // Read to its end, so that FIFOs and /dev/stdin work like files; a directory fails on read
  // with EISDIR.
  auto text = base::ReadFile(expanded, kMaxFileBytes);
  if (!text) return base::Errorf("reading config {}: {}", expanded, text.error());
  base::Result<Config> config = base::Error::New("out of memory");
  // Memory is the one bound the decoder cannot enforce itself; running out fails the load.
  try {
    config = Decode(*text);
  } catch (const std::bad_alloc&) {
    config = base::Error::New("out of memory");
  }
  if (!config) return base::Errorf("parsing config {}: {}", expanded, config.error());
  config->expandPaths();
  config->defaults();
  if (textOut != nullptr) *textOut = std::move(*text);
  return config;
}

}  // namespace tarnwell::config
