// Duration texts. Properties: a text that parses, written back with base::FormatDuration,
// parses to the same count (and writes the same text again); the empty text never parses; a
// failure names one of the parser's reasons; a sign in front of a text without one negates or
// keeps its value. The first eight input bytes, read as a count, also go through the same
// write-and-read round trip, so that every count and not only parsed ones is tried.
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

  if (text[0] != '+' && text[0] != '-') {
    auto plus = ParseDuration("+" + std::string(text));
    FUZZ_CHECK(plus.ok() && *plus == *got, "+{} differs from {}", Show(text), *got);
    auto minus = ParseDuration("-" + std::string(text));
    FUZZ_CHECK(minus.ok() && *minus == -*got, "-{} is not the negation of {}", Show(text), *got);
  }
  return 0;
}
