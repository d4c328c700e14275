// Internal to internal/api: the answer budget, bytes of /status documents held at once, built
// and not yet taken by their clients. One budget per worker thread, used on that thread alone;
// no Asio, no clock.
//
// An answer claims room before its document is built, at the size the next document is
// expected to take (the last one's, at least one byte), holds the document's real size once it
// is built, and releases it once sent. A claim that does not fit may wait in a queue served in
// arrival order: a later, smaller claim never overtakes an earlier one. An empty budget admits
// any one claim however large, so that a document larger than the whole budget is still built,
// alone, and no claim waits for good.
#pragma once

#include <cstddef>
#include <functional>

namespace tarnwell::api {

class AnswerBudget {
 public:
  // One answer's claim on the budget; lives with the answer's connection, which is told
  // through Granted when a claim that had to wait is let in.
  class Claim {
   public:
    Claim() = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Bytes this claim holds: granted before its document is built, 0 when it holds none.
    size_t Held() const { return held; }
    // Waiting in the queue for room.
    bool Queued() const { return queued; }

   protected:
    ~Claim() = default;
    // Called by the budget, on its thread, when a queued claim is let in.
    virtual void Granted() = 0;

   private:
    friend class AnswerBudget;
    size_t held = 0;
    bool queued = false;
    Claim* prev = nullptr;
    Claim* next = nullptr;
  };

  // A budget of `bytes` (a claim always finds room in an empty one); expected gives what the
  // next document is expected to take, read each time a claim is admitted.
  AnswerBudget(size_t bytes, std::function<size_t()> expected);
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // True when c holds room now: it did already, or there is room and nobody waits before it.
  // False otherwise, and c takes no place in the queue by asking: an answer with others still
  // to send before it asks again once they are out.
  bool Admit(Claim& c);
  // c, not admitted, waits from now on, behind every claim already waiting, to be Granted;
  // nothing for a claim that holds room or waits already.
  void Queue(Claim& c);
  // c's document has been built at `bytes` (0: nothing left to hold, its bytes went out with a
  // small answer): c holds that from now on, and a document smaller than expected lets the
  // waiting claims that now fit in.
  void Hold(Claim& c, size_t bytes);
  // c's answer has been sent: its bytes are free and waiting claims that fit are let in.
  // False when c held nothing.
  bool Release(Claim& c);
  // Takes c out of the queue, when it is there, without granting it anything.
  void Withdraw(Claim& c);

  size_t Held() const { return held; }

 private:
  size_t want() const;
  // Lets queued claims in, in their order, while they fit.
  void grant();

  const size_t bytes;
  std::function<size_t()> expected;
  size_t held = 0;
  Claim* head = nullptr;  // the queue, oldest first
  Claim* tail = nullptr;
};

}  // namespace tarnwell::api
