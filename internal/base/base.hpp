// Foundations shared by every subsystem: the error value, Result<T>, the %q quoting of texts
// in messages, the small text rules that several subsystems apply, duration texts, the
// process-wide logger, and the files: descriptors, whole-file reads and durable writes.
//
// Errors travel as returned values. An Error is either empty (success) or
// carries a message and, when it was made from a format holding %w, the cause
// it wraps. Build wrapped errors with Errorf: every Error argument prints as
// its message and the first one becomes the wrapped cause, so
//   Errorf("reading config {}: {}", path, cause)
// reads like the "reading config %s: %w" it implements.
//
// We keep our own Result<T> instead of std::expected because clang builds
// (the fuzzers) cannot compile libstdc++ 12's <expected>.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarnwell::base {

inline constexpr std::string_view kVersion = "0.1.0";

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with this message and no cause.
  static Error New(std::string message);
  // A new error whose message already embeds cause's message; cause stays inspectable.
  static Error Wrap(std::string message, Error cause);
  // An error from a failed system call: message is e.g. "open /x: no such file or
  // directory"; Errno() reports code.
  static Error FromErrno(std::string message, int code);

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& Message() const;
  // The wrapped cause, empty when there is none.
  Error Unwrap() const;
  // The first errno found along the chain of causes, 0 when none.
  int Errno() const;
  // True when this error or one of its causes is `other` (the same object).
  bool Is(const Error& other) const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A failed system call, worded the one way every such failure reads: "CALL PATH: REASON" for
// a call on a path or a named object ("open /x: no such file or directory"), "CALL: REASON"
// for one without ("pipe2: too many open files"). Errno() reports code.
[[nodiscard]] Error SysError(std::string_view call, std::string_view path, int code);
[[nodiscard]] Error SysError(std::string_view call, int code);
// strerror(code) with its first letter lowered (LowerFirstLetter), as reasons read in our
// messages.
std::string ErrnoText(int code);

namespace detail {
inline void firstError(Error&) {}
template <class A, class... Rest>
void firstError(Error& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (!out && a) {
      out = a;
      return;
    }
  }
  firstError(out, rest...);
}
}  // namespace detail

// Formats the message with fmt; the first non-empty Error argument is wrapped.
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause;
  detail::firstError(cause, args...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (cause) return Error::Wrap(std::move(message), std::move(cause));
  return Error::New(std::move(message));
}

namespace detail {
// What a Result made from an empty Error holds instead: "internal error: Result made from an
// empty error".
Error emptyResultError();
}  // namespace detail

// A value or an error, never both and never neither. An empty Error means success, which has
// no value to give, so a Result made from one holds detail::emptyResultError() instead: the
// caller's fault then reads as a failure that names itself rather than as a value that is
// not there.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error)                        // NOLINT: implicit by design
      : v_(error ? std::move(error) : detail::emptyResultError()) {}

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The %q rendering: double-quoted, escaped so that every byte is visible and the
// text reads back unambiguously. Printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII space) stand as they are.
std::string Quote(std::string_view s);

// ---- Text rules ----------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at the front of p[0..n), by RFC 3629 and
// Unicode's Table 3-7: no overlong forms, no surrogates, nothing past U+10FFFF; 0 when p[0]
// starts none (n > 0). Inline: the state writer calls it for every non-ASCII character.
inline size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The code point of the sequence at the front of s (non-empty) and its length, which is 0,
// leaving cp unset, when s does not start with a well-formed one (Utf8SequenceLength).
inline size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t len = Utf8SequenceLength(p, s.size());
  switch (len) {
    case 0:
      break;
    case 1:
      cp = p[0];
      break;
    case 2:
      cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return len;
}

// The longest prefix of s of at most maxBytes bytes that stops before a UTF-8 continuation
// byte, so that a text shortened for a message never ends inside a character.
std::string_view PrefixAtCharBoundary(std::string_view s, size_t maxBytes);

// Quote(s) for a text of at most maxBytes bytes; a longer one is cut by PrefixAtCharBoundary
// and "..." follows the closing quote. For messages that name texts from a file, which may
// hold megabytes of them.
std::string QuoteShort(std::string_view s, size_t maxBytes);

// 0-9 only, whatever the locale: the digits of numbers in protocol and configuration texts.
constexpr bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }

// The letters A-Z lowered, every other byte as it is: the case rules of protocol tokens,
// header names and configuration keys, which are ASCII whatever the locale.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// a and b equal byte for byte once A-Z are lowered in both (RFC 9110's case-insensitive
// comparison of tokens and field names).
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// A text from the C library ("No such file or directory", "Killed") with its first letter
// lowered, so that it reads as a clause after a colon. A capital followed by another capital
// starts an acronym ("EOF") and stays.
std::string LowerFirstLetter(std::string text);

// The lexical form of a slash-separated path: repeated slashes collapse to one, "." segments
// go, ".." removes the segment before it (at the root it is dropped; at the front of a
// relative path it stays), and a trailing slash goes. The empty path becomes ".". Nothing is
// looked up on disk.
std::string CleanPath(std::string_view path);

// A nanosecond count written as a duration text: "0s", "5ms", "1.5s", "1h0m0s".
std::string FormatDuration(int64_t ns);

// The UTC wall clock as seconds and nanoseconds since the epoch.
struct WallTime {
  int64_t sec = 0;
  int32_t nsec = 0;
};
WallTime Now();

// The process-wide line logger. Each line is "YYYY/MM/DD HH:MM:SS.uuuuuu " (UTC) and
// the message, with a newline added only when the message lacks one.
//
// A descriptor logger never lets a caller wait for its reader for long. Lines go, in the order
// they were logged, to a writer thread of the logger's own, which does the write(2) that may
// block (a pipe nobody reads, a stalled journald, Ctrl-S on a terminal); the caller waits for
// its line at most kWaitBoundMs. Once a line has waited that long, the lines after it are
// dropped at once, and counted, until the writer has caught up; then one line says how many
// were dropped. A line the writer has begun is always finished, so no line is ever cut or
// interleaved with another. While the log flows, every line is written whole and in order
// before Print returns, as a plain synchronous write would.
class Logger {
 public:
  using Sink = void (*)(void* context, std::string_view line);

  // How long a caller waits for the log. A flowing pipe, terminal or journald takes a line
  // in microseconds, so this is far beyond a healthy reader's worst pause; it is also small
  // beside a 15 s reconciliation pass and a service manager's stop timeout, and it is paid
  // once per stall, not once per line.
  static constexpr int kWaitBoundMs = 100;

  // A logger writing to a descriptor (2 for the standard error stream), waiting for it at most
  // waitBoundMs.
  explicit Logger(int fd, int waitBoundMs = kWaitBoundMs);
  // A logger handing every finished line to sink, synchronously (tests capture lines this
  // way).
  Logger(Sink sink, void* context);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Print(std::string_view message);
  // Logs the line within the same bound and ends the process with status 1; no line of
  // another thread follows it.
  [[noreturn]] void Fatal(std::string_view message) noexcept;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) noexcept {
    std::string message;
    try {
      message = fmt::format(format, std::forward<Args>(args)...);
    } catch (...) {
      // No memory for the message: the process ends all the same.
      Fatal("fatal error: no memory left to word it");
    }
    Fatal(message);
  }

  struct Channel;

 private:
  void emit(std::string_view message, bool fatal);
  std::shared_ptr<Channel> ch_;
  Sink sink_ = nullptr;
  void* context_ = nullptr;
};

// The message of the line that follows a stall: how many lines it cost.
std::string DroppedLinesMessage(uint64_t count);

// The line as the logger writes it for a message logged at `at`.
std::string FormatLogLine(WallTime at, std::string_view message);

// The one logger of the process, writing to the standard error stream.
Logger& ProcessLogger();

// Owns one descriptor and closes it when it goes; every descriptor the daemon opens has one.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (a failed close has nothing left to undo) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Calls call() again for as long as it fails with EINTR (returns -1 with errno EINTR) and
// gives its last result: the one place the retry of an interrupted system call is written.
// Not for close(2), which Linux never lets a caller retry safely.
template <typename Call>
auto RetryOnEintr(Call&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// The whole file at path, read to its end (so FIFOs and devices work too), at most maxBytes
// of it: beyond that the error is "read PATH: file larger than N bytes" (EFBIG). Errors are
// worded "open PATH: reason" and "read PATH: reason". extraOpenFlags joins O_RDONLY|O_CLOEXEC
// (O_NONBLOCK, say, so that a FIFO without a writer reads as empty instead of blocking).
// refuseDevices fails a character or block device once it is open, before any read, with
// "read PATH: is a character device, not a regular file" or "read PATH: is a block device, not
// a regular file" (EINVAL); regular files, FIFOs and directories (which fail in read, EISDIR)
// are handled as without it.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t maxBytes,
                                           int extraOpenFlags = 0, bool refuseDevices = false);

// Writes all of data to fd, retrying short writes and EINTR, and waiting on a non-blocking
// descriptor that is full. On failure the error is SysError("write", errno).
Error WriteAll(int fd, std::string_view data);

// Makes a rename to path durable by syncing the folder that holds it. The rename has already
// succeeded, so a failure is not reported: the new file is in place, only its survival of a
// power loss is less certain.
void SyncFolderOf(const std::string& path);

// ---- Durable writes ------------------------------------------------------------------

// The steps of WriteFileDurably after the caller's open, in their order.
enum class DurableStep { kWrite, kSync, kClose, kRename };

// Which step of a durable write failed, and its errno; false when the write succeeded. The
// callers word their own messages from it, each with its own paths.
struct [[nodiscard]] DurableWriteError {
  DurableStep step = DurableStep::kWrite;
  int code = 0;  // 0: nothing failed

  explicit operator bool() const { return code != 0; }
  // The system call of the step: "write", "fsync", "close" or "rename".
  std::string_view Call() const;
};

// Puts data at path whole or not at all, as of a power loss too: writes it to fd, the caller's
// temporary file at tmp (opened for writing, empty, in path's folder), syncs and closes it,
// renames tmp over path and syncs the folder (SyncFolderOf: not reported). Short writes and
// EINTR are retried, but for close, which has released the descriptor whatever it reports.
// A step before the rename that fails removes tmp, which is partial; after a failed rename
// tmp stays, whole and synced, for the caller to keep or remove.
DurableWriteError WriteFileDurably(UniqueFd fd, const std::string& tmp, const std::string& path,
                                   std::string_view data);

}  // namespace tarnwell::base

// Errors print as their message wherever a format asks for one (%v, %w).
template <>
struct fmt::formatter<tarnwell::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tarnwell::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>",
                                                    ctx);
  }
};
