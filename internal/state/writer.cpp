// The state document's writer: the buffer it writes through and the two writers of a record,
// side by side below: the general one (writeRecord, through the Emitter's members and commas,
// both layouts) and the compact layout's (compactRecord, one piece per record, the
// /status body). They must give the same bytes; the state tests and the fuzz properties hold
// them to that through MarshalGeneral. The layout and escaping are fixed byte for byte, and no
// library writes them.
//
// "Measured:" lines give the figure in bench/results/NOTES.md: for the first two rounds of work
// the round's total that a trick was part of, for the third the instructions that undoing the
// trick alone added back; "Avoids:" says what a trick spares where NOTES.md has no figure.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/state/escape.hpp"
#include "internal/state/internal.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state {

namespace {

using detail::EscapedBound;
using detail::Quoted;
using detail::QuotedBound;
using detail::Raw;
using detail::Text;

// An append-only view of a std::string that writes through a raw pointer. libstdc++ keeps
// std::string's push_back and append out of line, and calling them per character dominated
// the cost of a document; here a byte is a compare and a store. The string is sized ahead
// without zeroing (every byte is written before the string is read) and grows by doubling; it
// gets its final length when the Buffer is destroyed.
// Avoids: an out-of-line call per byte written.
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
  // The end of the room there is now, past which room() has to be asked again.
  char* limit() const { return p_ + out_.size(); }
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
  out.finish(Quoted(out.room(QuotedBound(text)), text));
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
  // The value of "sessions" in the compact layout, every record in one piece (compactRecord).
  // Fails when an instant cannot be written.
  [[nodiscard, gnu::always_inline]] inline base::Error compactSessions(const SessionTable& table);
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
  // Measured: part of a document's 512,000 -> 384,000 instructions (NOTES.md, second round).
  detail::DateMemo assignedDates_;
  detail::DateMemo failedDates_;
};

// The bytes between a record's texts: every field's value is a JSON string, so each piece
// closes the text before it and opens the next one.
// Measured: 10,200 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
constexpr std::string_view kState = R"(":{"state":")";
constexpr std::string_view kProject = R"(","project":")";
constexpr std::string_view kAssignedAt = R"(","assigned_at":")";
constexpr std::string_view kTask = R"(","task":")";
constexpr std::string_view kLastFail = R"(","last_fail":")";
constexpr std::string_view kEnd = R"("})";

// The most a member "name":{record} of the compact layout takes, its separator included. Room
// for both instants is counted whether the record has them or not, sparing two tests.
// Measured: 5,800 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
[[gnu::always_inline]] inline size_t compactRecordBound(std::string_view name,
                                                        const SessionState& r) {
  size_t size = 2 + EscapedBound(name.size()) + kState.size() + EscapedBound(r.State.size()) +
                kAssignedAt.size() + detail::kMaxInstantText + kLastFail.size() +
                detail::kMaxInstantText + kEnd.size();
  if (r.Project) size += kProject.size() + EscapedBound(r.Project->size());
  if (r.Task) size += kTask.size() + EscapedBound(r.Task->size());
  return size;
}

// Nearly every byte of a /status answer belongs to a record, and writing records piece by
// piece cost more than the bytes: every store through a char pointer may alias the Buffer's
// own fields, so the compiler reloads them after each one. Here a record's name and fields,
// from the quote that opens the name, go through one local pointer into room reserved for its
// longest form, and a text with bytes to escape is escaped in place, without sending the rest
// of its record down a slower path. Returns the end, or nullptr when an instant cannot be
// written. The output is the general path's (writeRecord, just below), byte for byte. Inline
// by force, as marshal is, so that the compiler's growth limits for this file cannot leave a
// call per record.
// Measured: part of a document's 949,000 -> 500,000 instructions (NOTES.md, first round).
// Avoids: a call per record; GCC 12 at -O2 inlines it and marshal without the attribute too.
[[gnu::always_inline]] inline char* compactRecord(char* d, std::string_view name,
                                                  const SessionState& r,
                                                  detail::DateMemo& assignedDates,
                                                  detail::DateMemo& failedDates) {
  d = Text(d, name);
  d = Text(Raw(d, kState), r.State);
  if (r.Project) d = Text(Raw(d, kProject), *r.Project);
  if (r.AssignedAt) {
    d = detail::FormatInstantTo(Raw(d, kAssignedAt), *r.AssignedAt, assignedDates);
    if (d == nullptr) return nullptr;
  }
  if (r.Task) d = Text(Raw(d, kTask), *r.Task);
  if (r.LastFail) {
    d = detail::FormatInstantTo(Raw(d, kLastFail), *r.LastFail, failedDates);
    if (d == nullptr) return nullptr;
  }
  return Raw(d, kEnd);
}

// The records go through one pointer and the end of the room, both held in registers, which
// the Buffer is told about only when a record needs more room and after the last one; the
// first record's separator is the table's opening brace.
// Measured: 4,100 instructions of a document's 384,700 -> 278,200 (NOTES.md, third round).
base::Error Emitter::compactSessions(const SessionTable& table) {
  char* d = out_.room(0);
  const char* limit = out_.limit();
  // The separator and the quote that opens the name, stored as one.
  std::string_view separator = "{\"";
  for (const auto& [name, r] : table) {
    const size_t size = compactRecordBound(name, r);
    if (static_cast<size_t>(limit - d) < size) {
      out_.finish(d);
      d = out_.room(size);
      limit = out_.limit();
    }
    d = Raw(d, separator);
    separator = ",\"";
    char* end = compactRecord(d, name, r, assignedDates_, failedDates_);
    if (end == nullptr) {
      uint64_t local = 0;
      const bool assigned = r.AssignedAt && detail::Unwritable(*r.AssignedAt, local) != nullptr;
      return instantError(assigned ? *r.AssignedAt : *r.LastFail);
    }
    d = end;
  }
  out_.finish(d);
  if (separator[0] == '{') out_.put('{');
  out_.put('}');
  first_ = false;  // the document has at least this member
  return {};
}

// The general writer of a record: both layouts, and the reference the compact one is held to.
// Each field added here belongs in compactRecord too, in the same place, and in its bound.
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
  const size_t perRecord = indent ? 40 : 16;
  const size_t perProject = indent ? 22 : 12;
  const size_t perTask = indent ? 19 : 9;
  const size_t perAssigned = indent ? 60 : 52;
  const size_t perFailed = indent ? 58 : 50;
  size_t n = 160 + EscapedBound(s.Quota.ActiveAccount.size());
  size_t longest = 0;
  for (const auto& [name, r] : s.Sessions) {
    // The instants' shares are selections, without a branch, and a text's share counts its key,
    // which only makes the bound for escapes a little larger.
    // Measured: 5,300 instructions of a document built without a hint, 414,700 -> 304,500
    // (NOTES.md, third round).
    const size_t project = r.Project ? r.Project->size() + perProject : 0;
    const size_t task = r.Task ? r.Task->size() + perTask : 0;
    const size_t texts = name.size() + r.State.size() + project + task;
    n += texts + perRecord + (r.AssignedAt ? perAssigned : 0) + (r.LastFail ? perFailed : 0);
    longest = std::max(longest, texts);
  }
  return n + EscapedBound(longest) + 256;
}

[[gnu::always_inline]] inline base::Error marshal(const State& s, Layout layout, bool generalOnly,
                                                  size_t sizeHint, std::string& out) {
  // A buffer that has to grow ends up to twice the document's size, and holds both sizes
  // while it moves: a hint a little above the last document's size avoids both. The records
  // change little between two documents, so the hint spares a walk over the store too; a
  // store that outgrew it only makes the buffer grow once.
  // Measured: the hint, part of a document's 512,000 -> 384,000 instructions (NOTES.md).
  const size_t hinted = sizeHint == 0 ? 0 : sizeHint + sizeHint / 16 + 4096;
  Buffer b(out, hinted != 0 ? hinted : estimateSize(s, layout));
  Emitter e(b, layout);
  const bool compactRecords = layout == Layout::kCompact && !generalOnly;
  e.open();
  e.key(R"("sessions")");
  if (compactRecords) {
    if (auto err = e.compactSessions(s.Sessions)) return err;
  } else {
    e.open();
    for (const auto& [name, record] : s.Sessions) {
      e.textKey(name);
      if (auto err = writeRecord(e, record)) return err;
    }
    e.close();
  }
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
    // Avoids: a buffer holding up to twice the memory that the answer budget counts.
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

}  // namespace tarnwell::state
