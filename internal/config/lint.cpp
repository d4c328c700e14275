// Findings about a configuration's own text: what the daemon accepts but an operator almost
// certainly did not mean. The daemon itself checks nothing beyond decoding; tarnwell-check
// reports these so that a typo does not pass for a setting.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/node.hpp"

namespace tarnwell::config {
namespace {

// The schema as the lint sees it: the keys Decode reads (decode.cpp), what kind of value each
// takes, and the default that a written zero stands for. tests/config holds the two to each
// other in both directions.
enum class Kind { kText, kInteger, kFloat, kBoolean, kDuration, kRecord, kList };

struct Field {
  std::string_view key;
  Kind kind;
  std::span<const Field> fields = {};  // a record's fields, or those of a list's records
  std::string_view zeroMeans = {};     // the default the daemon puts in place of 0
  // Why the daemon reads the key and then does nothing with it, when it does (README's table:
  // "used for nothing"): a zero there is no value to correct.
  std::string_view unused = {};
};

constexpr Field kLimits[] = {{"hourly_msgs", Kind::kInteger}, {"weekly_msgs", Kind::kInteger}};
constexpr Field kAccount[] = {{"name", Kind::kText},
                              {"home", Kind::kText},
                              {"limits", Kind::kRecord, kLimits},
                              {"priority", Kind::kInteger}};
constexpr Field kDedicated[] = {{"name", Kind::kText}, {"project", Kind::kText}};
constexpr Field kAutonomous[] = {
    {"prefix", Kind::kText}, {"min", Kind::kInteger, {}, "2"}, {"max", Kind::kInteger, {}, "10"}};
constexpr Field kPool[] = {{"dedicated", Kind::kList, kDedicated},
                           {"autonomous", Kind::kRecord, kAutonomous},
                           {"shared_projects_dir", Kind::kText}};
constexpr Field kQuota[] = {{"poll_interval", Kind::kDuration, {}, "30s"},
                            {"window_5h_threshold", Kind::kFloat},
                            {"window_week_threshold", Kind::kFloat},
                            {"reactivate_cooldown", Kind::kDuration}};
constexpr Field kCheckpoint[] = {
    {"dir", Kind::kText},
    {"interval", Kind::kDuration, {}, "1m", "the state is written only at the orderly stop"},
    {"keep", Kind::kInteger, {}, "20"}};
constexpr Field kMCPHTTP[] = {
    {"listen", Kind::kText}, {"bearer_token_env", Kind::kText}, {"enable_trigger", Kind::kBoolean}};
constexpr Field kDocument[] = {{"accounts", Kind::kList, kAccount},
                               {"pool", Kind::kRecord, kPool},
                               {"quota", Kind::kRecord, kQuota},
                               {"checkpoint", Kind::kRecord, kCheckpoint},
                               {"mcp_http", Kind::kRecord, kMCPHTTP}};

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key that key most likely meant: the same letters in another case, or within two
// edits (one for keys of four letters or fewer). Empty when none is that close.
std::string_view nearestKey(std::string_view key, std::span<const Field> fields) {
  if (key.size() > 64) return {};  // a key that long is no typo of ours
  std::string folded(key);
  std::transform(folded.begin(), folded.end(), folded.begin(), base::LowerASCII);
  std::string_view best;
  size_t bestDistance = 0;
  for (const Field& f : fields) {
    const size_t distance = editDistance(folded, f.key);
    const size_t allowed = f.key.size() <= 4 ? 1 : 2;
    if (distance <= allowed && (best.empty() || distance < bestDistance)) {
      best = f.key;
      bestDistance = distance;
    }
  }
  return best;
}

constexpr double kTwoTo63 = 9223372036854775808.0;

// A key shown as it is in a finding; any other is quoted, so that no key can break the one
// line a finding takes or run it to megabytes.
bool plainKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

class Linter {
 public:
  Lint result;

  // at, when not 0, is the line of an alias on the way down: the keys below were written at
  // the anchor, but they take effect where the alias uses them.
  void record(Ref ref, std::span<const Field> fields, const std::string& path, int at = 0) {
    const RawNode& n = *ref.node;
    if (ref.alias && at == 0) at = ref.line;
    if (n.kind != RawNode::Kind::Mapping) return;
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Ref& key = n.items[i];
      const Ref& value = n.items[i + 1];
      const int line = at != 0 ? at : key.line;
      if (key.node->kind != RawNode::Kind::Scalar) {
        add(line, path.empty() ? "the top level" : path,
            "a key that is a list or mapping, which the daemon ignores", "");
        continue;
      }
      const std::string_view name = key.node->text;
      if (!seen.insert(name).second) continue;  // a repeated key fails the load itself
      const std::string shown = plainKey(name) ? std::string(name) : QuoteShort(name);
      const std::string keyPath = path.empty() ? shown : path + "." + shown;
      const auto field =
          std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == name; });
      if (field == fields.end()) {
        const std::string_view near = nearestKey(name, fields);
        add(line, keyPath, "unknown key, which the daemon ignores",
            near.empty() ? std::string() : fmt::format("did you mean \"{}\"?", near));
        continue;
      }
      result.lines.emplace(keyPath, line);
      value_(line, value, *field, keyPath, at);
    }
  }

 private:
  void value_(int line, Ref ref, const Field& f, const std::string& path, int at) {
    const RawNode& n = *ref.node;
    if (ref.alias && at == 0) at = ref.line;
    switch (f.kind) {
      case Kind::kRecord:
        return record(ref, f.fields, path, at);
      case Kind::kList:
        if (n.kind != RawNode::Kind::Sequence) return;
        for (size_t i = 0; i < n.items.size(); ++i) {
          const std::string itemPath = fmt::format("{}[{}]", path, i);
          result.lines.emplace(itemPath, at != 0 ? at : n.items[i].line);
          record(n.items[i], f.fields, itemPath, at);
        }
        return;
      case Kind::kInteger:
        return integer(line, n, f, path);
      case Kind::kDuration:
        return duration(line, n, f, path);
      case Kind::kText:
      case Kind::kFloat:
      case Kind::kBoolean:
        return;
    }
  }

  void integer(int line, const RawNode& n, const Field& f, const std::string& path) {
    if (n.kind != RawNode::Kind::Scalar) return;
    const ScalarKind kind = Classify(n);
    bool isZero = false;
    if (kind == ScalarKind::Int) {
      const std::optional<int64_t> v = IntValue(n.text);
      isZero = v && *v == 0;
    } else if (kind == ScalarKind::Float) {
      // The decoder refuses what an int64 cannot hold, NaN included; a file that loads has
      // none, but the bound keeps the conversion below defined whatever the caller passes.
      const std::optional<double> v = FloatValue(n.text);
      if (!v || !(*v > -kTwoTo63 && *v < kTwoTo63)) return;
      const double cut = std::trunc(*v);
      isZero = cut == 0;
      if (cut != *v) {
        std::string problem = fmt::format("{} is not a whole number; the daemon cuts it to {}",
                                          ShortNumber(n.text), static_cast<int64_t>(cut));
        if (isZero && !f.zeroMeans.empty()) {
          problem += fmt::format(", which stands for unset, and uses {}", f.zeroMeans);
        }
        add(line, path, std::move(problem), "write a whole number");
        return;
      }
    }
    if (isZero && !f.zeroMeans.empty()) zero(line, f, path);
  }

  void duration(int line, const RawNode& n, const Field& f, const std::string& path) {
    if (f.zeroMeans.empty() || n.kind != RawNode::Kind::Scalar) return;
    if (Classify(n) == ScalarKind::Null) return;
    base::Result<int64_t> ns = ParseDuration(n.text);
    if (ns && *ns == 0) zero(line, f, path);
  }

  void zero(int line, const Field& f, const std::string& path) {
    if (!f.unused.empty()) {
      add(line, path,
          fmt::format("0 stands for unset ({}), though the daemon uses the key for nothing: {}",
                      f.zeroMeans, f.unused),
          "remove the key");
      return;
    }
    add(line, path, fmt::format("0 stands for unset; the daemon uses {}", f.zeroMeans),
        fmt::format("write {} to say so, or remove the key", f.zeroMeans));
  }

  void add(int line, std::string key, std::string problem, std::string hint) {
    result.findings.push_back(Finding{.line = line,
                                      .key = std::move(key),
                                      .problem = std::move(problem),
                                      .hint = std::move(hint)});
  }
};

}  // namespace

Lint LintText(std::string_view yamlText) {
  Linter linter;
  auto tree = ParseTree(yamlText);
  if (!tree) return {};
  linter.record(tree->root, kDocument, "");
  std::stable_sort(linter.result.findings.begin(), linter.result.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return std::move(linter.result);
}

std::vector<std::string> SchemaPaths() {
  std::vector<std::string> out;
  auto walk = [&](auto&& self, std::span<const Field> fields, const std::string& path) -> void {
    for (const Field& f : fields) {
      std::string p = path.empty() ? std::string(f.key) : path + "." + std::string(f.key);
      if (f.kind == Kind::kList) p += "[]";
      out.push_back(p);
      self(self, f.fields, p);
    }
  };
  walk(walk, kDocument, "");
  return out;
}

}  // namespace tarnwell::config
