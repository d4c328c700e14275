// Internal to internal/api: admission at the connection cap, that is which connection is
// closed to let a new one in. No Asio and no sockets: the server acts for it through Actions.
//
// The rules. At the cap, when a connection waits in the listen backlog, room is made for it:
// the oldest idle keep-alive connection is closed, or, while headless connections (no complete
// request head yet: silent, or a head still arriving) fill their share (half the cap), the
// oldest headless one; with neither kind closable anywhere it waits until a connection closes.
// Past the share, each new connection closes the oldest headless one. A candidate whose next
// bytes are already in its socket (its request has arrived) is passed over, so that the
// newcomer under a flood is never the one closed; one whose read had already taken its request
// from the socket answers it, with "Connection: close", and then closes.
//
// The shape. Each worker keeps its reusable connections in two queues, one per kind, in the
// order they began to wait as that kind, oldest first; a connection is linked, moved and
// unlinked in constant time on its worker's thread, with no lock. The accept loop reads the
// queues' lengths (atomics) to pick the worker holding the most of the kind wanted and asks it,
// on its own thread, to close its oldest; a worker whose candidates have all been passed over
// hands the request on to the next, each worker asked once. Only the candidates looked at are
// asked whether their request has arrived, so the cost does not grow with the connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnwell::api {

// What a connection is doing while it waits: an idle keep-alive connection and one still
// without a complete request head may be closed to let a new one in; a busy one (answering,
// reading a body, waiting for the answer budget, closing) never is.
enum class Waiting : uint8_t { kHeadless, kIdle, kBusy };

// Why a connection is to be closed. Checked again when the worker acts, since the requests of
// a burst of accepts queue up and must not close more than the need left by then.
enum class Need : uint8_t { kRoomAtCap, kHeadlessShare };

class Admission {
 public:
  // A connection's place in its worker's queues; lives in the connection.
  class Place {
   public:
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Waiting Kind() const { return kind; }

   private:
    friend class Admission;
    Place* prev = nullptr;
    Place* next = nullptr;
    size_t worker = 0;
    Waiting kind = Waiting::kBusy;
    bool closing = false;  // closed to make room; still counted open until it leaves
  };

  // What the server does for the policy.
  class Actions {
   public:
    // Runs CloseOn(worker, kind, need, triesLeft) later on that worker's thread.
    virtual void Post(size_t worker, Waiting kind, Need need, size_t triesLeft) = 0;
    // Whether p is about to move on by itself, and so is passed over: its next bytes are
    // already in its socket (its request has arrived), or it is closing already. Asked on
    // p's worker's thread.
    virtual bool RequestArrived(const Place& p) = 0;
    // Closes p's connection, on its worker's thread; it leaves (Leave) once it has ended.
    virtual void Close(Place& p) = 0;

   protected:
    ~Actions() = default;
  };

  explicit Admission(size_t workers);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Connections at most, of which at most half (at least one) headless; set once before the
  // first connection is accepted.
  void SetCap(size_t cap);
  size_t Workers() const { return workers.size(); }

  // Accept thread. Whether the open connections have reached the cap.
  bool AtCap() const { return open.load(std::memory_order_acquire) >= cap; }
  // Accept thread: a new connection handed to worker w counts as open and headless from now
  // on, before its place joins on the worker's thread.
  void Accepted(size_t w);
  // Accept thread: a connection waits in the backlog at the cap; asks a worker to close one
  // to make room. False when no worker has a connection of either reusable kind.
  bool MakeRoom(Actions& a);
  // Accept thread, after each accept: past the headless share, asks a worker to close its
  // oldest headless connection. False when none was asked.
  bool KeepHeadlessShare(Actions& a);

  // Worker w's thread: the connection Accepted for it joins its headless queue, youngest.
  void Join(Place& p, size_t w);
  // Worker thread: p waits as `now` from here on. A wait of the kind it already waits as
  // keeps its age, so that trickling bytes does not make a connection young again.
  void Wait(Place& p, Waiting now);
  // Worker thread: p's connection has ended. True when the connections were at the cap
  // before it left (the accept loop may be waiting for this).
  bool Leave(Place& p);
  // Worker w's thread: a connection Accepted for w that never joined has ended.
  bool Abandon(size_t w);
  // Worker w's thread, as posted by Actions::Post: closes w's oldest connection waiting as
  // kind (at the cap, of either kind) when the need is still there, or hands the request on.
  void CloseOn(size_t w, Waiting kind, Need need, size_t triesLeft, Actions& a);

  // Connections of worker w waiting as kind (headless or idle); safe from any thread.
  size_t Count(size_t w, Waiting kind) const;
  // Headless connections over every worker, those accepted and not joined yet included.
  size_t HeadlessNow() const;
  size_t Open() const { return open.load(std::memory_order_acquire); }

 private:
  struct Queue {
    Place* head = nullptr;  // oldest
    Place* tail = nullptr;
    std::atomic<size_t> length{0};
  };
  // One worker's queues, apart from the others' (each is written by its own thread).
  struct alignas(64) Queues {
    Queue headless;
    Queue idle;
  };

  Queue* queueOf(size_t w, Waiting kind);
  const Queue* queueOf(size_t w, Waiting kind) const;
  void link(Place& p);
  void unlink(Place& p);
  bool closeOldest(size_t w, Waiting kind, Actions& a);
  bool stillNeeded(Need need) const;
  bool ask(Waiting first, Need need, Actions& a);
  bool leaving();

  std::vector<std::unique_ptr<Queues>> workers;
  size_t cap = 0;
  size_t headlessCap = 0;
  std::atomic<size_t> open{0};
  // Connections closed to make room whose coroutine has not ended yet: their descriptor is
  // already free, but they still count in open.
  std::atomic<size_t> evicting{0};
};

}  // namespace tarnwell::api
