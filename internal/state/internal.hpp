// Internal to internal/state: helpers shared by the store's own translation units, most of them
// the writing of instants, inline so that the record writer (writer.cpp) takes them into each
// record. Not part of the public interface; nothing outside this folder includes it.
//
// "Measured:" lines give the figure in bench/results/NOTES.md that a trick was part of (no
// trick was measured alone); "Avoids:" says what a trick spares where NOTES.md has no figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state::detail {

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The longest RFC 3339 text an instant gives: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+hh:mm".
inline constexpr size_t kMaxInstantText = 35;

// The date texts of days already written, so that a document whose instants fall on a few days
// (most do) works each of those dates out once. A day has one slot (days modulo the slot count)
// and takes it over from the day before. It lives for one document.
// Measured: 32 slots, part of a document's 512,000 -> 384,000 instructions (NOTES.md).
struct DateMemo {
  struct Day {
    uint32_t days = UINT32_MAX;  // days since 0000-01-01, local time
    char text[10];               // "YYYY-MM-DD"
  };
  static constexpr uint32_t kSlots = 32;
  Day slots[kSlots];
};

inline constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0000-01-01T00:00:00 to the epoch, and to 10000-01-01T00:00:00.
inline constexpr int64_t kYear0ToEpoch = 62'167'219'200;
inline constexpr int64_t kYear0To10000 = 315'569'520'000;

[[gnu::always_inline]] inline void Store64(char* at, uint64_t v) { std::memcpy(at, &v, 8); }

// Two-digit numbers (under 100) held in lanes of a word, at the bit offsets that `tensMask`
// marks with 0xF, turned into their digits (tens at the lane's first byte, ones at its second),
// each still to be made ASCII. The lanes must be at least 16 bits apart: a lane times 103 stays
// within 14 bits, so no lane spills into the next, and (v * 103) >> 10 is v / 10 for v < 100.
// Measured: part of a document's 949,000 -> 500,000 instructions (NOTES.md, first round).
[[gnu::always_inline]] inline uint64_t TwoDigitLanes(uint64_t lanes, uint64_t tensMask) {
  const uint64_t tens = ((lanes * 103) >> 10) & tensMask;
  const uint64_t ones = lanes - tens * 10;
  return tens | ones << 8;
}

// The eight digits of v < 10^8, the most significant in the lowest byte (first in memory),
// each still to be made ASCII: split into halves of four digits in 32-bit lanes, each half into
// two-digit lanes of 16 bits ((x * 5243) >> 19 is x / 100 for x < 10^4), then into digits.
[[gnu::always_inline]] inline uint64_t EightDigits(uint32_t v) {
  const uint64_t halves = v / 10000 | uint64_t{v % 10000} << 32;
  const uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000'007F'0000'007F;
  const uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;
  return TwoDigitLanes(pairs, 0x000F'000F'000F'000F);
}

// "YYYY-MM-DD" of the day `days` after 0000-01-01, at d (ten bytes).
void WriteDate(char* d, uint32_t days);

// "YYYY-MM-DDTHH:MM:SS" and the fraction without its trailing zeros, of `local` seconds after
// 0000-01-01T00:00:00 (below kYear0To10000) and nsec (below 10^9), at d; returns the end.
[[gnu::always_inline]] inline char* WriteLocal(char* d, uint64_t local, uint32_t nsec,
                                               DateMemo& memo) {
  const auto days = static_cast<uint32_t>(local / kSecondsPerDay);
  const auto sod = static_cast<uint32_t>(local - uint64_t{days} * kSecondsPerDay);
  DateMemo::Day& day = memo.slots[days % DateMemo::kSlots];
  if (days == day.days) {
    std::memcpy(d, day.text, sizeof day.text);
  } else {
    WriteDate(d, days);
    day.days = days;
    std::memcpy(day.text, d, sizeof day.text);
  }
  d[10] = 'T';
  const uint32_t hour = sod / 3600;
  const uint32_t rest = sod - hour * 3600;
  const uint32_t minute = rest / 60;
  const uint64_t lanes = hour | uint64_t{minute} << 24 | uint64_t{rest - minute * 60} << 48;
  Store64(d + 11, TwoDigitLanes(lanes, 0x000F'0000'0F00'000F) | 0x3030'3A30'303A'3030);  // HH:MM:SS
  d += 19;
  if (nsec == 0) return d;
  // Nine digits without their trailing zeros; the zero digits of the last eight are the zero
  // bytes at the top of their word.
  const uint64_t last8 = EightDigits(nsec % 100'000'000);
  d[0] = '.';
  d[1] = static_cast<char>('0' + nsec / 100'000'000);
  Store64(d + 2, last8 | 0x3030'3030'3030'3030);
  const int zeros = last8 == 0 ? 8 : __builtin_clzll(last8) / 8;
  return d + 10 - zeros;
}

// The rule for which instants can be written, the one place it is stated: nsec within
// [0, 10^9), an offset of whole minutes less than 24 hours either way, and a local time
// (sec + offset) within the years 0000-9999. nullptr when t can be written, with local set to
// its local seconds since 0000-01-01T00:00:00; otherwise the reason, as an error's text.
[[gnu::always_inline]] inline const char* Unwritable(const Instant& t, uint64_t& local) {
  if (static_cast<uint32_t>(t.nsec) >= 1'000'000'000) {  // negative ones too
    return "instant nanoseconds out of range";
  }
  if (t.offset != 0 &&
      (t.offset <= -kSecondsPerDay || t.offset >= kSecondsPerDay || t.offset % 60 != 0)) {
    return "instant offset is not whole minutes within 24 hours";
  }
  // In unsigned arithmetic, which wraps: local times before year 0 come out huge, as do those
  // after year 9999, and one compare finds both. Nothing wraps back into the range: the true
  // sum lies within 2^63 + 10^11 of zero, far from the 2^64 that would be needed.
  local = static_cast<uint64_t>(t.sec) + static_cast<uint64_t>(int64_t{t.offset}) +
          uint64_t{kYear0ToEpoch};
  if (local >= kYear0To10000) return "instant year outside of range [0,9999]";
  return nullptr;
}

// FormatInstantTo for every instant, its offset written out.
char* FormatInstantAnyOffset(char* d, const Instant& t, DateMemo& memo);

// Writes the RFC 3339 text of t at d and returns its end; nullptr, with up to kMaxInstantText
// bytes at d overwritten or not, when t cannot be written (Unwritable). Inline for the instants
// in UTC, which is nearly every instant a document holds (the store takes its own in UTC), so
// that a record's instants are written without a call.
// Measured: inline UTC, part of a document's 512,000 -> 384,000 instructions (NOTES.md).
[[gnu::always_inline]] inline char* FormatInstantTo(char* d, const Instant& t, DateMemo& memo) {
  if (t.offset != 0) return FormatInstantAnyOffset(d, t, memo);
  uint64_t local = 0;
  if (Unwritable(t, local) != nullptr) return nullptr;
  d = WriteLocal(d, local, static_cast<uint32_t>(t.nsec), memo);
  *d++ = 'Z';
  return d;
}
char* FormatInstantTo(char* d, const Instant& t);
// Writes the RFC 3339 text of t into buf and sets n to its length; fails with Unwritable's
// reason when t cannot be written.
[[nodiscard]] base::Error FormatInstant(const Instant& t, char (&buf)[kMaxInstantText], size_t& n);

// The %q rendering of s, cut to its first 64 bytes: error messages name texts from a file that
// may hold megabytes of them.
inline std::string QuoteShort(std::string_view s) { return base::QuoteShort(s, 64); }

}  // namespace tarnwell::state::detail
