// Duration texts: an optional sign and terms such as 1h30m or 1.5s, summed into a signed
// 64-bit nanosecond count. The arithmetic runs on the magnitude in uint64 so that -2^63 ns
// is reachable while +2^63 ns is not.
#include <cstdint>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/config/node.hpp"

namespace tarnwell::config {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // the largest magnitude (negative side)

// A fraction of 19 digits times an hour's nanoseconds needs 106 bits.
__extension__ using U128 = unsigned __int128;

base::Error missingUnit() { return base::Error::New("missing unit"); }
base::Error invalidSyntax() { return base::Error::New("invalid syntax"); }
base::Error outOfRange() { return base::Error::New("out of range"); }

// Nanoseconds per unit; 0 for a text that is not a unit. Both micro signs are accepted:
// U+00B5 MICRO SIGN and U+03BC GREEK SMALL LETTER MU.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// The leading digits of s as an integer; false when it passes 2^63.
bool leadingInt(std::string_view& s, uint64_t& out, bool& any) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && base::IsDigitASCII(s[i]); ++i) {
    if (v > kLimit / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kLimit) return false;
  }
  any = i > 0;
  out = v;
  s.remove_prefix(i);
  return true;
}

// The leading digits of a fraction as value / 10^digits; digits that 63 bits cannot hold are
// consumed and add nothing. Leading zeros add to digits, not to value, so digits may pass 19.
void leadingFraction(std::string_view& s, uint64_t& value, int& digits, bool& any) {
  value = 0;
  digits = 0;
  size_t i = 0;
  bool full = false;
  for (; i < s.size() && base::IsDigitASCII(s[i]); ++i) {
    if (full) continue;
    if (value > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kLimit) {
      full = true;
      continue;
    }
    value = next;
    ++digits;
  }
  any = i > 0;
  s.remove_prefix(i);
}

// floor(frac / 10^digits * unit), exactly: frac * unit stays below 2^105, and a divisor past
// 10^38 (which 128 bits would not hold) already makes the quotient 0.
uint64_t fractionNanos(uint64_t frac, int digits, uint64_t unit) {
  if (digits > 38) return 0;
  U128 divisor = 1;
  for (int i = 0; i < digits; ++i) divisor *= 10;
  return static_cast<uint64_t>(static_cast<U128>(frac) * unit / divisor);
}

// One term "digits[.digits]unit" from the front of s, as a magnitude in nanoseconds.
base::Result<uint64_t> term(std::string_view& s) {
  if (!(s[0] == '.' || base::IsDigitASCII(s[0]))) return invalidSyntax();
  uint64_t whole = 0;
  bool pre = false;
  if (!leadingInt(s, whole, pre)) return outOfRange();
  uint64_t frac = 0;
  int digits = 0;
  bool post = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    leadingFraction(s, frac, digits, post);
  }
  if (!pre && !post) return invalidSyntax();  // a lone "."
  size_t n = 0;
  while (n < s.size() && s[n] != '.' && !base::IsDigitASCII(s[n])) ++n;
  if (n == 0) return missingUnit();
  std::string_view unitText = s.substr(0, n);
  s.remove_prefix(n);
  uint64_t unit = unitNanos(unitText);
  if (unit == 0) return base::Errorf("unknown unit {}", base::Quote(unitText));
  if (whole > kLimit / unit) return outOfRange();
  uint64_t v = whole * unit;
  if (frac > 0) {
    // Truncated toward zero, never rounded: below one unit, so it cannot wrap.
    v += fractionNanos(frac, digits, unit);
    if (v > kLimit) return outOfRange();
  }
  return v;
}

}  // namespace

base::Result<int64_t> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalidSyntax();
  uint64_t total = 0;
  while (!s.empty()) {
    auto v = term(s);
    if (!v) return v.error();
    total += *v;  // both are at most 2^63, so this cannot wrap
    if (total > kLimit) return outOfRange();
  }
  if (negative) return static_cast<int64_t>(0 - total);  // 2^63 wraps to INT64_MIN as meant
  if (total > kLimit - 1) return outOfRange();
  return static_cast<int64_t>(total);
}

base::Error Duration::UnmarshalYAML(const Node& node) {
  std::string text;
  if (auto err = node.decodeText(text, "duration")) return err;
  auto parsed = ParseDuration(text);
  if (!parsed) return base::Errorf("invalid duration {}: {}", base::Quote(text), parsed.error());
  ns = *parsed;
  return {};
}

}  // namespace tarnwell::config
