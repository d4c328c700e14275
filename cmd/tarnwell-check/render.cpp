#include "cmd/tarnwell-check/render.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "internal/base/base.hpp"

namespace tarnwell::check {
namespace {

// The escape for a character that must not stand as it is, or nothing.
std::optional<std::string> escapeFor(char32_t cp) {
  switch (cp) {
    case U'\0':
      return "\\0";
    case U'\a':
      return "\\a";
    case U'\b':
      return "\\b";
    case U'\t':
      return "\\t";
    case U'\n':
      return "\\n";
    case U'\v':
      return "\\v";
    case U'\f':
      return "\\f";
    case U'\r':
      return "\\r";
    case 0x1B:
      return "\\e";
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    default:
      break;
  }
  // C0 controls, DEL and C1 controls (U+0085 is a line break in YAML 1.1).
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return fmt::format("\\x{:02x}", uint32_t{cp});
  // Line and paragraph separators are line breaks in YAML 1.1 and would be folded; U+FEFF
  // reads as a byte-order mark to some readers; U+FFFE and U+FFFF are refused unescaped.
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
    return fmt::format("\\u{:04x}", uint32_t{cp});
  }
  return std::nullopt;
}

// Appends lines of block YAML at a given depth.
class Writer {
 public:
  void key(int depth, std::string_view k, std::string_view value) {
    indent(depth);
    out_ += k;
    out_ += ':';
    if (!value.empty()) {
      out_ += ' ';
      out_ += value;
    }
    out_ += '\n';
  }
  // "- " in front of the first key of a list entry that is a mapping.
  void entryKey(int depth, std::string_view k, std::string_view value) {
    indent(depth);
    out_ += "- ";
    key(0, k, value);
  }
  std::string take() { return std::move(out_); }

 private:
  void indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }
  std::string out_;
};

std::string integer(int64_t v) { return fmt::format("{}", v); }
std::string duration(const config::Duration& d) { return base::FormatDuration(d.ns); }
std::string boolean(bool v) { return v ? "true" : "false"; }

void accounts(Writer& w, const std::vector<config::AccountConfig>& list) {
  if (list.empty()) {
    w.key(0, "accounts", "[]");
    return;
  }
  w.key(0, "accounts", "");
  for (const auto& a : list) {
    w.entryKey(1, "name", QuoteYAML(a.Name));
    w.key(2, "home", QuoteYAML(a.Home));
    w.key(2, "limits", "");
    w.key(3, "hourly_msgs", integer(a.Limits.HourlyMsgs));
    w.key(3, "weekly_msgs", integer(a.Limits.WeeklyMsgs));
    w.key(2, "priority", integer(a.Priority));
  }
}

void pool(Writer& w, const config::PoolConfig& p) {
  w.key(0, "pool", "");
  if (p.Dedicated.empty()) {
    w.key(1, "dedicated", "[]");
  } else {
    w.key(1, "dedicated", "");
    for (const auto& d : p.Dedicated) {
      w.entryKey(2, "name", QuoteYAML(d.Name));
      w.key(3, "project", QuoteYAML(d.Project));
    }
  }
  w.key(1, "autonomous", "");
  w.key(2, "prefix", QuoteYAML(p.Autonomous.Prefix));
  w.key(2, "min", integer(p.Autonomous.Min));
  w.key(2, "max", integer(p.Autonomous.Max));
  w.key(1, "shared_projects_dir", QuoteYAML(p.SharedProjectsDir));
}

}  // namespace

std::string QuoteYAML(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t cp = 0;
    const size_t len = base::DecodeUtf8(text, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (std::optional<std::string> esc = escapeFor(cp)) {
      out += *esc;
    } else {
      out += text.substr(0, len);
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string FloatYAML(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  // {fmt}'s default is the shortest text that reads back to the same double.
  std::string s = fmt::format("{}", v);
  // Keep it a float to a reader's eye: 1 becomes 1.0 (an integer would load the same).
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string Render(const config::Config& cfg) {
  Writer w;
  accounts(w, cfg.Accounts);
  pool(w, cfg.Pool);
  w.key(0, "quota", "");
  w.key(1, "poll_interval", duration(cfg.Quota.PollInterval));
  w.key(1, "window_5h_threshold", FloatYAML(cfg.Quota.Window5hThreshold));
  w.key(1, "window_week_threshold", FloatYAML(cfg.Quota.WindowWeekThreshold));
  w.key(1, "reactivate_cooldown", duration(cfg.Quota.ReactivateCooldown));
  w.key(0, "checkpoint", "");
  w.key(1, "dir", QuoteYAML(cfg.Checkpoint.Dir));
  w.key(1, "interval", duration(cfg.Checkpoint.Interval));
  w.key(1, "keep", integer(cfg.Checkpoint.Keep));
  w.key(0, "mcp_http", "");
  w.key(1, "listen", QuoteYAML(cfg.MCPHTTP.Listen));
  w.key(1, "bearer_token_env", QuoteYAML(cfg.MCPHTTP.BearerTokenEnv));
  w.key(1, "enable_trigger", boolean(cfg.MCPHTTP.EnableTrigger));
  return w.take();
}

}  // namespace tarnwell::check
