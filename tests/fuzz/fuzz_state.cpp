// The state file's decoding (state::Decode, which LoadFromFile runs over the file's bytes) and
// the load -> JSON -> load round trip. Properties: a failure has a message; LoadFromFile of the
// same bytes in a file agrees, its error being "parsing state file PATH: " and Decode's; an
// empty file and a leading byte-order mark never load; a document that loads always serialises
// (JSON is never empty for it); loading the compact document, and the indented one the file
// holds, gives the same Sessions, Quota and UpdatedAt as the first load, and the second store
// serialises to the same bytes; the serialised document is valid UTF-8 without a raw control
// byte; a loadable document followed by anything but white space (a NUL byte, a letter, a
// brace) never loads; and an unknown key added to a loadable object, holding any JSON value
// (numbers past a double's range included), never makes it fail and changes no record; and the
// compact layout's record writer gives the general writer's bytes.
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// The file the path-reading entry point is given.
const tarnwell::fuzz::ScratchFile* gFile = nullptr;

bool notBefore(const Instant& a, const Instant& b) {
  return a.sec > b.sec || (a.sec == b.sec && a.nsec >= b.nsec);
}

// LoadFromFile over the same bytes: the same outcome. UpdatedAt may differ only where both
// stores took it from the clock, between `before` and now.
void checkLoadFromFile(std::string_view input, const State* decoded, const std::string& why,
                       const Instant& before) {
  gFile->Write(input);
  auto loaded = State::LoadFromFile(gFile->Path());
  FUZZ_CHECK(loaded.ok() == (decoded != nullptr), "LoadFromFile ok={} but Decode ok={}",
             loaded.ok(), decoded != nullptr);
  if (!decoded) {
    const std::string want = "parsing state file " + gFile->Path() + ": " + why;
    FUZZ_CHECK(loaded.error().Message() == want, "LoadFromFile said {} instead of {}",
               Show(loaded.error().Message()), Show(want));
    return;
  }
  const State& s = **loaded;
  FUZZ_CHECK(s.Sessions == decoded->Sessions && s.Quota == decoded->Quota,
             "LoadFromFile loaded other records");
  if (s.UpdatedAt == decoded->UpdatedAt) return;
  const Instant after = Instant::Now();
  for (const Instant* t : {&s.UpdatedAt, &decoded->UpdatedAt}) {
    FUZZ_CHECK(notBefore(*t, before) && notBefore(after, *t) && t->offset == 0,
               "LoadFromFile and Decode read different instants for updated_at");
  }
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

// Values for a key that no field takes; the input's length picks one.
constexpr std::string_view kUnknownValues[] = {
    "1e309",
    "-1e999",
    "[1e400,{\"x\":-1E999}]",
    "12345678901234567890123456789e300",
    "null",
    "\"text\"",
    "{\"sessions\":{\"a\":{\"state\":5}}}",
    "[[[]]]",
    "true",
    "-0.0e-999",
};

void checkTrailingBytes(std::string_view input) {
  for (std::string_view tail : {std::string_view("\0", 1), std::string_view("x"),
                                std::string_view("\0{{{", 4), std::string_view("}")}) {
    std::string why;
    FUZZ_CHECK(load(std::string(input) + std::string(tail), why) == nullptr,
               "a loadable document followed by {} loaded too", Show(tail));
  }
}

void checkUnknownKey(std::string_view input, const State& first) {
  const size_t open = input.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || input[open] != '{') return;  // the null document
  const size_t next = input.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string_view::npos && input[next] == '}';
  const std::string_view value = kUnknownValues[input.size() % std::size(kUnknownValues)];
  std::string doc(input.substr(0, open + 1));
  doc += "\"zz_unknown\":";
  doc += value;
  if (!empty) doc += ',';
  doc += input.substr(open + 1);
  std::string why;
  std::unique_ptr<State> with = load(doc, why);
  FUZZ_CHECK(with != nullptr, "an unknown key holding {} made the document fail: {}", Show(value),
             Show(why));
  FUZZ_CHECK(with->Sessions == first.Sessions && with->Quota == first.Quota,
             "an unknown key holding {} changed the records", Show(value));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const tarnwell::fuzz::ScratchFile file("state.json");
  gFile = &file;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tarnwell::fuzz::AsText(data, size);
  std::string why;
  const Instant before = Instant::Now();
  std::unique_ptr<State> first = load(input, why);
  checkLoadFromFile(input, first.get(), why, before);
  if (!first) {
    FUZZ_CHECK(!why.empty(), "a failed load without a message");
    return 0;
  }
  FUZZ_CHECK(!input.empty(), "an empty file loaded");
  FUZZ_CHECK(!input.starts_with("\xef\xbb\xbf"), "a document behind a byte-order mark loaded");
  checkTrailingBytes(input);
  checkUnknownKey(input, *first);

  const std::string compact = first->JSON();
  FUZZ_CHECK(!compact.empty(), "a loaded store does not serialise");
  auto general = MarshalGeneral(*first, Layout::kCompact);
  FUZZ_CHECK(general.ok() && *general == compact,
             "the compact record writer and the general one disagree");
  FUZZ_CHECK(first->JSON(1) == compact, "a document built from a small size hint differs");
  checkDocument(compact, "compact");
  checkReloads(*first, compact, "compact", compact);

  auto indented = Marshal(*first, Layout::kIndented);
  FUZZ_CHECK(indented.ok(), "the indented form fails: {}", indented.error().Message());
  checkDocument(*indented, "indented");
  checkReloads(*first, *indented, "indented", compact);
  return 0;
}
