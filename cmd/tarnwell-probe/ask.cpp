#include "cmd/tarnwell-probe/ask.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/tmux/client.hpp"

extern char** environ;

namespace tarnwell::probe {
namespace {

using Clock = std::chrono::steady_clock;

// tmux's messages are a line; more is kept only as far as this and the rest read away, so
// that a chatty impostor neither blocks on a full pipe nor costs the probe its memory.
constexpr size_t kMaxOutput = 64 * 1024;

struct Ran {
  std::string output;
  base::Error err;    // it could not be run, or it ended other than by exit
  int exitCode = -1;  // when it exited
  bool timedOut = false;
};

int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Our end of the pipe stays above 2, where the child's redirections cannot clobber it (a
// probe started with a standard stream closed gets a pipe in its place).
base::Error aboveStdio(base::UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::SysError("fcntl", "F_DUPFD_CLOEXEC", errno);
  fd.reset(moved);
  return {};
}

// Reads what the pipe holds now; false at its end or on an error.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = base::RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n > 0) {
      out.append(buf,
                 std::min(static_cast<size_t>(n), kMaxOutput - std::min(out.size(), kMaxOutput)));
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

// Kills the process group of the child pid, then reaps pid. Called while pid is not yet
// reaped, so that the PID naming the group cannot be another's by then. The whole group: a
// tmux that is not one, or a script standing in for it, may have children of its own, and
// the probe leaves nothing running. A child the kill does not end within a second (stuck in
// the kernel) is left to init rather than hold the probe past its budget.
void endGroup(pid_t pid, const base::UniqueFd& pidfd) {
  ::kill(-pid, SIGKILL);
  if (pidfd) {
    pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    (void)base::RetryOnEintr([&] { return ::poll(&p, 1, 1000); });
    if (p.revents == 0) return;
  }
  (void)base::RetryOnEintr([&] { return ::waitpid(pid, nullptr, 0); });
}

// Runs tmux with args: stdin on the null device, stdout and stderr on one pipe, no other
// descriptor, default signal dispositions and an empty mask, the probe's environment, in a
// process group of its own.
Ran runTmux(const std::vector<std::string>& args, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Ran r;
  auto path = tmux::FindTmux();
  if (!path) {
    r.err = path.error();
    return r;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = base::SysError("pipe2", errno);
    return r;
  }
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  if ((r.err = aboveStdio(readEnd)) || (r.err = aboveStdio(writeEnd))) return r;
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    r.err = base::SysError("fcntl", "O_NONBLOCK", errno);
    return r;
  }

  std::vector<char*> argv{const_cast<char*>(path->c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  ::posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The probe ignores SIGPIPE; tmux, and a server it would start, must not inherit that.
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (rc != 0) {
    r.err = base::SysError("exec", *path, rc);
    return r;
  }

  // A pidfd wakes the poll when tmux ends, also while a descendant of it holds the pipe open;
  // without one (kernels before 5.3) the poll wakes every few milliseconds to ask waitpid.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool open = true;
  for (;;) {
    // Seen ended but left unreaped (WNOWAIT) until its group has been ended.
    siginfo_t info{};
    const int got = base::RetryOnEintr([&] {
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    });
    if (got < 0) {
      r.err = base::SysError("wait", errno);
      return r;
    }
    if (info.si_pid == pid) {
      if (open) drain(readEnd.get(), r.output);
      endGroup(pid, pidfd);
      if (info.si_code == CLD_EXITED) {
        r.exitCode = info.si_status;
      } else {
        r.err = base::Errorf("signal: {}", base::LowerFirstLetter(::strsignal(info.si_status)));
      }
      return r;
    }
    if (Clock::now() >= deadline) {
      endGroup(pid, pidfd);
      r.timedOut = true;
      return r;
    }
    pollfd p[2] = {{.fd = open ? readEnd.get() : -1, .events = POLLIN, .revents = 0},
                   {.fd = pidfd.get(), .events = POLLIN, .revents = 0}};
    const int wait = pidfd ? msUntil(deadline) : std::min(msUntil(deadline), 5);
    if (::poll(p, 2, wait) > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      open = drain(readEnd.get(), r.output);
    }
  }
}

std::string folderOf(const std::string& socket) { return socket.substr(0, socket.rfind('/')); }

// Why folder is not one tmux itself would use (a directory, not a link, of our real uid and
// closed to others: tmux's own test before it connects), or nothing when it is.
std::optional<std::string> folderFault(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // The pool's server made it at its start, as the pool's user: a probe that finds none
    // runs as another user or with another TMUX_TMPDIR than the pool's.
    if (errno == ENOENT)
      return fmt::format("no tmux folder {} (wrong user or TMUX_TMPDIR?)", folder);
    return fmt::format("tmux folder {}: {}", folder, base::ErrnoText(errno));
  }
  if (S_ISLNK(st.st_mode)) return fmt::format("tmux folder {} is a symbolic link", folder);
  if (!S_ISDIR(st.st_mode)) return fmt::format("tmux folder {} is not a directory", folder);
  if (st.st_uid != ::getuid()) {
    return fmt::format("tmux folder {} belongs to uid {}, not the probe's uid {} (wrong user?)",
                       folder, st.st_uid, ::getuid());
  }
  if ((st.st_mode & S_IRWXO) != 0) {
    return fmt::format("tmux folder {} has unsafe permissions", folder);
  }
  return std::nullopt;
}

// tmux 3.3 says "no server running on SOCKET" when the socket is there but nobody listens
// (ECONNREFUSED), and "error connecting to SOCKET (No such file or directory)" when there is
// none, which is how a server that never started or exited reads. Either is a definite "no
// session" only for the pool's socket, in our own folder; any other socket or reason (a
// permission, a folder gone since it was looked at) is tmux not asked.
bool noServer(std::string_view line, const std::string& socket) {
  if (line != "no server running on " + socket &&
      line != "error connecting to " + socket + " (No such file or directory)") {
    return false;
  }
  return !folderFault(folderOf(socket));
}

}  // namespace

base::Result<std::string> TmuxSocket() {
  const char* dir = std::getenv("TMUX_TMPDIR");
  char resolved[PATH_MAX];
  // tmux tries $TMUX_TMPDIR, then /tmp, skipping a path that realpath(3) refuses.
  if (dir != nullptr && *dir != '\0') {
    if (::realpath(dir, resolved) == nullptr) {
      return base::Errorf("TMUX_TMPDIR {}: {}, so tmux would ask the server under /tmp instead",
                          dir, base::ErrnoText(errno));
    }
  } else if (::realpath("/tmp", resolved) == nullptr) {
    std::strcpy(resolved, "/tmp");
  }
  return fmt::format("{}/tmux-{}/default", resolved, ::getuid());
}

base::Error TmuxFolderError(const std::string& socket) {
  if (auto fault = folderFault(folderOf(socket))) return base::Error::New(*fault);
  return {};
}

TmuxAnswer AskTmux(const std::string& name, const std::string& socket,
                   std::chrono::nanoseconds timeout) {
  // "-S": that socket and nothing else, whatever TMUX says, and with no folder made for it.
  // "=NAME": exactly that name, not a prefix or a pattern that another session would match.
  Ran r = runTmux({"-S", socket, "has-session", "-t", "=" + name}, timeout);
  if (r.timedOut) {
    return {Presence::kUnknown,
            fmt::format("has-session timed out after {}", base::FormatDuration(timeout.count())),
            true};
  }
  if (r.exitCode == 0) return {Presence::kAlive, "", false};
  std::string_view out = r.output;
  while (!out.empty() && (out.front() == '\n' || out.front() == '\r')) out.remove_prefix(1);
  std::string_view line = out.substr(0, out.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (r.exitCode == 1 && (line == "can't find session: " + name || noServer(line, socket))) {
    return {Presence::kMissing, "", false};
  }
  if (!line.empty()) return {Presence::kUnknown, std::string(line), false};
  if (r.err) return {Presence::kUnknown, r.err.Message(), false};
  return {Presence::kUnknown, fmt::format("has-session: exit status {} and no message", r.exitCode),
          false};
}

}  // namespace tarnwell::probe
