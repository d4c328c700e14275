// Internal to internal/state: helpers shared by the store's own translation units, most of them
// the writing of instants, inline so that the record writer (writer.cpp) takes them into each
// record. Not part of the public interface; nothing outside this folder includes it.
//
// "Measured:" lines give the figure in bench/results/NOTES.md: for the first two rounds of work
// the round's total that a trick was part of, for the third the instructions that undoing the
// trick alone added back; "Avoids:" says what a trick spares where NOTES.md has no figure.
#pragma once

#include <array>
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
    // "YYYY-MM-DDT" and five bytes that the time of day is written over, copied as one block.
    // Measured: 5,000 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
    char text[16];
    uint32_t days = UINT32_MAX;  // days since 0000-01-01, local time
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

// "YYYY-MM-DD" of the day `days` after 0000-01-01, at d (ten bytes).
void WriteDate(char* d, uint32_t days);
// Takes a memo's slot over for the day `days`. Out of line, so that the registers the date's
// arithmetic needs are not held across every instant's common path.
// Measured: 3,900 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
void LearnDay(DateMemo::Day& slot, uint32_t days);

// "HH:MM:" of each minute of a day, in the low six bytes of a word, and the two digits of each
// number below 100, the tens first: the time of day is one division and two look-ups.
// Measured: 14,200 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
inline constexpr auto kClockMinutes = [] {
  std::array<uint64_t, 24 * 60> t{};
  for (uint64_t m = 0; m < t.size(); ++m) {
    const uint64_t h = m / 60, mm = m % 60;
    t[m] = ('0' + h / 10) | ('0' + h % 10) << 8 | uint64_t{':'} << 16 | ('0' + mm / 10) << 24 |
           ('0' + mm % 10) << 32 | uint64_t{':'} << 40;
  }
  return t;
}();
inline constexpr auto kDigitPairs = [] {
  std::array<uint16_t, 100> t{};
  for (int v = 0; v < 100; ++v) t[v] = static_cast<uint16_t>(('0' + v / 10) | ('0' + v % 10) << 8);
  return t;
}();
// The three digits of each number below 1000 as values, not yet made ASCII, the hundreds in the
// lowest byte: nine digits of a fraction are two divisions and three look-ups.
// Measured: 10,200 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
inline constexpr auto kDigitTriples = [] {
  std::array<uint32_t, 1000> t{};
  for (uint32_t v = 0; v < 1000; ++v) t[v] = v / 100 | (v / 10 % 10) << 8 | (v % 10) << 16;
  return t;
}();

// "YYYY-MM-DDTHH:MM:SS" and the fraction without its trailing zeros, of `local` seconds after
// 0000-01-01T00:00:00 (below kYear0To10000) and nsec (below 10^9), at d, which has room for
// kMaxInstantText bytes; returns the end.
[[gnu::always_inline]] inline char* WriteLocal(char* d, uint64_t local, uint32_t nsec,
                                               DateMemo& memo) {
  const auto days = static_cast<uint32_t>(local / kSecondsPerDay);
  const auto sod = static_cast<uint32_t>(local - uint64_t{days} * kSecondsPerDay);
  DateMemo::Day& day = memo.slots[days % DateMemo::kSlots];
  if (days != day.days) [[unlikely]] {
    LearnDay(day, days);
  }
  std::memcpy(d, day.text, sizeof day.text);
  const uint32_t minute = sod / 60;
  Store64(d + 11, kClockMinutes[minute] | uint64_t{kDigitPairs[sod - minute * 60]} << 48);
  d += 19;
  if (nsec == 0) return d;
  // Nine digits without their trailing zeros: the last eight are the bytes of a word, the first
  // of them lowest, and the zero digits that end the fraction its zero bytes at the top.
  const uint32_t high = nsec / 1'000'000;
  const uint32_t low = nsec - high * 1'000'000;
  const uint32_t middle = low / 1000;
  const uint64_t first = kDigitTriples[high];
  const uint64_t last8 = first >> 8 | uint64_t{kDigitTriples[middle]} << 16 |
                         uint64_t{kDigitTriples[low - middle * 1000]} << 40;
  d[0] = '.';
  d[1] = static_cast<char>('0' + (first & 0xFF));
  Store64(d + 2, last8 | 0x3030'3030'3030'3030);
  if (last8 == 0) return d + 2;
  // The highest non-zero byte is the last digit kept.
  // Measured: 2,600 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
  return d + 3 + (63 - __builtin_clzll(last8)) / 8;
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
