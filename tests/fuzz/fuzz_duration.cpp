// Duration texts. Properties: a text that parses, written back with base::FormatDuration,
// parses to the same count (and writes the same text again); the empty text never parses; a
// failure names one of the parser's reasons; a sign in front of a text without one negates or
// keeps its value. The first eight input bytes, read as a count, also go through the same
// write-and-read round trip, so that every count and not only parsed ones is tried. And a
// parsed count is never above the exact decimal value of its text: fractions are truncated
// toward zero, never rounded up (checked against each term's value over its first 38 fraction
// digits, computed here apart from the parser).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/base/base.hpp"
#include "internal/config/config.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using tarnwell::base::FormatDuration;
using tarnwell::config::ParseDuration;
using tarnwell::fuzz::Show;

void checkWrittenCount(int64_t ns) {
  const std::string text = FormatDuration(ns);
  auto back = ParseDuration(text);
  FUZZ_CHECK(back.ok(), "FormatDuration({}) = {} does not parse: {}", ns, Show(text),
             back.error().Message());
  FUZZ_CHECK(*back == ns, "FormatDuration({}) = {} parses as {}", ns, Show(text), *back);
  FUZZ_CHECK(FormatDuration(*back) == text, "writing {} twice differs", ns);
}

__extension__ using U128 = unsigned __int128;
constexpr U128 kTen19 = 10'000'000'000'000'000'000ull;

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// floor(frac / 10^38 * unit) for frac < 10^38, without overflowing 128 bits: with
// frac = a * 10^19 + b, it is (a * unit + floor(b * unit / 10^19)) / 10^19.
U128 scaled(U128 frac, uint64_t unit) {
  const U128 a = frac / kTen19;
  const U128 b = frac % kTen19;
  return (a * unit + b * unit / kTen19) / kTen19;
}

// The sum over the terms of a text that parsed of floor(term), each term's fraction read to
// its first 38 digits: never below what the parser may return, since it keeps no more digits
// than that (a fraction it reads as longer adds nothing).
U128 exactBound(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  U128 total = 0;
  while (!s.empty()) {
    U128 whole = 0;
    while (!s.empty() && digit(s[0])) {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      if (whole > (U128{1} << 64)) whole = U128{1} << 64;  // beyond what parses anyway
      s.remove_prefix(1);
    }
    U128 frac = 0;
    int digits = 0;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && digit(s[0])) {
        if (digits < 38) {
          frac = frac * 10 + static_cast<unsigned>(s[0] - '0');
          ++digits;
        }
        s.remove_prefix(1);
      }
    }
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !digit(s[n])) ++n;
    const uint64_t unit = unitOf(s.substr(0, n));
    s.remove_prefix(n);
    for (; digits < 38; ++digits) frac *= 10;
    total += whole * unit + scaled(frac, unit);
  }
  return total;
}

bool knownReason(const std::string& m) {
  return m == "missing unit" || m == "invalid syntax" || m == "out of range" ||
         (m.starts_with("unknown unit \"") && m.ends_with("\""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnwell::fuzz::AsText(data, size);
  auto got = ParseDuration(text);

  if (size >= sizeof(int64_t)) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    checkWrittenCount(raw);
  }

  if (!got.ok()) {
    FUZZ_CHECK(knownReason(got.error().Message()), "{} failed with reason {}", Show(text),
               Show(got.error().Message()));
    return 0;
  }
  FUZZ_CHECK(!text.empty(), "the empty text parsed as {}", *got);
  checkWrittenCount(*got);
  if (text != "0" && text != "+0" && text != "-0") {
    const uint64_t magnitude =
        *got < 0 ? 0 - static_cast<uint64_t>(*got) : static_cast<uint64_t>(*got);
    FUZZ_CHECK(U128{magnitude} <= exactBound(text), "{} parsed as {}, above its exact value",
               Show(text), *got);
  }

  if (text[0] != '+' && text[0] != '-') {
    auto plus = ParseDuration("+" + std::string(text));
    FUZZ_CHECK(plus.ok() && *plus == *got, "+{} differs from {}", Show(text), *got);
    auto minus = ParseDuration("-" + std::string(text));
    FUZZ_CHECK(minus.ok() && *minus == -*got, "-{} is not the negation of {}", Show(text), *got);
  }
  return 0;
}
