// Scalar resolution by the YAML 1.2 core schema (plus the boolean words the configuration
// accepts), and the value view's messages.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "internal/config/node.hpp"

namespace tarnwell::config {
namespace {

// Caps both quoted texts and bare numbers in messages, so one overlong value cannot flood an error
// line.
constexpr size_t kShownBytes = 40;

bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) {
  return base::IsDigitASCII(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class Pred>
bool allOf(std::string_view s, Pred pred) {
  // An empty run fails, so a bare "0x", "0o" or "-" is not taken for an integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string_view withoutSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool isNaNWord(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }
bool isInfWord(std::string_view s) { return s == ".inf" || s == ".Inf" || s == ".INF"; }

// A sign is allowed only on decimals: "-0x1F" misses both prefixes, then fails at the 'x'. Leading
// zeros stay decimal, so "010" is ten and "0o10" is eight.
bool isCoreInt(std::string_view s) {
  if (s.starts_with("0x")) return allOf(s.substr(2), isHex);
  if (s.starts_with("0o")) return allOf(s.substr(2), isOctal);
  return allOf(withoutSign(s), base::IsDigitASCII);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or the infinity and NaN words.
bool isCoreFloat(std::string_view s) {
  // Tested before the sign is stripped, so "-.inf" is a float but "-.nan" is not.
  if (isNaNWord(s)) return true;
  s = withoutSign(s);
  if (isInfWord(s)) return true;
  size_t i = 0;
  // Advances i past a run of digits and returns its length, which lets the checks below tell a
  // missing part from a present one.
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && base::IsDigitASCII(s[i])) ++i;
    return i - from;
  };
  size_t before = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    // One side of the point may be empty, not both: "5." and ".5" pass, "." fails.
    if (digits() == 0 && before == 0) return false;
  } else if (before == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover characters reject the text: "1.2.3" stops at the second point, with i at 3 of 5.
  return i == s.size();
}

std::optional<uint64_t> unsignedValue(std::string_view digits, int base) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars succeeds on a valid prefix, so the end must be checked as well as the error;
  // overflow arrives as an error.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// One shared object serves both TypeMismatch, which wraps it, and IsTypeMismatch, which looks for
// it.
const base::Error& typeMismatchMark() {
  static const base::Error mark = base::Error::New("type mismatch");
  return mark;
}

}  // namespace

bool IsTrueWord(std::string_view s) {
  for (std::string_view w :
       {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  return false;
}

bool IsFalseWord(std::string_view s) {
  for (std::string_view w :
       {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) return true;
  }
  return false;
}

// The order matters: a decimal integer such as "12" also satisfies isCoreFloat, so Int must be
// tried first. A quoted "12" is not resolvable and stays Text.
ScalarKind Classify(const RawNode& node) {
  if (node.kind != RawNode::Kind::Scalar || !node.resolvable) return ScalarKind::Text;
  const std::string& s = node.text;
  if (isNullWord(s)) return ScalarKind::Null;
  if (IsTrueWord(s) || IsFalseWord(s)) return ScalarKind::Bool;
  if (isCoreInt(s)) return ScalarKind::Int;
  if (isCoreFloat(s)) return ScalarKind::Float;
  return ScalarKind::Text;
}

std::optional<int64_t> IntValue(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0o")) {
    auto v = unsignedValue(s.substr(2), s[1] == 'x' ? 16 : 8);
    // Refuses values the cast would turn negative, such as 0x8000000000000000.
    if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(*v);
  }
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> FloatValue(std::string_view s) {
  if (isNaNWord(s)) return std::numeric_limits<double>::quiet_NaN();
  bool negative = s.starts_with('-');
  std::string_view unsignedText = withoutSign(s);
  if (isInfWord(unsignedText)) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (s.starts_with("0x") || s.starts_with("0o")) {
    // Hex and octal integers past 64 bits are still numbers for a float field.
    double v = 0;
    double base = s[1] == 'x' ? 16 : 8;
    for (char c : s.substr(2)) {
      // Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15. This relies on
      // the digits having passed isCoreInt.
      int digit = base::IsDigitASCII(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      // For "0x1F", v goes from 1 to 1 * 16 + 15 = 31.
      v = v * base + digit;
    }
    return v;
  }
  // Separates "-0", which becomes 0.0, from "-0.0", which keeps its sign.
  const bool integer = isCoreInt(s);
  if (s.starts_with('+')) s.remove_prefix(1);  // from_chars takes only a minus sign
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // An integer is read as its number, and the integer -0 is 0, not the float -0.0.
  if (integer && v == 0) return 0.0;
  return v;
}

std::string QuoteShort(std::string_view s) { return base::QuoteShort(s, kShownBytes); }

std::string ShortNumber(std::string_view s) {
  if (s.size() <= kShownBytes) return std::string(s);
  return std::string(s.substr(0, kShownBytes)) + "...";
}

void Node::appendPath(std::string& out) const {
  if (!parent_) return;
  // Parents write first, so the path reads from the outside in: "accounts", then "[0]", then
  // ".limits". The root has no parent and adds nothing.
  parent_->appendPath(out);
  if (index_ >= 0) {
    out += fmt::format("[{}]", index_);
    return;
  }
  if (!out.empty()) out += '.';
  out += key_;
}

std::string Node::path() const {
  std::string out;
  appendPath(out);
  return out.empty() ? "the top level" : out;
}

std::string Node::describe() const {
  // Collections must be handled before the switch, since Classify calls them Text.
  if (isSequence()) return "list";
  if (isMapping()) return "mapping";
  switch (Classify(raw())) {
    case ScalarKind::Null:
      return "null";
    case ScalarKind::Bool:
      return "boolean " + raw().text;
    case ScalarKind::Int:
      return "integer " + ShortNumber(raw().text);
    case ScalarKind::Float:
      return "float " + ShortNumber(raw().text);
    case ScalarKind::Text:
      break;
  }
  return "text " + QuoteShort(raw().text);
}

// Ignores what the text resolves to: an unquoted 012 stays "012" and ~ stays "~". On a mismatch,
// out is left untouched.
base::Error Node::decodeText(std::string& out, std::string_view type) const {
  if (!isScalar()) return TypeMismatch(*this, type);
  out = raw().text;
  return {};
}

base::Error TypeMismatch(const Node& node, std::string_view type, std::string_view why) {
  std::string message = fmt::format("line {}: cannot decode {} as {} for {}", node.line(),
                                    node.describe(), type, node.path());
  if (!why.empty()) message += fmt::format(": {}", why);
  return base::Error::Wrap(std::move(message), typeMismatchMark());
}

bool IsTypeMismatch(const base::Error& err) { return err.Is(typeMismatchMark()); }

}  // namespace tarnwell::config
