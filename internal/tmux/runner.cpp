#include "internal/tmux/runner.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::tmux::runner {

namespace {

using Clock = std::chrono::steady_clock;

// How much of the search path a "not found" error shows: enough for any PATH a person wrote.
constexpr size_t kShownPathBytes = 512;

// ---- descriptors and children ---------------------------------------------------------

using base::UniqueFd;

// Blocks until pid has ended and is reaped; its wait status.
int reap(pid_t pid) {
  int status = 0;
  base::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  return status;
}

struct Ended {
  int status;     // as waitpid reports it
  int waitErrno;  // when waitpid failed and status means nothing
};

// Owns a started child: one that is still running when the owner goes is killed and reaped,
// so no path out of Run leaves a process or a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    // A pidfd (always close-on-exec) lets one poll wait for the child's end and its output
    // together; without one (kernels before 5.3) Run reads the pipe to its end of file and
    // then polls waitpid.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill();
  }

  // How the child ended, or nothing while it still runs. A failed wait (a process whose
  // SIGCHLD is ignored has its children reaped by the kernel) counts as an end whose status
  // is unknown.
  std::optional<Ended> tryReap() {
    int status = 0;
    const pid_t r = base::RetryOnEintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (r == 0) return std::nullopt;
    pid_ = -1;
    if (r < 0) return Ended{0, errno};
    return Ended{status, 0};
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(pid_);
    pid_ = -1;
  }

  int pidfd() const { return pidfd_.get(); }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
};

// The child's end is duplicated onto 0, 1 and 2 in the child; a pipe descriptor already
// sitting there (a daemon started with a standard stream closed) would be clobbered by the
// other redirections, so both ends are kept above 2.
base::Error moveAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::SysError("fcntl", "F_DUPFD_CLOEXEC", errno);
  fd.reset(moved);
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return base::SysError("pipe2", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto err = moveAboveStdio(p.read)) return err;
  if (auto err = moveAboveStdio(p.write)) return err;
  // Only our end: the child's end must stay blocking for it.
  int flags = ::fcntl(p.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.read.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::SysError("fcntl", "O_NONBLOCK", errno);
  }
  return p;
}

// ---- finding the executable -------------------------------------------------------------

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::eaccess(path.c_str(), X_OK) == 0;
}

}  // namespace

Found LookPath(std::string_view searchPath, std::string_view name) {
  // An empty PATH lists no folder at all, not the current one.
  for (size_t start = 0; !searchPath.empty();) {
    size_t colon = searchPath.find(':', start);
    std::string_view entry =
        searchPath.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate = fmt::format("{}/{}", entry.empty() ? "." : entry, name);
    if (isExecutableFile(candidate)) return {std::move(candidate), std::string(entry)};
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return {};
}

// A hit through a relative entry is refused rather than skipped: it names whatever the
// working folder holds, and running that would let the folder decide what is executed.
base::Result<std::string> FindInPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  if (Found hit = LookPath(path, name); !hit.path.empty()) {
    if (hit.entry.starts_with('/')) return std::move(hit.path);
    return base::Error::New(
        fmt::format("exec: \"{}\": refusing {} found through the relative PATH entry {}", name,
                    base::Quote(hit.path), base::Quote(hit.entry)));
  }
  // The search path is named: a service manager's PATH is often not the operator's.
  if (env == nullptr) {
    return base::Error::New(fmt::format("exec: \"{}\": not found: PATH is not set", name));
  }
  return base::Error::New(fmt::format("exec: \"{}\": not found in PATH {}", name,
                                      base::QuoteShort(path, kShownPathBytes)));
}

namespace {

// ---- starting the child ---------------------------------------------------------------
//
// posix_spawn cannot set a resource limit in the child, and the child must start with the
// descriptor limit the daemon was started with, not the one it raised for its connections. So
// the child is started the way posix_spawn starts one: clone with CLONE_VM | CLONE_VFORK, the
// parent's thread waiting until the child has exec'd, and the child doing nothing but system
// calls in between. It shares the parent's memory (and the calling thread's TLS) until the
// exec, so the code it runs is kept out of the sanitizers' reach and calls libc only through
// syscall(): an interceptor would record the child's calls as the parent's.

#define TARNWELL_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// The kernel's own struct sigaction (rt_sigaction), which differs from libc's.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr int kKernelSignals = 64;

// What the child needs between the clone and the exec, all prepared by the parent.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out;               // becomes 1 and 2; kept above 2 by makePipe
  long closeUpTo;        // descriptors to close when close_range is missing (old kernels)
  const rlimit* noFile;  // null keeps the parent's
  volatile int error;    // errno of the step that failed before the exec, 0 when none
};

TARNWELL_CHILD_CODE int childFailed(ChildPlan* plan) {
  plan->error = errno;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

TARNWELL_CHILD_CODE int childMain(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  // Every signal at its default: a handler of the daemon's would run on the shared memory, and
  // an ignored SIGCHLD or SIGPIPE would follow tmux, its server and every shell of the pool.
  KernelSigaction dfl;
  dfl.handler = SIG_DFL;
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  long null = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (null < 0) return childFailed(plan);
  if (null != 0) {
    if (::syscall(SYS_dup3, null, 0, 0) < 0) return childFailed(plan);
    (void)::syscall(SYS_close, null);
  }
  if (::syscall(SYS_dup3, plan->out, 1, 0) < 0) return childFailed(plan);
  if (::syscall(SYS_dup3, plan->out, 2, 0) < 0) return childFailed(plan);
  // Descriptors of the daemon that lack close-on-exec (Asio's sockets among them) stop here.
  if (::syscall(SYS_close_range, 3, ~0U, 0) < 0) {
    for (long fd = 3; fd < plan->closeUpTo; ++fd) (void)::syscall(SYS_close, fd);
  }
  // Only now: the child's table is the daemon's, whose lowest free number may lie above the
  // limit to restore, and opening /dev/null under that limit would fail with EMFILE.
  if (plan->noFile != nullptr &&
      ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, plan->noFile, nullptr) < 0) {
    return childFailed(plan);
  }
  // The parent blocked every signal around the clone; the child starts with none blocked.
  uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  (void)::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  return childFailed(plan);
}

// ThreadSanitizer takes every clone for a fork and runs its child-side bookkeeping in the
// child, which here shares our memory and so rewrites the parent's; libc's own clone, found
// past the interceptor, keeps the sanitizer out of it.
#if defined(__SANITIZE_THREAD__)
using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);
CloneCall libcClone() {
  static const CloneCall call = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* sym = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return sym != nullptr ? reinterpret_cast<CloneCall>(sym) : &::clone;
  }();
  return call;
}
#else
constexpr auto libcClone() { return &::clone; }
#endif

base::Result<pid_t> spawn(const Command& command, int out) {
  const std::string& path = command.path;
  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) current.rlim_cur = 1024;

  ChildPlan plan{
      .path = path.c_str(),
      .argv = argv.data(),
      .envp = command.envp != nullptr ? command.envp : environ,
      .out = out,
      .closeUpTo = static_cast<long>(std::min<rlim_t>(current.rlim_cur, 1 << 20)),
      .noFile = command.noFile ? &*command.noFile : nullptr,
      .error = 0,
  };
  // The child runs on this frame's array while this thread waits for its exec.
  alignas(64) char stack[32 * 1024];
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid =
      libcClone()(childMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::SysError("clone", path, cloneErrno);
  if (plan.error != 0) {
    reap(pid);
    return base::SysError("exec", path, plan.error);
  }
  return pid;
}

// ---- collecting the output --------------------------------------------------------------

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

enum class ReadEnd { kEof, kEmpty, kDeadline, kTooLarge, kFailed };

// The pipe's read end and the bounds on reading it.
struct Reading {
  int fd;
  Clock::time_point deadline;
  size_t cap;  // bytes kept at most
};

// Reads what fd holds now, stopping where a read would block (kEmpty).
ReadEnd readAvailable(const Reading& r, std::string& out, int& failure) {
  char buf[65536];
  for (;;) {
    const ssize_t n = base::RetryOnEintr([&] { return ::read(r.fd, buf, sizeof buf); });
    if (n > 0) {
      if (out.size() + static_cast<size_t>(n) > r.cap) {
        out.append(buf, r.cap - out.size());
        return ReadEnd::kTooLarge;
      }
      out.append(buf, static_cast<size_t>(n));
      if (Clock::now() >= r.deadline) return ReadEnd::kDeadline;  // a writer that never pauses
      continue;
    }
    if (n == 0) return ReadEnd::kEof;
    if (errno == EAGAIN) return ReadEnd::kEmpty;
    failure = errno;
    return ReadEnd::kFailed;
  }
}

// Reads fd to its end or until the deadline. The deadline also bounds a descendant of the
// child that keeps the pipe open after the child itself has gone.
ReadEnd readAll(const Reading& r, std::string& out, int& failure) {
  for (;;) {
    ReadEnd end = readAvailable(r, out, failure);
    if (end != ReadEnd::kEmpty) return end;
    if (Clock::now() >= r.deadline) return ReadEnd::kDeadline;
    pollfd p{r.fd, POLLIN, 0};
    if (base::RetryOnEintr([&] { return ::poll(&p, 1, msUntil(r.deadline)); }) < 0) {
      failure = errno;
      return ReadEnd::kFailed;
    }
  }
}

// Reads fd while the child runs (it may print more than the pipe holds) until the child has
// ended; kEof then means that its output is read. The caller keeps its own copy of the
// pipe's write end open, so the pipe never reaches its end of file and only the pidfd wakes
// this thread for the end: one sleep, as a shell's wait4 costs, where waiting for the end of
// file and then for the exit costs two (the kernel closes the child's descriptors before its
// exit is complete). A descendant that holds the pipe past the child's end holds nothing up.
//
// ended is left empty when the pidfd has fired but waitpid does not yet report the child (a
// tracer sees a traced child's end first); the caller then waits for it.
ReadEnd readUntilExit(const Reading& r, Child& child, std::string& out, int& failure,
                      std::optional<Ended>& ended) {
  for (;;) {
    if (Clock::now() >= r.deadline) return ReadEnd::kDeadline;
    pollfd p[2] = {{r.fd, POLLIN, 0}, {child.pidfd(), POLLIN, 0}};
    if (base::RetryOnEintr([&] { return ::poll(p, 2, msUntil(r.deadline)); }) < 0) {
      failure = errno;
      return ReadEnd::kFailed;
    }
    if (p[1].revents != 0) {
      ended = child.tryReap();
      // The kernel closes a process's descriptors before it marks it as ended, so all that
      // the child wrote is in the pipe; what a descendant writes later is not waited for.
      ReadEnd end = readAvailable(r, out, failure);
      return end == ReadEnd::kEmpty ? ReadEnd::kEof : end;
    }
    if (p[0].revents != 0) {
      ReadEnd end = readAvailable(r, out, failure);
      if (end != ReadEnd::kEmpty) return end;
    }
  }
}

// How the child ended, or nothing when it has not ended by the deadline. Polls waitpid: it
// serves where a pidfd is missing or has already fired.
std::optional<Ended> waitChild(Child& child, Clock::time_point deadline) {
  for (;;) {
    if (auto status = child.tryReap()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, std::min(msUntil(deadline), 2));
  }
}

// Empty for a child that exited with status 0; otherwise how it ended.
base::Error endError(const Ended& ended) {
  if (ended.waitErrno != 0) {
    return base::SysError("wait", ended.waitErrno);
  }
  const int status = ended.status;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text =
        name ? base::LowerFirstLetter(name) : fmt::format("signal {}", WTERMSIG(status));
    return base::Error::New(
        fmt::format("signal: {}{}", text, WCOREDUMP(status) ? " (core dumped)" : ""));
  }
  return base::Error::New(fmt::format("unexpected wait status {:#x}", status));
}

// Output past the cap is reported in the unit it was set in.
std::string capText(size_t cap) {
  if (cap % (size_t{1} << 20) == 0) return fmt::format("{} MiB", cap >> 20);
  return fmt::format("{} bytes", cap);
}

}  // namespace

Outcome Run(const Command& command) {
  const auto deadline = Clock::now() + command.timeout;
  auto pipe = makePipe();
  if (!pipe) return {"", pipe.error()};
  auto pid = spawn(command, pipe->write.get());
  if (!pid) return {"", pid.error()};
  Child child(*pid);

  std::string out;
  int failure = 0;
  std::optional<Ended> ended;
  const Reading reading{pipe->read.get(), deadline, command.maxOutput};
  ReadEnd end;
  if (child.pidfd() >= 0) {
    end = readUntilExit(reading, child, out, failure, ended);
  } else {
    pipe->write.reset();  // so that the child's end is the last one and EOF can come
    end = readAll(reading, out, failure);
  }
  pipe->read.reset();
  pipe->write.reset();
  auto timedOut = [&] {
    return Outcome{std::move(out),
                   base::Error::New(fmt::format("timed out after {}",
                                                base::FormatDuration(command.timeout.count()))),
                   true};
  };
  switch (end) {
    case ReadEnd::kEof:
    case ReadEnd::kEmpty:  // neither reader stops there
      break;
    case ReadEnd::kDeadline:
      child.kill();  // no-op effect on an ended child whose pipe a descendant holds (no pidfd)
      return timedOut();
    case ReadEnd::kTooLarge:
      child.kill();
      return {std::move(out),
              base::Error::New(fmt::format("output of more than {}", capText(command.maxOutput)))};
    case ReadEnd::kFailed:
      child.kill();
      return {std::move(out), base::SysError("read", "output", failure)};
  }
  // Without a pidfd the child may have closed its streams and still run; with one, a traced
  // child's end may not have reached us yet.
  if (!ended) ended = waitChild(child, deadline);
  if (!ended) {
    child.kill();
    return timedOut();
  }
  return {std::move(out), endError(*ended)};
}

}  // namespace tarnwell::tmux::runner
