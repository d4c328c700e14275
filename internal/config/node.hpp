// Internal to internal/config: the node tree that the decoder builds from libyaml's events,
// and the view of one value that decoding functions and hooks work with.
//
// We build our own tree instead of using libyaml's document loader because the loader
// lets aliases form cycles and expand without bound; here nesting, alias expansion and
// cycles are checked while the events arrive, and an alias shares its anchor's node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/config/config.hpp"

namespace tarnwell::config {

struct RawNode;

// One use of a node. An alias is a Ref to its anchor's node carrying the alias's own line,
// so that messages point where the value was used.
struct Ref {
  const RawNode* node = nullptr;
  int line = 0;        // 1-based
  bool alias = false;  // the use of an anchor elsewhere: what the node holds was written there
};

struct RawNode {
  enum class Kind : uint8_t { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  // A plain scalar (or one tagged with a core type other than str): its text resolves to
  // null, boolean, integer or float by the schema; any other scalar is a text.
  bool resolvable = false;
  bool open = false;  // a collection whose end event has not arrived yet
  std::string text;   // scalars only
  // Sequence entries; for a mapping its keys and values alternating.
  std::vector<Ref> items;
  // This node's size with every alias below it expanded (saturating), for the budget.
  size_t expandedNodes = 1;
  size_t expandedBytes = 0;
};

struct Tree {
  std::deque<RawNode> nodes;  // stable addresses; Refs point into it
  Ref root;                   // the first document's node; an empty plain scalar if none
};

// The first YAML document of text as a tree, or the syntax, nesting or alias error that
// stopped the reading.
[[nodiscard]] base::Result<Tree> ParseTree(std::string_view text);

enum class ScalarKind : uint8_t { Null, Bool, Int, Float, Text };
ScalarKind Classify(const RawNode& node);
bool IsTrueWord(std::string_view s);
bool IsFalseWord(std::string_view s);
// The value of a text of kind Int; empty when it does not fit 64 bits.
std::optional<int64_t> IntValue(std::string_view s);
// The value of a text of kind Int or Float; empty when it is beyond double's range.
std::optional<double> FloatValue(std::string_view s);
// A number's text for a message, cut to the bytes QuoteShort shows: numbers are ASCII by their
// syntax, so they stand unquoted and are cut anywhere.
std::string ShortNumber(std::string_view s);

// A value as decoding sees it: the node, where it was used and how the schema reached it.
// The key path is built only for messages, from the chain of parents on the stack.
class Node {
 public:
  explicit Node(Ref ref) : ref_(ref) {}
  Node(const Node& parent, std::string_view key, Ref ref)
      : ref_(ref), parent_(&parent), key_(key) {}
  Node(const Node& parent, size_t index, Ref ref)
      : ref_(ref), parent_(&parent), index_(static_cast<int64_t>(index)) {}

  const RawNode& raw() const { return *ref_.node; }
  int line() const { return ref_.line; }
  bool isScalar() const { return raw().kind == RawNode::Kind::Scalar; }
  bool isSequence() const { return raw().kind == RawNode::Kind::Sequence; }
  bool isMapping() const { return raw().kind == RawNode::Kind::Mapping; }
  bool isNull() const { return isScalar() && Classify(raw()) == ScalarKind::Null; }
  // "accounts[0].limits.hourly_msgs"; "the top level" for the document itself.
  std::string path() const;
  // What the value is, for messages: `text "abc"`, `integer 5`, `list`, `mapping`.
  std::string describe() const;
  // The scalar's text exactly as written (any style), or a type mismatch for a collection.
  [[nodiscard]] base::Error decodeText(std::string& out, std::string_view type) const;

 private:
  void appendPath(std::string& out) const;
  Ref ref_;
  const Node* parent_ = nullptr;
  std::string_view key_;
  int64_t index_ = -1;
};

// "line N: cannot decode WHAT as TYPE for PATH[: why]", marked so that the decoder
// collects it instead of stopping.
[[nodiscard]] base::Error TypeMismatch(const Node& node, std::string_view type,
                                       std::string_view why = {});
bool IsTypeMismatch(const base::Error& err);

}  // namespace tarnwell::config
