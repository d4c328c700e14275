// The escaping of a text that holds a byte the document does not copy as it is: control bytes,
// the characters " \ < > &, U+2028 and U+2029, and bytes that are not valid UTF-8.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/base/base.hpp"
#include "internal/state/escape.hpp"

namespace tarnwell::state::detail {

namespace {

// 0: the byte stands as itself; 1: an ASCII byte written as an escape; 2: the first byte of a
// multi-byte sequence, or a byte that is not valid UTF-8.
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The escape of each byte of class 1, padded to six bytes so that it is always copied whole.
struct Escape {
  char text[6];
  uint8_t size;
};
constexpr std::array<Escape, 128> kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    // <, > and & are escaped too, so that the document can be embedded in HTML as it is.
    t[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  }
  auto shortForm = [&](unsigned char c, char letter) { t[c] = Escape{{'\\', letter}, 2}; };
  shortForm('"', '"');
  shortForm('\\', '\\');
  shortForm('\b', 'b');
  shortForm('\f', 'f');
  shortForm('\n', 'n');
  shortForm('\r', 'r');
  shortForm('\t', 't');
  return t;
}();

}  // namespace

// Runs of plain bytes are found and copied sixteen (or eight) at a time.
char* EscapeTo(char* d, std::string_view text) {
  const unsigned char* p = Bytes(text);
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    bool atEscaped = false;  // p[i] is known to need more than a copy
#if defined(__SSE2__)
    if (i + 16 <= n) {
      // Sixteen bytes stored whatever their mask: d stays within six bytes per byte read,
      // and the lanes past the first escaped one are written over.
      // Measured: part of a document's 949,000 -> 500,000 instructions (NOTES.md, first round).
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      const unsigned mask = EscapedLanes(v);
      const size_t run = mask == 0 ? 16 : static_cast<size_t>(__builtin_ctz(mask));
      d += run;
      i += run;
      if (run == 16) continue;
      atEscaped = true;
    }
#endif
    if (!atEscaped && i + 8 <= n) {
      // Avoids: a class look-up and a store per byte for the plain word before an escape.
      const uint64_t w = Load64(p + i);
      if (!WordEscaped(w)) {
        std::memcpy(d, &w, 8);
        d += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    const uint8_t cls = kByteClass[c];
    if (cls == 0) {
      *d++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (cls == 1) {
      // Six bytes written whatever the escape's size, for the same reason.
      std::memcpy(d, kEscapes[c].text, 6);
      d += kEscapes[c].size;
      ++i;
      continue;
    }
    // Non-ASCII text comes in runs (a word, a line of CJK): the run's sequences are taken
    // here, without going back to the block tests for each.
    // Measured: part of a document's 512,000 -> 384,000 instructions (NOTES.md, second round).
    do {
      const unsigned char lead = p[i];
      const size_t len = base::Utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        d = Raw(d, "\\ufffd");
        ++i;
      } else if (len == 3 && lead == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] | 1) == 0xA9) {
        // U+2028 and U+2029 end lines in JavaScript, so they are escaped like newlines.
        d = Raw(d, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        // Four bytes copied when the text has them: d stays within six bytes per byte read.
        std::memcpy(d, p + i, n - i >= 4 ? 4 : len);
        d += len;
        i += len;
      }
    } while (i < n && p[i] >= 0x80);
  }
  return d;
}

}  // namespace tarnwell::state::detail
