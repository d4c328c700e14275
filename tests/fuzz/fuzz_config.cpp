// The whole configuration decoding, bytes to Config or error. Properties: decoding is
// deterministic (the same record or the same message twice); a failure has a message; Load of
// the same bytes from a file gives exactly Decode's outcome, wrapped as "parsing config PATH: "
// or expanded and defaulted; defaults leave no defaulted setting at zero and are idempotent; the
// lint of a file that loads keeps its findings in line order and within the file; and
// once a document has decoded, what follows it after a "---" line is never read. The run's
// -timeout bounds the time of every input (deep nesting, alias bombs).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/config/config.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace tarnwell::config;
using tarnwell::fuzz::Show;

bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same(const Config& a, const Config& b) {
  if (a.Accounts.size() != b.Accounts.size()) return false;
  for (size_t i = 0; i < a.Accounts.size(); ++i) {
    const AccountConfig& x = a.Accounts[i];
    const AccountConfig& y = b.Accounts[i];
    if (x.Name != y.Name || x.Home != y.Home || x.Limits.HourlyMsgs != y.Limits.HourlyMsgs ||
        x.Limits.WeeklyMsgs != y.Limits.WeeklyMsgs || x.Priority != y.Priority) {
      return false;
    }
  }
  if (a.Pool.Dedicated.size() != b.Pool.Dedicated.size()) return false;
  for (size_t i = 0; i < a.Pool.Dedicated.size(); ++i) {
    if (a.Pool.Dedicated[i].Name != b.Pool.Dedicated[i].Name ||
        a.Pool.Dedicated[i].Project != b.Pool.Dedicated[i].Project) {
      return false;
    }
  }
  const auto& p = a.Pool;
  const auto& q = b.Pool;
  return p.Autonomous.Prefix == q.Autonomous.Prefix && p.Autonomous.Min == q.Autonomous.Min &&
         p.Autonomous.Max == q.Autonomous.Max && p.SharedProjectsDir == q.SharedProjectsDir &&
         a.Quota.PollInterval.ns == b.Quota.PollInterval.ns &&
         sameDouble(a.Quota.Window5hThreshold, b.Quota.Window5hThreshold) &&
         sameDouble(a.Quota.WindowWeekThreshold, b.Quota.WindowWeekThreshold) &&
         a.Quota.ReactivateCooldown.ns == b.Quota.ReactivateCooldown.ns &&
         a.Checkpoint.Dir == b.Checkpoint.Dir &&
         a.Checkpoint.Interval.ns == b.Checkpoint.Interval.ns &&
         a.Checkpoint.Keep == b.Checkpoint.Keep && a.MCPHTTP.Listen == b.MCPHTTP.Listen &&
         a.MCPHTTP.BearerTokenEnv == b.MCPHTTP.BearerTokenEnv &&
         a.MCPHTTP.EnableTrigger == b.MCPHTTP.EnableTrigger;
}

// The file the path-reading entry point is given.
const tarnwell::fuzz::ScratchFile* gFile = nullptr;

void checkDefaults(const Config& c) {
  FUZZ_CHECK(!c.MCPHTTP.Listen.empty() && c.Quota.PollInterval.ns != 0 &&
                 c.Checkpoint.Interval.ns != 0 && c.Checkpoint.Keep != 0 &&
                 c.Pool.Autonomous.Min != 0 && c.Pool.Autonomous.Max != 0,
             "a defaulted setting is still zero after defaults()");
  Config again = c;
  again.defaults();
  FUZZ_CHECK(same(again, c), "defaults() is not idempotent");
}

// Line breaks as the YAML reader counts them, which is how every line number the daemon and
// the lint give is counted: CR LF is one break, and so are a lone CR, LF, NEL, LS and PS.
// Text after a UTF-16 byte order mark is read in 16-bit units of that order.
int yamlLineBreaks(std::string_view s) {
  const bool le = s.starts_with("\xff\xfe");
  const bool be = s.starts_with("\xfe\xff");
  std::vector<uint32_t> units;
  if (le || be) {
    for (size_t i = 2; i + 1 < s.size(); i += 2) {
      const auto a = static_cast<unsigned char>(s[i]);
      const auto b = static_cast<unsigned char>(s[i + 1]);
      units.push_back(le ? a | (b << 8) : (a << 8) | b);
    }
  } else {
    for (size_t i = 0; i < s.size(); ++i) {
      const std::string_view rest = s.substr(i);
      if (rest.starts_with("\xc2\x85")) {
        units.push_back(0x85);
        i += 1;
      } else if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) {
        units.push_back(0x2028);
        i += 2;
      } else {
        units.push_back(static_cast<unsigned char>(s[i]));
      }
    }
  }
  int breaks = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    if (u == '\r' && i + 1 < units.size() && units[i + 1] == '\n') ++i;
    if (u == '\r' || u == '\n' || u == 0x85 || u == 0x2028 || u == 0x2029) ++breaks;
  }
  return breaks;
}

// The lint of a file that loads: findings in line order, each on a line of the file that
// names a key, with a problem to show; every line it records within the file.
void checkLint(std::string_view yaml) {
  const Lint lint = LintText(yaml);
  const int lines = yamlLineBreaks(yaml) + 1;
  int last = 0;
  for (const Finding& f : lint.findings) {
    FUZZ_CHECK(f.line >= last, "findings out of line order: {} after {}", f.line, last);
    FUZZ_CHECK(f.line >= 0 && f.line <= lines, "a finding at line {} of {}", f.line, lines);
    FUZZ_CHECK(!f.key.empty() && !f.problem.empty(), "a finding without a key or a problem");
    last = f.line;
  }
  for (const auto& [key, line] : lint.lines) {
    FUZZ_CHECK(line >= 1 && line <= lines, "{} recorded at line {} of {}", key, line, lines);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Path expansion reads HOME: fix it so that expansions are the same on every machine.
  ::setenv("HOME", "/home/fuzz", 1);
  static const tarnwell::fuzz::ScratchFile file("config.yaml");
  gFile = &file;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view yaml = tarnwell::fuzz::AsText(data, size);
  auto first = Decode(yaml);
  auto second = Decode(yaml);
  FUZZ_CHECK(first.ok() == second.ok(), "decoding twice: ok {} then {}", first.ok(), second.ok());

  gFile->Write(yaml);
  auto loaded = Load(gFile->Path());
  FUZZ_CHECK(loaded.ok() == first.ok(), "Load ok={} but Decode ok={}", loaded.ok(), first.ok());

  if (!first.ok()) {
    const std::string& m = first.error().Message();
    FUZZ_CHECK(!m.empty(), "an error without a message");
    FUZZ_CHECK(m == second.error().Message(), "two messages for one input: {} and {}", Show(m),
               Show(second.error().Message()));
    const std::string want = "parsing config " + gFile->Path() + ": " + m;
    FUZZ_CHECK(loaded.error().Message() == want, "Load said {} instead of {}",
               Show(loaded.error().Message()), Show(want));
    return 0;
  }
  FUZZ_CHECK(same(*first, *second), "decoding twice gave two records");

  Config expanded = *first;
  expanded.expandPaths();
  expanded.defaults();
  FUZZ_CHECK(same(*loaded, expanded), "Load differs from Decode + expandPaths + defaults");
  checkDefaults(*loaded);
  checkLint(yaml);

  // Only the first document counts: a later one, even a broken one, changes nothing. Tried
  // only where the first document is known to exist (it set something: a stream of comments
  // alone would make the appended one the first), after a final line break (which a block
  // scalar at the very end would otherwise gain) and not after UTF-16 text.
  const bool utf16 = yaml.starts_with("\xff\xfe") || yaml.starts_with("\xfe\xff");
  if (utf16 || !yaml.ends_with('\n') || same(*first, Config{})) return 0;
  std::string more(yaml);
  more += "---\n{[&x *x: \"\n";
  auto withMore = Decode(more);
  FUZZ_CHECK(withMore.ok(), "a later document broke the decoding: {}", withMore.error().Message());
  FUZZ_CHECK(same(*withMore, *first), "a later document changed the record");
  return 0;
}
