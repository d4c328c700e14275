// Stands in for tmux in the black-box suites that check what a child of the daemon receives.
// Each run writes one JSON file into $PROBE_DIR (call-PID.json): its arguments, its open
// descriptors and what they point at, its signal mask and dispositions as the kernel reports
// them, its descriptor limits and its whole environment. Then it answers as a tmux without
// that session would: has-session exits 1, everything else 0.
//
// A program of its own rather than a shell script: a shell blocks signals while it waits for
// its own children and keeps descriptors of its own, which would blur the record.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

json descriptors() {
  json out = json::object();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out[e->d_name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  ::closedir(dir);
  return out;
}

// Two lines of /proc/self/status: the blocked and the ignored signals, as hex masks. (Handlers
// never survive an exec, and a sanitizer build of this probe installs its own.)
json signals() {
  json out = json::object();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"SigBlk", "SigIgn"}) {
      const std::string prefix = std::string(key) + ":";
      if (line.starts_with(prefix)) {
        out[key] = line.substr(line.find_first_not_of(" \t", prefix.size()));
      }
    }
  }
  return out;
}

json limit(rlim_t v) { return v == RLIM_INFINITY ? json("unlimited") : json(v); }

}  // namespace

int main(int argc, char** argv) {
  json record;
  record["args"] = json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  record["fds"] = descriptors();
  record["signals"] = signals();
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  record["nofile"] = {limit(nofile.rlim_cur), limit(nofile.rlim_max)};
  record["env"] = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr)
      record["env"][std::string(*e, static_cast<size_t>(eq - *e))] = std::string(eq + 1);
  }
  if (const char* dir = std::getenv("PROBE_DIR")) {
    std::ofstream(std::string(dir) + "/call-" + std::to_string(::getpid()) + ".json")
        << record.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return argc > 1 && std::strcmp(argv[1], "has-session") == 0 ? 1 : 0;
}
