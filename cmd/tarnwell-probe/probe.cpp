#include "cmd/tarnwell-probe/probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "cmd/tarnwell-probe/ask.hpp"
#include "internal/lifecycle/manager.hpp"
#include "internal/tmux/client.hpp"

namespace tarnwell::probe {
namespace {

// /health, then /status, into f. With tokenFault (the token could not be read), /health is
// asked without one, only to learn whether the API answers, and the API is not read.
void askApi(const Options& o, const config::Config& cfg, const std::string& token,
            const base::Error& tokenFault, const lifecycle::PoolMembers& pool,
            Clock::time_point start, Findings& f) {
  auto fail = [&](Failure failure) {
    f.api = failure.api;
    f.apiError = std::move(failure.text);
  };
  auto address = ApiAddress(cfg.MCPHTTP.Listen);
  if (!address) return fail({Api::kDown, address.error().Message()});
  Target t{.host = address->first,
           .port = address->second,
           .token = token,
           .owners = {::geteuid(), 0},
           .deadline = start + std::chrono::nanoseconds(o.timeoutNs)};
  if (o.daemonUser) t.owners.push_back(*o.daemonUser);
  // A 401 is an answer: the daemon runs, and what fails is the probe's own token.
  auto refused = [&](std::string_view path) {
    if (!token.empty())
      return Failure{Api::kUnsure, fmt::format("API refused the token: {} "
                                               "answered 401",
                                               path)};
    const std::string& name = cfg.MCPHTTP.BearerTokenEnv;
    return Failure{Api::kUnsure,
                   fmt::format("a token is required: {} answered 401 and {}", path,
                               name.empty() ? "the configuration names no token variable"
                                            : fmt::format("{} is unset or empty", name))};
  };
  auto health = Get(t, "/health");
  if (auto* failure = std::get_if<Failure>(&health)) return fail(std::move(*failure));
  f.answered = true;
  if (tokenFault) return fail({Api::kUnsure, tokenFault.Message()});
  if (const int code = std::get<Answer>(health).status; code != 200) {
    return fail(code == 401 ? refused("/health")
                            : Failure{Api::kDown, fmt::format("/health answered {}", code)});
  }
  auto status = Get(t, "/status");
  if (auto* failure = std::get_if<Failure>(&status)) return fail(std::move(*failure));
  Answer& answer = std::get<Answer>(status);
  if (answer.status != 200) {
    return fail(answer.status == 401
                    ? refused("/status")
                    : Failure{Api::kDown, fmt::format("/status answered {}", answer.status)});
  }
  StatusRecords read;
  if (auto failure = ReadStatus(answer, pool, t.deadline, read)) return fail(std::move(*failure));
  f.records = read.count;
  f.memberRecords = std::move(read.members);
  f.api = Api::kUp;
}

}  // namespace

Findings Look(const Options& o, const config::Config& cfg, const std::string& token,
              const base::Error& tokenFault) {
  const auto start = Clock::now();
  Findings f;
  // The daemon runs one session for a name given twice; so the probe asks once.
  const lifecycle::PoolMembers pool(cfg);
  f.members = pool.Size();
  askApi(o, cfg, token, tokenFault, pool, start, f);
  std::vector<std::pair<uint64_t, const Records::value_type*>> placed;
  for (const auto& r : f.memberRecords) placed.emplace_back(*pool.Place(r.first), &r);
  std::sort(placed.begin(), placed.end());
  for (const auto& [place, r] : placed) f.recordsInOrder.push_back(r);
  // Each question gets the daemon's limit, or what is left of the probe's own: a hung tmux
  // server must not hold the probe past the run its timer allows. The members left when it
  // runs out are counted, never listed: the pool may hold billions. The first question tmux
  // cannot answer ends the walk too: its server, its folder or the probe's environment is
  // wrong for every member alike, and a hung server would cost each the full limit.
  auto socket = TmuxSocket();
  base::Error folder;
  if (!socket) {
    f.tmuxError = socket.error().Message();
  } else if ((folder = TmuxFolderError(*socket))) {
    f.tmuxError = folder.Message();
  } else {
    const auto tmuxDeadline = start + std::chrono::nanoseconds(o.tmuxBudgetNs);
    pool.ForEach([&](const std::string& name) {
      const auto left = tmuxDeadline - Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto limit = std::min<std::chrono::nanoseconds>(tmux::kCommandTimeout, left);
      const TmuxAnswer a = AskTmux(name, *socket, limit);
      if (a.presence == Presence::kUnknown) {
        // A question the budget cut short is one of those not asked in time.
        if (!(a.timedOut && limit < tmux::kCommandTimeout)) f.tmuxError = a.reason;
        return false;
      }
      Member m{.name = name, .alive = a.presence == Presence::kAlive};
      if (auto it = f.memberRecords.find(name); it != f.memberRecords.end()) {
        m.record = &it->second;
      }
      f.asked.push_back(std::move(m));
      return true;
    });
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

}  // namespace tarnwell::probe
