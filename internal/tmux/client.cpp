#include "internal/tmux/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tmux/runner.hpp"

namespace tarnwell::tmux {

namespace {

constexpr std::string_view kExecutable = "tmux";

// A tmux command prints a few kilobytes; far more means something else answered, and
// collecting it without bound would cost the daemon its memory.
constexpr size_t kMaxOutput = size_t{64} << 20;

// The daemon's environment as a child gets it: NOTIFY_SOCKET lets whoever holds it speak for
// the service, and it would reach every shell of the pool through a tmux server started here.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// ---- trimming -------------------------------------------------------------------------

// True when s is exactly the UTF-8 form of one white-space character: the ASCII ones, U+0085,
// U+00A0 and the separators of categories Zs, Zl and Zp.
bool isSpaceChar(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 1:
      return s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r');
    case 2:
      return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
    case 3:
      if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;  // U+1680
      if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;  // U+3000
      if (b(0) != 0xE2) return false;
      if (b(1) == 0x81) return b(2) == 0x9F;                                   // U+205F
      return b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 ||  // U+2000..200A,
                              b(2) == 0xAF);                                   // 2028, 2029, 202F
    default:
      return false;
  }
}

// No white-space character is a prefix or a suffix of another one's bytes (each multi-byte
// form starts with a lead byte), so matching the shortest form that fits is exact.
std::string trimSpace(std::string_view s) {
  auto leading = [&] {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (isSpaceChar(s.substr(0, n))) return n;
    }
    return size_t{0};
  };
  auto trailing = [&] {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (isSpaceChar(s.substr(s.size() - n))) return n;
    }
    return size_t{0};
  };
  for (size_t n; (n = leading()) > 0;) s.remove_prefix(n);
  for (size_t n; (n = trailing()) > 0;) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

PathLookup LookUpTmux(std::string_view path) {
  runner::Found hit = runner::LookPath(path, kExecutable);
  return {std::move(hit.path), std::move(hit.entry)};
}

// A hit through a relative entry is refused rather than skipped: it names whatever the
// working folder holds, and running that would let the folder decide what is executed. The
// search path is named in the error: a service manager's PATH is often not the operator's.
base::Result<std::string> FindTmux() { return runner::FindInPath(kExecutable); }

struct ExecClient::Outcome {
  std::string output;
  base::Error err;
};

ExecClient::ExecClient(ExecOptions options) : options_(std::move(options)) {
  options_.stalledTimeout = std::min(options_.stalledTimeout, options_.timeout);
}

void ExecClient::StartRound() { stalled_.store(false, std::memory_order_relaxed); }

// A command that runs to its limit is taken as a sign that the server hangs: the commands
// after it in the round get the short limit, until one of them answers in time.
ExecClient::Outcome ExecClient::run(const std::vector<std::string>& args) {
  const bool stalled = stalled_.load(std::memory_order_relaxed);
  // Looked up afresh for each command: an upgrade or a fixed PATH folder counts at once.
  auto path = FindTmux();
  if (!path) {
    stalled_.store(false, std::memory_order_relaxed);
    return {"", path.error()};
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(kExecutable);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> envp = childEnvironment();
  runner::Outcome r = runner::Run({.path = std::move(*path),
                                   .argv = std::move(argv),
                                   .envp = envp.data(),
                                   .timeout = stalled ? options_.stalledTimeout : options_.timeout,
                                   .maxOutput = kMaxOutput,
                                   .noFile = options_.childNoFile});
  stalled_.store(r.timedOut, std::memory_order_relaxed);
  return {trimSpace(r.output), std::move(r.err)};
}

// ---- ExecClient -----------------------------------------------------------------------

// capture-pane keeps the bare session name, as its argument list is fixed. tmux reads a bare
// pane target as a window of its current session before it tries session names, so a member
// named like a window elsewhere ("bash", "0") may have that window captured instead; the
// captured text is not used, only a failure is logged.
base::Result<std::string> ExecClient::CapturePaneTail(const std::string& session, int64_t lines) {
  auto r = run({"capture-pane", "-p", "-t", session, "-S", fmt::format("-{}", lines)});
  if (r.err) {
    return base::Errorf("tmux capture-pane {}: {} ({})", base::Quote(session), r.err, r.output);
  }
  return std::move(r.output);
}

base::Error ExecClient::CreateSession(const std::string& name, const std::string& workdir) {
  std::vector<std::string> args{"new-session", "-d", "-s", name};
  if (!workdir.empty()) {
    args.emplace_back("-c");
    args.push_back(workdir);
  }
  auto r = run(args);
  if (!r.err && r.output.empty()) return {};
  // A new-session -d that made its session prints nothing. tmux 3.3a ends with status 0 also
  // when the server it had to start could not make its socket ("error creating …/default
  // (Address already in use)" or "(Read-only file system)", in a sandbox whose socket folder
  // is read-only): what it printed is then the only sign, and the session does not exist.
  if (!r.err) r.err = base::Error::New("exit status 0 with an error printed");
  return base::Errorf("tmux new-session {}: {} ({})", base::Quote(name), r.err, r.output);
}

// has-session prints nothing of use; only its status counts. "=NAME" makes tmux match the
// session name exactly: a bare NAME also resolves to a unique prefix or an fnmatch pattern, so
// qel-auto-1 would be found while only qel-auto-10 lives and a dead member would never be made
// again. Any failure at all (no server, tmux missing, a hang) reads as absent: the caller then
// tries to create the session, and a create that fails says why in its own error.
bool ExecClient::HasSession(const std::string& name) {
  return !run({"has-session", "-t", "=" + name}).err;
}

base::Error ExecClient::KillSession(const std::string& name) {
  auto r = run({"kill-session", "-t", "=" + name});
  if (!r.err) return {};
  return base::Errorf("tmux kill-session {}: {} ({})", base::Quote(name), r.err, r.output);
}

base::Error ExecClient::SendKeys(const std::string& name, const std::string& keys) {
  // send-keys takes a pane target, where "=NAME" alone names no pane; "=NAME:" is the exact
  // session's current pane.
  // "--" ends the options, so that keys such as "-l" or "-X" are sent, not read as flags.
  auto r = run({"send-keys", "-t", "=" + name + ":", "--", keys});
  if (!r.err) return {};
  return base::Errorf("tmux send-keys {}: {} ({})", base::Quote(name), r.err, r.output);
}

}  // namespace tarnwell::tmux
