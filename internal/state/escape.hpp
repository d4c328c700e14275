// Internal to internal/state: the document's escaping of texts, the tests that find the bytes a
// text must have escaped and the copies that write the rest. The tests and copies are inline
// here so that the writer's record loop (writer.cpp) takes them into every field it writes, as
// it did when they shared its file; only the escaping of a text that holds such a byte
// (EscapeTo, escape.cpp) is a call.
//
// Lines beginning "Measured:" give the figure in bench/results/NOTES.md: for the first two
// rounds of work the round's total that a trick was part of, for the third the instructions
// that undoing the trick alone added back. "Avoids:" says what a trick spares where NOTES.md
// has no figure for it.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/state/internal.hpp"

namespace tarnwell::state::detail {

// The room a text of n bytes needs to be escaped in: each byte becomes at most six ("\u00XX",
// "\ufffd"), and a three-byte line separator six; EscapeTo stores whole blocks of sixteen
// bytes, the last of which may reach ten bytes past those.
constexpr size_t EscapedBound(size_t n) { return 6 * n + 10; }

// True when one of the eight bytes of w is not copied as it is: below 0x20 or from 0x80 up
// (as a signed byte: below 0x20), or one of the characters " & < > \. The tests are the
// classic has-less-than and has-zero-byte on all lanes at once, exact as booleans; '"' and '&'
// differ only in bit 0x04, and '<' and '>' only in bit 0x02, so each pair takes one test.
// Avoids: a table look-up per byte where there is no vector register (with SSE2, see below).
[[gnu::always_inline]] constexpr bool AnyEscaped(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x; };
  uint64_t r = (w - kOnes * 0x20) | w;
  r |= hasZero((w | kOnes * 0x04) ^ (kOnes * '&'));
  r |= hasZero((w | kOnes * 0x02) ^ (kOnes * '>'));
  r |= hasZero(w ^ (kOnes * '\\'));
  return (r & kHigh) != 0;
}

[[gnu::always_inline]] inline uint64_t Load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

[[gnu::always_inline]] inline uint64_t Load32(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

#if defined(__SSE2__)
// The lanes of v holding a byte that is not copied as it is, as a bit mask; the same bytes as
// AnyEscaped, sixteen at a time.
// Measured: part of a document's 949,000 -> 500,000 instructions (NOTES.md, first round).
[[gnu::always_inline]] inline unsigned EscapedLanes(__m128i v) {
  // The lanes that stand as they are, found as such: the opposite test, v < 0x20, costs a
  // negation more in SSE2.
  // Measured: 3,500 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
  const __m128i printable = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F));  // 0x80 and up are negative
  const __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i plain =
      _mm_andnot_si128(_mm_or_si128(_mm_or_si128(quoteAmp, angle), slash), printable);
  return static_cast<unsigned>(_mm_movemask_epi8(plain)) ^ 0xFFFF;
}
#endif

// AnyEscaped for one word, in a vector register where there is one: fewer instructions than
// the word-wide tests; zero when no byte is escaped. The upper eight lanes are zero, below
// 0x20, so they are masked off.
// Measured: part of a document's 512,000 -> 384,000 instructions (NOTES.md, second round).
[[gnu::always_inline]] inline unsigned WordEscaped(uint64_t w) {
#if defined(__SSE2__)
  return EscapedLanes(_mm_cvtsi64_si128(static_cast<int64_t>(w))) & 0xFF;
#else
  return AnyEscaped(w);
#endif
}

// Copies t to d and tells whether every byte of it stands as itself: zero when it does; d has
// room for EscapedBound(t.size()) bytes, so that a text that is not plain can be written over
// escaped. Checking the words while copying them reads each text once. Short texts (most are
// under 16 bytes) are read as two words, the second overlapping the first, never past the end.
// Measured: the short texts' vector test, part of 512,000 -> 384,000 (NOTES.md, second round).
// A mask rather than a bool, so that each length's test ends in one compare where it is used,
// and texts of 8 to 16 bytes moved through the vector register that tests them.
// Measured: 5,100 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
[[gnu::always_inline]] inline unsigned CopyPlain(char* d, std::string_view t) {
  const unsigned char* p = Bytes(t);
  const size_t n = t.size();
  if (n >= 8 && n <= 16) {
#if defined(__SSE2__)
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + n - 8), hi);
    return EscapedLanes(_mm_unpacklo_epi64(lo, hi));
#else
    const uint64_t lo = Load64(p);
    const uint64_t hi = Load64(p + n - 8);
    std::memcpy(d, &lo, 8);
    std::memcpy(d + n - 8, &hi, 8);
    return AnyEscaped(lo) || AnyEscaped(hi);
#endif
  }
  if (n >= 4 && n < 8) {
    const uint64_t lo = Load32(p);
    const uint64_t hi = Load32(p + n - 4);
    const auto lo32 = static_cast<uint32_t>(lo);
    const auto hi32 = static_cast<uint32_t>(hi);
    std::memcpy(d, &lo32, 4);
    std::memcpy(d + n - 4, &hi32, 4);
    return WordEscaped(lo | hi << 32);
  }
  if (n < 4) {
    if (n == 0) return 0;
    d[0] = static_cast<char>(p[0]);
    d[n / 2] = static_cast<char>(p[n / 2]);
    d[n - 1] = static_cast<char>(p[n - 1]);
    // Lanes that no byte fills hold 'a', which needs no escape.
    constexpr uint64_t kPad = 0x6161616161000000;
    return WordEscaped(kPad | p[0] | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16);
  }
#if defined(__SSE2__)
  unsigned escaped = 0;
  for (size_t i = 0; i + 16 < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
    escaped |= EscapedLanes(v);
  }
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), last);
  return escaped | EscapedLanes(last);
#else
  bool escaped = false;
  for (size_t i = 0; i + 8 < n; i += 8) {
    const uint64_t w = Load64(p + i);
    std::memcpy(d + i, &w, 8);
    escaped = escaped || AnyEscaped(w);
  }
  const uint64_t w = Load64(p + n - 8);
  std::memcpy(d + n - 8, &w, 8);
  return escaped || AnyEscaped(w);
#endif
}

// Copies v, a text of the writer's own, to d and returns the end.
[[gnu::always_inline]] inline char* Raw(char* d, std::string_view v) {
  std::memcpy(d, v.data(), v.size());
  return d + v.size();
}

// Writes text escaped at d, which has room for EscapedBound(text.size()) bytes, and returns
// the end.
char* EscapeTo(char* d, std::string_view text);

// Writes t escaped, without quotes, at d, which has room for EscapedBound(t.size()), and
// returns the end. A text with a byte to escape is written over escaped in place, where
// CopyPlain left it.
// Measured: the escape in place, part of 949,000 -> 500,000 (NOTES.md, first round).
[[gnu::always_inline]] inline char* Text(char* d, std::string_view t) {
  return CopyPlain(d, t) == 0 ? d + t.size() : EscapeTo(d, t);
}

// Writes t as a JSON string at d, which has room for QuotedBound(t), and returns the end.
[[gnu::always_inline]] inline char* Quoted(char* d, std::string_view t) {
  *d++ = '"';
  d = Text(d, t);
  *d++ = '"';
  return d;
}

// Room a text takes at most as a JSON string, quotes included.
[[gnu::always_inline]] inline size_t QuotedBound(std::string_view t) {
  return EscapedBound(t.size()) + 2;
}

}  // namespace tarnwell::state::detail
