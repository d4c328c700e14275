// Internal to internal/state: helpers shared by the store's own translation units. Not part of
// the public interface; nothing outside this folder includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state::detail {

// The longest RFC 3339 text an instant gives: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+hh:mm".
inline constexpr size_t kMaxInstantText = 35;

// The date texts of days already written, so that a document whose instants fall on a few days
// (most do) works each of those dates out once. A day has one slot (days modulo the slot count)
// and takes it over from the day before. It lives for one document.
struct DateMemo {
  struct Day {
    uint32_t days = UINT32_MAX;  // days since 0000-01-01, local time
    char text[10];               // "YYYY-MM-DD"
  };
  static constexpr uint32_t kSlots = 32;
  Day slots[kSlots];
};

// Writes the RFC 3339 text of t at d and returns its end; nullptr, with up to kMaxInstantText
// bytes at d overwritten or not, when t cannot be written.
char* FormatInstantTo(char* d, const Instant& t, DateMemo& memo);
char* FormatInstantTo(char* d, const Instant& t);
// Writes the RFC 3339 text of t into buf and sets n to its length; fails when t cannot be
// written.
[[nodiscard]] base::Error FormatInstant(const Instant& t, char (&buf)[kMaxInstantText], size_t& n);

// The length of the well-formed UTF-8 sequence starting at p (Unicode Table 3-7: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0 when p[0] does not start one.
// Inline: the writer calls it for every non-ASCII character of every text.
inline size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The %q rendering of s, cut to its first 64 bytes: error messages name texts from a file that
// may hold megabytes of them.
std::string QuoteShort(std::string_view s);

}  // namespace tarnwell::state::detail
