#include "cmd/tarnwell-check/lint.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnwell-check/shell.hpp"
#include "internal/api/server.hpp"
#include "internal/base/base.hpp"
#include "internal/lifecycle/manager.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::check {
namespace {

constexpr std::string_view kNotSaved =
    "the state will not be saved, and the stop will still report success";

class Host {
 public:
  Host(const config::Lint& lint, std::vector<Finding>& out) : lint_(lint), out_(out) {}

  // The line of key, else of the nearest enclosing entry or record that the file gives.
  int lineOf(std::string key) const {
    while (true) {
      if (auto it = lint_.lines.find(key); it != lint_.lines.end()) return it->second;
      const size_t cut = key.find_last_of(".[");
      if (cut == std::string::npos) return 0;
      key.resize(cut);
    }
  }

  void add(const std::string& key, std::string problem, std::string hint) {
    push(key, std::move(problem), std::move(hint), Kind::kAdvice);
  }
  void fatal(const std::string& key, std::string problem, std::string hint) {
    push(key, std::move(problem), std::move(hint), Kind::kFatal);
  }

 private:
  void push(const std::string& key, std::string problem, std::string hint, Kind kind) {
    out_.push_back(Finding{.at = config::Finding{.line = lineOf(key),
                                                 .key = key,
                                                 .problem = std::move(problem),
                                                 .hint = std::move(hint)},
                           .kind = kind,
                           .file = {}});
  }

  const config::Lint& lint_;
  std::vector<Finding>& out_;
};

// What stands at path: "" for a folder, else why it is not one.
std::string notAFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? "does not exist"
                                               : "cannot be read: " + base::ErrnoText(errno);
  }
  return S_ISDIR(st.st_mode) ? "" : "is not a folder";
}

void projects(const config::Config& cfg, Host& host) {
  for (size_t i = 0; i < cfg.Pool.Dedicated.size(); ++i) {
    const std::string& project = cfg.Pool.Dedicated[i].Project;
    if (project.empty()) continue;
    if (project[0] != '/') {
      // Checked here it would be against this check's folder, not the daemon's.
      host.add(fmt::format("pool.dedicated[{}].project", i),
               fmt::format("{} is relative, so the folder depends on where the daemon and its "
                           "tmux server start (the service user's home under the unit)",
                           base::Quote(project)),
               "name an absolute folder, or one under \"~/\"");
      continue;
    }
    const std::string why = notAFolder(project);
    if (why.empty()) continue;
    host.add(fmt::format("pool.dedicated[{}].project", i),
             fmt::format("{} {}; tmux starts the session's shell in another folder",
                         base::Quote(project), why),
             "create the folder or correct the path");
  }
}

// What tmux does not keep as written in a session name, or "" when it keeps the name. Seen
// with tmux 3.3: "." and ":" become "_", a backslash and control characters are stored
// escaped, "#" starts a format that new-session expands (w#{host} becomes the host's name),
// and a "$" is expanded too. tests/deploy holds the list to tmux itself.
std::string_view tmuxRewrites(std::string_view name) {
  if (name.find_first_of(".:") != std::string_view::npos) {
    return "tmux turns \".\" and \":\" into \"_\"";
  }
  if (name.find('#') != std::string_view::npos) return "tmux expands \"#\" as a format";
  // A "$" at the very end of a longer name is the one that tmux was seen to keep.
  if (const size_t d = name.find('$');
      d != std::string_view::npos && (d + 1 < name.size() || name.size() == 1)) {
    return "tmux expands \"$\"";
  }
  for (unsigned char c : name) {
    if (c == '\\') return "tmux stores a backslash escaped";
    if (c < 0x20 || c == 0x7F) return "tmux stores control characters escaped";
  }
  return {};
}

void names(const config::Config& cfg, Host& host) {
  const std::string prefix = lifecycle::AutonomousPrefix(cfg);
  const int64_t min = cfg.Pool.Autonomous.Min;
  std::map<std::string_view, size_t> first;
  for (size_t i = 0; i < cfg.Pool.Dedicated.size(); ++i) {
    const std::string& name = cfg.Pool.Dedicated[i].Name;
    const std::string key = fmt::format("pool.dedicated[{}].name", i);
    if (name.empty()) {
      host.add(key, "an empty name, which tmux refuses: creating the member fails at every pass",
               "give the member a name");
      continue;
    }
    if (std::string_view why = tmuxRewrites(name); !why.empty()) {
      host.add(key,
               fmt::format("{}: {}, so the daemon never finds the session under its name and "
                           "tries to create it again at every pass",
                           config::QuoteShort(name), why),
               "use letters, digits, \"-\" and \"_\"");
    }
    if (auto [it, inserted] = first.emplace(name, i); !inserted) {
      host.add(key,
               fmt::format("{} is also pool.dedicated[{}]; the daemon runs one session for both",
                           config::QuoteShort(name), it->second),
               "give each member its own name");
    } else if (const auto index = lifecycle::AutonomousIndex(name, prefix, min)) {
      host.add(key,
               fmt::format("{} is also the name of autonomous member {}; the daemon runs one "
                           "session for both",
                           config::QuoteShort(name), *index),
               "rename the member or change pool.autonomous.prefix");
    }
  }
  if (std::string_view why = tmuxRewrites(prefix); !why.empty() && min > 0) {
    host.add("pool.autonomous.prefix",
             fmt::format("{}: {}, so the daemon never finds the autonomous sessions under their "
                         "names and tries to create them again at every pass",
                         config::QuoteShort(prefix), why),
             "use letters, digits, \"-\" and \"_\"");
  }
}

// A setting of the kernel's under /proc/sys/fs, -1 when it cannot be read.
int fsSetting(const char* name) {
  base::Result<std::string> text = base::ReadFile(std::string("/proc/sys/fs/") + name, 64);
  if (!text || text->empty() || !base::IsDigitASCII((*text)[0])) return -1;
  return std::atoi(text->c_str());
}

std::string userName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? fmt::format("{}, uid {}", pw->pw_name, uid) : fmt::format("uid {}", uid);
}

// The owner can change what the folder allows; root can write it whatever it allows. The
// daemon's own user is no other writer, even when the check runs as root for it.
bool foreignOwner(const struct stat& st, uid_t daemon) {
  return st.st_uid != ::geteuid() && st.st_uid != daemon && st.st_uid != 0;
}

// Why users other than this one can write the folder st describes, as the words of a finding;
// empty when none can, or when the kernel keeps them from planting links and files in it. The
// daemon itself neither follows a link nor writes into another user's file at its tmp path, but
// such users can still replace or remove state.json, or plant what the daemon cannot remove.
std::string otherWriters(const struct stat& st, uid_t daemon) {
  std::vector<std::string> why;
  if (foreignOwner(st, daemon)) why.push_back("owned by " + userName(st.st_uid));
  const bool everyone = (st.st_mode & S_IWOTH) != 0;
  if (everyone || (st.st_mode & S_IWGRP) != 0) {
    const std::string_view who = everyone ? "writable by every user" : "writable by its group";
    if ((st.st_mode & S_ISVTX) == 0) {
      why.push_back(fmt::format("{} and not sticky", who));
    } else if (!everyone) {
      // fs.protected_symlinks covers only sticky folders that every user can write.
      why.push_back(
          fmt::format("{}; sticky, but the kernel refuses planted links only in "
                      "folders that every user can write",
                      who));
    } else {
      std::vector<std::string_view> off;
      for (const char* name : {"protected_symlinks", "protected_regular"}) {
        if (fsSetting(name) < 1) off.push_back(name);
      }
      if (off.size() == 1) {
        why.push_back(fmt::format("{}; sticky, but fs.{} is off", who, off[0]));
      } else if (off.size() == 2) {
        why.push_back(fmt::format("{}; sticky, but fs.{} and fs.{} are off", who, off[0], off[1]));
      }
    }
  }
  std::string out;
  for (const std::string& w : why) out += (out.empty() ? "" : "; ") + w;
  return out;
}

// The README's figure ("How large a pool can be"): a pass asks tmux about each member in turn,
// and each question costs more the more sessions the server holds, so that a pass over about
// 1,000 members outlasts the 15 s period on a loaded machine.
constexpr uint64_t kAdvisedPoolSize = 600;

void poolSize(const config::Config& cfg, Host& host) {
  const uint64_t members = lifecycle::PoolMembers(cfg).Size();
  if (members <= kAdvisedPoolSize) return;
  host.add(cfg.Pool.Autonomous.Min > 0 ? "pool.autonomous.min" : "pool.dedicated",
           fmt::format("{} members, more than a pass can visit in its 15 s: each pass asks tmux "
                       "about every member in turn, and each question costs more the more "
                       "sessions the tmux server holds, so a vanished member is noticed late",
                       members),
           fmt::format("keep a pool below about {} members per tmux server; a larger fleet is "
                       "better split between daemons that each have a tmux server of their own "
                       "(their own user, or their own TMUX_TMPDIR)",
                       kAdvisedPoolSize));
}

void checkpoint(const config::Config& cfg, const DaemonEnvironment& env, Host& host) {
  const uid_t daemon = env.uid;
  const std::string& dir = cfg.Checkpoint.Dir;
  const std::string key = "checkpoint.dir";
  if (dir.empty()) {
    const bool writable = ::access("/", W_OK) == 0;
    host.add(key,
             writable ? std::string("empty, so the state file is \"/state.json\"")
                      : fmt::format("empty, so the state file is \"/state.json\", which this user "
                                    "cannot write: {}",
                                    kNotSaved),
             "name an absolute folder, such as /var/lib/tarnwell");
    return;
  }
  if (dir[0] != '/') {
    host.add(key,
             fmt::format("{} is relative, so the state file lands wherever the daemon is started "
                         "(the service user's home under the unit)",
                         base::Quote(dir)),
             "name an absolute folder, such as /var/lib/tarnwell");
    return;
  }
  // systemd creates the unit's StateDirectory= (and the like) at each start and gives it to
  // the unit's user, so what stands there before, or its absence, says nothing.
  if (env.sandbox && env.sandbox->Creates(dir) != nullptr) return;
  if (const std::string why = notAFolder(dir); !why.empty()) {
    host.add(key, fmt::format("{} {}: {}", base::Quote(dir), why, kNotSaved),
             "create the folder, owned by the user the daemon runs as");
    return;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    host.add(key,
             fmt::format("{} is not writable by this user ({}): {}", base::Quote(dir),
                         base::ErrnoText(errno), kNotSaved),
             "run the check as the daemon's user, or give that user the folder");
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  if (const std::string why = otherWriters(st, daemon); !why.empty()) {
    // A sticky folder keeps them from the daemon's own files, not from the names still free.
    const bool sticky = (st.st_mode & S_ISVTX) != 0 && !foreignOwner(st, daemon);
    host.add(key,
             fmt::format("{} can be written by users other than this one ({}): {}",
                         base::Quote(dir), why,
                         sticky ? "they can plant a state file while there is none, and files "
                                  "that keep the stop from writing it"
                                : "they can replace or remove the state file that the next "
                                  "start reads"),
             "give the folder to the user the daemon runs as, mode 700");
  }
}

// The unit's name for systemctl, from its file's name.
std::string unitName(const std::string& unitPath) {
  const std::string name = unitPath.substr(unitPath.find_last_of('/') + 1);
  return name.ends_with(".service") ? name : std::string("tarnwell.service");
}

std::string settingAt(const Sandbox::Entry& e) {
  return fmt::format("{}, line {}", e.setting, e.line);
}

// The state folder and the project folders as the daemon sees them under its unit: a
// ProtectSystem=strict, say, makes a checkpoint.dir outside the unit's StateDirectory=
// read-only, and every orderly stop then loses the state while it exits 0.
void sandbox(const config::Config& cfg, const DaemonEnvironment& env, Host& host) {
  if (!env.sandbox) return;
  using Mode = Sandbox::Mode;
  const std::string& dir = cfg.Checkpoint.Dir;
  if (dir.starts_with('/')) {
    const Sandbox::Access a = env.sandbox->Of(dir);
    const std::string dropIn = fmt::format("systemctl edit {}", unitName(env.unitPath));
    const std::string stateDirectory =
        "or keep the state in the unit's StateDirectory= (checkpoint.dir: /var/lib/tarnwell "
        "with StateDirectory=tarnwell)";
    switch (a.mode) {
      case Mode::kReadOnly:
        host.add("checkpoint.dir",
                 fmt::format("{} is read-only for the daemon under its unit ({}): the stop's "
                             "state write fails with \"read-only file system\": {}",
                             base::Quote(dir), settingAt(*a.by), kNotSaved),
                 fmt::format("open it with a drop-in, {}: [Service] ReadWritePaths={}; {}", dropIn,
                             dir, stateDirectory));
        break;
      case Mode::kInaccessible:
        host.add(
            "checkpoint.dir",
            fmt::format("{} is inaccessible to the daemon under its unit ({}): the start finds "
                        "no state file and the stop cannot write one: {}",
                        base::Quote(dir), settingAt(*a.by), kNotSaved),
            a.by->setting.starts_with("ProtectHome")
                ? fmt::format("nothing below ProtectHome=yes can be opened again: set "
                              "ProtectHome=read-only with ReadWritePaths={} in a drop-in, {}; {}",
                              dir, dropIn, stateDirectory)
                : fmt::format("take it out of InaccessiblePaths= with a drop-in, {}; {}", dropIn,
                              stateDirectory));
        break;
      case Mode::kTmpfs:
        host.add("checkpoint.dir",
                 fmt::format("{} is hidden from the daemon under its unit ({}: an empty, "
                             "read-only folder stands over it): the start finds no state file "
                             "and the stop cannot write one: {}",
                             base::Quote(dir), settingAt(*a.by), kNotSaved),
                 fmt::format("bring it back with a drop-in, {}: [Service] BindPaths={}; {}", dropIn,
                             dir, stateDirectory));
        break;
      case Mode::kPrivateTmp:
        host.add("checkpoint.dir",
                 fmt::format("{} is in the /tmp of its own that the daemon has under its unit "
                             "({}), which starts empty and is removed at every stop: no state "
                             "survives a restart",
                             base::Quote(dir), settingAt(*a.by)),
                 fmt::format("keep the state out of /tmp and /var/tmp: checkpoint.dir: "
                             "/var/lib/tarnwell with StateDirectory=tarnwell"));
        break;
      default:
        if (const Sandbox::Entry* e = env.sandbox->Creates(dir);
            e != nullptr && e->setting.starts_with("RuntimeDirectory=")) {
          host.add("checkpoint.dir",
                   fmt::format("{} is the unit's {} (line {}), which systemd removes at every "
                               "stop, after the daemon has written its state there: no state "
                               "survives a restart",
                               base::Quote(dir), e->setting, e->line),
                   "keep the state in a StateDirectory= instead (checkpoint.dir: "
                   "/var/lib/tarnwell with StateDirectory=tarnwell)");
        }
        break;
    }
  }
  // ProtectHome=read-only leaves a project folder as it is for the sessions: their tmux server
  // runs in a unit of its own and starts them there. Hidden, it is not there for a server that
  // the daemon's client starts inside this unit when none runs, nor for that server's sessions.
  for (size_t i = 0; i < cfg.Pool.Dedicated.size(); ++i) {
    const std::string& project = cfg.Pool.Dedicated[i].Project;
    if (!project.starts_with('/')) continue;
    const Sandbox::Access a = env.sandbox->Of(project);
    if (a.by == nullptr || !a.by->setting.starts_with("ProtectHome") ||
        (a.mode != Mode::kInaccessible && a.mode != Mode::kTmpfs)) {
      continue;
    }
    host.add(fmt::format("pool.dedicated[{}].project", i),
             fmt::format("{} is hidden from the daemon under its unit ({}): a tmux server that "
                         "the daemon's client starts in the unit, when none runs, starts the "
                         "session elsewhere and none of its sessions sees the homes",
                         base::Quote(project), settingAt(*a.by)),
             "run the sessions' tmux server in a unit of its own (tarnwell-tmux.service), or "
             "set ProtectHome=read-only");
  }
}

// The state file as the daemon's start reads it, by the same call and the same joining of the
// folder and the name (cmd/tarnwell/main.cpp); the daemon ends on "state init failed: ...".
// Returns whether the daemon would take it. A refusal for want of permission says something
// about the daemon only when the check runs as the daemon's user: the service's folder is
// usually closed to everyone else (StateDirectoryMode=0700).
bool stateFile(const config::Config& cfg, const DaemonEnvironment& env, Host& host) {
  auto loaded = state::State::LoadFromFile(cfg.Checkpoint.Dir + "/state.json");
  if (loaded) return true;
  const int code = loaded.error().Errno();
  if ((code == EACCES || code == EPERM) && ::geteuid() != env.uid) {
    host.add("checkpoint.dir",
             fmt::format("this user ({}) cannot read the state file, so whether the daemon, "
                         "as {}, takes it is not known: {}",
                         userName(::geteuid()), env.userName, loaded.error()),
             fmt::format("run the check as the daemon's user: sudo -u {} -H tarnwell-check ...",
                         env.userName));
    return false;
  }
  host.fatal("checkpoint.dir",
             fmt::format("the daemon ends at start: state init failed: {}", loaded.error()),
             "repair the file or move it aside; without a state.json the daemon starts with no "
             "records");
  return false;
}

// The lowest port that a user without CAP_NET_BIND_SERVICE may bind, 1024 when the setting
// cannot be read.
int unprivilegedPortStart() {
  base::Result<std::string> text =
      base::ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", 64);
  if (!text || text->empty() || !base::IsDigitASCII((*text)[0])) return 1024;
  return std::atoi(text->c_str());
}

// The API's address goes through the daemon's own listen code, bound at port 0 (or, with
// --bind-test, at its port). The daemon logs its started line before the API listens, then ends
// on the listener's error.
void listen(const config::Config& cfg, const HostOptions& options, const DaemonEnvironment& env,
            Host& host) {
  const std::string& addr = cfg.MCPHTTP.Listen;
  const std::string key = "mcp_http.listen";
  auto checked = api::CheckListenAddress(addr, options.bindTest);
  if (!checked) {
    const base::Error& err = checked.error();
    std::string hint;
    switch (err.Errno()) {
      case 0:
        hint = "write HOST:PORT, with a host this machine resolves and a port up to 65535";
        break;
      case EADDRINUSE:
        hint = "choose a free address this host has";
        break;
      case EACCES:
        hint =
            "choose a port from net.ipv4.ip_unprivileged_port_start up, or give the daemon "
            "CAP_NET_BIND_SERVICE (AmbientCapabilities= in its unit)";
        break;
      default:
        hint =
            "choose an address of one of this host's interfaces (ip address), or an empty "
            "host for every interface";
    }
    host.fatal(
        key,
        fmt::format("the daemon ends right after it starts: API server error: {}", err.Message()),
        std::move(hint));
    return;
  }
  if (checked->port == 0) {
    host.add(key,
             fmt::format("{} asks for port 0, so the kernel picks a free port at each start, "
                         "which no monitor can know, and the started line shows only the text "
                         "as written",
                         base::Quote(addr)),
             "choose a fixed port, such as 127.0.0.1:9090");
    return;
  }
  if (checked->port < unprivilegedPortStart() && !env.bindsPrivilegedPorts) {
    host.fatal(
        key,
        fmt::format("the daemon ends right after it starts: API server error: listen tcp "
                    "{}: bind: {} ({} has no CAP_NET_BIND_SERVICE for a port below {})",
                    checked->addr, base::ErrnoText(EACCES), env.userName, unprivilegedPortStart()),
        "choose a port from net.ipv4.ip_unprivileged_port_start up, or give the daemon "
        "CAP_NET_BIND_SERVICE (AmbientCapabilities= in its unit)");
  }
}

void token(const config::Config& cfg, const DaemonEnvironment& env, Host& host) {
  const std::string& name = cfg.MCPHTTP.BearerTokenEnv;
  if (name.empty()) return;
  const std::string key = "mcp_http.bearer_token_env";
  const std::string* value = env.Get(name);
  if (value == nullptr || value->empty()) {
    std::string where = env.where;
    for (const std::string& f : env.skippedFiles) {
      where += fmt::format(" (EnvironmentFile=-{} is missing)", f);
    }
    const bool unit = !env.unitPath.empty();
    host.add(key,
             fmt::format("{} is {} in {}: {}every request, /health included, gets 401", name,
                         value == nullptr ? "unset" : "empty", where,
                         unit ? "" : "if the daemon's is the same, "),
             unit ? fmt::format("set {} in an EnvironmentFile= of the unit", name)
                  : "set it where the daemon starts, with EnvironmentFile= under systemd, and "
                    "run the check with --unit to read the unit's environment");
    return;
  }
  if (auto it = env.specifiers.find(name); it != env.specifiers.end()) {
    host.add(
        key,
        fmt::format("the value of {} holds the specifier {}, which the check does not "
                    "expand, so whether a request can match it is not known",
                    name, it->second),
        fmt::format("set {} in an EnvironmentFile=, where systemd expands no specifier", name));
    return;
  }
  if (!api::IsBearerToken(*value)) {
    host.add(key,
             fmt::format("the value of {} holds characters a bearer token cannot carry, so no "
                         "request matches it and every request gets 401",
                         name),
             "use letters, digits and - . _ ~ + /, with = only at the end");
  }
}

// tmux and the shell it starts in each session: without either the pool never lives, while the
// daemon runs and /status reports its members as if all were well.
void sessions(const config::Config& cfg, const DaemonEnvironment& env, Host& host) {
  if (lifecycle::PoolMembers(cfg).Size() == 0) return;
  base::Result<std::string> tmux = FindTmux(env);
  if (!tmux) {
    const std::string* path = env.Get("PATH");
    host.add("pool",
             fmt::format("tmux is not on the daemon's PATH ({} in {}): {}, so every tmux command "
                         "fails and no member is ever created",
                         path ? base::QuoteShort(*path, 200) : std::string("unset"), env.where,
                         tmux.error().Message()),
             env.unitPath.empty()
                 ? "install tmux (apt-get install tmux), or start the daemon with a PATH that "
                   "holds it"
                 : "install tmux (apt-get install tmux), or give the unit an Environment=PATH= "
                   "that holds its folder");
  }
  const ShellChoice shell = ChooseShell(env, tmux ? *tmux : std::string());
  if (shell.from == ShellChoice::From::kFallback) return;
  if (shell.from == ShellChoice::From::kHungServer) {
    host.add(
        "pool",
        fmt::format("the tmux server at {} is there but did not answer within {}: every "
                    "tmux command will time out, so no member is ever created or found "
                    "alive, while the daemon runs",
                    shell.source,
                    base::FormatDuration(std::chrono::nanoseconds(kTmuxQuestionTimeout).count())),
        "find what holds the server (a stopped process: kill -CONT), or restart it");
    return;
  }
  const std::string why = WhyNotLoginShell(shell.path);
  if (why.empty()) return;
  std::string hint;
  switch (shell.from) {
    case ShellChoice::From::kServer:
      hint = "set-option -g default-shell /bin/bash on that server, and in the user's tmux.conf";
      break;
    case ShellChoice::From::kShellVariable:
      hint = shell.source.starts_with("SHELL in")
                 ? std::string(
                       "set SHELL to a login shell, such as /bin/bash, where the daemon "
                       "starts")
                 : fmt::format("give {} a login shell: usermod -s /bin/bash {}", env.userName,
                               env.userName);
      break;
    default:
      hint =
          fmt::format("give {} a login shell: usermod -s /bin/bash {}", env.userName, env.userName);
  }
  host.add("pool",
           fmt::format("the sessions' shell {} (from {}) {}: every session ends as soon as it "
                       "is created and is created again at every pass, while /status records "
                       "the members as idle",
                       base::Quote(shell.path), shell.source, why),
           std::move(hint));
}

}  // namespace

std::vector<Finding> HostFindings(const config::Config& cfg, const config::Lint& lint,
                                  const HostOptions& options) {
  const DaemonEnvironment& env = *options.env;
  std::vector<Finding> out;
  Host host(lint, out);
  names(cfg, host);
  poolSize(cfg, host);
  sessions(cfg, env, host);
  projects(cfg, host);
  // A state file the daemon refuses makes the folder's other faults moot.
  if (stateFile(cfg, env, host)) checkpoint(cfg, env, host);
  sandbox(cfg, env, host);
  listen(cfg, options, env, host);
  token(cfg, env, host);
  for (const UnitFinding& u : env.findings) {
    out.push_back(Finding{
        .at = config::Finding{.line = u.line, .key = u.key, .problem = u.problem, .hint = u.hint},
        .kind = u.fatal ? Kind::kFatal : Kind::kAdvice,
        .file = env.unitPath});
  }
  return out;
}

std::string FormatFinding(const std::string& file, const Finding& f) {
  const std::string& where = f.file.empty() ? file : f.file;
  std::string line = f.at.line > 0 ? fmt::format("{}:{}: ", where, f.at.line) : where + ": ";
  line += fmt::format("{}: {}", f.at.key, f.at.problem);
  if (!f.at.hint.empty()) line += fmt::format(" (hint: {})", f.at.hint);
  line += f.kind == Kind::kFatal ? " [fatal]\n" : " [advice]\n";
  return line;
}

}  // namespace tarnwell::check
