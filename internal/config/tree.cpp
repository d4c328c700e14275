// Builds the decoder's node tree from libyaml's event stream, enforcing the depth cap, the
// alias budget and the ban on aliases into an open node while the events arrive, so that
// a hostile file stops after bounded work.
#include <yaml.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/config/node.hpp"

namespace tarnwell::config {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

size_t saturatingAdd(size_t a, size_t b, size_t cap) {
  return (b > cap || a > cap - b) ? cap : a + b;
}

int lineOf(const yaml_mark_t& mark) { return static_cast<int>(mark.line) + 1; }

// Whether a scalar's text resolves by the schema: plain and untagged, or tagged with a
// core type that asks for resolution (!!str and "!" make it a text).
bool isResolvable(const yaml_event_t& ev) {
  const auto& s = ev.data.scalar;
  if (s.tag == nullptr) return s.style == YAML_PLAIN_SCALAR_STYLE;
  std::string_view tag(reinterpret_cast<const char*>(s.tag));
  if (tag.starts_with(kTagPrefix)) {
    std::string_view type = tag.substr(kTagPrefix.size());
    if (type == "null" || type == "bool" || type == "int" || type == "float") return true;
    if (type == "str") return false;
  }
  if (tag == "!") return false;
  return s.style == YAML_PLAIN_SCALAR_STYLE;
}

std::string parserErrorText(const yaml_parser_t& p) {
  std::string problem = p.problem ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory";
    case YAML_READER_ERROR:
      if (p.problem_value != -1) {
        return fmt::format("byte offset {}: {} (0x{:02x})", p.problem_offset, problem,
                           p.problem_value);
      }
      return fmt::format("byte offset {}: {}", p.problem_offset, problem);
    default:
      break;
  }
  std::string text = fmt::format("line {}, column {}: {}", p.problem_mark.line + 1,
                                 p.problem_mark.column + 1, problem);
  if (p.context) {
    text += fmt::format(" ({} started at line {}, column {})", p.context, p.context_mark.line + 1,
                        p.context_mark.column + 1);
  }
  return text;
}

struct ParserOwner {
  yaml_parser_t parser;
  bool ready = false;
  ParserOwner() { ready = yaml_parser_initialize(&parser) != 0; }
  ~ParserOwner() {
    if (ready) yaml_parser_delete(&parser);
  }
  ParserOwner(const ParserOwner&) = delete;
  ParserOwner& operator=(const ParserOwner&) = delete;
};

// libyaml's reader decodes (and validates) everything its input hands over at once; fed
// from a string it takes 16 KiB at a time, so a bad byte in a later document would fail a
// file whose first document is fine. Handing over one byte per call keeps the reader at
// the parser's own few bytes of lookahead, which costs little for files of this size.
struct ByteSource {
  std::string_view text;
  size_t pos = 0;

  static int read(void* data, unsigned char* buffer, size_t size, size_t* length) {
    auto* self = static_cast<ByteSource*>(data);
    *length = 0;
    if (size == 0 || self->pos == self->text.size()) return 1;  // 0 bytes: end of input
    buffer[0] = static_cast<unsigned char>(self->text[self->pos++]);
    *length = 1;
    return 1;
  }
};

struct EventOwner {
  yaml_event_t event;
  ~EventOwner() { yaml_event_delete(&event); }
};

class Builder {
 public:
  // Handles one node event. Sets done once the first document's root is complete.
  [[nodiscard]] base::Error handle(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
        return scalar(ev);
      case YAML_ALIAS_EVENT:
        return alias(ev);
      case YAML_SEQUENCE_START_EVENT:
        return start(ev, RawNode::Kind::Sequence, ev.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return start(ev, RawNode::Kind::Mapping, ev.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        end();
        return {};
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        done = true;
        return {};
      default:
        return {};
    }
  }

  Tree finish() {
    if (!tree.root.node) {
      tree.nodes.emplace_back().resolvable = true;  // an empty file reads as null
      tree.root = Ref{&tree.nodes.back(), 1};
    }
    return std::move(tree);
  }

  bool done = false;

 private:
  RawNode& newNode(RawNode::Kind kind) {
    RawNode& node = tree.nodes.emplace_back();
    node.kind = kind;
    return node;
  }

  void attach(Ref ref) {
    if (stack.empty()) {
      tree.root = ref;
      return;
    }
    stack.back()->items.push_back(ref);
  }

  // Counts a finished child into its parent's expanded size.
  void count(const RawNode& child) {
    if (stack.empty()) return;
    RawNode& parent = *stack.back();
    parent.expandedNodes =
        saturatingAdd(parent.expandedNodes, child.expandedNodes, kMaxAliasNodes + 1);
    parent.expandedBytes =
        saturatingAdd(parent.expandedBytes, child.expandedBytes, kMaxAliasBytes + 1);
  }

  void define(const yaml_char_t* anchor, const RawNode& node) {
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = &node;
  }

  base::Error scalar(const yaml_event_t& ev) {
    RawNode& node = newNode(RawNode::Kind::Scalar);
    node.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
    node.resolvable = isResolvable(ev);
    node.expandedBytes = node.text.size();
    define(ev.data.scalar.anchor, node);
    attach(Ref{&node, lineOf(ev.start_mark)});
    count(node);
    return {};
  }

  base::Error alias(const yaml_event_t& ev) {
    std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
    int line = lineOf(ev.start_mark);
    auto it = anchors.find(name);
    if (it == anchors.end()) {
      return base::Errorf("line {}: alias *{} has no anchor &{} before it", line, name, name);
    }
    const RawNode& target = *it->second;
    if (target.open) {
      return base::Errorf("line {}: alias *{} refers to a node that contains it", line, name);
    }
    aliasNodes = saturatingAdd(aliasNodes, target.expandedNodes, kMaxAliasNodes + 1);
    aliasBytes = saturatingAdd(aliasBytes, target.expandedBytes, kMaxAliasBytes + 1);
    if (aliasNodes > kMaxAliasNodes) {
      return base::Errorf("line {}: aliases expand to more than {} nodes", line, kMaxAliasNodes);
    }
    if (aliasBytes > kMaxAliasBytes) {
      return base::Errorf("line {}: aliases expand to more than {} bytes of text", line,
                          kMaxAliasBytes);
    }
    attach(Ref{&target, line, true});
    count(target);
    return {};
  }

  base::Error start(const yaml_event_t& ev, RawNode::Kind kind, const yaml_char_t* anchor) {
    int line = lineOf(ev.start_mark);
    if (stack.size() >= kMaxDepth) {
      return base::Errorf("line {}: nesting deeper than {} levels", line, kMaxDepth);
    }
    RawNode& node = newNode(kind);
    node.open = true;
    define(anchor, node);
    attach(Ref{&node, line});
    stack.push_back(&node);
    return {};
  }

  void end() {
    RawNode& node = *stack.back();
    stack.pop_back();
    node.open = false;
    count(node);
  }

  Tree tree;
  std::vector<RawNode*> stack;
  std::unordered_map<std::string, const RawNode*> anchors;
  size_t aliasNodes = 0;
  size_t aliasBytes = 0;
};

}  // namespace

base::Result<Tree> ParseTree(std::string_view text) {
  ParserOwner owner;
  if (!owner.ready) return base::Error::New("out of memory");
  ByteSource source{text};
  yaml_parser_set_input(&owner.parser, &ByteSource::read, &source);
  Builder builder;
  while (!builder.done) {
    EventOwner ev;
    if (!yaml_parser_parse(&owner.parser, &ev.event)) {
      // yaml_parser_parse leaves the event zeroed on failure, so deleting it is safe.
      return base::Error::New(parserErrorText(owner.parser));
    }
    if (auto err = builder.handle(ev.event)) return err;
  }
  return builder.finish();
}

}  // namespace tarnwell::config
