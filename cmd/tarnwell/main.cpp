// tarnwell: keeps a pool of named tmux sessions alive, records their state and
// answers /health and /status over HTTP.
//
// main reads top to bottom as the daemon's life: command line, configuration,
// state, provisioning, then the signal binding, the reconciliation and API
// threads, the wait, and the one write of the state file at the orderly stop.
// The process always ends with _exit: the other threads are never joined and
// no static destructor may run while they still work.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnwell/cli.hpp"
#include "cmd/tarnwell/memory.hpp"
#include "cmd/tarnwell/notify.hpp"
#include "internal/api/server.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"
#include "internal/lifecycle/manager.hpp"
#include "internal/state/state.hpp"
#include "internal/tmux/client.hpp"

namespace tarnwell {
namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:9090";

// A daemon started with stdin, stdout or stderr closed would hand those numbers to the
// next file it opens, and log lines written to descriptor 2 would land in it (the state
// file's temporary copy among them). Holding them on /dev/null keeps 0-2 out of reach.
void holdStandardDescriptors() {
  for (;;) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return;
    }
  }
}

// What the parent left must not change what the daemon does or reports. With SIGCHLD ignored
// the kernel reaps tmux before its status can be read, and every command would read as failed.
// A blocked SIGINT or SIGTERM would outlast start-up, where either must end the process at once.
// SIGPIPE is ignored: a log reader that goes away (a pipe to tee, a restarting shipper) must
// cost the lines written meanwhile, not the daemon and its state file. Children start with
// every signal at its default and an empty mask whatever is set here.
void settleSignals() {
  (void)::signal(SIGCHLD, SIG_DFL);
  (void)::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The API may hold up to its connection cap at once, beside tmux pipes and the state file; the
// common soft limit of 1,024 descriptors would be reached first. Returns the limit the daemon
// was started with, which every child gets back, as under a service manager: programs in the
// pool's shells that use select() or walk every possible descriptor expect the usual figure.
std::optional<rlimit> raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  const rlimit started = lim;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  return started;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started
// after it, and lets one watcher thread take them with sigwait: the first one
// raises the cancellation, later ones are absorbed until the process ends. The
// signals stay blocked through the final _exit, so a signal that arrives during
// the flush can neither interrupt it nor end the process.
void bindStopSignals(std::stop_source stop) {
  sigset_t set = stopSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    base::ProcessLogger().Fatalf("blocking SIGINT and SIGTERM: {}", base::ErrnoText(rc));
  }
  std::thread([stop, set]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) stop.request_stop();
    }
  }).detach();
}

void waitForCancellation(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

[[noreturn]] void run(const cli::CommandLine& cl, std::optional<rlimit> childNoFile) {
  base::Logger& log = base::ProcessLogger();
  log.Printf("tarnwell v{} starting (config={})", base::kVersion, cl.configPath);

  auto loaded = config::Load(cl.configPath);
  if (!loaded) log.Fatalf("config load failed: {}", loaded.error());
  const config::Config cfg = std::move(loaded).value();
  log.Printf("config loaded: {} account(s), pool min={} max={}", cfg.Accounts.size(),
             cfg.Pool.Autonomous.Min, cfg.Pool.Autonomous.Max);

  // A plain joining: an empty folder gives "/state.json", a trailing slash two.
  const std::string statePath = cfg.Checkpoint.Dir + "/state.json";
  auto store = state::State::LoadFromFile(statePath);
  if (!store) log.Fatalf("state init failed: {}", store.error());
  state::State& st = *store.value();
  log.Printf("state loaded ({} sessions tracked)", st.Sessions.size());

  auto tmuxClient = std::make_shared<tmux::ExecClient>(
      tmux::ExecOptions{.timeout = tmux::kCommandTimeout,
                        .stalledTimeout = tmux::kStalledCommandTimeout,
                        .childNoFile = childNoFile});
  lifecycle::Manager manager = lifecycle::Manager::New(tmuxClient, st, cfg);
  // Provisioning runs before the binding: until it ends, SIGINT and SIGTERM
  // end the process at once, with no state file written. The extender's thread
  // is gone before the binding, so that no thread with the signals unblocked
  // outlives it.
  {
    notify::StartExtender extend;
    manager.EnsureAllSessions();
  }

  std::stop_source stop;
  bindStopSignals(stop);

  std::thread([&manager, token = stop.get_token()] { manager.Run(token); }).detach();

  const std::string listen =
      cfg.MCPHTTP.Listen.empty() ? std::string(kDefaultListen) : cfg.MCPHTTP.Listen;
  api::Options apiOptions;
  apiOptions.onListening = [](uint16_t) { notify::Ready(); };
  apiOptions.answersFreed = memory::ReturnFreeMemory;
  std::unique_ptr<api::Server> server =
      api::Server::New(listen, st, cfg.MCPHTTP.BearerTokenEnv, std::move(apiOptions));
  std::thread([&server, &log] {
    // On the API's thread, as the API's workers are about to start.
    memory::SettleAllocator();
    base::Error err = server->Start();
    log.Fatalf("API server error: {}", err);
  }).detach();

  log.Printf("tarnwell v{} started, API on {}", base::kVersion, listen);

  waitForCancellation(stop.get_token());
  log.Print("shutdown signal received \u2014 flushing state and exiting");
  notify::Stopping();
  if (base::Error err = st.Flush()) log.Printf("state flush warning: {}", err);
  // Releasing the binding is ending the process: the signals stay blocked.
  _exit(0);
}

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) {
  using tarnwell::cli::CommandLine;
  tarnwell::holdStandardDescriptors();
  tarnwell::settleSignals();
  std::optional<rlimit> childNoFile = tarnwell::raiseDescriptorLimit();
  std::vector<std::string> args(argv, argv + argc);
  CommandLine cl = tarnwell::cli::Parse(args);
  if (cl.outcome != CommandLine::Outcome::kRun) {
    (void)tarnwell::base::WriteAll(STDERR_FILENO, cl.diagnostic);
    _exit(cl.status);
  }
  tarnwell::run(cl, childNoFile);
}
