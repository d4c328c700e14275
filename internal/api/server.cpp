// The socket half of the status API, and the only file that includes Asio or Beast (one
// such translation unit takes ~20 s to compile).
//
// Thread model: Options::threads workers, each with its own io_context run by one thread
// (the first by Start's own thread). One accept loop, on the first worker, takes new
// connections with accept4 (close-on-exec, non-blocking) and hands each to the worker with
// the fewest; a connection then lives on that worker alone, so nothing on the request path
// locks or crosses threads. Each connection is one coroutine that frames requests with a
// Beast basic_parser whose callbacks keep only what routing needs (method, target, the
// Authorization value), in buffers reused from request to request: /health is answered
// without allocating. Timeouts are deadlines on the connection, enforced by one sweep timer
// per worker, so that no timer is armed or cancelled per request.
#include "internal/api/server.hpp"

// Asio recycles the memory of coroutine frames and operations per thread, but keeps only two
// blocks by default: a connection's request path holds up to three frames at once (the
// connection, a write, the operation's own), and the third then cost a malloc and a free per
// request. Only this file includes Asio, so the setting is the same everywhere it is seen.
#define BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE 4

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/api/admission.hpp"
#include "internal/api/budget.hpp"
#include "internal/api/framing.hpp"
#include "internal/api/listen.hpp"
#include "internal/api/router.hpp"

namespace tarnwell::api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Every handler runs on its worker's io_context: the concrete executor spares each operation
// the type erasure of asio::any_io_executor.
using Executor = asio::io_context::executor_type;
template <typename T>
using Task = asio::awaitable<T, Executor>;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable_t<Executor>{});
// The most one write hands the kernel at once.
constexpr size_t kMaxWrite = size_t{1} << 30;

// Drops the first n bytes of a two-part answer.
void consume(std::array<asio::const_buffer, 2>& bufs, size_t n) {
  const size_t first = std::min(n, bufs[0].size());
  bufs[0] += first;
  bufs[1] += n - first;
}
// Bodies larger than this go out in a write of their own instead of being copied.
constexpr size_t kCopyBodyMax = 4096;
// Answers to pipelined requests are sent once this much has gathered.
constexpr size_t kFlushAt = 64 * 1024;
// A connection's answer buffer larger than this is given back once it has been sent, so that
// connections idle after a burst of pipelined requests hold nothing.
constexpr size_t kKeepAnswerBuffer = 16 * 1024;
// A /status document at least this large makes the worker call Options::answersFreed once
// /status has been quiet on it for kTrimAfter: the allocator keeps what it frees, and a burst
// of large answers would otherwise stay resident for good.
constexpr size_t kTrimAtLeast = 64 * 1024;
constexpr std::chrono::milliseconds kTrimAfter{1000};
// A connection waits for its next request with a read of at most this much pending, into a
// buffer inside the connection: a monitor's or a benchmark's request fits (a browser's may
// not), and an idle connection holds no more.
constexpr size_t kWaitingRead = 512;
// Bytes beyond it, and a new connection's first request, are read into a buffer of this size
// that the worker's connections share. A connection has a heap buffer of its own only while a
// request larger than kWaitingRead is left unfinished at a wait...
constexpr size_t kInitialRead = 4096;
// ...which grows, for a long header, to the header limit and this much more.
constexpr size_t kReadSlack = 8 * 1024;
// The accept backoff: from 5 ms, doubling, at most 1 s.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
// At the cap, how often the backlog is looked at for a connection to make room for, when no
// close has come first.
constexpr std::chrono::milliseconds kCapPoll{10};

base::Error serverClosed() { return base::Error::New("server closed"); }

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n" for now, rebuilt at most once a second per thread.
std::string_view dateField() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached = -1;
  thread_local char line[64];
  thread_local size_t length = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != cached) {
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    auto r = fmt::format_to_n(
        line, sizeof line, "Date: {}, {:02} {} {:04} {:02}:{:02}:{:02} GMT\r\n", kDays[t.tm_wday],
        t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    length = std::min(r.size, sizeof line);
    cached = ts.tv_sec;
  }
  return {line, length};
}

// The CPUs this process may run on; 0 when the mask cannot be read.
int affinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

struct Conn;

// One thread's event loop and the connections living on it.
struct Worker {
  Worker(size_t i, size_t budgetShare, const Server& s)
      : index(i), budget(budgetShare, [&s] { return s.LastStatusSize(); }) {}

  const size_t index;    // in the engine's workers and the admission's queues
  Conn* head = nullptr;  // live connections, for the sweep
  std::atomic<size_t> conns{0};
  bool sweeping = false;
  // This worker's share of the answer budget, for its connections alone.
  AnswerBudget budget;
  bool trimming = false;  // trimLoop runs
  Clock::time_point lastStatus{};
  // What the synchronous reads of this worker's connections land in. It holds bytes only from
  // such a read to the parse that follows it, with nothing else run between: before a
  // connection waits for anything, what it has not parsed moves to a buffer of its own
  // (Conn::keepUnparsed). No pending read ever targets it: the reactor may complete several
  // reads before their handlers run.
  const std::unique_ptr<char[]> readBuffer{new char[kInitialRead]};
  // Destroyed before the members above: destroying the loop destroys suspended
  // connections, which unlink themselves. A socket is only ever used on its worker's thread
  // (other threads post to the loop), so the reactor needs no lock per operation.
  asio::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  Timer sweep{ioc};
  Timer trim{ioc};
};

int workerCount(const Options& o) {
  return o.threads > 0 ? o.threads : WorkerThreads(affinityCPUs());
}

// Everything a running Start shares with its loops. It acts for the admission policy: the
// requests to close a connection cross to the connection's worker, which alone touches it.
struct Engine : Admission::Actions {
  Engine(Server& s, const Options& o, Listener l)
      : server(s),
        limits(o.limits),
        log(o.logger ? *o.logger : base::ProcessLogger()),
        family(l.family),
        addr(std::move(l.addr)),
        listenFd(std::move(l.fd)),
        answersFreed(o.answersFreed),
        admission(static_cast<size_t>(workerCount(o))) {
    const auto shortest = std::min({limits.headerTimeout, limits.firstByteTimeout,
                                    limits.idleTimeout, limits.writeTimeout, limits.closeLinger});
    tick = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    const size_t n = admission.Workers();
    // Each worker has an equal share of the answer budget.
    const size_t share = std::max<size_t>(1, limits.statusBudget / n);
    for (size_t i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(i, share, s));
  }

  tcp protocol() const { return family == AF_INET6 ? tcp::v6() : tcp::v4(); }
  Worker& acceptWorker() { return *workers.front(); }
  Worker& leastBusy() {
    Worker* best = workers.front().get();
    for (auto& w : workers) {
      if (w->conns.load(std::memory_order_relaxed) < best->conns.load(std::memory_order_relaxed)) {
        best = w.get();
      }
    }
    return *best;
  }

  void Post(size_t worker, Waiting kind, Need need, size_t triesLeft) override {
    asio::post(workers[worker]->ioc, [this, worker, kind, need, triesLeft] {
      admission.CloseOn(worker, kind, need, triesLeft, *this);
    });
  }
  bool RequestArrived(const Admission::Place& p) override;
  void Close(Admission::Place& p) override;

  // A connection has ended; wasAtCap from the admission's count. The accept loop may be
  // waiting at the cap for exactly this.
  void connectionClosed(Worker& w, bool wasAtCap) {
    w.conns.fetch_sub(1, std::memory_order_relaxed);
    if (wasAtCap && !stopping.load()) {
      asio::post(acceptWorker().ioc, [this] {
        if (capWait) capWait->cancel();
      });
    }
  }

  void stopAll() {
    stopping.store(true);
    for (auto& w : workers) w->ioc.stop();
  }

  Server& server;
  const Limits limits;
  base::Logger& log;
  const int family;
  const std::string addr;
  UniqueFd listenFd;  // handed to the acceptor once it exists
  std::chrono::milliseconds tick{250};
  const std::function<void()> answersFreed;
  std::atomic<bool> stopping{false};
  base::Error result;  // why the accept loop ended

  // Declared before the workers, so that the connections destroyed with them still find it.
  Admission admission;
  std::vector<std::unique_ptr<Worker>> workers;
  // Live on the accept worker; declared after the workers so they go first.
  std::optional<Acceptor> acceptor;
  std::optional<Timer> backoff;
  std::optional<Timer> capWait;
  bool closing = false;  // touched on the accept worker only
};

Task<void> sweep(Engine& e, Worker& w);

void startSweep(Engine& e, Worker& w) {
  if (w.sweeping) return;
  w.sweeping = true;
  asio::co_spawn(w.ioc, sweep(e, w), [](std::exception_ptr) {});
}

// Tells the process (Options::answersFreed) once /status has been quiet on this worker for a
// while after large answers: under steady load their memory is reused instead.
Task<void> trimLoop(Engine& e, Worker& w) {
  while (!e.stopping.load(std::memory_order_relaxed)) {
    w.trim.expires_after(kTrimAfter);
    auto [ec] = co_await w.trim.async_wait(kNoThrow);
    if (ec) break;
    if (w.budget.Held() == 0 && Clock::now() - w.lastStatus >= kTrimAfter) {
      e.answersFreed();
      break;
    }
  }
  w.trimming = false;
}

void trimWhenQuiet(Engine& e, Worker& w) {
  if (w.trimming || !e.answersFreed) return;
  w.trimming = true;
  asio::co_spawn(w.ioc, trimLoop(e, w), [](std::exception_ptr) {});
}

// One connection: its socket, its deadline, its place in the worker's list and in the
// admission's queues, and its claim on the answer budget.
struct Conn final : Admission::Place, AnswerBudget::Claim {
  Conn(Engine& engine, Worker& worker, Socket s)
      : e(engine), w(worker), sock(std::move(s)), in(w.readBuffer.get()), cap(kInitialRead) {
    next = w.head;
    if (next) next->prev = this;
    w.head = this;
    // The hand-off counted the connection as headless already.
    e.admission.Join(*this, w.index);
    startSweep(e, w);
  }
  ~Conn() {
    w.budget.Withdraw(*this);
    if (!e.stopping.load(std::memory_order_relaxed)) releaseStatus();
    const bool wasAtCap = e.admission.Leave(*this);
    if (prev) prev->next = next;
    if (next) next->prev = prev;
    if (w.head == this) w.head = next;
    e.connectionClosed(w, wasAtCap);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Task<void> run();
  bool readWaiting();
  // What run does after parseBuffered: read more, write the answers gathered, or wait for room
  // in the answer budget with nothing to write.
  enum class Parsed { kRead, kWrite, kWaitForStatus };
  Parsed parseBuffered(std::string& big);
  void nextRequest();
  void releaseAnswers(std::string& big);
  void armReadDeadline();
  Task<void> linger();
  void keepUnparsed();
  bool makeRoom();
  void readOnWaited();
  // Moves the unparsed bytes to the front of `to`, which becomes the read buffer.
  void moveUnparsed(char* to, size_t toCap);
  // The connection's heap buffer, made at its first use (ownCap is its size from then on).
  char* ownBuffer();
  // Whether the connection may give its own read buffer back: it holds no byte in it.
  bool ownUnused() const { return own && in != own.get(); }
  void newParser() { parser.emplace(data, e.limits.maxHeaderBytes, e.limits.maxDiscardedBody); }
  // Routes the request whose header the parser has just completed, once.
  void route();
  // True when the request is for /status and the answer budget has no room for it yet.
  bool mustWaitForStatus();
  Task<void> waitForStatus();
  void Granted() override { statusWake->cancel(); }
  void answer(std::string& big);
  // Accounts for the document just built: it holds its real size from now on.
  void holdStatus(size_t bytes) { w.budget.Hold(*this, bytes); }
  // Gives the connection's share of the budget back and lets waiting connections in.
  void releaseStatus() {
    if (w.budget.Release(*this)) w.lastStatus = Clock::now();
  }
  void finishRequest();
  void answerError(int status);
  void expireIn(std::chrono::milliseconds d) { deadline = Clock::now() + d; }
  // Records what the connection waits for; its age in that state is kept across waits of the
  // same kind, so that trickling bytes does not make a connection young again.
  void setWaiting(Waiting now) { e.admission.Wait(*this, now); }

  Engine& e;
  Worker& w;
  Socket sock;
  Clock::time_point deadline = Clock::now();
  Clock::time_point headerDeadline{};     // for the current request's line and header
  Clock::time_point firstByteDeadline{};  // for the first byte of the first request
  bool waitingForRequest = true;          // no byte of the next request has arrived
  unsigned served = 0;
  Conn* prev = nullptr;
  Conn* next = nullptr;

  // The bytes read and not parsed yet are [in + begin, in + end): in waited, in the worker's
  // buffer (never across a wait) or in own.
  char* in;
  size_t cap;  // of the buffer in points into
  size_t begin = 0;
  size_t end = 0;
  std::unique_ptr<char[]> own;
  size_t ownCap = 0;
  char waited[kWaitingRead];
  std::string out;
  std::string scratch;
  RequestData data;
  HeadScanner scan;
  bool headChecked = false;  // ScanHead has passed the current request's head
  std::optional<RequestParser> parser;
  bool answered = false;  // the current request has its answer
  bool closeAfter = false;
  // Closed to make room while its read had already taken bytes from the socket: what they
  // complete is answered, with "Connection: close", and nothing more is read.
  bool evicted = false;
  // The current request, once routed (valid while its head is held in data and scratch).
  bool routed = false;
  bool wellFormed = false;
  Request request;
  Server::Route where = Server::Route::kNotFound;
  // Armed while the connection waits for room in the answer budget; Granted wakes it.
  std::optional<Timer> statusWake;
};

void Conn::route() {
  if (routed) return;
  routed = true;
  Response refusal;  // written again by answer(): it is always the same 400
  wellFormed = ToRequest(data, scratch, request, refusal);
  if (wellFormed) where = e.server.RouteOf(request);
}

bool Conn::mustWaitForStatus() {
  route();
  if (!wellFormed || where != Server::Route::kStatus) return false;
  return !w.budget.Admit(*this);
}

// Nothing is read or written meanwhile, and the connection is neither timed out nor taken
// to make room: each answer ahead of it is bounded by the write timeout.
Task<void> Conn::waitForStatus() {
  setWaiting(Waiting::kBusy);
  deadline = Clock::time_point::max();
  statusWake.emplace(w.ioc, Clock::time_point::max());
  w.budget.Queue(*this);
  while (Queued()) {
    auto [ec] = co_await statusWake->async_wait(kNoThrow);
    (void)ec;  // cancelled when granted
  }
  statusWake.reset();
}

void Conn::finishRequest() {
  answered = false;
  routed = false;
  headChecked = false;
  scan = HeadScanner{};
  data.clear();
  newParser();
}

// Answers the request whose header the parser has just completed: appends the answer to out,
// or leaves a large owned body in big for a write of its own.
void Conn::answer(std::string& big) {
  route();
  Response resp;
  if (wellFormed) {
    e.server.ServeRoute(resp, request, where);
  } else {
    WriteProtocolError(resp, 400);
  }
  const bool bodyFollows = !parser->is_done();
  const auto length = parser->content_length();
  // A client waiting for "100 Continue" may never send its body: close rather than wait.
  const bool closing = evicted || resp.ClosesAfter() || !parser->keep_alive() ||
                       (bodyFollows && data.expectContinue) ||
                       (length && *length > e.limits.maxDiscardedBody);
  closeAfter = closeAfter || closing;
  resp.AppendHead(out, dateField(), closing, !closing && data.version == 10);
  if (data.method == "HEAD") {
    if (Held() != 0) holdStatus(0);
    return;
  }
  if (resp.BodyIsOwned() && resp.Body().size() > kCopyBodyMax) {
    big = resp.TakeOwnedBody();
    if (Held() != 0) holdStatus(big.capacity());
    return;
  }
  out.append(resp.Body());
  if (Held() != 0) holdStatus(0);
}

void Conn::answerError(int status) {
  Response resp;
  WriteProtocolError(resp, status);
  resp.AppendHead(out, dateField(), true, false);
  out.append(resp.Body());
  closeAfter = true;
}

// Half-closes and reads what the client still sends, for a while, so that closing with
// unread data does not reset the connection before the client has read our answer.
Task<void> Conn::linger() {
  error_code ignored;
  sock.shutdown(Socket::shutdown_send, ignored);
  expireIn(e.limits.closeLinger);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(waited), kNoThrow);
    (void)n;
    if (ec) co_return;
  }
}

// A new client's request is usually in the socket already. It is read here, before any other
// handler of this worker runs: a request to make room could otherwise find the connection
// headless with its request read by a pending completion but not yet looked at. False when
// the client closed or reset the connection before it sent anything.
bool Conn::readWaiting() {
  error_code ec;
  const size_t n = sock.read_some(asio::buffer(in, cap), ec);
  if (!ec) {
    end = n;
    waitingForRequest = n == 0;
    return true;
  }
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

void Conn::nextRequest() {
  ++served;
  finishRequest();
  waitingForRequest = begin == end;
  headerDeadline = Clock::now() + e.limits.headerTimeout;
}

// Parses what the read buffer holds and answers each request it completes, into out (or big),
// until the buffer needs more bytes, the answers are worth a write, or the connection is to
// close.
Conn::Parsed Conn::parseBuffered(std::string& big) {
  Parsed next = Parsed::kRead;
  while (!closeAfter && next == Parsed::kRead) {
    if (!answered && parser->is_header_done()) {
      // A /status request beyond the answer budget waits here, its head parsed, until
      // there is room; the answers before it go out first.
      if (mustWaitForStatus()) return out.empty() ? Parsed::kWaitForStatus : Parsed::kWrite;
      answered = true;
      answer(big);
      if (!big.empty() || out.size() >= kFlushAt) next = Parsed::kWrite;
      if (parser->is_done()) nextRequest();
      continue;
    }
    if (begin == end) break;
    if (!headChecked) {
      const HeadScan h = ScanHead(in + begin, end - begin, e.limits.maxHeaderBytes, scan);
      begin += h.skip;
      if (h.kind == HeadScan::Kind::kNeedMore) break;
      if (h.kind == HeadScan::Kind::kRefuse) {
        answerError(h.status);
        break;
      }
      headChecked = true;
    }
    error_code ec;
    const size_t n = parser->put(asio::buffer(in + begin, end - begin), ec);
    begin += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      if (!answered) answerError(ParseErrorStatus(data, ec));
      closeAfter = true;
      break;
    }
    if (!answered && parser->is_header_done()) continue;  // answered above
    if (parser->is_done()) {
      nextRequest();
    } else if (n == 0) {
      break;
    }
  }
  return next;
}

// What was sent is given back now, not when the connection ends: an idle connection holds no
// answer, and the budget's room goes to the next /status request.
void Conn::releaseAnswers(std::string& big) {
  if (out.capacity() > kKeepAnswerBuffer) {
    std::string().swap(out);
  } else {
    out.clear();
  }
  if (!big.empty()) {
    if (big.capacity() >= kTrimAtLeast) trimWhenQuiet(e, w);
    std::string().swap(big);
  }
  releaseStatus();
}

// The deadline of the read about to start, by what the connection waits for.
void Conn::armReadDeadline() {
  if (waitingForRequest && served > 0) {
    setWaiting(Waiting::kIdle);
    expireIn(e.limits.idleTimeout);
  } else if (!headChecked) {
    setWaiting(Waiting::kHeadless);
    deadline = waitingForRequest ? firstByteDeadline : headerDeadline;
  } else {
    setWaiting(Waiting::kBusy);
    expireIn(e.limits.writeTimeout);
  }
}

// The connection's one loop. Writes happen at a single place in this frame: a coroutine of
// their own would need a frame per write, and Asio recycles none larger than 1 KiB.
Task<void> Conn::run() {
  expireIn(e.limits.headerTimeout);
  headerDeadline = deadline;
  // A connection that sends nothing at all has a shorter time to start.
  firstByteDeadline = std::min(headerDeadline, Clock::now() + e.limits.firstByteTimeout);
  std::string big;
  newParser();
  if (!readWaiting()) co_return;
  for (;;) {
    const Parsed parsed = parseBuffered(big);
    keepUnparsed();
    if (parsed == Parsed::kWaitForStatus) {
      co_await waitForStatus();
      continue;
    }
    if (!out.empty() || !big.empty()) {
      setWaiting(Waiting::kBusy);
      expireIn(e.limits.writeTimeout);
      std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(big)};
      error_code ec;
      size_t sent = 0;
      if (big.empty()) {
        // The trip through the event loop that this write's completion takes lets the
        // worker's other connections run first: by the time this one reads again, its
        // client's next request has usually arrived, and the read does not come back empty.
        // One buffer, as send() is a cheaper call than sendmsg().
        std::tie(ec, sent) = co_await sock.async_write_some(asio::buffer(out), kNoThrow);
      } else {
        // A large answer goes out at once, while the document just built is still in the
        // cache, and its memory is given back sooner.
        sent = sock.write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
          sent = 0;
        }
      }
      if (!ec && sent < out.size() + big.size()) {
        consume(bufs, sent);
        // Asio's own condition would cut the rest into 64 KiB writes.
        auto whole = [](const error_code& err, size_t) -> size_t { return err ? 0 : kMaxWrite; };
        std::tie(ec, std::ignore) = co_await asio::async_write(sock, bufs, whole, kNoThrow);
      }
      releaseAnswers(big);
      if (ec) co_return;
      if (parsed == Parsed::kWrite) continue;  // more requests may wait in the buffer
    }
    if (closeAfter) {
      setWaiting(Waiting::kBusy);
      co_await linger();
      co_return;
    }
    if (evicted || !makeRoom()) co_return;
    armReadDeadline();
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(in + end, cap - end), kNoThrow);
    if (ec) co_return;  // end of stream, reset, cut off by the sweep or closed to make room
    if (waitingForRequest) {
      waitingForRequest = false;
      if (served > 0) headerDeadline = Clock::now() + e.limits.headerTimeout;
    }
    end += n;
    if (in == waited && end == cap) readOnWaited();
  }
}

// The pending read has filled the connection's small buffer, so more may have arrived: it goes
// with those bytes into the worker's buffer, read at once. An error shows again at the next
// read, after what has arrived has been answered.
void Conn::readOnWaited() {
  moveUnparsed(w.readBuffer.get(), kInitialRead);
  error_code ignored;
  end += sock.read_some(asio::buffer(in + end, cap - end), ignored);
}

void Conn::moveUnparsed(char* to, size_t toCap) {
  const size_t kept = end - begin;
  std::memmove(to, in + begin, kept);
  in = to;
  cap = toCap;
  begin = 0;
  end = kept;
}

char* Conn::ownBuffer() {
  if (!own) {
    own.reset(new char[kInitialRead]);
    ownCap = kInitialRead;
  }
  return own.get();
}

// Before the connection waits for anything, the bytes it has not parsed leave the worker's
// buffer, which the next connection's read overwrites: into the small buffer when they fit.
void Conn::keepUnparsed() {
  if (begin == end || in != w.readBuffer.get()) return;
  if (end - begin <= kWaitingRead) {
    moveUnparsed(waited, kWaitingRead);
  } else {
    char* to = ownBuffer();
    moveUnparsed(to, ownCap);
  }
}

// Free space at the end of the read buffer: with nothing unparsed the next read goes to the
// connection's small buffer; otherwise unparsed bytes move to the front of theirs, and a
// buffer full of one unfinished header grows (the small one to a heap buffer, that once to its
// largest size). False when it cannot.
bool Conn::makeRoom() {
  if (begin == end) {
    begin = end = 0;
    in = waited;
    cap = kWaitingRead;
    return true;
  }
  if (end < cap) return true;
  if (begin > 0) {
    moveUnparsed(in, cap);
    return true;
  }
  if (in == waited) {
    char* to = ownBuffer();
    moveUnparsed(to, ownCap);
    return true;
  }
  const size_t largest = e.limits.maxHeaderBytes + kReadSlack;
  if (cap >= largest) return false;  // the parser would have hit its header limit first
  std::unique_ptr<char[]> bigger(new char[largest]);
  std::memcpy(bigger.get(), in, end);
  own = std::move(bigger);
  in = own.get();
  cap = ownCap = largest;
  return true;
}

Task<void> sweep(Engine& e, Worker& w) {
  while (w.head && !e.stopping.load(std::memory_order_relaxed)) {
    w.sweep.expires_after(e.tick);
    auto [ec] = co_await w.sweep.async_wait(kNoThrow);
    if (ec) break;
    const auto now = Clock::now();
    for (Conn* c = w.head; c; c = c->next) {
      if (c->deadline <= now && c->sock.is_open()) {
        error_code ignored;
        c->sock.close(ignored);  // the pending operation ends with operation_aborted
      }
      // Once a tick at most, not once a request: a buffer kept for bytes left unfinished goes
      // when they have all been parsed.
      if (c->ownUnused()) c->own.reset();
    }
  }
  w.sweeping = false;
}

// Bytes received on the socket and not read yet.
size_t unread(Conn& c) {
  int n = 0;
  return ::ioctl(c.sock.native_handle(), FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

bool Engine::RequestArrived(const Admission::Place& p) {
  auto& c = static_cast<Conn&>(const_cast<Admission::Place&>(p));
  return !c.sock.is_open() || unread(c) > 0;
}

// A read that finds its bytes in the socket as it starts takes them at once and queues its
// completion, so a connection can wait as idle or headless, nothing left in the socket for
// RequestArrived to see, while its request sits in its buffer. Cancelling ends a read still
// waiting with operation_aborted; one that has taken bytes completes with them, and the
// connection answers what they complete before it closes.
void Engine::Close(Admission::Place& p) {
  auto& c = static_cast<Conn&>(p);
  c.evicted = true;
  error_code ignored;
  c.sock.cancel(ignored);
}

Task<void> serveConnection(Engine& e, Worker& w, UniqueFd fd) {
  Socket sock(w.ioc);
  error_code ec;
  sock.assign(e.protocol(), fd.get(), ec);
  if (ec) {
    e.connectionClosed(w, e.admission.Abandon(w.index));
    co_return;
  }
  (void)fd.release();
  // The socket is non-blocking from accept4; this lets run() read it without waiting.
  sock.non_blocking(true, ec);
  Conn c(e, w, std::move(sock));
  co_await c.run();
}

// accept(2): errors of the new connection that Linux passes on, to retry at once.
bool retryAtOnce(int code) {
  switch (code) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // refused by a firewall rule
    case ECONNRESET:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The descriptors open in this process right now.
size_t openDescriptors() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    size_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n - 1;  // the folder's own descriptor
  }
  // Without /proc: ask every number up to a bound no daemon of ours reaches at start.
  size_t n = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  }
  return n;
}

}  // namespace

int WorkerThreads(int cpus) {
  // A mask that cannot be read (more CPUs than a cpu_set_t holds) says nothing against two.
  if (cpus <= 0) return kMaxThreads;
  return std::min(cpus, kMaxThreads);
}

size_t ConnectionCap(size_t bound, uint64_t softLimit, size_t openNow) {
  const uint64_t needed = uint64_t{openNow} + kReservedDescriptors;
  const uint64_t room = softLimit > needed ? softLimit - needed : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(room, 1, std::max<size_t>(bound, 1)));
}

namespace {

// The cap for this process: its soft descriptor limit (the daemon has raised it to the hard
// limit by now), less what is open once the listener and the workers' event loops exist, less
// the reserve.
size_t processConnectionCap(size_t bound) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return bound;
  const uint64_t soft = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
  return ConnectionCap(bound, soft, openDescriptors());
}

bool resourcesExhausted(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void handOff(Engine& e, UniqueFd fd) {
  int on = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Worker& w = e.leastBusy();
  w.conns.fetch_add(1, std::memory_order_relaxed);
  e.admission.Accepted(w.index);
  asio::post(w.ioc, [&e, &w, fd = std::move(fd)]() mutable {
    asio::co_spawn(w.ioc, serveConnection(e, w, std::move(fd)), [](std::exception_ptr) {});
  });
}

// Whether a connection waits in the listening socket's backlog. Asked of the kernel directly:
// Asio's edge-triggered wait would not report one that was already there.
bool connectionWaiting(int listenFd) {
  pollfd p{listenFd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The accept loop; returns why serving ended.
Task<base::Error> acceptLoop(Engine& e) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (e.closing) co_return serverClosed();
    while (e.admission.AtCap()) {
      // At the cap, room for the next connection: the oldest idle keep-alive connection
      // goes, else the oldest one without a complete request head, so that a flood of either
      // cannot keep a monitor out. With neither (every connection is being answered), new
      // connections wait in the kernel's backlog. A close wakes the wait at once; kCapPoll
      // bounds it, since a newcomer or a connection turning reusable sends no wake-up.
      if (connectionWaiting(e.acceptor->native_handle())) (void)e.admission.MakeRoom(e);
      e.capWait->expires_after(kCapPoll);
      (void)co_await e.capWait->async_wait(kNoThrow);
      if (e.closing) co_return serverClosed();
    }
    const int fd =
        ::accept4(e.acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = std::chrono::milliseconds(0);
      handOff(e, UniqueFd(fd));
      // Connections that have not sent a request have their own, smaller share of the cap;
      // past it the oldest of them goes, and the new one gets its chance.
      (void)e.admission.KeepHeadlessShare(e);
      continue;
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      auto [ec] = co_await e.acceptor->async_wait(Acceptor::wait_read, kNoThrow);
      if (e.closing) co_return serverClosed();
      if (ec) co_return base::Errorf("accept tcp {}: {}", e.addr, ec.message());
      continue;
    }
    if (retryAtOnce(code)) continue;
    // Worded as SysError words it, but an error value is made only when serving ends: out of
    // descriptors, nothing that could need one may run (the sanitizers' type checks open a
    // pipe to probe memory, and fail the process when they cannot).
    const std::string what =
        fmt::format("accept tcp {}: accept4: {}", e.addr, base::ErrnoText(code));
    if (!resourcesExhausted(code)) co_return base::Error::FromErrno(what, code);
    delay = delay.count() == 0 ? kFirstBackoff : std::min(delay * 2, kMaxBackoff);
    e.log.Printf("http: Accept error: {}; retrying in {}", what,
                 base::FormatDuration(std::chrono::nanoseconds(delay).count()));
    e.backoff->expires_after(delay);
    (void)co_await e.backoff->async_wait(kNoThrow);
  }
}

void runWorker(Worker& w, int index) {
  char name[16];
  std::snprintf(name, sizeof name, "api-%d", index);
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    try {
      w.ioc.run();
      return;
    } catch (const std::exception&) {
      // A handler escaped with an exception: that connection is gone, the others go on.
    }
  }
}

}  // namespace

struct Server::Runtime final : Engine {
  using Engine::Engine;
};

Server::Server(std::string a, state::State& s, std::string env, Options o)
    : addr(std::move(a)), state(&s), tokenEnv(std::move(env)), options(std::move(o)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(std::string addr, state::State& s, std::string tokenEnv) {
  return New(std::move(addr), s, std::move(tokenEnv), Options{});
}

std::unique_ptr<Server> Server::New(std::string addr, state::State& s, std::string tokenEnv,
                                    Options options) {
  return std::unique_ptr<Server>(
      new Server(std::move(addr), s, std::move(tokenEnv), std::move(options)));
}

void Server::Close() {
  std::lock_guard lock(mu);
  closed = true;
  if (!running) return;
  Runtime* rt = running;
  asio::post(rt->acceptWorker().ioc, [rt] {
    rt->closing = true;
    error_code ignored;
    rt->acceptor->close(ignored);
    rt->capWait->cancel();
    rt->backoff->cancel();
  });
}

base::Error Server::Start() {
  try {
    if (!tokenEnv.empty()) {
      const char* value = std::getenv(tokenEnv.c_str());
      token = value ? value : "";
    }
    auto listener = Listen(addr);
    if (!listener) return listener.error();
    Runtime rt(*this, options, std::move(listener).value());
    return serve(rt);
  } catch (const std::exception& ex) {
    return base::Errorf("http: {}", ex.what());
  }
}

base::Error Server::serve(Runtime& rt) {
  Worker& first = rt.acceptWorker();
  rt.acceptor.emplace(first.ioc);
  error_code ec;
  rt.acceptor->assign(rt.protocol(), rt.listenFd.get(), ec);
  if (ec) return base::Errorf("listen tcp {}: {}", rt.addr, ec.message());
  (void)rt.listenFd.release();
  rt.backoff.emplace(first.ioc);
  rt.capWait.emplace(first.ioc);
  rt.admission.SetCap(processConnectionCap(rt.limits.maxConnections));
  {
    std::lock_guard lock(mu);
    if (closed) return serverClosed();
    running = &rt;
  }
  // Whatever ends serving, Close must no longer reach rt.
  struct Unpublish {
    Server& s;
    ~Unpublish() {
      std::lock_guard lock(s.mu);
      s.running = nullptr;
      s.port.store(0, std::memory_order_release);
    }
  } unpublish{*this};
  port.store(rt.acceptor->local_endpoint().port(), std::memory_order_release);
  if (options.onListening) options.onListening(BoundPort());

  asio::co_spawn(first.ioc, acceptLoop(rt), [&rt](std::exception_ptr ex, base::Error err) {
    rt.result = ex ? base::Error::New("http: accept loop failed") : std::move(err);
    rt.stopAll();
  });
  std::vector<std::jthread> threads;
  try {
    for (size_t i = 1; i < rt.workers.size(); ++i) {
      threads.emplace_back(runWorker, std::ref(*rt.workers[i]), static_cast<int>(i));
    }
  } catch (...) {
    rt.stopAll();
    throw;
  }
  runWorker(first, 0);
  threads.clear();  // joins
  return rt.result ? rt.result : serverClosed();
}

}  // namespace tarnwell::api
