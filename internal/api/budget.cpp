/*
 * Keeps held equal to the sum of what all claims hold, and queues waiting claims through their own
 * prev and next, so waiting allocates nothing. Room freed by Release or by a shrinking Hold is
 * handed out by grant, oldest claim first.
 */
#include "internal/api/budget.hpp"

#include <algorithm>
#include <utility>

namespace tarnwell::api {

AnswerBudget::AnswerBudget(size_t b, std::function<size_t()> e)
    : bytes(b), expected(std::move(e)) {}

// A document expected to be empty still claims a byte, so that a claim granted is never
// mistaken for none.
size_t AnswerBudget::want() const { return std::max<size_t>(1, expected()); }

bool AnswerBudget::Admit(Claim& c) {
  if (c.held != 0) return true;
  if (c.queued) return false;
  const size_t w = want();
  // With bytes 100, held 60 and w 50, 110 is over and the claim is refused; with held 0 it enters
  // at any size.
  if (held != 0 && (head != nullptr || held + w > bytes)) return false;
  c.held = w;
  held += w;
  return true;
}

void AnswerBudget::Queue(Claim& c) {
  if (c.held != 0 || c.queued) return;
  c.queued = true;
  c.prev = tail;
  c.next = nullptr;
  (tail ? tail->next : head) = &c;
  tail = &c;
}

void AnswerBudget::Hold(Claim& c, size_t b) {
  const size_t granted = c.held;
  held = held - granted + b;
  c.held = b;
  if (b < granted) grant();
}

bool AnswerBudget::Release(Claim& c) {
  if (c.held == 0) return false;
  held -= c.held;
  c.held = 0;
  grant();
  return true;
}

void AnswerBudget::Withdraw(Claim& c) {
  if (!c.queued) return;
  (c.prev ? c.prev->next : head) = c.next;
  (c.next ? c.next->prev : tail) = c.prev;
  c.prev = c.next = nullptr;
  c.queued = false;
}

void AnswerBudget::grant() {
  while (head != nullptr) {
    const size_t w = want();
    if (held != 0 && held + w > bytes) return;
    Claim& c = *head;
    // Unlinked and charged before Granted runs, so a callback that re-enters the budget finds it
    // consistent; the loop then reads head and held afresh.
    Withdraw(c);
    c.held = w;
    held += w;
    c.Granted();
  }
}

}  // namespace tarnwell::api
