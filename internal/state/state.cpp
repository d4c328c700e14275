// The store's lock, its operations and the state file.
#include "internal/state/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace tarnwell::state {

// ---- RWLock ---------------------------------------------------------------

namespace {

// The lock calls fail only on misuse (EDEADLK when a thread takes the lock it holds); going on
// without the lock would corrupt the store, so stop at once.
void check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

RWLock::RWLock() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr));
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  check(pthread_rwlock_init(&rw_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

RWLock::~RWLock() { pthread_rwlock_destroy(&rw_); }
void RWLock::lock() { check(pthread_rwlock_wrlock(&rw_)); }
void RWLock::unlock() { check(pthread_rwlock_unlock(&rw_)); }
void RWLock::lock_shared() { check(pthread_rwlock_rdlock(&rw_)); }
void RWLock::unlock_shared() { check(pthread_rwlock_unlock(&rw_)); }

bool RWLock::try_lock() {
  int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == EBUSY) return false;
  check(rc);
  return true;
}

bool RWLock::try_lock_shared() {
  int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == EBUSY || rc == EAGAIN) return false;  // EAGAIN: too many readers at once
  check(rc);
  return true;
}

// ---- Files ----------------------------------------------------------------

namespace {

// A signal that lands in open, on a file system that can block there, must not fail the flush.
int openRetrying(const std::string& path, int flags) {
  return base::RetryOnEintr([&] { return ::open(path.c_str(), flags, 0600); });
}

// The tmp file, opened for writing and empty. The checkpoint folder may be writable by another
// user (a mistake, but one that happens), who can plant anything at the tmp path: a link would
// have the daemon, often root, overwrite the link's target, and a file of theirs would become
// a state.json they can rewrite. So what stands there is reused only when it is a regular file
// of this user's with no other name, judged on the open descriptor so that nothing can be
// swapped in after the look; anything else is removed and the file created afresh, exclusively.
// O_NONBLOCK keeps a FIFO there from holding the open until a reader comes; for a regular file
// it changes nothing. Nothing is truncated before it has been judged.
base::Result<base::UniqueFd> openTmp(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (int raw = openRetrying(path, kFlags | O_CREAT); raw >= 0) {
    base::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::SysError("fstat", path, errno);
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
      // Truncated rather than made anew, so that permissions the operator gave it stay.
      if (::ftruncate(fd.get(), 0) != 0) return base::SysError("ftruncate", path, errno);
      return fd;
    }
  } else {
    const int code = errno;
    // ELOOP: a symbolic link; ENXIO: a FIFO without a reader, a socket or a device without
    // its driver; EACCES with something there: a file of another user's that this one may not
    // write. Any other failure (a missing folder, one this user cannot write, a folder at the
    // path) is reported as it is.
    struct stat st {};
    const bool replaceable =
        code == ELOOP || code == ENXIO || (code == EACCES && ::lstat(path.c_str(), &st) == 0);
    if (!replaceable) return base::SysError("open", path, code);
  }
  // In a sticky folder another user's file cannot be removed: the flush fails here, and the
  // old state file stays.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysError("unlink", path, errno);
  // Whatever is planted again between the unlink and this open makes it fail with EEXIST:
  // one attempt, so that a writer racing the daemon cannot hold the stop in a loop.
  const int raw = openRetrying(path, kFlags | O_CREAT | O_EXCL);
  if (raw < 0) return base::SysError("open", path, errno);
  return base::UniqueFd(raw);
}

}  // namespace

// ---- State ----------------------------------------------------------------

State::State(std::string path, size_t maxFileSize)
    : UpdatedAt(Instant::Now()), filePath(std::move(path)), maxFileSize(maxFileSize) {}

std::unique_ptr<State> State::New(std::string filePath, size_t maxFileSize) {
  return std::unique_ptr<State>(new State(std::move(filePath), maxFileSize));
}

base::Result<std::unique_ptr<State>> State::LoadFromFile(const std::string& path,
                                                         size_t maxFileSize) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the start for ever; it changes
  // nothing for a regular file. A device is refused before any read: /dev/zero would be read
  // up to the size cap, and no device holds a state file.
  base::Result<std::string> data =
      base::ReadFile(path, maxFileSize, O_NONBLOCK, /*refuseDevices=*/true);
  if (!data) {
    // ENOENT covers a missing folder on the path too; ENOTDIR (a file where a folder belongs)
    // is a real fault and is reported.
    if (data.error().Errno() == ENOENT) return New(path, maxFileSize);
    return base::Errorf("reading state file {}: {}", path, data.error());
  }
  std::unique_ptr<State> s = New(path, maxFileSize);
  if (base::Error err = Decode(*data, *s)) {
    return base::Errorf("parsing state file {}: {}", path, err);
  }
  return s;
}

base::Error State::Flush() const {
  if (filePath.empty()) return {};
  base::Result<std::string> doc = [&] {
    std::shared_lock lock(mu);
    return Marshal(*this, Layout::kIndented);
  }();
  if (!doc) return base::Errorf("marshalling state: {}", doc.error());
  // A store that the reader took can serialise past the reader's limit: an escape takes up to
  // six bytes for one ("\u003c" for "<", "\ufffd" for a byte that is not UTF-8), and the
  // indentation adds to every line. Raising the read limit to cover that would only move the
  // edge, as a file of the new size that the daemon did not write (compact, a raw "<") grows
  // again; refusing here keeps the old file, which the next start reads, and loses only the
  // changes of this run.
  if (doc->size() > maxFileSize) {
    return base::Errorf(
        "marshalling state: {}",
        base::Error::FromErrno(fmt::format("the document is {} bytes, larger than the {} bytes "
                                           "that the next start would read",
                                           doc->size(), maxFileSize),
                               EFBIG));
  }
  const std::string tmp = filePath + ".tmp";
  // openTmp leaves nothing of this flush behind when it fails: a tmp kept by an earlier failed
  // rename stays, and so does whatever could not be removed.
  base::Result<base::UniqueFd> opened = openTmp(tmp);
  if (!opened) return base::Errorf("writing state tmp: {}", opened.error());
  const base::DurableWriteError failed =
      base::WriteFileDurably(std::move(opened).value(), tmp, filePath, *doc);
  if (!failed) return {};
  // A tmp whose rename failed is whole, and it is kept: the next flush reuses it.
  if (failed.step == base::DurableStep::kRename) {
    return base::SysError("rename", tmp + " " + filePath, failed.code);
  }
  return base::Errorf("writing state tmp: {}", base::SysError(failed.Call(), tmp, failed.code));
}

std::string State::JSON(size_t sizeHint) const {
  base::Result<std::string> doc = [&] {
    std::shared_lock lock(mu);
    return Marshal(*this, Layout::kCompact, sizeHint);
  }();
  if (!doc) return {};
  return std::move(doc).value();
}

SessionTable::SessionTable(std::map<std::string, SessionState> records) {
  entries_.reserve(records.size());
  while (!records.empty()) {
    auto node = records.extract(records.begin());
    entries_.push_back(Entry{std::move(node.key()), std::move(node.mapped())});
  }
}

namespace {

template <typename Entries>
auto lowerBound(Entries& entries, std::string_view name) {
  return std::lower_bound(entries.begin(), entries.end(), name,
                          [](const auto& e, std::string_view n) { return e.first < n; });
}

}  // namespace

SessionTable::iterator SessionTable::find(std::string_view name) {
  auto it = lowerBound(entries_, name);
  return it != entries_.end() && it->first == name ? it : entries_.end();
}

SessionTable::const_iterator SessionTable::find(std::string_view name) const {
  auto it = lowerBound(entries_, name);
  return it != entries_.end() && it->first == name ? it : entries_.end();
}

SessionState& SessionTable::operator[](std::string_view name) {
  if (entries_.empty() || entries_.back().first < name) {
    return entries_.emplace_back(Entry{std::string(name), {}}).second;
  }
  auto it = lowerBound(entries_, name);
  if (it->first != name) it = entries_.insert(it, Entry{std::string(name), {}});
  return it->second;
}

size_t SessionTable::erase(std::string_view name) {
  auto it = find(name);
  if (it == entries_.end()) return 0;
  entries_.erase(it);
  return 1;
}

std::optional<SessionState> State::GetSession(const std::string& name) const {
  std::shared_lock lock(mu);
  auto it = Sessions.find(name);
  if (it == Sessions.end()) return std::nullopt;
  return it->second;
}

void State::SetIdle(const std::string& name) {
  std::unique_lock lock(mu);
  SessionState& r = Sessions[name];
  r.State = kIdle;
  r.AssignedAt.reset();
  r.Task.reset();
  touch();
}

void State::SetFailed(const std::string& name) {
  std::unique_lock lock(mu);
  const Instant now = Instant::Now();
  SessionState& r = Sessions[name];
  r.State = kFailed;
  r.LastFail = now;
  touch();
}

void State::touch() { UpdatedAt = Instant::Now(); }

}  // namespace tarnwell::state
