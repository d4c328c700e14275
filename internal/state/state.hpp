// The session state store: one record per pool session and the quota record, guarded by one
// reader-writer lock, together with their JSON document and the state file.
//
// The store is loaded once at start (LoadFromFile), changed only by SetIdle and SetFailed,
// serialised compact for every /status request (JSON) and written indented to the state file
// once, at the orderly stop (Flush). The document is produced by our own writer, byte for byte,
// and read through nlohmann::json's SAX interface under a nesting cap, so that a hand-edited,
// truncated or hostile file ends in an error and never in a crash. Instants keep the UTC offset
// they were written with and span the years 0000 to 9999.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

namespace tarnwell::state {

// A wall-clock instant: the moment as seconds and nanoseconds since 1970-01-01T00:00:00Z, plus
// the UTC offset it is shown in. Seconds rather than one nanosecond count, because a count of
// nanoseconds spans only 1677-2262 and state files may hold 0001-01-01T00:00:00Z.
struct Instant {
  int64_t sec = 0;     // seconds since the epoch, UTC
  int32_t nsec = 0;    // within the second, [0, 1e9)
  int32_t offset = 0;  // seconds east of UTC

  // The real-time clock, in UTC.
  static Instant Now();
  // RFC 3339 text: fraction trimmed of trailing zeros and left out when zero, "Z" for offset
  // zero. Empty when the instant cannot be written: its local year lies outside 0000-9999, its
  // offset is not a whole number of minutes under 24 hours, or nsec is out of range.
  std::string RFC3339() const;
  // Reads an RFC 3339 (section 5.6) date-time. Lower-case "t" and "z" are accepted as that
  // section allows; "+00:00" and "-00:00" both read as offset zero; fractions beyond nine
  // digits are truncated; a leap second (23:59:60 UTC) reads as the second that follows it.
  static base::Result<Instant> Parse(std::string_view text);

  bool operator==(const Instant&) const = default;
};

// The words of SessionState::State that the daemon writes and acts on. The field holds any
// text a state file gave it; other words are kept and written back as they were read.
inline constexpr std::string_view kIdle = "idle";        // ready for work
inline constexpr std::string_view kWorking = "working";  // assigned a task
inline constexpr std::string_view kFailed = "failed";    // vanished while working

// One session's record; optional fields are written only when present.
struct SessionState {
  std::string State;
  std::optional<std::string> Project;
  std::optional<Instant> AssignedAt;
  std::optional<std::string> Task;
  std::optional<Instant> LastFail;

  bool operator==(const SessionState&) const = default;
};

// The records by session name, in ascending byte order of the names, held in one array: every
// /status answer walks all of them, and a walk through contiguous memory costs a fraction of a
// walk through a tree's nodes. Lookups are binary searches; a name that is new is inserted in
// its place and moves the records after it, which suits a table that is filled once, at the
// start, and then only updated. Names arriving in order (a state file, a sorted pool) are
// appended. A name must not be changed through an iterator.
class SessionTable {
 public:
  // Each on cache lines of its own: records started halfway into a line had their texts and
  // instants read across two lines, and a walk over them measured twice as slow.
  struct alignas(64) Entry {
    std::string first;    // the session name
    SessionState second;  // its record

    bool operator==(const Entry&) const = default;
  };
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  SessionTable() = default;
  // The records of a map, which is ordered as the table is.
  explicit SessionTable(std::map<std::string, SessionState> records);

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The record under name, created empty when there is none.
  SessionState& operator[](std::string_view name);
  // Removes the record under name; the count removed, 0 or 1.
  size_t erase(std::string_view name);

  bool operator==(const SessionTable&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The quota record: loaded and written back, never changed by the system.
struct QuotaState {
  bool Paused = false;
  std::string ActiveAccount;
  std::optional<Instant> ResumeAt;

  bool operator==(const QuotaState&) const = default;
};

// A reader-writer lock in which a waiting writer goes before readers that arrive after it, so
// a stream of status requests cannot starve the reconciliation task. glibc's default rwlock,
// and std::shared_mutex with it, prefers readers. Not reentrant: a thread that holds it must
// not take it again, in either mode. Usable with std::unique_lock and std::shared_lock.
class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  bool try_lock();
  bool try_lock_shared();

 private:
  pthread_rwlock_t rw_;
};

// Containers nested deeper than this fail the load.
inline constexpr int kMaxDepth = 10000;
// The largest state file a start reads, and so the largest that Flush writes; the probe reads
// no larger /status. A state document is one record per configured session; anything near this
// size is not one, and a path naming an endless device must not make the load read forever.
inline constexpr size_t kMaxFileSize = size_t{256} << 20;

class State {
  mutable RWLock mu;  // declared first: guards every field below

 public:
  SessionTable Sessions;  // names in ascending byte order
  QuotaState Quota;
  Instant UpdatedAt;

  // A fresh store: empty table, default quota record, UpdatedAt now, bound to filePath (empty:
  // Flush writes nothing). maxFileSize bounds the files it reads and writes; only tests lower
  // it.
  static std::unique_ptr<State> New(std::string filePath, size_t maxFileSize = kMaxFileSize);
  // The store held in the file at path; a fresh one when the file (or a folder on the path) is
  // missing. Errors: "reading state file PATH: ...", "parsing state file PATH: ...".
  static base::Result<std::unique_ptr<State>> LoadFromFile(const std::string& path,
                                                           size_t maxFileSize = kMaxFileSize);

  // Writes the indented document to filePath + ".tmp", syncs it, renames it over filePath and
  // syncs the folder. A regular file of this user's with one link at the tmp path is truncated
  // and keeps its permissions; anything else there (a link, another user's file, a FIFO) is
  // removed and the tmp created afresh, 0600. Errors: "marshalling state: ..." (no file
  // touched; "cannot allocate memory" when the document does not fit, EFBIG when it is larger
  // than the maxFileSize that the next start reads), "writing state tmp: ..." (no rename
  // happened, and the partial tmp file is removed; "unlink PATH: ..." when what stands at the
  // tmp path cannot be removed), or the rename's own error ("rename A.tmp A: reason", the tmp
  // file kept). The lock is held only while serialising; no file is touched under it.
  [[nodiscard]] base::Error Flush() const;
  // The compact document, the /status body; empty when serialisation fails. sizeHint, the
  // size of an earlier document, lets the buffer be sized once when the texts hold escapes,
  // which the store's own estimate leaves out.
  std::string JSON(size_t sizeHint = 0) const;
  // A copy of the record under name, if there is one.
  std::optional<SessionState> GetSession(const std::string& name) const;
  // State "idle", AssignedAt and Task cleared; the record is created when missing.
  void SetIdle(const std::string& name);
  // State "failed", LastFail now; the record is created when missing.
  void SetFailed(const std::string& name);

 private:
  State(std::string path, size_t maxFileSize);

  std::string filePath;
  size_t maxFileSize;

  // UpdatedAt = now. The caller holds the write lock.
  void touch();
};

// The two layouts of the state document: compact (the /status body) and indented (the file).
enum class Layout { kCompact, kIndented };

// The helpers below work on a State's public fields WITHOUT taking its lock: the caller either
// holds the lock or is the store's only user (start-up, fuzz targets, benchmarks).

// Serialises the state document. Fails for an instant that RFC3339() cannot write, and with
// "cannot allocate memory" (ENOMEM) when the document does not fit in the memory left.
[[nodiscard]] base::Result<std::string> Marshal(const State& s, Layout layout, size_t sizeHint = 0);
// Marshal without the compact layout's record writer: every record through the general one.
// The output is the same; tests and fuzz targets hold the two writers to that.
[[nodiscard]] base::Result<std::string> MarshalGeneral(const State& s, Layout layout);
// Decodes a state document over `into`, which should be fresh from New: every key present
// replaces the fresh value. On failure `into` is partly decoded and is to be dropped.
//   - One JSON value and white space only; a leading byte-order mark fails; null is a fresh
//     store; containers nested deeper than kMaxDepth fail.
//   - Record keys match exactly, else under Unicode simple case folding ("Sessions" reads as
//     sessions, and so does "essions" after U+017F LONG S); session names match exactly.
//   - A repeated key: the last occurrence wins whole, as if the earlier ones were absent.
//   - null leaves the fresh value; a record given as null is no record; unknown keys are
//     skipped at every level; a value of the wrong kind fails.
//   - Bytes that are not valid UTF-8 read as U+FFFD each.
[[nodiscard]] base::Error Decode(std::string_view document, State& into);
// Appends text as a JSON string with the document's escaping (\u003c \u003e \u0026 \u2028
// \u2029, \u00XX for other control bytes, \ufffd for each byte that is not valid UTF-8).
void AppendString(std::string& out, std::string_view text);

}  // namespace tarnwell::state
