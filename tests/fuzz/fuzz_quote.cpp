// base::Quote, the %q rendering in every log line and error message. Properties: the output is
// valid UTF-8 in double quotes with no raw control byte or DEL; reading it back with the escape
// rules gives the input bytes exactly; escapes use lower-case hex, and each form is used only
// for what it stands for (\x for a byte that is a control character, DEL or not valid UTF-8 at
// its place, \u and \U for a non-printable code point of their size), while printable
// characters stand unescaped.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/base.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using tarnwell::fuzz::DecodeUtf8;
using tarnwell::fuzz::Show;
using tarnwell::fuzz::Utf8Length;

// Letters, marks, numbers, punctuation and symbols (utf8proc numbers these categories from Lu
// to So in a row); the ASCII space is handled apart.
bool printable(char32_t c) {
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

std::optional<uint32_t> lowerHex(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Reads the quoted text back, checking each escape against the input byte it stands for.
std::string unquote(std::string_view q, std::string_view input) {
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  std::string out;
  for (size_t i = 1; i + 1 < q.size();) {
    const auto c = static_cast<unsigned char>(q[i]);
    FUZZ_CHECK(c != '"', "raw double quote at {} in {}", i, Show(q));
    if (c != '\\') {
      const size_t len =
          Utf8Length(reinterpret_cast<const unsigned char*>(q.data()) + i, q.size() - 1 - i);
      FUZZ_CHECK(len > 0, "invalid UTF-8 at {} in {}", i, Show(q));
      const char32_t cp = DecodeUtf8(reinterpret_cast<const unsigned char*>(q.data()) + i, len);
      FUZZ_CHECK(cp == ' ' || printable(cp), "non-printable U+{:04X} unescaped in {}",
                 static_cast<uint32_t>(cp), Show(q));
      out.append(q.substr(i, len));
      i += len;
      continue;
    }
    FUZZ_CHECK(i + 2 < q.size(), "dangling backslash in {}", Show(q));
    const char kind = q[i + 1];
    const size_t at = out.size();  // where in the input this escape's bytes begin
    if (std::string_view("abfnrtv\\\"").find(kind) != std::string_view::npos) {
      static constexpr std::string_view kFrom = "abfnrtv\\\"";
      static constexpr std::string_view kTo = "\a\b\f\n\r\t\v\\\"";
      out.push_back(kTo[kFrom.find(kind)]);
      i += 2;
      continue;
    }
    const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    FUZZ_CHECK(digits != 0, "unknown escape \\{} in {}", kind, Show(q));
    FUZZ_CHECK(i + 2 + digits < q.size(), "short escape at {} in {}", i, Show(q));
    const auto v = lowerHex(q.substr(i + 2, digits));
    FUZZ_CHECK(v.has_value(), "escape at {} is not lower-case hex in {}", i, Show(q));
    i += 2 + digits;
    if (kind == 'x') {
      FUZZ_CHECK(*v < 0x20 || *v == 0x7f || *v >= 0x80, "\\x{:02x} escapes a printable byte", *v);
      FUZZ_CHECK(
          std::string_view("\a\b\f\n\r\t\v").find(static_cast<char>(*v)) == std::string_view::npos,
          "\\x{:02x} used where a letter escape exists", *v);
      FUZZ_CHECK(*v < 0x80 || Utf8Length(in + at, input.size() - at) == 0,
                 "\\x{:02x} escapes byte {} that starts valid UTF-8", *v, at);
      out.push_back(static_cast<char>(*v));
      continue;
    }
    const auto cp = static_cast<char32_t>(*v);
    FUZZ_CHECK(cp >= 0x80 && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff),
               "\\{} escape of U+{:X} is not a non-ASCII scalar value", kind, *v);
    FUZZ_CHECK((kind == 'u') == (cp <= 0xffff), "\\{} used for U+{:X}", kind, *v);
    FUZZ_CHECK(!printable(cp), "printable U+{:X} escaped", *v);
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tarnwell::fuzz::AsText(data, size);
  const std::string q = tarnwell::base::Quote(input);

  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', "not in double quotes: {}",
             Show(q));
  FUZZ_CHECK(tarnwell::fuzz::ValidUtf8(q), "not valid UTF-8: {}", Show(q));
  for (size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f, "raw byte 0x{:02x} at {} in {}", c, i, Show(q));
  }
  const std::string back = unquote(q, input);
  FUZZ_CHECK(back == input, "reads back as {} instead of {}", Show(back), Show(input));
  return 0;
}
