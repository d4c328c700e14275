// The status API: a small HTTP/1.1 server answering /health and /status, with an optional
// bearer-token check in front of its two routes.
//
// The daemon builds one Server after start-up provisioning and runs Start on a thread of
// its own; Start returns only when listening or serving fails. It serves with a few worker
// threads, each running its own event loop; one accept loop hands new connections to the
// least busy worker. Every limit that protects the server from slow or hostile clients is a
// named constant below (see README.md beside this header).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::api {

// Largest request line plus header block; a larger one is answered 431 and closed.
inline constexpr size_t kMaxHeaderBytes = 8 * 1024;
// Time for a request's line and header to arrive, counted from its first byte (from the
// accept for a connection's first request). A stalled client is cut off after it.
inline constexpr std::chrono::milliseconds kHeaderTimeout{10'000};
// Time for a new connection's first byte; one that sends nothing is closed after it.
inline constexpr std::chrono::milliseconds kFirstByteTimeout{5'000};
// Time a keep-alive connection may sit between requests.
inline constexpr std::chrono::milliseconds kIdleTimeout{60'000};
// Time for an answer to be taken by the client; also bounds reading a request's body.
inline constexpr std::chrono::milliseconds kWriteTimeout{10'000};
// Open connections at most, whatever the descriptor limit: the cap in force is what that limit
// leaves (ConnectionCap), up to this. A bound on memory, far above what ordinary loads open: an
// idle keep-alive connection holds about 3.5 KiB (its state, its coroutine frames and a 512-byte
// pending read), so 16,384 of them hold about 56 MiB, and the headless half, each with a long
// head still arriving in a 16 KiB buffer, about 160 MiB at worst. The hard descriptor limit the
// daemon commonly raises itself to, 524,288, would allow 32 times that: 1.8 GiB idle, 5 GiB
// headless.
inline constexpr size_t kMaxConnections = 16384;
// Descriptors the API never takes for connections: room for what the daemon opens after the
// server has started (the state file and its folder at the stop, a tmux command's pipe and
// pidfd, the readiness socket), three times what those need at once.
inline constexpr size_t kReservedDescriptors = 16;
// Request body bytes read and thrown away; with more to come the connection is closed
// after the answer.
inline constexpr size_t kMaxDiscardedBody = 256 * 1024;
// Time a closing connection keeps reading what the client still sends, so that the
// client receives our answer instead of a reset.
inline constexpr std::chrono::milliseconds kCloseLinger{500};
// Bytes of /status answers held at once, built and not yet taken by their clients, over all
// connections. A request beyond it waits, first come first served, until earlier answers have
// gone; each worker thread has an equal share, and a document larger than a share is still
// built, alone. Nothing else waits for it.
inline constexpr size_t kStatusBudget = size_t{32} << 20;
// Worker threads at most, each with its own event loop: one per CPU the process may run on,
// up to this many. Two threads on one CPU only take turns, and lengthen every answer's wait.
inline constexpr int kMaxThreads = 2;

struct Limits {
  size_t maxHeaderBytes = kMaxHeaderBytes;
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds firstByteTimeout = kFirstByteTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  size_t maxConnections = kMaxConnections;  // the cap's bound; tests set a small one
  size_t maxDiscardedBody = kMaxDiscardedBody;
  std::chrono::milliseconds closeLinger = kCloseLinger;
  size_t statusBudget = kStatusBudget;
};

// Knobs for tests and tools; the daemon keeps the defaults.
struct Options {
  // 0: one per CPU in the process's affinity mask, at most kMaxThreads (WorkerThreads).
  int threads = 0;
  Limits limits;
  // Where accept failures are logged; the process-wide logger when null.
  base::Logger* logger = nullptr;
  // Called once from Start's thread when the socket listens, with the bound port.
  std::function<void(uint16_t port)> onListening;
  // Called on a worker thread once /status has been quiet on it for a second after answers of
  // 64 KiB or more were sent: their memory is free, and the process may hand it back to the
  // system. The API itself decides nothing about the process's memory; null: nothing is called.
  std::function<void()> answersFreed;
};

// The connection cap for a process whose soft descriptor limit is softLimit and which has
// openNow descriptors open: every descriptor the limit leaves after those and
// kReservedDescriptors, so that the stop, the state file and tmux find one while clients hold
// every connection admitted; at most bound (Limits::maxConnections). A limit too low even for
// the reserve still admits one.
size_t ConnectionCap(size_t bound, uint64_t softLimit, size_t openNow);

// The daemon's listen step for addr without serving: the address split, its port and host
// resolved as Start resolves them and a socket bound on the address, at the port with bind,
// else at port 0 (so that a daemon holding the port does not make it fail), and closed at
// once. The error is the one Start would give ("listen tcp ADDR: ...", "address ADDR: missing
// port in address"); the value is the address resolved, as those errors name it, and its port.
struct CheckedAddress {
  std::string addr;
  uint16_t port = 0;
};
[[nodiscard]] base::Result<CheckedAddress> CheckListenAddress(std::string_view addr, bool bind);

// "host:port" and "[v6]:port" split as the daemon splits its listen address; an empty host
// means every interface.
[[nodiscard]] base::Error SplitListenAddress(std::string_view addr, std::string& host,
                                             std::string& port);

// Whether a request can present t as its bearer token: RFC 6750's b64token syntax, which the
// token check demands of what a request sends. A configured token outside it matches nothing.
bool IsBearerToken(std::string_view t);

// The worker threads for a process that may run on `cpus` CPUs: that many, between 1 and
// kMaxThreads.
int WorkerThreads(int cpus);

struct Request;
class Response;

class Server {
  std::string addr;
  state::State* state;
  std::string tokenEnv;
  std::string token;

 public:
  // A server for addr ("host:port") over s; tokenEnv names the token's environment
  // variable, empty for no token check. Does nothing else.
  static std::unique_ptr<Server> New(std::string addr, state::State& s, std::string tokenEnv);
  static std::unique_ptr<Server> New(std::string addr, state::State& s, std::string tokenEnv,
                                     Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads the token variable, listens on addr and serves until listening or accepting fails,
  // returning that failure ("listen tcp 127.0.0.1:9090: bind: address already in use"). It
  // never returns success; after Close it returns "server closed".
  [[nodiscard]] base::Error Start();
  // Stops a running (or a later) Start from any thread: the listener and every connection
  // are closed and Start returns. The daemon never calls it; tests and tools do.
  void Close();
  // The port being listened on, 0 before listening; safe from any thread.
  uint16_t BoundPort() const { return port.load(std::memory_order_acquire); }

  // The token check (when tokenEnv is set) and the router, for one request whose target
  // has been prepared (PrepareTarget).
  void serveHTTP(Response& w, const Request& r);

  // Where serveHTTP sends a request. A connection asks first: a /status answer may have to
  // wait for room in the answer budget, and nothing else ever does.
  enum class Route { kUnauthorized, kRedirect, kHealth, kStatus, kNotFound };
  Route RouteOf(const Request& r) const;
  // serveHTTP for a request whose route is known already.
  void ServeRoute(Response& w, const Request& r, Route route);
  // The size of the last /status document: what the next one is expected to take.
  size_t LastStatusSize() const { return lastStatusSize.load(std::memory_order_relaxed); }

 private:
  Server(std::string addr, state::State& s, std::string tokenEnv, Options options);

  struct Runtime;
  base::Error serve(Runtime& rt);

  // The routes' handlers. Both set Content-Type, replacing any value, and the body.
  void handleHealth(Response& w, const Request& r);
  void handleStatus(Response& w, const Request& r);

  Options options;
  std::atomic<uint16_t> port{0};
  std::atomic<size_t> lastStatusSize{0};
  std::mutex mu;  // guards running and closed
  Runtime* running = nullptr;
  bool closed = false;
};

}  // namespace tarnwell::api
