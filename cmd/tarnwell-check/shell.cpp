/*
 * Works out, from a DaemonEnvironment, which tmux would run and which shell a new session would
 * get. ChooseShell takes the tmux path, forms the socket path with TmuxSocket, puts its question
 * to a running server through RunBounded, and falls back on the environment and the passwd entry
 * when that yields no shell. RunBounded hands its process to a Child, so that an early return
 * leaves no process behind. WhyNotLoginShell stands apart and judges a path by its name and the
 * system's shell list.
 */
#include "cmd/tarnwell-check/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tmux/client.hpp"

namespace tarnwell::check {
namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

// tmux's checkshell(): what it takes from SHELL or the passwd entry.
bool tmuxTakes(const std::string& shell) {
  // The slash is tested first, since access() would resolve a relative path against the check's
  // own current folder.
  return shell.starts_with('/') && ::access(shell.c_str(), X_OK) == 0;
}

// Every failure comes back as an empty string, which TmuxSocket takes as the cue to try its next
// candidate.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Owns a started child: one still running when the owner goes is killed and reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Without this guard a reaped child's -1 would reach kill(), where it means every process this
    // user may signal.
    if (pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);
    (void)wait();
  }
  int wait() {
    int status = 0;
    base::RetryOnEintr([&] { return ::waitpid(pid_, &status, 0); });
    pid_ = -1;
    return status;
  }
  // The child's status once it has ended, or nothing when it is still running at deadline: a
  // client that closed its output need not have exited.
  std::optional<int> waitUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int status = 0;
      // With WNOHANG a child that still runs gives 0, which passes both tests below and reaches
      // the deadline. The status is asked for before the clock, so a child that has already ended
      // is reported even at the deadline.
      const pid_t got = base::RetryOnEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
      if (got == pid_) {
        pid_ = -1;
        return status;
      }
      if (got < 0) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(2000);
    }
  }

 private:
  // -1 once reaped, because the kernel may then give the number to another process.
  pid_t pid_;
};

// ChooseShell recognises a hung server by this ETIMEDOUT, so the code matters as much as the text.
base::Error timedOut(std::chrono::milliseconds timeout) {
  return base::Error::FromErrno(
      fmt::format("timed out after {}",
                  base::FormatDuration(std::chrono::nanoseconds(timeout).count())),
      ETIMEDOUT);
}

}  // namespace

base::Result<std::string> FindTmux(const DaemonEnvironment& env) {
  const std::string* path = env.Get("PATH");
  // The daemon's own search, so that the two cannot part on an entry.
  tmux::PathLookup hit = tmux::LookUpTmux(path != nullptr ? *path : std::string());
  if (hit.found.empty()) return base::Error::New("it holds no tmux");
  // With PATH "bin:/usr/bin" and an executable bin/tmux, the hit's entry is "bin" and the result
  // is the error below, even if /usr/bin/tmux exists.
  if (hit.entry.starts_with('/')) return std::move(hit.found);
  return base::Error::New(
      fmt::format("the first tmux on it, {}, is found through the relative "
                  "entry {}, which the daemon refuses",
                  base::Quote(hit.found), base::Quote(hit.entry)));
}

std::string TmuxSocket(const DaemonEnvironment& env) {
  std::string dir;
  // An empty TMUX_TMPDIR counts as unset, and one that does not resolve also ends at /tmp. For uid
  // 1000 and a plain /tmp the result is "/tmp/tmux-1000/default".
  if (const std::string* t = env.Get("TMUX_TMPDIR"); t != nullptr && !t->empty()) {
    dir = realPath(*t);
  }
  if (dir.empty()) dir = realPath("/tmp");
  if (dir.empty()) dir = "/tmp";
  return fmt::format("{}/tmux-{}/default", dir, env.uid);
}

base::Result<std::string> RunBounded(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& envp,
                                     std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SysError("pipe", errno);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> entries;
  // All entries are built before any pointer into them is taken: a later push_back could
  // reallocate the vector and leave the pointers dangling.
  for (const auto& [k, v] : envp) entries.push_back(k + "=" + v);
  std::vector<char*> env;
  for (std::string& e : entries) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so this one comes last: the dup2 above still
  // needs the pipe's own descriptor.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals stay ignored across exec, and main ignores SIGPIPE; the child starts with
  // default actions and nothing blocked instead.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return base::SysError("posix_spawn", argv[0], rc);
  Child child(pid);
  // While the parent holds a write end, read() can never report end of file, and every run would
  // last until the deadline.
  writeEnd.reset();

  // One deadline covers both the output and the exit, so a slow answer leaves less time for the
  // child to end.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return timedOut(timeout);
    }
    pollfd p{.fd = readEnd.get(), .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("poll", errno);
    // The next turn finds no time left and reports the timeout.
    if (n == 0) continue;
    char buf[4096];
    // poll() also returns for a hang-up without data; read() then gives 0 and ends the loop.
    const ssize_t got = base::RetryOnEintr([&] { return ::read(readEnd.get(), buf, sizeof buf); });
    if (got < 0) return base::SysError("read", errno);
    if (got == 0) break;
    // Tested before appending, so out never grows past the limit; exactly 65536 bytes still pass.
    if (out.size() + static_cast<size_t>(got) > kMaxAnswer) {
      return base::Error::New("answer larger than 64 KiB");
    }
    out.append(buf, static_cast<size_t>(got));
  }
  // Its output has ended; the client exits right after, and one that does not by the deadline
  // is killed and reaped by the owner.
  const std::optional<int> ended = child.waitUntil(deadline);
  if (!ended) {
    return timedOut(timeout);
  }
  const int status = *ended;
  if (!WIFEXITED(status)) return base::Error::New("ended by a signal");
  if (WEXITSTATUS(status) != 0) {
    return base::Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

ShellChoice ChooseShell(const DaemonEnvironment& env, const std::string& tmux) {
  if (!tmux.empty()) {
    const std::string socket = TmuxSocket(env);
    struct stat st {};
    // Only a socket that is there is asked about; -N keeps tmux from starting a server.
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Works on a copy, so the caller's environment keeps its TMUX.
      std::map<std::string, std::string> vars = env.vars;
      vars.erase("TMUX");
      base::Result<std::string> answer =
          RunBounded({tmux, "-S", socket, "-N", "show-options", "-gv", "default-shell"}, vars,
                     kTmuxQuestionTimeout);
      if (answer && !answer->empty()) {
        return ShellChoice{.path = *answer,
                           .source = fmt::format("the default-shell option of the tmux server "
                                                 "at {}",
                                                 socket),
                           .from = ShellChoice::From::kServer};
      }
      // A server that is there but does not answer (stopped, wedged) answers the daemon no
      // better; a socket nobody listens on fails at once and is a server that has gone.
      if (!answer && answer.error().Errno() == ETIMEDOUT) {
        // The path stays empty here, so a caller must look at from before using it.
        return ShellChoice{.path = {}, .source = socket, .from = ShellChoice::From::kHungServer};
      }
    }
  }
  // A new server takes its default-shell from these, as tmux's getshell() does.
  if (const std::string* shell = env.Get("SHELL"); shell != nullptr && tmuxTakes(*shell)) {
    const std::string from =
        env.shellFromPasswd
            ? fmt::format("SHELL, which systemd sets from {}'s passwd entry", env.userName)
            : fmt::format("SHELL in {}", env.where);
    return ShellChoice{.path = *shell, .source = from, .from = ShellChoice::From::kShellVariable};
  }
  // passwdShell is unset when no account was found. A SHELL of "bash" fails for want of a slash,
  // and a passwd shell of /bin/zsh is then taken if it is executable.
  if (env.passwdShell && tmuxTakes(*env.passwdShell)) {
    return ShellChoice{.path = *env.passwdShell,
                       .source = fmt::format("{}'s passwd entry", env.userName),
                       .from = ShellChoice::From::kPasswd};
  }
  return ShellChoice{
      .path = "/bin/sh", .source = "tmux's fallback", .from = ShellChoice::From::kFallback};
}

std::string WhyNotLoginShell(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name;
  // "/usr/sbin/nologin" gives "nologin".
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (name == "nologin") return "refuses every login and ends at once";
  if (name == "false" || name == "true") return "ends at once";
  bool listed = false;
  ::setusershell();
  // getusershell() moves a cursor shared by the whole process, so two threads must not run this at
  // once.
  for (const char* s = ::getusershell(); s != nullptr; s = ::getusershell()) {
    // Compares the text exactly: /usr/bin/bash is not found by an entry /bin/bash, even where both
    // lead to one file.
    if (path == s) {
      listed = true;
      break;
    }
  }
  ::endusershell();
  if (!listed) return "is not a login shell listed in /etc/shells";
  return {};
}

}  // namespace tarnwell::check
