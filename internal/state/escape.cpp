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

// The escape of each ASCII byte that is not copied as it is, padded to six bytes so that it is
// always copied whole.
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

constexpr size_t kBlock = 16;

// Stores the kBlock bytes at p at d, and returns the lanes among them that are not copied as
// they are, as a bit mask.
[[gnu::always_inline]] inline unsigned copyBlock(char* d, const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  return EscapedLanes(v);
#else
  std::memcpy(d, p, kBlock);
  unsigned mask = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    mask |= (AnyEscaped(0x6161'6161'6161'6100 | p[k]) ? 1u : 0u) << k;
  }
  return mask;
#endif
}

// base::Utf8SequenceLength for a sequence whose lead byte p[0] is 0x80 or more, where p[1],
// p[2] and p[3] can be read and a byte past the text is never a continuation byte (a padding
// byte, 'a'), so that no byte needs a test of where the text ends.
// Measured: 3,200 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
[[gnu::always_inline]] inline size_t sequenceLength(const unsigned char* p) {
  const unsigned lead = p[0];
  auto cont = [&](int k) { return (p[k] & 0xC0) == 0x80; };
  if (lead < 0xC2) return 0;  // a continuation byte, or the lead of an overlong form
  if (lead < 0xE0) return cont(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead > 0xF4 || !cont(1) || !cont(2) || !cont(3)) return 0;
  if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
  if (lead == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
  return 4;
}

}  // namespace

// Whole blocks of kBlock bytes are tested and stored, the text's own while kBlock or more
// remain, then those of a copy of its last bytes padded with bytes that need no escape; a
// block is stored whatever its mask, and the output past the first flagged byte is written
// over. So no byte is tested or copied alone, and every read of four bytes ahead stays within
// the text or its padded copy. d stays within six bytes per byte read; a block stored with
// fewer than three bytes left reaches at most ten bytes further, which EscapedBound allows for.
// Measured: 26,300 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
char* EscapeTo(char* d, std::string_view text) {
  const unsigned char* p = Bytes(text);
  size_t n = text.size();
  size_t i = 0;
  // [kBlock, kBlock + left) will hold the last `left` bytes, and the rest 'a', no escape.
  alignas(16) unsigned char tail[3 * kBlock];
  bool padded = false;
  while (i < n) {
    if (!padded && n - i < kBlock) {
      const size_t left = n - i;
      std::memset(tail + kBlock, 'a', 2 * kBlock);
      if (n >= kBlock) {
        // The last kBlock bytes, placed so that the ones still to write start the copy.
        std::memcpy(tail + left, p + n - kBlock, kBlock);
      } else if (n >= 8) {
        std::memcpy(tail + kBlock, p, 8);
        std::memcpy(tail + kBlock + n - 8, p + n - 8, 8);
      } else if (n >= 4) {
        std::memcpy(tail + kBlock, p, 4);
        std::memcpy(tail + kBlock + n - 4, p + n - 4, 4);
      } else {
        tail[kBlock] = p[0];
        tail[kBlock + n / 2] = p[n / 2];
        tail[kBlock + n - 1] = p[n - 1];
      }
      p = tail + kBlock;
      n = left;
      i = 0;
      padded = true;
    }
    const unsigned mask = copyBlock(d, p + i);
    if (mask == 0) {
      const size_t run = n - i < kBlock ? n - i : kBlock;
      d += run;
      i += run;
      continue;
    }
    const auto run = static_cast<size_t>(__builtin_ctz(mask));
    d += run;
    i += run;
    const unsigned char c = p[i];
    if (c < 0x80) {  // a flagged ASCII byte is one with an escape of its own
      // Six bytes written whatever the escape's size, as the blocks are.
      std::memcpy(d, kEscapes[c].text, 6);
      d += kEscapes[c].size;
      ++i;
      continue;
    }
    // Four bytes ahead may lie past the text: go on in the padded copy.
    if (!padded && n - i < kBlock) continue;
    // Non-ASCII text comes in runs (a word, a line of CJK): the run's sequences are taken
    // here, without going back to the block tests for each. Four bytes are readable at p + i
    // here, and a padding byte is never a continuation byte.
    // Measured: part of a document's 512,000 -> 384,000 instructions (NOTES.md, second round).
    do {
      const unsigned char lead = p[i];
      const size_t len = sequenceLength(p + i);
      if (len == 0) {
        d = Raw(d, "\\ufffd");
        ++i;
      } else if (len == 3 && lead == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] | 1) == 0xA9) {
        // U+2028 and U+2029 end lines in JavaScript, so they are escaped like newlines.
        d = Raw(d, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        // Four bytes copied whatever the length: d stays within six bytes per byte read.
        std::memcpy(d, p + i, 4);
        d += len;
        i += len;
      }
    } while (i < n && p[i] >= 0x80 && (padded || n - i >= kBlock));
  }
  return d;
}

}  // namespace tarnwell::state::detail
