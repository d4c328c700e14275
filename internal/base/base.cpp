#include "internal/base/base.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

static_assert(UTF8PROC_VERSION_MAJOR > 2 ||
                  (UTF8PROC_VERSION_MAJOR == 2 && UTF8PROC_VERSION_MINOR >= 8),
              "utf8proc 2.8 (Unicode 15) or later decides which characters %q prints");

namespace tarnwell::base {

// ---- Error ----------------------------------------------------------------

struct Error::Rep {
  std::string message;
  Error cause;
  int code = 0;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), Error(), 0}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause), 0}));
}

Error Error::FromErrno(std::string message, int code) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), Error(), code}));
}

Error detail::emptyResultError() {
  return Error::New("internal error: Result made from an empty error");
}

const std::string& Error::Message() const {
  static const std::string* const empty = new std::string();
  return rep_ ? rep_->message : *empty;
}

Error Error::Unwrap() const { return rep_ ? rep_->cause : Error(); }

int Error::Errno() const {
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_->code != 0) return e->rep_->code;
  }
  return 0;
}

bool Error::Is(const Error& other) const {
  if (!other.rep_) return !rep_;
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_ == other.rep_) return true;
  }
  return false;
}

std::string ErrnoText(int code) {
  char buf[256];
  // The GNU strerror_r returns its own pointer, which may differ from buf.
  return LowerFirstLetter(strerror_r(code, buf, sizeof buf));
}

Error SysError(std::string_view call, std::string_view path, int code) {
  return Error::FromErrno(fmt::format("{} {}: {}", call, path, ErrnoText(code)), code);
}

Error SysError(std::string_view call, int code) {
  return Error::FromErrno(fmt::format("{}: {}", call, ErrnoText(code)), code);
}

// ---- Quote ----------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isPrintable(char32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeUtf8(s.substr(i), r);
    if (n == 0) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          appendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x80 || isPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view PrefixAtCharBoundary(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string QuoteShort(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return Quote(s);
  return Quote(PrefixAtCharBoundary(s, maxBytes)) + "...";
}

// ---- Text rules -----------------------------------------------------------

std::string LowerFirstLetter(std::string text) {
  const bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && !acronym) text[0] = LowerASCII(text[0]);
  return text;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view elem = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem != "..") {
      parts.push_back(elem);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(elem);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// ---- Durations ------------------------------------------------------------

namespace {

// Writes the fraction of v / 10^prec (trailing zeros dropped, no point when it is
// zero) in front of *w; returns v / 10^prec.
uint64_t prependFraction(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void prependInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  char buf[40];
  int w = sizeof buf;
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = prependFraction(buf, w, u, prec);
    prependInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = prependFraction(buf, w, u, 9);
    prependInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      prependInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        prependInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

// ---- Clock and logger -----------------------------------------------------

WallTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

std::string FormatLogLine(WallTime at, std::string_view message) {
  time_t secs = static_cast<time_t>(at.sec);
  tm t{};
  gmtime_r(&secs, &t);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, at.nsec / 1000);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes, int extraOpenFlags,
                             bool refuseDevices) {
  const int raw =
      RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraOpenFlags); });
  if (raw < 0) return SysError("open", path, errno);
  UniqueFd fd(raw);
  auto tooLarge = [&] {
    return Error::FromErrno(fmt::format("read {}: file larger than {} bytes", path, maxBytes),
                            EFBIG);
  };
  std::string data;
  struct stat st {};
  const bool known = ::fstat(fd.get(), &st) == 0;
  if (known && refuseDevices && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    // Refused once open rather than by name, so that what is judged is what would be read.
    // Sockets cannot be opened, so devices are the only other kind that reaches this point.
    return Error::FromErrno(fmt::format("read {}: is a {} device, not a regular file", path,
                                        S_ISCHR(st.st_mode) ? "character" : "block"),
                            EINVAL);
  }
  if (known && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    data.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// WriteAll's loop; 0 or the errno of the failure, so that the logger, which has nowhere to
// report a failure, builds no message for one. The loop allocates nothing, but each line the
// logger gives it was formatted, and so allocated, beforehand: when memory has run out the
// line is lost there (Print throws std::bad_alloc to its caller, Fatal ends the process
// without its line), before it ever reaches this loop.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      // A non-blocking descriptor (stderr shared with a parent that set O_NONBLOCK):
      // wait until it takes more, so that a line is never cut short.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    // write(2) takes no byte only for a zero count; never loop on it.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Error WriteAll(int fd, std::string_view data) {
  const int code = writeAll(fd, data);
  return code == 0 ? Error() : SysError("write", code);
}

void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// ---- Logger -----------------------------------------------------------------

// What a descriptor logger shares with its writer thread, which may outlive the logger while
// it waits in write(2).
struct Logger::Channel {
  Channel(int descriptor, int waitBoundMs)
      : fd(descriptor), waitBound(waitBoundMs), owner(::getpid()) {}
  const int fd;
  const std::chrono::milliseconds waitBound;
  const pid_t owner;  // the process whose lock, condition variables and writer these are
  std::mutex mu;
  std::condition_variable work;  // the writer waits here for a line or for the logger to go
  std::condition_variable done;  // callers wait here for their line
  bool writer = false;           // the writer thread runs
  // Lines handed over and not yet taken, in the order they were logged. While the log flows
  // it holds at most one line per logging thread; once one of them has waited out the bound,
  // nothing more is added until the writer has caught up.
  std::deque<std::string> queue;
  bool stalled = false;  // a line waited out the bound: drop at once until the writer catches up
  bool fatal = false;    // a fatal line is on its way; the process is ending
  bool closing = false;  // the logger is gone; the writer ends once idle
  uint64_t handed = 0;   // lines put in the queue
  uint64_t written = 0;  // of those, how many have been written (or failed, EPIPE)
  uint64_t dropped = 0;  // lines dropped since the writer last caught up
};

namespace {

// The writer thread. Its write may block for as long as the reader sleeps; callers never wait
// for it beyond the bound. Once it has caught up with every line handed over, the first thing
// it writes is how many were dropped meanwhile, so that the note stands after the lines logged
// before the drops and before any logged after them.
void writeLines(const std::shared_ptr<Logger::Channel>& ch) {
  Logger::Channel& c = *ch;
  std::unique_lock lock(c.mu);
  for (;;) {
    c.work.wait(lock, [&] { return !c.queue.empty() || c.closing; });
    if (c.queue.empty()) return;
    const std::string line = std::move(c.queue.front());
    c.queue.pop_front();
    lock.unlock();
    // A failure (the reader went away, EPIPE) has nowhere to be reported; the line is lost.
    (void)writeAll(c.fd, line);
    lock.lock();
    ++c.written;
    if (c.queue.empty()) {
      // Caught up: the log flows again from here. A line logged while the note is being
      // written queues behind it and waits its bound like any other; were the drops to last
      // until the note's write returned, a line logged by whoever has just read the note
      // would be dropped although nothing stalls.
      c.stalled = false;
      if (c.dropped != 0) {
        try {
          c.queue.push_back(FormatLogLine(Now(), DroppedLinesMessage(c.dropped)));
          ++c.handed;
        } catch (const std::bad_alloc&) {
          // Memory has run out: the count is lost, and the log flows again without it.
        }
        c.dropped = 0;
      }
    }
    c.done.notify_all();
  }
}

// Starts the writer thread once; false while none can be started (the line is then written
// by its caller, and the next line tries again). The thread blocks every signal: it must never
// be the one a process-directed SIGINT or SIGTERM is delivered to, whose default would end the
// daemon after it has bound them.
bool startWriter(const std::shared_ptr<Logger::Channel>& ch) {
  if (ch->writer) return true;
  sigset_t all, old;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(writeLines, ch).detach();
    ch->writer = true;
  } catch (const std::exception&) {
    // std::system_error (EAGAIN: no thread to be had) or std::bad_alloc.
  }
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ch->writer;
}

}  // namespace

std::string DroppedLinesMessage(uint64_t count) {
  return fmt::format("log: {} line(s) dropped while standard error was not being read", count);
}

Logger::Logger(int fd, int waitBoundMs) : ch_(std::make_shared<Channel>(fd, waitBoundMs)) {
  // Started now rather than at the first line, which may come when memory or descriptors have
  // run out (the line that says so among them).
  std::lock_guard lock(ch_->mu);
  (void)startWriter(ch_);
}

Logger::Logger(Sink sink, void* context)
    : ch_(std::make_shared<Channel>(-1, kWaitBoundMs)), sink_(sink), context_(context) {}

Logger::~Logger() {
  std::lock_guard lock(ch_->mu);
  ch_->closing = true;
  ch_->work.notify_all();
}

void Logger::emit(std::string_view message, bool fatal) {
  Channel& c = *ch_;
  if (sink_ == nullptr && ::getpid() != c.owner) {
    // A forked child (a test's death check) has the parent's lock and condition variables,
    // which threads it does not have may hold or wait on, and no writer: it writes itself.
    (void)writeAll(c.fd, FormatLogLine(Now(), message));
    return;
  }
  std::unique_lock lock(c.mu);
  // Whoever logs once a fatal line is on its way, a second fatal line included, waits for the
  // end of the process, which comes within the bound: no line may follow the fatal one.
  while (c.fatal) c.done.wait(lock);
  if (fatal) c.fatal = true;
  // The time is taken under the lock, as the line is handed over, so that lines appear in
  // time order.
  if (sink_ != nullptr) {
    sink_(context_, FormatLogLine(Now(), message));
    return;
  }
  if (!startWriter(ch_)) {
    (void)writeAll(c.fd, FormatLogLine(Now(), message));
    return;
  }
  if (c.stalled) {
    ++c.dropped;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + c.waitBound;
  c.queue.push_back(FormatLogLine(Now(), message));
  const uint64_t seq = ++c.handed;
  c.work.notify_one();
  // A line not written within the bound stays with the writer, which writes it whenever the
  // reader comes back; the lines logged after it are dropped until the writer has caught up.
  if (!c.done.wait_until(lock, deadline, [&] { return c.written >= seq; })) c.stalled = true;
}

void Logger::Print(std::string_view message) { emit(message, false); }

void Logger::Fatal(std::string_view message) noexcept {
  try {
    emit(message, true);
  } catch (...) {
    // No memory for the line: the process still ends, and ends now.
  }
  _exit(1);
}

Logger& ProcessLogger() {
  // Never destroyed: other threads may still log while the process ends.
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace tarnwell::base
