#include "internal/api/admission.hpp"

#include <algorithm>

namespace tarnwell::api {
namespace {

Waiting otherKind(Waiting kind) {
  return kind == Waiting::kIdle ? Waiting::kHeadless : Waiting::kIdle;
}

}  // namespace

Admission::Admission(size_t n) {
  for (size_t i = 0; i < std::max<size_t>(1, n); ++i) workers.push_back(std::make_unique<Queues>());
}

void Admission::SetCap(size_t c) {
  cap = c;
  headlessCap = std::max<size_t>(1, c / 2);
}

Admission::Queue* Admission::queueOf(size_t w, Waiting kind) {
  if (kind == Waiting::kBusy) return nullptr;
  return kind == Waiting::kIdle ? &workers[w]->idle : &workers[w]->headless;
}

const Admission::Queue* Admission::queueOf(size_t w, Waiting kind) const {
  return const_cast<Admission*>(this)->queueOf(w, kind);
}

size_t Admission::Count(size_t w, Waiting kind) const {
  const Queue* q = queueOf(w, kind);
  return q ? q->length.load(std::memory_order_relaxed) : 0;
}

size_t Admission::HeadlessNow() const {
  size_t n = 0;
  for (size_t w = 0; w < workers.size(); ++w) n += Count(w, Waiting::kHeadless);
  return n;
}

// Appends p to the queue of its kind, without counting it.
void Admission::link(Place& p) {
  Queue* q = queueOf(p.worker, p.kind);
  if (q == nullptr) return;
  p.prev = q->tail;
  p.next = nullptr;
  (q->tail ? q->tail->next : q->head) = &p;
  q->tail = &p;
}

void Admission::unlink(Place& p) {
  Queue* q = queueOf(p.worker, p.kind);
  if (q == nullptr) return;
  (p.prev ? p.prev->next : q->head) = p.next;
  (p.next ? p.next->prev : q->tail) = p.prev;
  p.prev = p.next = nullptr;
  q->length.fetch_sub(1, std::memory_order_relaxed);
}

void Admission::Accepted(size_t w) {
  workers[w]->headless.length.fetch_add(1, std::memory_order_relaxed);
  open.fetch_add(1, std::memory_order_acq_rel);
}

void Admission::Join(Place& p, size_t w) {
  p.worker = w;
  p.kind = Waiting::kHeadless;  // counted by Accepted
  link(p);
}

void Admission::Wait(Place& p, Waiting now) {
  if (now == p.kind) return;
  unlink(p);
  p.kind = now;
  link(p);
  if (Queue* q = queueOf(p.worker, now)) q->length.fetch_add(1, std::memory_order_relaxed);
}

bool Admission::leaving() {
  const size_t before = open.fetch_sub(1, std::memory_order_acq_rel);
  return before >= cap;
}

bool Admission::Leave(Place& p) {
  unlink(p);
  p.kind = Waiting::kBusy;
  if (p.closing) evicting.fetch_sub(1, std::memory_order_relaxed);
  return leaving();
}

bool Admission::Abandon(size_t w) {
  workers[w]->headless.length.fetch_sub(1, std::memory_order_relaxed);
  return leaving();
}

bool Admission::stillNeeded(Need need) const {
  if (need == Need::kHeadlessShare) return HeadlessNow() > headlessCap;
  return open.load() >= cap + evicting.load();
}

// Asks the worker holding the most connections waiting as `first` to close its oldest one,
// or, at the cap and none such anywhere, the one holding the most of the other kind.
bool Admission::ask(Waiting first, Need need, Actions& a) {
  auto most = [this](Waiting kind) -> size_t {
    size_t best = workers.size(), n = 0;
    for (size_t w = 0; w < workers.size(); ++w) {
      if (Count(w, kind) > n) {
        n = Count(w, kind);
        best = w;
      }
    }
    return best;
  };
  size_t target = most(first);
  if (target == workers.size() && need == Need::kRoomAtCap) target = most(otherKind(first));
  if (target == workers.size()) return false;
  a.Post(target, first, need, workers.size());  // at the cap, it falls back to the other kind
  return true;
}

bool Admission::MakeRoom(Actions& a) {
  // While headless connections fill their share, the newcomer takes one of theirs; otherwise
  // idle keep-alive connections make room first.
  const bool headlessFull = HeadlessNow() >= headlessCap;
  return ask(headlessFull ? Waiting::kHeadless : Waiting::kIdle, Need::kRoomAtCap, a);
}

bool Admission::KeepHeadlessShare(Actions& a) {
  if (HeadlessNow() <= headlessCap) return false;
  return ask(Waiting::kHeadless, Need::kHeadlessShare, a);
}

// Closes w's oldest connection waiting as kind that is not about to move on by itself.
bool Admission::closeOldest(size_t w, Waiting kind, Actions& a) {
  for (Place* p = queueOf(w, kind)->head; p; p = p->next) {
    if (a.RequestArrived(*p)) continue;
    Wait(*p, Waiting::kBusy);
    p->closing = true;
    evicting.fetch_add(1, std::memory_order_relaxed);
    a.Close(*p);
    return true;
  }
  return false;
}

void Admission::CloseOn(size_t w, Waiting kind, Need need, size_t triesLeft, Actions& a) {
  if (!stillNeeded(need)) return;
  if (closeOldest(w, kind, a)) return;
  if (need == Need::kRoomAtCap && closeOldest(w, otherKind(kind), a)) return;
  if (triesLeft <= 1) return;
  a.Post((w + 1) % workers.size(), kind, need, triesLeft - 1);
}

}  // namespace tarnwell::api
