// The state document's reader: a decoder on nlohmann::json's SAX interface. No tree is built,
// so nesting costs nothing until our cap stops it, and the library never has to dump or copy
// a hostile value.
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/state/internal.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state {

namespace {

using detail::Bytes;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Copies in to out with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
// False, and out untouched, when every byte is well-formed: the common case costs no copy.
// Cleaning the whole buffer rather than only the strings in it changes no outcome: outside a
// string an invalid byte and U+FFFD are both syntax errors.
bool cleanUtf8(std::string_view in, std::string& out) {
  const unsigned char* p = Bytes(in);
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
