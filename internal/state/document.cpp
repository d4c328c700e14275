// The state document: our own writer (the layout and escaping are fixed byte for byte, and no
// library writes them) and a decoder on nlohmann::json's SAX interface (no tree is built, so
// nesting costs nothing until our cap stops it, and the library never has to dump or copy a
// hostile value).
#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/state/internal.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state {

// ---- UTF-8 ----------------------------------------------------------------

namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Copies in to out with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
// False, and out untouched, when every byte is well-formed: the common case costs no copy.
// Cleaning the whole buffer rather than only the strings in it changes no outcome: outside a
// string an invalid byte and U+FFFD are both syntax errors.
bool cleanUtf8(std::string_view in, std::string& out) {
  const unsigned char* p = bytes(in);
  const size_t n = in.size();
  size_t i = 0;
  auto scanValid = [&] {
    while (i < n) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      size_t len = base::Utf8SequenceLength(p + i, n - i);
      if (len == 0) return;
      i += len;
    }
  };
  scanValid();
  if (i == n) return false;
  out.reserve(n + n / 8 + 3);
  size_t done = 0;
  while (i < n) {
    out.append(in.substr(done, i - done));
    out.append(kReplacement);
    done = ++i;
    scanValid();
  }
  out.append(in.substr(done));
  return true;
}

// ---- Writer ---------------------------------------------------------------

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

// The most bytes a text of n bytes takes once escaped: each byte becomes at most six ("\u00XX",
// "\ufffd"), and a three-byte line separator six.
constexpr size_t escapedBound(size_t n) { return 6 * n; }

// True when one of the eight bytes of w is not copied as it is: below 0x20 or from 0x80 up
// (as a signed byte: below 0x20), or one of the characters " & < > \. The tests are the
// classic has-less-than and has-zero-byte on all lanes at once, exact as booleans; '"' and '&'
// differ only in bit 0x04, and '<' and '>' only in bit 0x02, so each pair takes one test.
[[gnu::always_inline, maybe_unused]] constexpr bool anyEscaped(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x; };
  uint64_t r = (w - kOnes * 0x20) | w;
  r |= hasZero((w | kOnes * 0x04) ^ (kOnes * '&'));
  r |= hasZero((w | kOnes * 0x02) ^ (kOnes * '>'));
  r |= hasZero(w ^ (kOnes * '\\'));
  return (r & kHigh) != 0;
}

[[gnu::always_inline]] inline uint64_t load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

[[gnu::always_inline]] inline uint64_t load32(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

#if defined(__SSE2__)
// The lanes of v holding a byte that is not copied as it is, as a bit mask; the same bytes as
// anyEscaped, sixteen at a time.
[[gnu::always_inline]] inline unsigned escapedLanes(__m128i v) {
  const __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // 0x80 and up are negative
  const __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quoteAmp), _mm_or_si128(angle, slash))));
}
#endif

// anyEscaped for one word, in a vector register where there is one: fewer instructions than
// the word-wide tests. The upper eight lanes are zero, below 0x20, so they are masked off.
[[gnu::always_inline]] inline bool wordEscaped(uint64_t w) {
#if defined(__SSE2__)
  return (escapedLanes(_mm_cvtsi64_si128(static_cast<int64_t>(w))) & 0xFF) != 0;
#else
  return anyEscaped(w);
#endif
}

// Copies t to d and tells whether every byte of it stands as itself; d has room for
// escapedBound(t.size()) bytes, so that a text that is not plain can be written over escaped.
// Checking the words while copying them reads each text once. Short texts (most are under
// 16 bytes) are read as two words, the second overlapping the first, never past the end.
[[gnu::always_inline]] inline bool copyPlain(char* d, std::string_view t) {
  const unsigned char* p = bytes(t);
  const size_t n = t.size();
  if (n >= 8 && n <= 16) {
    const uint64_t lo = load64(p);
    const uint64_t hi = load64(p + n - 8);
    std::memcpy(d, &lo, 8);
    std::memcpy(d + n - 8, &hi, 8);
#if defined(__SSE2__)
    return escapedLanes(_mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo))) == 0;
#else
    return !anyEscaped(lo) && !anyEscaped(hi);
#endif
  }
  if (n >= 4 && n < 8) {
    const uint64_t lo = load32(p);
    const uint64_t hi = load32(p + n - 4);
    const auto lo32 = static_cast<uint32_t>(lo);
    const auto hi32 = static_cast<uint32_t>(hi);
    std::memcpy(d, &lo32, 4);
    std::memcpy(d + n - 4, &hi32, 4);
    return !wordEscaped(lo | hi << 32);
  }
  if (n < 4) {
    if (n == 0) return true;
    d[0] = static_cast<char>(p[0]);
    d[n / 2] = static_cast<char>(p[n / 2]);
    d[n - 1] = static_cast<char>(p[n - 1]);
    // Lanes that no byte fills hold 'a', which needs no escape.
    constexpr uint64_t kPad = 0x6161616161000000;
    return !wordEscaped(kPad | p[0] | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16);
  }
#if defined(__SSE2__)
  unsigned escaped = 0;
  for (size_t i = 0; i + 16 < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
    escaped |= escapedLanes(v);
  }
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), last);
  return (escaped | escapedLanes(last)) == 0;
#else
  bool escaped = false;
  for (size_t i = 0; i + 8 < n; i += 8) {
    const uint64_t w = load64(p + i);
    std::memcpy(d + i, &w, 8);
    escaped = escaped || anyEscaped(w);
  }
  const uint64_t w = load64(p + n - 8);
  std::memcpy(d + n - 8, &w, 8);
  return !escaped && !anyEscaped(w);
#endif
}

// Copies v, a text of the writer's own, to d and returns the end.
[[gnu::always_inline]] inline char* raw(char* d, std::string_view v) {
  std::memcpy(d, v.data(), v.size());
  return d + v.size();
}

// Writes text escaped at d, which has room for escapedBound(text.size()) bytes, and returns
// the end. Runs of plain bytes are found and copied sixteen (or eight) at a time.
char* escapeTo(char* d, std::string_view text) {
  const unsigned char* p = bytes(text);
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    bool atEscaped = false;  // p[i] is known to need more than a copy
#if defined(__SSE2__)
    if (i + 16 <= n) {
      // Sixteen bytes stored whatever their mask: d stays within six bytes per byte read,
      // and the lanes past the first escaped one are written over.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      const unsigned mask = escapedLanes(v);
      const size_t run = mask == 0 ? 16 : static_cast<size_t>(__builtin_ctz(mask));
      d += run;
      i += run;
      if (run == 16) continue;
      atEscaped = true;
    }
#endif
    if (!atEscaped && i + 8 <= n) {
      const uint64_t w = load64(p + i);
      if (!wordEscaped(w)) {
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
    do {
      const unsigned char lead = p[i];
      const size_t len = base::Utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        d = raw(d, "\\ufffd");
        ++i;
      } else if (len == 3 && lead == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] | 1) == 0xA9) {
        // U+2028 and U+2029 end lines in JavaScript, so they are escaped like newlines.
        d = raw(d, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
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

// Writes t as a JSON string at d, which has room for quotedBound(t), and returns the end.
[[gnu::always_inline]] inline char* quoted(char* d, std::string_view t) {
  *d++ = '"';
  d = copyPlain(d, t) ? d + t.size() : escapeTo(d, t);
  *d++ = '"';
  return d;
}

// Room a text takes at most as a JSON string, quotes included.
[[gnu::always_inline]] inline size_t quotedBound(std::string_view t) {
  return escapedBound(t.size()) + 2;
}

// An append-only view of a std::string that writes through a raw pointer. libstdc++ keeps
// std::string's push_back and append out of line, and calling them per character dominated
// the cost of a document; here a byte is a compare and a store. The string is sized ahead
// without zeroing (every byte is written before the string is read) and grows by doubling; it
// gets its final length when the Buffer is destroyed.
class Buffer {
 public:
  Buffer(std::string& out, size_t expected) : out_(out), n_(out.size()) { extend(n_ + expected); }
  ~Buffer() { out_.resize(n_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Where the next k bytes go; advance(k) or finish(end) keeps those that were written.
  char* room(size_t k) {
    if (out_.size() - n_ < k) grow(k);
    return p_ + n_;
  }
  void advance(size_t k) { n_ += k; }
  void finish(const char* end) { n_ = static_cast<size_t>(end - p_); }

  void put(char c) {
    *room(1) = c;
    ++n_;
  }
  void put(std::string_view v) {
    std::memcpy(room(v.size()), v.data(), v.size());
    n_ += v.size();
  }
  void fill(size_t k, char c) {
    std::memset(room(k), c, k);
    n_ += k;
  }

 private:
  // Out of line, so that the common path of every put stays a compare and a copy.
  [[gnu::noinline]] void grow(size_t k) { extend(std::max(2 * out_.size(), n_ + k)); }
  void extend(size_t size) {
    out_.resize_and_overwrite(size, [](char*, size_t m) { return m; });
    p_ = out_.data();
  }

  std::string& out_;
  size_t n_;
  char* p_;
};

void appendString(Buffer& out, std::string_view text) {
  out.finish(quoted(out.room(quotedBound(text)), text));
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  Buffer b(out, text.size() + 2);
  appendString(b, text);
}

namespace {

base::Error instantError(const Instant& t) {
  char buf[detail::kMaxInstantText];
  size_t n = 0;
  return detail::FormatInstant(t, buf, n);
}

// Members, commas and (in the indented layout) line breaks for the nested objects of the
// document. An object's closing brace goes on its own line unless the object is empty.
class Emitter {
 public:
  Emitter(Buffer& out, Layout layout) : out_(out), indent_(layout == Layout::kIndented) {}

  void open() {
    out_.put('{');
    ++level_;
    first_ = true;
  }
  void close() {
    --level_;
    if (!first_) newline();
    out_.put('}');
    first_ = false;  // the enclosing object has at least this member
  }
  // A key that needs no escaping, given with its quotes.
  void key(std::string_view quoted) {
    member();
    out_.put(quoted);
    colon();
  }
  void textKey(std::string_view text) {
    member();
    appendString(out_, text);
    colon();
  }
  void text(std::string_view v) { appendString(out_, v); }
  // A whole member "name":{record} of the compact layout, written through one pointer into
  // room reserved for its longest form. Fails when an instant cannot be written.
  [[nodiscard]] base::Error compactRecord(std::string_view name, const SessionState& r);
  void boolean(bool v) { out_.put(v ? std::string_view("true") : std::string_view("false")); }
  [[nodiscard]] base::Error instant(const Instant& t) {
    char* d = out_.room(detail::kMaxInstantText + 2);
    *d = '"';
    char* end = detail::FormatInstantTo(d + 1, t);
    if (end == nullptr) return instantError(t);
    *end = '"';
    out_.finish(end + 1);
    return {};
  }

 private:
  void member() {
    if (!first_) out_.put(',');
    first_ = false;
    newline();
  }
  void newline() {
    if (!indent_) return;
    out_.put('\n');
    out_.fill(2 * static_cast<size_t>(level_), ' ');
  }
  void colon() {
    if (indent_) {
      out_.put(": ");
    } else {
      out_.put(':');
    }
  }

  Buffer& out_;
  const bool indent_;
  int level_ = 0;
  bool first_ = true;
  // One per field: assignments tend to share their days, and failures theirs.
  detail::DateMemo assignedDates_;
  detail::DateMemo failedDates_;
};

// Nearly every byte of a /status answer belongs to a record, and writing records piece by
// piece cost more than the bytes: every store through a char pointer may alias the Buffer's
// own fields, so the compiler reloads them after each one. Here the room a record can take is
// worked out first and the bytes go through one local pointer; a text with bytes to escape is
// escaped in place, without sending the rest of its record down a slower path. The output is
// the general path's (writeRecord), byte for byte.
base::Error Emitter::compactRecord(std::string_view name, const SessionState& r) {
  constexpr std::string_view kState = R"(:{"state":)";
  constexpr std::string_view kProject = R"(,"project":)";
  constexpr std::string_view kAssignedAt = R"(,"assigned_at":)";
  constexpr std::string_view kTask = R"(,"task":)";
  constexpr std::string_view kLastFail = R"(,"last_fail":)";
  constexpr size_t kInstant = detail::kMaxInstantText + 2;
  size_t size = 1 + quotedBound(name) + kState.size() + quotedBound(r.State) + 1;
  if (r.Project) size += kProject.size() + quotedBound(*r.Project);
  if (r.AssignedAt) size += kAssignedAt.size() + kInstant;
  if (r.Task) size += kTask.size() + quotedBound(*r.Task);
  if (r.LastFail) size += kLastFail.size() + kInstant;

  char* d = out_.room(size);
  if (!first_) *d++ = ',';
  d = quoted(d, name);
  d = raw(d, kState);
  d = quoted(d, r.State);
  if (r.Project) d = quoted(raw(d, kProject), *r.Project);
  if (r.AssignedAt) {
    d = raw(d, kAssignedAt);
    *d = '"';
    if ((d = detail::FormatInstantTo(d + 1, *r.AssignedAt, assignedDates_)) == nullptr) {
      return instantError(*r.AssignedAt);
    }
    *d++ = '"';
  }
  if (r.Task) d = quoted(raw(d, kTask), *r.Task);
  if (r.LastFail) {
    d = raw(d, kLastFail);
    *d = '"';
    if ((d = detail::FormatInstantTo(d + 1, *r.LastFail, failedDates_)) == nullptr) {
      return instantError(*r.LastFail);
    }
    *d++ = '"';
  }
  *d++ = '}';
  out_.finish(d);
  first_ = false;
  return {};
}

base::Error writeRecord(Emitter& e, const SessionState& r) {
  e.open();
  e.key(R"("state")");
  e.text(r.State);
  if (r.Project) {
    e.key(R"("project")");
    e.text(*r.Project);
  }
  if (r.AssignedAt) {
    e.key(R"("assigned_at")");
    if (auto err = e.instant(*r.AssignedAt)) return err;
  }
  if (r.Task) {
    e.key(R"("task")");
    e.text(*r.Task);
  }
  if (r.LastFail) {
    e.key(R"("last_fail")");
    if (auto err = e.instant(*r.LastFail)) return err;
  }
  e.close();
  return {};
}

// A close upper bound for documents without escapes, so that building one allocates once. Room
// is taken for a record's longest form (every text escaped) before it is written, so the last
// records need that much beyond their plain size.
size_t estimateSize(const State& s, Layout layout) {
  const bool indent = layout == Layout::kIndented;
  size_t n = 160 + escapedBound(s.Quota.ActiveAccount.size());
  size_t longest = 0;
  for (const auto& [name, r] : s.Sessions) {
    size_t texts = name.size() + r.State.size();
    n += name.size() + r.State.size() + (indent ? 40 : 16);
    if (r.Project) {
      n += r.Project->size() + (indent ? 22 : 12);
      texts += r.Project->size();
    }
    if (r.Task) {
      n += r.Task->size() + (indent ? 19 : 9);
      texts += r.Task->size();
    }
    if (r.AssignedAt) n += indent ? 60 : 52;
    if (r.LastFail) n += indent ? 58 : 50;
    longest = std::max(longest, texts);
  }
  return n + escapedBound(longest) + 256;
}

base::Error marshal(const State& s, Layout layout, bool generalOnly, size_t sizeHint,
                    std::string& out) {
  // A buffer that has to grow ends up to twice the document's size, and holds both sizes
  // while it moves: a hint a little above the last document's size avoids both. The records
  // change little between two documents, so the hint spares a walk over the store too; a
  // store that outgrew it only makes the buffer grow once.
  const size_t hinted = sizeHint == 0 ? 0 : sizeHint + sizeHint / 16 + 4096;
  Buffer b(out, hinted != 0 ? hinted : estimateSize(s, layout));
  Emitter e(b, layout);
  const bool compactRecords = layout == Layout::kCompact && !generalOnly;
  e.open();
  e.key(R"("sessions")");
  e.open();
  for (const auto& [name, record] : s.Sessions) {
    if (compactRecords) {
      if (auto err = e.compactRecord(name, record)) return err;
      continue;
    }
    e.textKey(name);
    if (auto err = writeRecord(e, record)) return err;
  }
  e.close();
  e.key(R"("quota")");
  e.open();
  e.key(R"("paused")");
  e.boolean(s.Quota.Paused);
  e.key(R"("active_account")");
  e.text(s.Quota.ActiveAccount);
  if (s.Quota.ResumeAt) {
    e.key(R"("resume_at")");
    if (auto err = e.instant(*s.Quota.ResumeAt)) return err;
  }
  e.close();
  e.key(R"("updated_at")");
  if (auto err = e.instant(s.UpdatedAt)) return err;
  e.close();
  return {};
}

base::Result<std::string> marshalCatching(const State& s, Layout layout, bool generalOnly,
                                          size_t sizeHint) {
  // A store too large for the memory left must fail this call, not end the daemon. The partial
  // document is released while unwinding, which leaves room for the error.
  try {
    std::string out;
    if (base::Error err = marshal(s, layout, generalOnly, sizeHint, out)) return err;
    // A buffer that had to grow holds up to twice the document while the answer waits for
    // its client, and the answer budget counts only the document.
    if (out.capacity() - out.size() > out.size() / 8 + 65536) out.shrink_to_fit();
    return out;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {  // a size past max_size(): no allocator could serve it
  }
  return base::Error::FromErrno(base::ErrnoText(ENOMEM), ENOMEM);
}

}  // namespace

base::Result<std::string> Marshal(const State& s, Layout layout, size_t sizeHint) {
  return marshalCatching(s, layout, false, sizeHint);
}

base::Result<std::string> MarshalGeneral(const State& s, Layout layout) {
  return marshalCatching(s, layout, true, 0);
}

// ---- Decoder --------------------------------------------------------------

namespace {

enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kArray };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "a value";
}

enum class Field {
  kUnknown,
  kSessions,
  kQuota,
  kUpdatedAt,
  kState,
  kProject,
  kAssignedAt,
  kTask,
  kLastFail,
  kPaused,
  kActiveAccount,
  kResumeAt,
};

struct KeySpec {
  std::string_view name;
  Field field;
};

constexpr KeySpec kRootKeys[] = {
    {"sessions", Field::kSessions}, {"quota", Field::kQuota}, {"updated_at", Field::kUpdatedAt}};
constexpr KeySpec kRecordKeys[] = {{"state", Field::kState},
                                   {"project", Field::kProject},
                                   {"assigned_at", Field::kAssignedAt},
                                   {"task", Field::kTask},
                                   {"last_fail", Field::kLastFail}};
constexpr KeySpec kQuotaKeys[] = {{"paused", Field::kPaused},
                                  {"active_account", Field::kActiveAccount},
                                  {"resume_at", Field::kResumeAt}};

// The Unicode simple case folding of a code point (CaseFolding.txt, statuses C and S). utf8proc
// folds fully (C and F); where the full folding is one code point it is the simple one, and
// where it is several the simple folding cannot be an ASCII letter, which is all that our keys
// (ASCII lower case and '_') need: U+017F LATIN SMALL LETTER LONG S folds to 's' and U+212A
// KELVIN SIGN to 'k', while U+0130 and the ligature U+FB06 fold to nothing ASCII.
char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  utf8proc_int32_t out[4];
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), out, 4,
                                               UTF8PROC_CASEFOLD, &boundclass);
  return n == 1 ? static_cast<char32_t>(out[0]) : c;
}

// True when key equals want (ASCII, lower case) under simple case folding.
bool foldEquals(std::string_view key, std::string_view want) {
  size_t j = 0;
  for (size_t i = 0; i < key.size();) {
    char32_t c = 0;
    const size_t len = base::DecodeUtf8(key.substr(i), c);
    if (len == 0 || j == want.size()) return false;
    if (simpleFold(c) != static_cast<char32_t>(want[j])) return false;
    i += len;
    ++j;
  }
  return j == want.size();
}

// Exact matches first: a key spelled exactly is never taken for another that it folds to.
Field lookup(std::span<const KeySpec> keys, std::string_view key) {
  for (const KeySpec& k : keys) {
    if (k.name == key) return k.field;
  }
  for (const KeySpec& k : keys) {
    if (foldEquals(key, k.name)) return k.field;
  }
  return Field::kUnknown;
}

std::string_view fieldName(Field f) {
  for (auto keys : {std::span<const KeySpec>(kRootKeys), std::span<const KeySpec>(kRecordKeys),
                    std::span<const KeySpec>(kQuotaKeys)}) {
    for (const KeySpec& k : keys) {
      if (k.field == f) return k.name;
    }
  }
  return "?";
}

// nlohmann's messages open with "[json.exception.parse_error.101] " and quote the last token,
// which can be as long as the file; keep them readable.
std::string libraryMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  constexpr size_t kMax = 300;
  if (what.size() <= kMax) return std::string(what);
  return std::string(base::PrefixAtCharBoundary(what, kMax)) + "...";
}

using Json = nlohmann::json;

// The id of the JSON reader's "number overflow parsing" error.
constexpr int kNumberOverflowId = 406;

struct OverflowedNumber {
  size_t index;  // among the document's numbers, in document order
  std::string text;
};

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether a JSON number's text is beyond what a double holds, as the JSON reader finds it
// (strtod gives an infinity). Only texts with an exponent or over 308 digits can be.
bool overflows(std::string_view number) {
  if (number.find_first_of("eE") == std::string_view::npos && number.size() <= 309) return false;
  const std::string text(number);
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

// The JSON reader refuses a number beyond a double's range wherever it stands, while unknown
// keys, with any value, are to be skipped. So a document that stopped at such a number is read
// again from a copy in which each one is written as 0 and blanks of the same length (the
// offsets stay), with their places in document order noted for the decoder. Numbers are
// found outside strings as runs of the characters a JSON number may hold; in a valid
// document that is exactly one number each.
std::string neutraliseOverflows(std::string_view document, std::vector<OverflowedNumber>& out) {
  std::string copy(document);
  size_t index = 0;
  for (size_t i = 0; i < copy.size();) {
    const char c = copy[i];
    if (c == '"') {
      for (++i; i < copy.size() && copy[i] != '"'; ++i) {
        if (copy[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < copy.size() && isNumberChar(copy[end])) ++end;
    const std::string_view number(copy.data() + i, end - i);
    if (overflows(number)) {
      out.push_back({index, std::string(number)});
      copy.replace(i, end - i, end - i, ' ');
      copy[i] = '0';
    }
    ++index;
    i = end;
  }
  return copy;
}

// Applies the document's values to the store as they stream past. Every occurrence of a key
// first puts its field back to the fresh value, so when a key repeats the last one wins and a
// null leaves the fresh value. Values under unknown keys are counted through, not kept.
class Decoder final : public nlohmann::json_sax<Json> {
 public:
  // overflows: the numbers of the document (counted from 0, in document order) that a double
  // cannot hold, with their original text; see Decode.
  Decoder(State& s, const std::vector<OverflowedNumber>* overflows = nullptr)
      : s_(s), freshQuota_(s.Quota), freshUpdatedAt_(s.UpdatedAt), overflows_(overflows) {
    for (const auto& [name, record] : s.Sessions) {
      sessions_.emplace_hint(sessions_.end(), name, record);
    }
  }
  // Hands the records read to the store, whether or not the parse got to the end.
  void finish() { s_.Sessions = SessionTable(std::move(sessions_)); }

  bool null() override { return value(Kind::kNull, nullptr, false); }
  bool boolean(bool v) override { return value(Kind::kBoolean, nullptr, v); }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& v) override { return value(Kind::kString, &v, false); }
  bool binary(binary_t&) override { return fail(base::Error::New("unexpected binary value")); }
  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool start_array(std::size_t) override { return open(Kind::kArray); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    overflowStop_ = e.id == kNumberOverflowId;
    return fail(base::Error::New(libraryMessage(e.what())));
  }

  const base::Error& error() const { return err_; }
  // The parse stopped at a number that a double cannot hold.
  bool stoppedAtOverflow() const { return overflowStop_; }

 private:
  enum class Ctx { kRoot, kSessions, kRecord, kQuota };

  bool fail(base::Error err) {
    err_ = std::move(err);
    return false;
  }
  bool open(Kind kind);
  bool close();
  bool number();
  bool value(Kind kind, std::string* text, bool flag);
  bool rootValue(Kind kind, std::string* text);
  bool sessionsValue(Kind kind);
  bool recordValue(Kind kind, std::string* text);
  bool quotaValue(Kind kind, std::string* text, bool flag);
  bool setText(Kind kind, std::string* text, std::string& into);
  bool setOptionalText(Kind kind, std::string* text, std::optional<std::string>& into);
  bool setInstant(Kind kind, std::string* text, Instant& into);
  bool setOptionalInstant(Kind kind, std::string* text, std::optional<Instant>& into);
  bool wrongKind(const char* want, Kind got);
  bool enterOrSkip(Kind kind, Ctx ctx);
  std::string path() const;

  State& s_;
  // The records are gathered in a tree and handed over sorted: a hand-edited or hostile file
  // may list its names in any order, and inserting each into the table would move the
  // records after it.
  std::map<std::string, SessionState> sessions_;
  const QuotaState freshQuota_;
  const Instant freshUpdatedAt_;
  std::vector<Ctx> stack_;
  Field field_ = Field::kUnknown;   // the field named by the last key in a record-like object
  std::string name_;                // the last session name in the table
  SessionState* record_ = nullptr;  // the record being decoded
  int depth_ = 0;
  int skip_ = 0;  // depth inside a value that no field takes
  base::Error err_;
  const std::vector<OverflowedNumber>* overflows_;
  size_t numbers_ = 0;       // numbers seen so far
  size_t nextOverflow_ = 0;  // index into *overflows_
  bool overflowStop_ = false;
};

// No field takes a number, so a number is either skipped or a wrong kind. A number that
// overflowed fails the load as the JSON reader itself reports it.
bool Decoder::number() {
  const size_t index = numbers_++;
  const OverflowedNumber* overflow = nullptr;
  if (overflows_ != nullptr && nextOverflow_ < overflows_->size() &&
      (*overflows_)[nextOverflow_].index == index) {
    overflow = &(*overflows_)[nextOverflow_++];
  }
  if (value(Kind::kNumber, nullptr, false)) return true;
  if (overflow != nullptr) {
    err_ = base::Error::New(
        libraryMessage(fmt::format("number overflow parsing '{}'", overflow->text)));
  }
  return false;
}

bool Decoder::open(Kind kind) {
  if (++depth_ > kMaxDepth) {
    return fail(base::Errorf("nesting deeper than {} levels", kMaxDepth));
  }
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  return value(kind, nullptr, false);
}

bool Decoder::close() {
  --depth_;
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  stack_.pop_back();
  return true;
}

bool Decoder::key(string_t& k) {
  if (skip_ > 0) return true;
  switch (stack_.back()) {
    case Ctx::kRoot:
      field_ = lookup(kRootKeys, k);
      if (field_ == Field::kSessions) sessions_.clear();
      if (field_ == Field::kQuota) s_.Quota = freshQuota_;
      if (field_ == Field::kUpdatedAt) s_.UpdatedAt = freshUpdatedAt_;
      return true;
    case Ctx::kSessions:
      name_.assign(k);
      return true;
    case Ctx::kRecord:
      field_ = lookup(kRecordKeys, k);
      switch (field_) {
        case Field::kState:
          record_->State.clear();
          break;
        case Field::kProject:
          record_->Project.reset();
          break;
        case Field::kAssignedAt:
          record_->AssignedAt.reset();
          break;
        case Field::kTask:
          record_->Task.reset();
          break;
        case Field::kLastFail:
          record_->LastFail.reset();
          break;
        default:
          break;
      }
      return true;
    case Ctx::kQuota:
      field_ = lookup(kQuotaKeys, k);
      if (field_ == Field::kPaused) s_.Quota.Paused = freshQuota_.Paused;
      if (field_ == Field::kActiveAccount) s_.Quota.ActiveAccount = freshQuota_.ActiveAccount;
      if (field_ == Field::kResumeAt) s_.Quota.ResumeAt = freshQuota_.ResumeAt;
      return true;
  }
  return true;
}

bool Decoder::value(Kind kind, std::string* text, bool flag) {
  if (skip_ > 0) return true;
  if (stack_.empty()) {
    // The document itself: an object, or null for a fresh store.
    if (kind == Kind::kNull) return true;
    if (kind != Kind::kObject) return wrongKind("an object", kind);
    stack_.push_back(Ctx::kRoot);
    return true;
  }
  switch (stack_.back()) {
    case Ctx::kRoot:
      return rootValue(kind, text);
    case Ctx::kSessions:
      return sessionsValue(kind);
    case Ctx::kRecord:
      return recordValue(kind, text);
    case Ctx::kQuota:
      return quotaValue(kind, text, flag);
  }
  return true;
}

bool Decoder::enterOrSkip(Kind kind, Ctx ctx) {
  if (kind == Kind::kNull) return true;
  if (kind != Kind::kObject) return wrongKind("an object", kind);
  stack_.push_back(ctx);
  return true;
}

bool Decoder::rootValue(Kind kind, std::string* text) {
  switch (field_) {
    case Field::kSessions:
      return enterOrSkip(kind, Ctx::kSessions);
    case Field::kQuota:
      return enterOrSkip(kind, Ctx::kQuota);
    case Field::kUpdatedAt:
      return setInstant(kind, text, s_.UpdatedAt);
    default:
      if (kind == Kind::kObject || kind == Kind::kArray) skip_ = 1;
      return true;
  }
}

bool Decoder::sessionsValue(Kind kind) {
  // A record given as null is no record, also when an earlier member of the same name gave one.
  if (kind == Kind::kNull) {
    sessions_.erase(name_);
    return true;
  }
  if (kind != Kind::kObject) return wrongKind("an object", kind);
  record_ = &sessions_[name_];
  *record_ = SessionState{};
  stack_.push_back(Ctx::kRecord);
  return true;
}

bool Decoder::recordValue(Kind kind, std::string* text) {
  switch (field_) {
    case Field::kState:
      return setText(kind, text, record_->State);
    case Field::kProject:
      return setOptionalText(kind, text, record_->Project);
    case Field::kAssignedAt:
      return setOptionalInstant(kind, text, record_->AssignedAt);
    case Field::kTask:
      return setOptionalText(kind, text, record_->Task);
    case Field::kLastFail:
      return setOptionalInstant(kind, text, record_->LastFail);
    default:
      if (kind == Kind::kObject || kind == Kind::kArray) skip_ = 1;
      return true;
  }
}

bool Decoder::quotaValue(Kind kind, std::string* text, bool flag) {
  switch (field_) {
    case Field::kPaused:
      if (kind == Kind::kNull) return true;
      if (kind != Kind::kBoolean) return wrongKind("a boolean", kind);
      s_.Quota.Paused = flag;
      return true;
    case Field::kActiveAccount:
      return setText(kind, text, s_.Quota.ActiveAccount);
    case Field::kResumeAt:
      return setOptionalInstant(kind, text, s_.Quota.ResumeAt);
    default:
      if (kind == Kind::kObject || kind == Kind::kArray) skip_ = 1;
      return true;
  }
}

bool Decoder::setText(Kind kind, std::string* text, std::string& into) {
  if (kind == Kind::kNull) return true;
  if (kind != Kind::kString) return wrongKind("a string", kind);
  into.assign(*text);
  return true;
}

bool Decoder::setOptionalText(Kind kind, std::string* text, std::optional<std::string>& into) {
  if (kind == Kind::kNull) return true;
  if (kind != Kind::kString) return wrongKind("a string", kind);
  into.emplace(*text);
  return true;
}

bool Decoder::setInstant(Kind kind, std::string* text, Instant& into) {
  if (kind == Kind::kNull) return true;
  if (kind != Kind::kString) return wrongKind("an RFC 3339 string", kind);
  base::Result<Instant> t = Instant::Parse(*text);
  if (!t) return fail(base::Errorf("{}: {}", path(), t.error()));
  into = *t;
  return true;
}

bool Decoder::setOptionalInstant(Kind kind, std::string* text, std::optional<Instant>& into) {
  if (kind == Kind::kNull) return true;
  Instant t;
  if (!setInstant(kind, text, t)) return false;
  into = t;
  return true;
}

bool Decoder::wrongKind(const char* want, Kind got) {
  return fail(base::Errorf("{}: expected {}, found {}", path(), want, kindName(got)));
}

// Where the value at hand sits, for error messages: sessions["web"].state, quota.paused.
std::string Decoder::path() const {
  if (stack_.empty()) return "state document";
  switch (stack_.back()) {
    case Ctx::kRoot:
      return std::string(fieldName(field_));
    case Ctx::kSessions:
      return fmt::format("sessions[{}]", detail::QuoteShort(name_));
    case Ctx::kRecord:
      return fmt::format("sessions[{}].{}", detail::QuoteShort(name_), fieldName(field_));
    case Ctx::kQuota:
      return fmt::format("quota.{}", fieldName(field_));
  }
  return "state document";
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct ParseOutcome {
  base::Error err;
  bool stoppedAtOverflow = false;  // at a number beyond a double's range, not yet neutralised
};

// One parse of document over into.
ParseOutcome decodeOnce(std::string_view document, State& into,
                        const std::vector<OverflowedNumber>* overflows) {
  Decoder decoder(into, overflows);
  try {
    const char* begin = document.data();
    bool ok = Json::sax_parse(begin, begin + document.size(), &decoder,
                              nlohmann::json::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
    decoder.finish();
    if (ok) return {};
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; only allocation can throw here.
    return {base::Error::New(libraryMessage(e.what()))};
  }
  if (!decoder.error()) return {base::Error::New("invalid state document")};
  return {decoder.error(), decoder.stoppedAtOverflow() && overflows == nullptr};
}

}  // namespace

base::Error Decode(std::string_view document, State& into) {
  // nlohmann skips a leading byte-order mark; RFC 8259 does not count it as white space.
  if (document.starts_with(kByteOrderMark)) {
    return base::Error::New("byte-order mark at the start of the document");
  }
  std::string cleaned;
  if (cleanUtf8(document, cleaned)) document = cleaned;
  const SessionTable freshSessions = into.Sessions;
  const QuotaState freshQuota = into.Quota;
  const Instant freshUpdatedAt = into.UpdatedAt;
  ParseOutcome parsed = decodeOnce(document, into, nullptr);
  if (parsed.stoppedAtOverflow) {
    std::vector<OverflowedNumber> overflowed;
    const std::string neutral = neutraliseOverflows(document, overflowed);
    into.Sessions = freshSessions;
    into.Quota = freshQuota;
    into.UpdatedAt = freshUpdatedAt;
    parsed = decodeOnce(neutral, into, &overflowed);
  }
  if (parsed.err) return parsed.err;
  // The JSON reader takes a NUL byte for the end of its input: the document must end at the
  // end of the file, with nothing but white space after it.
  if (const void* nul = std::memchr(document.data(), '\0', document.size())) {
    const std::string_view before(
        document.data(), static_cast<size_t>(static_cast<const char*>(nul) - document.data()));
    const size_t newline = before.rfind('\n');
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t column =
        newline == std::string_view::npos ? before.size() + 1 : before.size() - newline;
    return base::Errorf(
        "parse error at line {}, column {}: syntax error while parsing value - NUL byte after "
        "the document; expected end of input",
        line, column);
  }
  return {};
}

}  // namespace tarnwell::state
