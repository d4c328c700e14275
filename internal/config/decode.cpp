// Decodes the node tree into a Config by the schema: unknown keys are skipped unexamined,
// type mismatches and repeated keys are collected, a bad duration stops everything.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/node.hpp"

namespace tarnwell::config {
namespace {

// 2^63 is exact as a double, while INT64_MAX would round up to it, so integer() has to test its
// upper bound with < against this value.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Walks the node tree once, writing straight into the Config. Each record method passes fields() a
// lambda that matches key names; a key that matches no branch falls through and is ignored. Scalar
// methods leave their field untouched on null, so its zero stays for defaults() to see. Mismatches
// go to problem() and the walk continues, while fatal_ stops the loops of fields() and list() at
// every level. result() is meaningful only after document() has returned.
class Decoder {
 public:
  base::Error result() const {
    // A fatal error takes precedence and drops the problems collected before it, so it is reported
    // alone.
    if (fatal_) return fatal_;
    if (problems_ == 0) return {};
    std::string message;
    for (const base::Error& e : reported_) {
      if (!message.empty()) message += "; ";
      message += e.Message();
    }
    // With 53 problems, 50 messages are joined and the text ends in "; and 3 more".
    if (problems_ > reported_.size()) {
      message += fmt::format("; and {} more", problems_ - reported_.size());
    }
    return base::Error::New(std::move(message));
  }

  void document(const Node& n, Config& c) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "accounts") return list(v, c.Accounts, &Decoder::account);
      if (key == "pool") return pool(v, c.Pool);
      if (key == "quota") return quota(v, c.Quota);
      if (key == "checkpoint") return checkpoint(v, c.Checkpoint);
      if (key == "mcp_http") return mcpHTTP(v, c.MCPHTTP);
    });
  }

 private:
  void account(const Node& n, AccountConfig& a) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "name") return text(v, a.Name);
      if (key == "home") return text(v, a.Home);
      if (key == "limits") return limits(v, a.Limits);
      if (key == "priority") return integer(v, a.Priority);
    });
  }

  void limits(const Node& n, AccountLimits& l) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "hourly_msgs") return integer(v, l.HourlyMsgs);
      if (key == "weekly_msgs") return integer(v, l.WeeklyMsgs);
    });
  }

  void pool(const Node& n, PoolConfig& p) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "dedicated") return list(v, p.Dedicated, &Decoder::dedicated);
      if (key == "autonomous") return autonomous(v, p.Autonomous);
      if (key == "shared_projects_dir") return text(v, p.SharedProjectsDir);
    });
  }

  void dedicated(const Node& n, DedicatedSession& d) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "name") return text(v, d.Name);
      if (key == "project") return text(v, d.Project);
    });
  }

  void autonomous(const Node& n, AutonomousConfig& a) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "prefix") return text(v, a.Prefix);
      if (key == "min") return integer(v, a.Min);
      if (key == "max") return integer(v, a.Max);
    });
  }

  void quota(const Node& n, QuotaConfig& q) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "poll_interval") return duration(v, q.PollInterval);
      if (key == "window_5h_threshold") return floating(v, q.Window5hThreshold);
      if (key == "window_week_threshold") return floating(v, q.WindowWeekThreshold);
      if (key == "reactivate_cooldown") return duration(v, q.ReactivateCooldown);
    });
  }

  void checkpoint(const Node& n, CheckpointConfig& c) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "dir") return text(v, c.Dir);
      if (key == "interval") return duration(v, c.Interval);
      if (key == "keep") return integer(v, c.Keep);
    });
  }

  void mcpHTTP(const Node& n, MCPHTTPConfig& m) {
    fields(n, [&](std::string_view key, const Node& v) {
      if (key == "listen") return text(v, m.Listen);
      if (key == "bearer_token_env") return text(v, m.BearerTokenEnv);
      if (key == "enable_trigger") return boolean(v, m.EnableTrigger);
    });
  }

  // Calls onField for each key of a mapping with a scalar key seen for the first time;
  // a repeated key is reported (schema key or not) and its value left alone. Keys that
  // are collections never match the schema, so they are skipped like unknown keys.
  template <class OnField>
  void fields(const Node& n, OnField&& onField) {
    // A record key with nothing after it, such as a bare "pool:", is null and keeps its zero
    // fields instead of counting as a mismatch.
    if (n.isNull()) return;
    if (!n.isMapping()) return problem(TypeMismatch(n, "record"));
    const std::vector<Ref>& items = n.raw().items;
    std::unordered_map<std::string_view, int> seen;
    // Keys and values alternate in items, hence the step of two. Testing fatal_ before each pair
    // is what ends the enclosing records too, once a nested one has failed.
    for (size_t i = 0; i + 1 < items.size() && !fatal_; i += 2) {
      const Ref& key = items[i];
      if (key.node->kind != RawNode::Kind::Scalar) continue;
      std::string_view name = key.node->text;
      auto [first, inserted] = seen.emplace(name, key.line);
      if (!inserted) {
        problem(base::Errorf("line {}: key {} repeated in {} (first at line {})", key.line,
                             QuoteShort(name), n.path(), first->second));
        continue;
      }
      onField(name, Node(n, name, items[i + 1]));
    }
  }

  // The member pointer lets one loop serve both accounts and dedicated sessions.
  template <class T>
  void list(const Node& n, std::vector<T>& out, void (Decoder::*entry)(const Node&, T&)) {
    if (n.isNull()) return;
    if (!n.isSequence()) return problem(TypeMismatch(n, "list"));
    const std::vector<Ref>& items = n.raw().items;
    // Sized before any entry is decoded, so the vector never reallocates while an entry is being
    // filled. A null entry still takes its place, as a record of zero fields.
    out.resize(items.size());
    for (size_t i = 0; i < items.size() && !fatal_; ++i) {
      (this->*entry)(Node(n, i, items[i]), out[i]);
    }
  }

  void text(const Node& n, std::string& out) {
    if (n.isNull()) return;
    if (auto err = n.decodeText(out, "text")) problem(err);
  }

  void integer(const Node& n, int64_t& out) {
    if (n.isNull()) return;
    // A list or mapping counts as Text here, so Classify sees only scalars and collections end in
    // the plain mismatch below.
    ScalarKind kind = n.isScalar() ? Classify(n.raw()) : ScalarKind::Text;
    if (kind == ScalarKind::Int) {
      auto v = IntValue(n.raw().text);
      if (!v) return problem(TypeMismatch(n, "integer", "out of range"));
      out = *v;
      return;
    }
    if (kind == ScalarKind::Float) {
      // A float's fraction is dropped toward zero; NaN fails both comparisons.
      auto v = FloatValue(n.raw().text);
      // The range test must come before the cast, since converting a double that int64_t cannot
      // hold is undefined. 1e3 becomes 1000 and -2.9 becomes -2, but 1e19 is out of range; -2^63
      // itself is accepted.
      if (!v || !(*v >= -kTwoTo63 && *v < kTwoTo63)) {
        return problem(TypeMismatch(n, "integer", "out of range"));
      }
      out = static_cast<int64_t>(*v);
      return;
    }
    problem(TypeMismatch(n, "integer"));
  }

  void floating(const Node& n, double& out) {
    if (n.isNull()) return;
    ScalarKind kind = n.isScalar() ? Classify(n.raw()) : ScalarKind::Text;
    // Integers are valid here as well, so a threshold written as 80 is stored as 80.0.
    if (kind != ScalarKind::Int && kind != ScalarKind::Float) {
      return problem(TypeMismatch(n, "float"));
    }
    auto v = FloatValue(n.raw().text);
    if (!v) return problem(TypeMismatch(n, "float", "out of range"));
    out = *v;
  }

  void boolean(const Node& n, bool& out) {
    if (n.isNull()) return;
    if (n.isScalar() && Classify(n.raw()) == ScalarKind::Bool) {
      // Classify has already limited the text to the boolean words, so one that is not a true word
      // is a false word.
      out = IsTrueWord(n.raw().text);
      return;
    }
    problem(TypeMismatch(n, "boolean"));
  }

  void duration(const Node& n, Duration& out) {
    if (n.isNull()) return;
    base::Error err = out.UnmarshalYAML(n);
    if (!err) return;
    // A list given as poll_interval is a mismatch and is collected like the others; a text such as
    // 5d has an unknown unit and ends the decoding.
    if (IsTypeMismatch(err)) return problem(err);
    fatal_ = err;
  }

  // Counts every problem but stores only the first kMaxReportedErrors, which bounds memory while
  // the "more" figure stays exact.
  void problem(base::Error err) {
    ++problems_;
    if (reported_.size() < kMaxReportedErrors) reported_.push_back(std::move(err));
  }

  std::vector<base::Error> reported_;
  size_t problems_ = 0;
  // Set at most once, because no further field is visited after it.
  base::Error fatal_;
};

}  // namespace

// The tree stays alive in this frame for the whole walk, as the nodes refer to it. The partly
// filled config is returned only when no problem was recorded, so callers get a complete one or an
// error.
base::Result<Config> Decode(std::string_view yamlText) {
  auto tree = ParseTree(yamlText);
  if (!tree) return tree.error();
  Config config;
  Decoder decoder;
  decoder.document(Node(tree->root), config);
  if (auto err = decoder.result()) return err;
  return config;
}

}  // namespace tarnwell::config
