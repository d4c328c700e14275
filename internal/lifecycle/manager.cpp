#include "internal/lifecycle/manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tarnwell::lifecycle {

namespace {

using std::chrono::steady_clock;

constexpr std::string_view kDefaultPrefix = "qel-auto-";
constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(15);
constexpr int64_t kCaptureLines = 5;

// Calls visit(name, workdir, autonomous) for every member of the pool in its fixed
// order: dedicated entries as configured, then autonomous indices 0 .. min-1.
// Names are neither checked nor de-duplicated; a name listed twice is visited twice.
template <class Visit>
void forEachMember(const config::Config& cfg, Visit&& visit) {
  for (const auto& d : cfg.Pool.Dedicated) visit(d.Name, d.Project, false);
  // Taken once per walk, so every autonomous name of one walk shares it.
  const std::string prefix = AutonomousPrefix(cfg);
  const std::string noWorkdir;
  for (int64_t i = 0; i < cfg.Pool.Autonomous.Min; ++i)
    visit(sessionName(prefix, i), noWorkdir, true);
}

// The decimal digits of n, with no sign for n >= 0 and no leading zeros.
std::string itoa(int64_t n) { return fmt::format("{}", n); }

// The text, or "<nil>" when there is none.
std::string deref(const std::optional<std::string>& s) { return s ? *s : std::string("<nil>"); }

}  // namespace

std::string sessionName(std::string_view prefix, int64_t i) {
  std::string name(prefix);
  name += itoa(i);
  return name;
}

std::string AutonomousPrefix(const config::Config& cfg) {
  return cfg.Pool.Autonomous.Prefix.empty() ? std::string(kDefaultPrefix)
                                            : cfg.Pool.Autonomous.Prefix;
}

std::optional<int64_t> AutonomousIndex(std::string_view name, std::string_view prefix,
                                       int64_t min) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int64_t i = 0;
  for (char c : digits) {
    if (!base::IsDigitASCII(c)) return std::nullopt;
    // Past min anyway, and min is an int64 too.
    if (i > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    i = i * 10 + (c - '0');
  }
  if (i >= min) return std::nullopt;
  return i;
}

PoolMembers::PoolMembers(const config::Config& cfg)
    : prefix_(AutonomousPrefix(cfg)), autonomous_(std::max<int64_t>(cfg.Pool.Autonomous.Min, 0)) {
  for (const auto& d : cfg.Pool.Dedicated) {
    if (!first_.emplace(d.Name, dedicated_.size()).second) continue;
    dedicated_.push_back(d.Name);
    if (auto i = AutonomousIndex(d.Name, prefix_, autonomous_)) taken_.push_back(*i);
  }
  std::sort(taken_.begin(), taken_.end());
}

std::optional<uint64_t> PoolMembers::Place(std::string_view name) const {
  if (auto it = first_.find(name); it != first_.end()) return it->second;
  const auto i = AutonomousIndex(name, prefix_, autonomous_);
  if (!i) return std::nullopt;
  // Not taken, or find would have found it: the taken indices before it are skipped.
  const auto before = std::lower_bound(taken_.begin(), taken_.end(), *i) - taken_.begin();
  return dedicated_.size() + static_cast<uint64_t>(*i - before);
}

Manager::Manager(std::shared_ptr<tmux::Client> tc, state::State& s, const config::Config& cfg)
    : tmux(std::move(tc)),
      state(&s),
      config(&cfg),
      logger(&base::ProcessLogger()),
      interval(kDefaultInterval) {}

Manager Manager::New(std::shared_ptr<tmux::Client> tc, state::State& s, const config::Config& cfg) {
  return Manager(std::move(tc), s, cfg);
}

void Manager::EnsureAllSessions() {
  tmux->StartRound();
  forEachMember(*config, [this](const std::string& name, const std::string& workdir,
                                bool autonomous) {
    if (tmux->HasSession(name)) return;
    if (base::Error err = tmux->CreateSession(name, workdir)) {
      if (autonomous) {
        logger->Printf("[lifecycle] EnsureAllSessions: failed to create autonomous session {}: {}",
                       base::Quote(name), err);
      } else {
        logger->Printf("[lifecycle] EnsureAllSessions: failed to create session {}: {}",
                       base::Quote(name), err);
      }
      return;
    }
    if (autonomous) {
      logger->Printf("[lifecycle] EnsureAllSessions: created autonomous session {}",
                     base::Quote(name));
    } else {
      logger->Printf("[lifecycle] EnsureAllSessions: created session {} (workdir={})",
                     base::Quote(name), workdir);
    }
    state->SetIdle(name);
  });
}

void Manager::reconcile() {
  tmux->StartRound();
  forEachMember(*config, [this](const std::string& name, const std::string& workdir, bool) {
    reconcileSession(name, workdir);
  });
}

void Manager::reconcileSession(const std::string& name, const std::string& workdir) {
  const bool live = tmux->HasSession(name);
  // Read whatever tmux answered: the copy is all the decision looks at, and no
  // other task writes records, so it cannot go stale before our own writes.
  const std::optional<state::SessionState> record = state->GetSession(name);

  if (live) {
    if (!record || record->State != state::kWorking) return;
    base::Result<std::string> tail = tmux->CapturePaneTail(name, kCaptureLines);
    if (!tail) {
      logger->Printf("[lifecycle] reconcile: cannot capture pane for {}: {}", base::Quote(name),
                     tail.error());
    }
    return;
  }

  if (!record || record->State.empty() || record->State == state::kIdle) {
    logger->Printf("[lifecycle] RECREATED: session {} was absent (state=idle) \u2014 creating",
                   base::Quote(name));
    if (base::Error err = tmux->CreateSession(name, workdir)) {
      logger->Printf("[lifecycle] reconcile: failed to recreate {}: {}", base::Quote(name), err);
      return;
    }
    state->SetIdle(name);
    return;
  }

  if (record->State == state::kWorking) {
    logger->Printf(
        "[lifecycle] RECOVERED: session {} crashed while working (task={}) \u2014 marking failed "
        "and recreating",
        base::Quote(name), deref(record->Task));
    state->SetFailed(name);
    if (base::Error err = tmux->CreateSession(name, workdir)) {
      logger->Printf("[lifecycle] reconcile: failed to recreate {} after recovery: {}",
                     base::Quote(name), err);
      return;
    }
    state->SetIdle(name);
    return;
  }
  // Any other word, "failed" among them: left alone until the daemon starts again.
}

namespace detail {

TickSchedule afterPass(steady_clock::time_point next, std::chrono::nanoseconds period,
                       steady_clock::time_point now) {
  if (next > now) return {next, false};
  // The first tick that fell due during the pass waits; the rest collapse into it,
  // and the schedule stays on the grid.
  const int64_t fired = (now - next) / period + 1;
  return {next + fired * period, true};
}

}  // namespace detail

void Manager::Run(std::stop_token ctx) {
  // Nothing ever notifies this variable: the wait ends at the deadline or when ctx
  // is cancelled, which the stop-token overload of wait_until watches for us.
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  const auto never = [] { return false; };

  const std::chrono::nanoseconds period = interval;
  if (period <= std::chrono::nanoseconds::zero()) {
    // A period of zero or less has no grid to keep; rather than spin, do no pass.
    wake.wait(lock, ctx, never);
    return;
  }

  detail::TickSchedule tick{steady_clock::now() + period, false};
  for (;;) {
    if (!tick.pending) {
      wake.wait_until(lock, ctx, tick.next, never);
      if (ctx.stop_requested()) return;
      tick.next += period;
    } else if (ctx.stop_requested()) {
      return;
    }
    reconcile();
    tick = detail::afterPass(tick.next, period, steady_clock::now());
  }
}

}  // namespace tarnwell::lifecycle
