#include "cmd/tarnwell-probe/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/state/state.hpp"

namespace tarnwell::probe {
namespace {

// Names of one kind in the plugin line before the rest are only counted: a monitor shows one
// line, and a pool whose tmux server has gone would otherwise name every member in it.
constexpr size_t kListed = 10;

constexpr const char* kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// Seconds from t to now; below zero for an instant in the future.
double age(const state::Instant& t, const state::Instant& now) {
  return static_cast<double>(now.sec - t.sec) + (now.nsec - t.nsec) / 1e9;
}

// A text for the plugin line with "|" written \x7c, since the first "|" of the line starts its
// performance data.
std::string noPipe(std::string text) {
  for (size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at)) {
    text.replace(at, 1, "\\x7c");
  }
  return text;
}

std::string shown(std::string_view text) { return noPipe(base::Quote(text)); }

// Whether text is well-formed UTF-8 without a control character (C0, DEL or C1: a terminal
// reads U+009B as the start of an escape sequence, as it reads ESC [).
bool plainText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const size_t n = base::DecodeUtf8(text.substr(at), cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    at += n;
  }
  return true;
}

// A message from elsewhere (tmux's, a path from the environment) for the plugin line: as it is
// when it is plain text, quoted otherwise, and cut short, since it may be anything a program
// printed.
std::string line(std::string_view text) {
  constexpr size_t kMaxShown = 256;
  const bool plain = plainText(text);
  if (!plain) return noPipe(base::QuoteShort(text, kMaxShown));
  if (text.size() <= kMaxShown) return noPipe(std::string(text));
  return noPipe(std::string(base::PrefixAtCharBoundary(text, kMaxShown))) + "...";
}

// A state word for the table: as it is when it is a plain word (idle, failed, working), quoted
// otherwise, since the daemon's records hold whatever the state file said, escape sequences
// and line breaks included.
std::string word(std::string_view text) {
  // Empty is shown as empty, as the daemon (which reads it as idle) wrote it.
  const bool plain =
      text.empty() || (std::isalpha(static_cast<unsigned char>(text[0])) &&
                       std::all_of(text.begin(), text.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                       }));
  return plain ? std::string(text) : shown(text);
}

// Members named in the plugin line: the first few, and a count of the rest.
class Named {
 public:
  void add(const std::string& name) {
    if (first_.size() < kListed) first_.push_back(name);
    ++count_;
  }
  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string text() const {
    std::string out;
    for (const auto& n : first_) out += (out.empty() ? "" : ", ") + shown(n);
    if (count_ > first_.size()) out += fmt::format(" and {} more", count_ - first_.size());
    return out;
  }

 private:
  std::vector<std::string> first_;
  uint64_t count_ = 0;
};

// A label value of the exposition format: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Seconds since the epoch as an exact decimal, also before 1970 (-0.5 is sec -1, nsec 5e8).
std::string decimalSeconds(const state::Instant& t) {
  if (t.sec >= 0 || t.nsec == 0) return fmt::format("{}.{:09}", t.sec, t.nsec);
  return fmt::format("-{}.{:09}", -(t.sec + 1), 1'000'000'000 - t.nsec);
}

}  // namespace

int PluginReport(const Options& o, const Findings& f, std::string& out) {
  const state::Instant now = state::Instant::Now();
  Named missing, failed, recent, future;
  for (const Member& m : f.asked) {
    if (!m.alive) missing.add(m.name);
  }
  for (const auto* r : f.recordsInOrder) {
    const Record& rec = r->second;
    if (rec.state == state::kFailed) {
      failed.add(r->first);
    } else if (rec.lastFail) {
      // A failure dated ahead of now was recorded while the clock ran ahead: when it happened
      // is not known, so it is neither recent nor old.
      const double seconds = age(*rec.lastFail, now);
      if (seconds < 0) {
        future.add(r->first);
      } else if (seconds * 1e9 <= o.recentNs) {
        recent.add(r->first);
      }
    }
  }
  const uint64_t unasked = f.members - f.asked.size();
  // What was seen outranks what could not be looked at, as the Monitoring Plugins' max_state_alt
  // orders them: CRITICAL, then WARNING, then UNKNOWN, and OK only when nothing is left unknown.
  bool critical = false, warning = false, unknown = false;
  std::string text;
  if (f.api == Api::kDown) {
    critical = true;
    text = "API did not answer: " + f.apiError;
  } else if (f.api == Api::kUnsure) {
    unknown = true;
    text = line(f.apiError);
  }
  if (!missing.empty()) {
    critical = true;
    text += fmt::format("{}{} of {} members missing from tmux: {}", text.empty() ? "" : "; ",
                        missing.size(), f.members, missing.text());
  }
  if (!failed.empty() || !recent.empty() || !future.empty()) {
    warning = true;
    if (!failed.empty()) {
      text += fmt::format("{}failed: {}", text.empty() ? "" : "; ", failed.text());
    }
    if (!recent.empty()) {
      text += fmt::format("{}failed within {}: {}", text.empty() ? "" : "; ",
                          base::FormatDuration(o.recentNs), recent.text());
    }
    if (!future.empty()) {
      text +=
          fmt::format("{}failure dated in the future: {}", text.empty() ? "" : "; ", future.text());
    }
  }
  if (unasked > 0) {
    unknown = true;
    text += f.tmuxError.empty()
                ? fmt::format("{}tmux did not answer in time about {} members",
                              text.empty() ? "" : "; ", unasked)
                : fmt::format("{}tmux could not be asked about {} of {} members: {}",
                              text.empty() ? "" : "; ", unasked, f.members, line(f.tmuxError));
  }
  const Status status = critical ? kCritical : warning ? kWarning : unknown ? kUnknown : kOK;
  if (status == kOK) text = fmt::format("{} members alive", f.members);
  // A figure the probe could not learn is left out rather than given as 0: a graph would show
  // the pool gone. A daemon that gave no answer at all is down and holds no records, so those
  // read 0 then; an answer that was not the daemon's (a status other than 200, a body that is
  // no status document) says nothing of them.
  std::string perf = fmt::format("members={}", f.members);
  if (f.tmuxAnswered()) perf += fmt::format(" alive={}", f.asked.size() - missing.size());
  if (f.api == Api::kUp || (f.api == Api::kDown && !f.answered)) {
    perf += fmt::format(" failed={} records={}", failed.size(), f.records);
  }
  out = fmt::format("TARNWELL {} - {} | {} time={:.3f}s\n", kStatusWords[status], text, perf,
                    f.seconds);
  if (o.verbose) {
    out += fmt::format("{:<24} {:<10} {:<6} {:<32} {}\n", "member", "record", "alive",
                       "last failure (age)", "task");
    for (const Member& m : f.asked) {
      std::string fail = "-";
      if (m.record != nullptr && m.record->lastFail) {
        const double seconds = age(*m.record->lastFail, now);
        fail = seconds < 0 ? fmt::format("{} (in the future)", m.record->lastFail->RFC3339())
                           : fmt::format("{} ({:.0f}s)", m.record->lastFail->RFC3339(), seconds);
      }
      out += fmt::format(
          "{:<24} {:<10} {:<6} {:<32} {}\n", noPipe(m.name),
          m.record != nullptr ? word(m.record->state) : "-", m.alive ? "yes" : "no", fail,
          m.record != nullptr && !m.record->task.empty() ? shown(m.record->task) : "-");
    }
  }
  return status;
}

std::string PrometheusReport(const Findings& f) {
  std::string out;
  auto family = [&](std::string_view name, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
  };
  const bool apiOk = f.api == Api::kUp;
  family("tarnwell_up", "1 when the tarnwell API gave an HTTP answer, a refusal included.");
  out += fmt::format("tarnwell_up {}\n", f.answered ? 1 : 0);
  family("tarnwell_probe_api_ok", "1 when the probe could read the API's /health and /status.");
  out += fmt::format("tarnwell_probe_api_ok {}\n", apiOk ? 1 : 0);
  family("tarnwell_probe_tmux_ok", "1 when tmux answered about every configured member.");
  out += fmt::format("tarnwell_probe_tmux_ok {}\n", f.tmuxAnswered() ? 1 : 0);
  family("tarnwell_session_alive", "1 when tmux has the configured member's session.");
  // Members tmux did not answer about have no sample rather than a wrong one.
  for (const Member& m : f.asked) {
    out += fmt::format("tarnwell_session_alive{{session=\"{}\"}} {}\n", label(m.name),
                       m.alive ? 1 : 0);
  }
  // Records only from an answer the probe read: none is better than a stale or empty set.
  family("tarnwell_session_state", "1 for the state word of the member's record.");
  for (const auto* r : f.recordsInOrder) {
    out += fmt::format("tarnwell_session_state{{session=\"{}\",state=\"{}\"}} 1\n", label(r->first),
                       label(r->second.state));
  }
  family("tarnwell_session_last_fail_timestamp_seconds",
         "When the member's record last failed, in seconds since the epoch.");
  for (const auto* r : f.recordsInOrder) {
    if (!r->second.lastFail) continue;
    out += fmt::format("tarnwell_session_last_fail_timestamp_seconds{{session=\"{}\"}} {}\n",
                       label(r->first), decimalSeconds(*r->second.lastFail));
  }
  family("tarnwell_records", "Records in the daemon's /status answer.");
  if (apiOk) out += fmt::format("tarnwell_records {}\n", f.records);
  family("tarnwell_probe_duration_seconds", "How long this probe took.");
  out += fmt::format("tarnwell_probe_duration_seconds {:.6f}\n", f.seconds);
  return out;
}

base::Error WriteAtomically(const std::string& path, std::string_view text) {
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  // O_EXCL: a file or link already at the temporary name is never written through.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return base::SysError("open", tmp, errno);
  // Readable by the collector's user whatever the umask.
  if (::fchmod(fd.get(), 0644) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return base::SysError("write", tmp, code);
  }
  const base::DurableWriteError failed = base::WriteFileDurably(std::move(fd), tmp, path, text);
  if (!failed) return {};
  if (failed.step != base::DurableStep::kRename)
    return base::SysError(failed.Call(), tmp, failed.code);
  // Metrics are written anew at the next run: a temporary file kept would only fill the folder.
  ::unlink(tmp.c_str());
  return base::SysError("rename", path, failed.code);
}

}  // namespace tarnwell::probe
