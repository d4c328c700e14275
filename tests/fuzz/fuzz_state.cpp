// The state file's decoding (state::Decode, which LoadFromFile runs over the file's bytes) and
// the load -> JSON -> load round trip. Properties: a failure has a message; a document that
// loads always serialises (JSON is never empty for it); loading the compact document, and the
// indented one the file holds, gives the same Sessions, Quota and UpdatedAt as the first load,
// and the second store serialises to the same bytes; the serialised document is valid UTF-8
// without a raw control byte; a leading byte-order mark never loads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/base.hpp"
#include "internal/state/state.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace tarnwell::state;
using tarnwell::fuzz::Show;

bool sameRecords(const State& a, const State& b) {
  return a.Sessions == b.Sessions && a.Quota == b.Quota && a.UpdatedAt == b.UpdatedAt;
}

// The store held in document, or null with the error's message in why.
std::unique_ptr<State> load(std::string_view document, std::string& why) {
  std::unique_ptr<State> s = State::New("");
  if (tarnwell::base::Error err = Decode(document, *s)) {
    why = err.Message();
    return nullptr;
  }
  return s;
}

void checkDocument(std::string_view doc, std::string_view what) {
  FUZZ_CHECK(tarnwell::fuzz::ValidUtf8(doc), "{} document is not valid UTF-8: {}", what, Show(doc));
  for (char c : doc) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\n',
               "{} document holds raw byte 0x{:02x}: {}", what, static_cast<unsigned char>(c),
               Show(doc));
  }
}

void checkReloads(const State& first, std::string_view doc, std::string_view what,
                  const std::string& firstJSON) {
  std::string why;
  std::unique_ptr<State> second = load(doc, why);
  FUZZ_CHECK(second != nullptr, "the {} document does not load again: {}; document {}", what,
             Show(why), Show(doc));
  FUZZ_CHECK(sameRecords(first, *second), "the {} document loads to other records: {}", what,
             Show(doc));
  const std::string again = second->JSON();
  FUZZ_CHECK(again == firstJSON, "the reloaded store serialises differently: {} then {}",
             Show(firstJSON), Show(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tarnwell::fuzz::AsText(data, size);
  std::string why;
  std::unique_ptr<State> first = load(input, why);
  if (!first) {
    FUZZ_CHECK(!why.empty(), "a failed load without a message");
    return 0;
  }
  FUZZ_CHECK(!input.starts_with("\xef\xbb\xbf"), "a document behind a byte-order mark loaded");

  const std::string compact = first->JSON();
  FUZZ_CHECK(!compact.empty(), "a loaded store does not serialise");
  checkDocument(compact, "compact");
  checkReloads(*first, compact, "compact", compact);

  auto indented = Marshal(*first, Layout::kIndented);
  FUZZ_CHECK(indented.ok(), "the indented form fails: {}", indented.error().Message());
  checkDocument(*indented, "indented");
  checkReloads(*first, *indented, "indented", compact);
  return 0;
}
