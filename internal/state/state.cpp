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

// A path naming an endless device must not make the load read forever.
constexpr size_t kMaxFileSize = kMaxDocumentSize;

// Writes data to path, created 0600 or truncated keeping its permissions, and syncs it, so that
// the rename that follows publishes a file that is whole on disk.
base::Error writeSynced(const std::string& path, std::string_view data) {
  // A file left after a failure is partial: it could only mislead whoever finds it, and it
  // would hold on to the space that a full disk is short of.
  auto fail = [&](const char* call, int code) {
    base::Error err = base::SysError(call, path, code);
    (void)::unlink(path.c_str());
    return err;
  };
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  // A file that could not be opened was neither created nor truncated here: what is there
  // (a tmp kept by an earlier failed rename) stays, as after any rename failure.
  if (raw < 0) return base::SysError("open", path, errno);
  base::UniqueFd fd(raw);
  if (base::Error err = base::WriteAll(fd.get(), data)) return fail("write", err.Errno());
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail("fsync", errno);
  // Never retried: Linux releases the descriptor even when close reports EINTR, and a second
  // close could hit a descriptor another thread has just been given.
  if (::close(fd.release()) != 0) return fail("close", errno);
  return {};
}

}  // namespace

// ---- State ----------------------------------------------------------------

State::State(std::string path) : UpdatedAt(Instant::Now()), filePath(std::move(path)) {}

std::unique_ptr<State> State::New(std::string filePath) {
  return std::unique_ptr<State>(new State(std::move(filePath)));
}

base::Result<std::unique_ptr<State>> State::LoadFromFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the start for ever; it changes
  // nothing for a regular file. A device is refused before any read: /dev/zero would be read
  // up to the size cap, and no device holds a state file.
  base::Result<std::string> data =
      base::ReadFile(path, kMaxFileSize, O_NONBLOCK, /*refuseDevices=*/true);
  if (!data) {
    // ENOENT covers a missing folder on the path too; ENOTDIR (a file where a folder belongs)
    // is a real fault and is reported.
    if (data.error().Errno() == ENOENT) return New(path);
    return base::Errorf("reading state file {}: {}", path, data.error());
  }
  std::unique_ptr<State> s = New(path);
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
  const std::string tmp = filePath + ".tmp";
  if (base::Error err = writeSynced(tmp, *doc)) return base::Errorf("writing state tmp: {}", err);
  if (::rename(tmp.c_str(), filePath.c_str()) != 0) {
    return base::SysError("rename", tmp + " " + filePath, errno);
  }
  base::SyncFolderOf(filePath);
  return {};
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
  r.State = "idle";
  r.AssignedAt.reset();
  r.Task.reset();
  touch();
}

void State::SetFailed(const std::string& name) {
  std::unique_lock lock(mu);
  const Instant now = Instant::Now();
  SessionState& r = Sessions[name];
  r.State = "failed";
  r.LastFail = now;
  touch();
}

void State::touch() { UpdatedAt = Instant::Now(); }

}  // namespace tarnwell::state
