// tarnwell-probe [-config FILE] [options]: the monitor's view of a tarnwell host. It reads the
// configuration as the daemon does (the pool, the API address and the token variable), asks
// the API for /health and /status, and asks tmux, with the daemon's question and time limit,
// whether each configured member is alive. The daemon's records say what it last saw; the
// probe says what tmux has now. What it could not find out (tmux could not be asked, the API
// refused its token) is UNKNOWN, never a member missing or the daemon down.
//
// Nothing is sent before the probe knows that the listener on the API's port is the daemon's
// (for an address on this host: its owner, from /proc/net/tcp, is the probe's own user, root or
// --daemon-user), and /status is read as it arrives, under the state reader's size and depth
// caps, keeping only what the reports show: the pool may hold billions of members and the
// answer need not be the daemon's.
//
// Output: one line and the monitoring-plugins statuses (0 OK, 1 WARNING, 2 CRITICAL,
// 3 UNKNOWN); -v adds a table. --prometheus writes the text exposition format instead, to
// standard output or atomically to --output FILE, and exits 0 once it is written (1 when it
// could not be, 3 when the configuration did not load or, the file written all the same, when
// the token could not be read), whatever the health it reports.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <istream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/tarnwell-probe/ask.hpp"
#include "cmd/tarnwell-probe/listener.hpp"
#include "internal/api/server.hpp"
#include "internal/base/base.hpp"
#include "internal/config/config.hpp"
#include "internal/lifecycle/manager.hpp"
#include "internal/state/state.hpp"
#include "internal/tmux/client.hpp"

namespace tarnwell::probe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: tarnwell-probe [-config FILE] [--recent DURATION] [--token-file FILE] [-v]\n"
    "                      [--prometheus [--output FILE]] [--timeout DURATION]\n"
    "                      [--daemon-user USER]\n";
constexpr std::string_view kDefaultConfig = "config.yaml";  // the daemon's default
// An answer's status line and fields; the daemon's take a few hundred bytes.
constexpr size_t kMaxHead = 64 * 1024;
// Names of one kind in the plugin line before the rest are only counted: a monitor shows one
// line, and a pool whose tmux server has gone would otherwise name every member in it.
constexpr size_t kListed = 10;
// Members' records kept from /status, some 200 bytes each: a pool of any min may be answered
// with a record for each of millions of its names, and every one kept would be reported. It is
// far beyond the pool a tmux server can keep (the README advises fewer than 600 members) and
// beyond what tmux can be asked about in the probe's 20 s.
constexpr size_t kMaxKeptRecords = 100'000;

enum Status { kOK = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };
constexpr const char* kStatusWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

struct Options {
  std::string config{kDefaultConfig};
  int64_t recentNs = int64_t{15} * 60 * 1'000'000'000;
  int64_t timeoutNs = int64_t{5} * 1'000'000'000;
  int64_t tmuxBudgetNs = int64_t{20} * 1'000'000'000;  // under the timer unit's 25 s
  std::string tokenFile;
  std::string output;
  std::optional<uid_t> daemonUser;
  bool verbose = false;
  bool prometheus = false;
};

struct Record {
  std::string state;
  std::optional<state::Instant> lastFail;
  std::string task;
};

using Records = std::map<std::string, Record, std::less<>>;

struct Member {
  std::string name;
  bool alive = false;
  const Record* record = nullptr;
};

// How the API went: kDown when it did not answer as the daemon does, kUnsure when the probe
// cannot tell (the port is held by someone else's listener, the answer is beyond what the
// probe reads, or the API refused the probe's token or wants one it has not got).
enum class Api { kUp, kDown, kUnsure };

struct Failure {
  Api api;
  std::string text;
};

// ---- Who listens on the port ---------------------------------------------------------------

// Before anything is sent on fd: for a connection within this host (to a loopback address,
// or to the very address it leaves from), every listening socket that could have taken it
// must belong to one of owners, or whoever bound the port while the daemon was down would get
// the token and answer in its name. A peer on another host cannot be seen from here.
std::optional<Failure> checkListener(int fd, const std::vector<uid_t>& owners) {
  sockaddr_storage peerAddr{}, ownAddr{};
  socklen_t peerLen = sizeof peerAddr, ownLen = sizeof ownAddr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddr), &peerLen) != 0) {
    return Failure{Api::kDown, base::SysError("getpeername", errno).Message()};
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ownAddr), &ownLen) != 0) {
    return Failure{Api::kDown, base::SysError("getsockname", errno).Message()};
  }
  const auto peer = EndpointOf(peerAddr), own = EndpointOf(ownAddr);
  if (!peer || !own || (!peer->Loopback() && !peer->SameAddress(*own))) return std::nullopt;
  std::vector<uid_t> found;
  if (base::Error err = ListenerOwners(*peer, found)) {
    return Failure{Api::kUnsure,
                   fmt::format("cannot tell whose the listener on {} is: {}", peer->Text(), err)};
  }
  if (found.empty()) {
    return Failure{Api::kUnsure,
                   fmt::format("the listener on {} is not in /proc/net: whose it is cannot be told",
                               peer->Text())};
  }
  for (uid_t uid : found) {
    if (std::find(owners.begin(), owners.end(), uid) == owners.end()) {
      return Failure{Api::kUnsure, fmt::format("the listener on {} belongs to uid {}, not the "
                                               "daemon's",
                                               peer->Text(), uid)};
    }
  }
  return std::nullopt;
}

// ---- HTTP, just enough for our own API ----------------------------------------------------

base::Error waitFor(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return base::Error::New("timed out");
  pollfd p{.fd = fd, .events = events, .revents = 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
  if (n < 0) return base::SysError("poll", errno);
  if (n == 0) return base::Error::New("timed out");
  return {};
}

// The API's host and port as a client reaches them: a listen address for every interface is
// asked on loopback.
base::Result<std::pair<std::string, std::string>> apiAddress(const std::string& listen) {
  std::string host, port;
  if (base::Error err = api::SplitListenAddress(listen, host, port)) return err;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return std::pair{host, port};
}

// A connected socket to one of host:port's addresses, tried in the resolver's order.
base::Result<base::UniqueFd> connectTo(const std::string& host, const std::string& port,
                                       Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  base::Error last = base::Error::New("connect: no address");
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = base::SysError("socket", errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = base::SysError("connect", errno);
      continue;
    }
    if (base::Error err = waitFor(fd.get(), POLLOUT, deadline))
      return base::Errorf("connect: {}", err);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) return fd;
    last = base::SysError("connect", soErr);
  }
  return last;
}

// The length the header block gives, or -1 when it gives none.
int64_t contentLength(std::string_view head) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    constexpr std::string_view kName = "content-length:";
    if (!base::EqualFoldASCII(line.substr(0, kName.size()), kName)) continue;
    int64_t n = 0;
    bool digits = false;
    for (char c : line.substr(kName.size())) {
      if (c == ' ' || c == '\t') continue;
      if (c < '0' || c > '9' || n > (int64_t{1} << 40)) return -1;
      n = n * 10 + (c - '0');
      digits = true;
    }
    return digits ? n : -1;
  }
  return -1;
}

// An answer as far as its head: the body is left on the connection for whoever wants it.
struct Answer {
  base::UniqueFd fd;
  int status = 0;
  int64_t length = -1;  // the Content-Length, -1 when none is given
  std::string early;    // the body's first bytes, which came with the head
};

struct Target {
  std::string host;
  std::string port;
  std::string token;
  std::vector<uid_t> owners;  // whose listener may hear the request
  Clock::time_point deadline;
};

// GET path on a connection of its own, once the listener is known to be the daemon's.
std::variant<Answer, Failure> get(const Target& t, const std::string& path) {
  auto down = [](const base::Error& err) { return Failure{Api::kDown, err.Message()}; };
  auto connected = connectTo(t.host, t.port, t.deadline);
  if (!connected) return down(connected.error());
  base::UniqueFd fd = std::move(connected).value();
  if (auto refused = checkListener(fd.get(), t.owners)) return *refused;
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", path,
                  t.host.find(':') == std::string::npos ? t.host : "[" + t.host + "]");
  if (!t.token.empty()) request += fmt::format("Authorization: Bearer {}\r\n", t.token);
  request += "\r\n";
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (base::Error err = waitFor(fd.get(), POLLOUT, t.deadline))
        return down(base::Errorf("send: {}", err));
    } else {
      return down(base::SysError("send", errno));
    }
  }
  std::string raw;
  char buf[65536];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      const size_t from = raw.size() < 3 ? 0 : raw.size() - 3;
      raw.append(buf, static_cast<size_t>(n));
      headEnd = raw.find("\r\n\r\n", from);
      if (headEnd == std::string::npos && raw.size() > kMaxHead) {
        return Failure{Api::kUnsure, fmt::format("the answer to {} has a head larger than the "
                                                 "{} KiB the probe reads",
                                                 path, kMaxHead / 1024)};
      }
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) return down(base::SysError("read", errno));
    if (base::Error err = waitFor(fd.get(), POLLIN, t.deadline))
      return down(base::Errorf("read: {}", err));
  }
  // "HTTP/1.1 200 OK": the version, one space, three digits, and a space or the line's end.
  const bool statusLine = raw.size() >= 13 && raw.starts_with("HTTP/1.") && raw[8] == ' ' &&
                          std::isdigit(static_cast<unsigned char>(raw[9])) &&
                          std::isdigit(static_cast<unsigned char>(raw[10])) &&
                          std::isdigit(static_cast<unsigned char>(raw[11])) &&
                          (raw[12] == ' ' || raw[12] == '\r');
  if (!statusLine || headEnd == std::string::npos) {
    return down(base::Error::New("not an HTTP answer"));
  }
  Answer a;
  a.fd = std::move(fd);
  a.status = (raw[9] - '0') * 100 + (raw[10] - '0') * 10 + (raw[11] - '0');
  a.length = contentLength(std::string_view(raw).substr(0, headEnd));
  a.early = raw.substr(headEnd + 4);
  return a;
}

// An answer's body as a stream for the JSON reader: the bytes that came with the head, then
// the connection's, up to the Content-Length or the close, within the deadline and at most
// limit bytes. The reader sees only an early end; why it came is kept here.
class BodyStream final : public std::streambuf {
 public:
  BodyStream(Answer& a, size_t limit, Clock::time_point deadline)
      : a_(a), left_(a.length), limit_(limit), deadline_(deadline) {}

  const base::Error& error() const { return err_; }
  bool overLimit() const { return over_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (err_ || over_ || left_ == 0) return traits_type::eof();
    char* data = buf_;
    size_t n = 0;
    if (!a_.early.empty()) {
      early_ = std::move(a_.early);
      a_.early.clear();
      data = early_.data();
      n = early_.size();
    } else {
      // Checked here as well as in each wait: a server that always has more to send would
      // otherwise never make the reader wait, and hold the probe for as long as it reads.
      if (Clock::now() >= deadline_) {
        err_ = base::Error::New("read: timed out");
        return traits_type::eof();
      }
      while (true) {
        const ssize_t got = ::recv(a_.fd.get(), buf_, sizeof buf_, 0);
        if (got > 0) {
          n = static_cast<size_t>(got);
          break;
        }
        if (got == 0) return traits_type::eof();
        if (errno != EAGAIN && errno != EINTR) {
          err_ = base::SysError("read", errno);
          return traits_type::eof();
        }
        if (base::Error err = waitFor(a_.fd.get(), POLLIN, deadline_)) {
          err_ = base::Errorf("read: {}", err);
          return traits_type::eof();
        }
      }
    }
    if (left_ >= 0 && n > static_cast<uint64_t>(left_)) n = static_cast<size_t>(left_);
    if (taken_ + n > limit_) {
      over_ = true;
      return traits_type::eof();
    }
    taken_ += n;
    if (left_ >= 0) left_ -= static_cast<int64_t>(n);
    setg(data, data, data + n);
    return traits_type::to_int_type(*data);
  }

 private:
  Answer& a_;
  int64_t left_;  // of the Content-Length; -1 when the close ends the body
  size_t limit_;
  Clock::time_point deadline_;
  size_t taken_ = 0;
  base::Error err_;
  bool over_ = false;
  std::string early_;
  char buf_[65536];
};

// ---- What the probe finds -----------------------------------------------------------------

struct Findings {
  Api api = Api::kDown;
  bool answered = false;  // an HTTP answer came, whatever its status
  std::string apiError;   // why the API did not answer as it should
  uint64_t records = 0;   // in the /status answer
  Records memberRecords;  // the configured members' records, the only ones reported
  std::vector<const Records::value_type*> recordsInOrder;  // those, in the pool's order
  uint64_t members = 0;
  std::vector<Member> asked;  // the members tmux answered about, in the pool's order
  // Why tmux could not be asked about the members after those: its own first line, a time-out,
  // a tmux that could not be run. Empty when the walk ended only because the budget ran out.
  std::string tmuxError;
  double seconds = 0;  // the probe's own duration

  bool tmuxAnswered() const { return asked.size() == members; }
};

// Takes the status document from the stream as it arrives, keeping what the reports use: a
// count of the records, and the records of the pool's members (the pool may be larger than
// any list, and the answer need not be the daemon's). When a key repeats, the last one wins,
// as in the daemon's own reader. Nesting is capped as that reader caps it.
class StatusReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  StatusReader(const lifecycle::PoolMembers& pool, Findings& f) : pool_(pool), f_(f) {}

  bool deep() const { return deep_; }
  // More members' records than the probe keeps.
  bool many() const { return many_; }
  // The root was an object whose last "sessions" was an object too.
  bool document() const { return root_ && sessions_; }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& v) override { return scalar(&v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Ctx { kRoot, kSessions, kRecord, kOther };

  bool open(bool object) {
    if (stack_.size() >= static_cast<size_t>(state::kMaxDepth)) {
      deep_ = true;
      return false;
    }
    Ctx ctx = Ctx::kOther;
    // Not a status document when the root is not an object, but read to its end all the
    // same, so that an answer beyond the limits is reported as such whatever it holds.
    if (stack_.empty()) {
      root_ = object;
      if (object) ctx = Ctx::kRoot;
    } else if (stack_.back() == Ctx::kRoot && key_ == "sessions") {
      startSessions(object);
      if (object) ctx = Ctx::kSessions;
    } else if (stack_.back() == Ctx::kSessions) {
      startRecord(object);
      if (object) ctx = Ctx::kRecord;
    } else if (stack_.back() == Ctx::kRecord) {
      field(nullptr);
    }
    stack_.push_back(ctx);
    return true;
  }

  bool close() {
    const Ctx ctx = stack_.back();
    stack_.pop_back();
    if (ctx == Ctx::kRecord) {
      ++f_.records;
      if (member_) {
        if (f_.memberRecords.size() >= kMaxKeptRecords && !f_.memberRecords.contains(name_)) {
          many_ = true;
          return false;
        }
        f_.memberRecords.insert_or_assign(name_, std::move(record_));
      }
    }
    return true;
  }

  bool scalar(std::string* text) {
    if (stack_.empty()) return true;
    if (stack_.back() == Ctx::kRoot && key_ == "sessions") startSessions(false);
    if (stack_.back() == Ctx::kSessions) startRecord(false);
    if (stack_.back() == Ctx::kRecord) field(text);
    return true;
  }

  void startSessions(bool object) {
    sessions_ = object;
    f_.records = 0;
    f_.memberRecords.clear();
  }

  // A record other than an object is no record, and it replaces an earlier one.
  void startRecord(bool object) {
    name_ = std::move(key_);
    member_ = pool_.Place(name_).has_value();
    record_ = Record{};
    if (!object && member_) f_.memberRecords.erase(name_);
  }

  // A field that is not text counts as absent.
  void field(std::string* text) {
    if (!member_) return;
    if (key_ == "state") {
      record_.state = text ? std::move(*text) : std::string();
    } else if (key_ == "task") {
      record_.task = text ? std::move(*text) : std::string();
    } else if (key_ == "last_fail") {
      record_.lastFail.reset();
      if (text) {
        if (auto t = state::Instant::Parse(*text)) record_.lastFail = *t;
      }
    }
  }

  const lifecycle::PoolMembers& pool_;
  Findings& f_;
  std::vector<Ctx> stack_;
  std::string key_;   // the last key read
  std::string name_;  // the record being read
  bool member_ = false;
  Record record_;
  bool root_ = false;
  bool sessions_ = false;
  bool deep_ = false;
  bool many_ = false;
};

// Reads the /status body into f, never more of it than a state document can be.
std::optional<Failure> readStatus(Answer& a, const lifecycle::PoolMembers& pool,
                                  Clock::time_point deadline, Findings& f) {
  const std::string tooLarge =
      fmt::format("/status is larger than the {} MiB the probe reads", state::kMaxFileSize >> 20);
  if (a.length > static_cast<int64_t>(state::kMaxFileSize)) {
    return Failure{Api::kUnsure, tooLarge};
  }
  BodyStream body(a, state::kMaxFileSize, deadline);
  std::istream in(&body);
  StatusReader reader(pool, f);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(in, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; only allocation throws.
    return Failure{Api::kUnsure, fmt::format("reading /status: {}", e.what())};
  }
  if (body.overLimit()) return Failure{Api::kUnsure, tooLarge};
  if (reader.deep()) {
    return Failure{Api::kUnsure,
                   fmt::format("/status is nested deeper than {} levels", state::kMaxDepth)};
  }
  if (reader.many()) {
    return Failure{Api::kUnsure, fmt::format("/status holds more than the {} members' records "
                                             "the probe keeps",
                                             kMaxKeptRecords)};
  }
  if (body.error()) return Failure{Api::kDown, body.error().Message()};
  if (!ok || !reader.document()) return Failure{Api::kDown, "/status is not a status document"};
  return std::nullopt;
}

// The token from --token-file: the token alone, or the units' environment file, from its line
// NAME=TOKEN for the variable the configuration names. Else the variable itself.
std::string readToken(const Options& o, const config::Config& cfg, base::Error& err) {
  const std::string& name = cfg.MCPHTTP.BearerTokenEnv;
  std::string t;
  if (!o.tokenFile.empty()) {
    auto text = base::ReadFile(o.tokenFile, 64 * 1024);
    if (!text) {
      err = base::Errorf("reading token file {}: {}", o.tokenFile, text.error());
      return {};
    }
    t = std::move(*text);
    if (!name.empty()) {
      for (size_t at = 0; at < t.size();) {
        const size_t nl = std::min(t.find('\n', at), t.size());
        const std::string_view line(t.data() + at, nl - at);
        if (line.starts_with(name + "=")) {
          t = std::string(line.substr(name.size() + 1));
          break;
        }
        at = nl + 1;
      }
    }
    while (!t.empty() &&
           (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) {
      t.pop_back();
    }
    if (t.empty()) err = base::Errorf("token file {} holds no token", o.tokenFile);
  } else if (!name.empty()) {
    const char* v = std::getenv(name.c_str());
    t = v ? v : "";
  }
  // Checked before it goes into a request: a line break would end the header.
  if (!err && !t.empty() && !api::IsBearerToken(t)) {
    err = base::Error::New("the token holds characters a bearer token cannot carry");
  }
  return t;
}

// /health, then /status, into f. With tokenFault (the token could not be read), /health is
// asked without one, only to learn whether the API answers, and the API is not read.
void askApi(const Options& o, const config::Config& cfg, const std::string& token,
            const base::Error& tokenFault, const lifecycle::PoolMembers& pool,
            Clock::time_point start, Findings& f) {
  auto fail = [&](Failure failure) {
    f.api = failure.api;
    f.apiError = std::move(failure.text);
  };
  auto address = apiAddress(cfg.MCPHTTP.Listen);
  if (!address) return fail({Api::kDown, address.error().Message()});
  Target t{.host = address->first,
           .port = address->second,
           .token = token,
           .owners = {::geteuid(), 0},
           .deadline = start + std::chrono::nanoseconds(o.timeoutNs)};
  if (o.daemonUser) t.owners.push_back(*o.daemonUser);
  // A 401 is an answer: the daemon runs, and what fails is the probe's own token.
  auto refused = [&](std::string_view path) {
    if (!token.empty())
      return Failure{Api::kUnsure, fmt::format("API refused the token: {} "
                                               "answered 401",
                                               path)};
    const std::string& name = cfg.MCPHTTP.BearerTokenEnv;
    return Failure{Api::kUnsure,
                   fmt::format("a token is required: {} answered 401 and {}", path,
                               name.empty() ? "the configuration names no token variable"
                                            : fmt::format("{} is unset or empty", name))};
  };
  auto health = get(t, "/health");
  if (auto* failure = std::get_if<Failure>(&health)) return fail(std::move(*failure));
  f.answered = true;
  if (tokenFault) return fail({Api::kUnsure, tokenFault.Message()});
  if (const int code = std::get<Answer>(health).status; code != 200) {
    return fail(code == 401 ? refused("/health")
                            : Failure{Api::kDown, fmt::format("/health answered {}", code)});
  }
  auto status = get(t, "/status");
  if (auto* failure = std::get_if<Failure>(&status)) return fail(std::move(*failure));
  Answer& answer = std::get<Answer>(status);
  if (answer.status != 200) {
    return fail(answer.status == 401
                    ? refused("/status")
                    : Failure{Api::kDown, fmt::format("/status answered {}", answer.status)});
  }
  if (auto failure = readStatus(answer, pool, t.deadline, f)) {
    f.records = 0;
    f.memberRecords.clear();
    return fail(std::move(*failure));
  }
  f.api = Api::kUp;
}

Findings look(const Options& o, const config::Config& cfg, const std::string& token,
              const base::Error& tokenFault) {
  const auto start = Clock::now();
  Findings f;
  // The daemon runs one session for a name given twice; so the probe asks once.
  const lifecycle::PoolMembers pool(cfg);
  f.members = pool.Size();
  askApi(o, cfg, token, tokenFault, pool, start, f);
  std::vector<std::pair<uint64_t, const Records::value_type*>> placed;
  for (const auto& r : f.memberRecords) placed.emplace_back(*pool.Place(r.first), &r);
  std::sort(placed.begin(), placed.end());
  for (const auto& [place, r] : placed) f.recordsInOrder.push_back(r);
  // Each question gets the daemon's limit, or what is left of the probe's own: a hung tmux
  // server must not hold the probe past the run its timer allows. The members left when it
  // runs out are counted, never listed: the pool may hold billions. The first question tmux
  // cannot answer ends the walk too: its server, its folder or the probe's environment is
  // wrong for every member alike, and a hung server would cost each the full limit.
  auto socket = TmuxSocket();
  base::Error folder;
  if (!socket) {
    f.tmuxError = socket.error().Message();
  } else if ((folder = TmuxFolderError(*socket))) {
    f.tmuxError = folder.Message();
  } else {
    const auto tmuxDeadline = start + std::chrono::nanoseconds(o.tmuxBudgetNs);
    pool.ForEach([&](const std::string& name) {
      const auto left = tmuxDeadline - Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto limit = std::min<std::chrono::nanoseconds>(tmux::kCommandTimeout, left);
      const TmuxAnswer a = AskTmux(name, *socket, limit);
      if (a.presence == Presence::kUnknown) {
        // A question the budget cut short is one of those not asked in time.
        if (!(a.timedOut && limit < tmux::kCommandTimeout)) f.tmuxError = a.reason;
        return false;
      }
      Member m{.name = name, .alive = a.presence == Presence::kAlive};
      if (auto it = f.memberRecords.find(name); it != f.memberRecords.end()) {
        m.record = &it->second;
      }
      f.asked.push_back(std::move(m));
      return true;
    });
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// ---- Reports ------------------------------------------------------------------------------

// Seconds from t to now; below zero for an instant in the future.
double age(const state::Instant& t, const state::Instant& now) {
  return static_cast<double>(now.sec - t.sec) + (now.nsec - t.nsec) / 1e9;
}

// A text for the plugin line with "|" written \x7c, since the first "|" of the line starts its
// performance data.
std::string noPipe(std::string text) {
  for (size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at)) {
    text.replace(at, 1, "\\x7c");
  }
  return text;
}

std::string shown(std::string_view text) { return noPipe(base::Quote(text)); }

// Whether text is well-formed UTF-8 without a control character (C0, DEL or C1: a terminal
// reads U+009B as the start of an escape sequence, as it reads ESC [).
bool plainText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const size_t n = base::DecodeUtf8(text.substr(at), cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    at += n;
  }
  return true;
}

// A message from elsewhere (tmux's, a path from the environment) for the plugin line: as it is
// when it is plain text, quoted otherwise, and cut short, since it may be anything a program
// printed.
std::string line(std::string_view text) {
  constexpr size_t kMaxShown = 256;
  const bool plain = plainText(text);
  if (!plain) return noPipe(base::QuoteShort(text, kMaxShown));
  if (text.size() <= kMaxShown) return noPipe(std::string(text));
  return noPipe(std::string(base::PrefixAtCharBoundary(text, kMaxShown))) + "...";
}

// A state word for the table: as it is when it is a plain word (idle, failed, working), quoted
// otherwise, since the daemon's records hold whatever the state file said, escape sequences
// and line breaks included.
std::string word(std::string_view text) {
  // Empty is shown as empty, as the daemon (which reads it as idle) wrote it.
  const bool plain =
      text.empty() || (std::isalpha(static_cast<unsigned char>(text[0])) &&
                       std::all_of(text.begin(), text.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                       }));
  return plain ? std::string(text) : shown(text);
}

// Members named in the plugin line: the first few, and a count of the rest.
class Named {
 public:
  void add(const std::string& name) {
    if (first_.size() < kListed) first_.push_back(name);
    ++count_;
  }
  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string text() const {
    std::string out;
    for (const auto& n : first_) out += (out.empty() ? "" : ", ") + shown(n);
    if (count_ > first_.size()) out += fmt::format(" and {} more", count_ - first_.size());
    return out;
  }

 private:
  std::vector<std::string> first_;
  uint64_t count_ = 0;
};

int pluginReport(const Options& o, const Findings& f, std::string& out) {
  const state::Instant now = state::Instant::Now();
  Named missing, failed, recent, future;
  for (const Member& m : f.asked) {
    if (!m.alive) missing.add(m.name);
  }
  for (const auto* r : f.recordsInOrder) {
    const Record& rec = r->second;
    if (rec.state == "failed") {
      failed.add(r->first);
    } else if (rec.lastFail) {
      // A failure dated ahead of now was recorded while the clock ran ahead: when it happened
      // is not known, so it is neither recent nor old.
      const double seconds = age(*rec.lastFail, now);
      if (seconds < 0) {
        future.add(r->first);
      } else if (seconds * 1e9 <= o.recentNs) {
        recent.add(r->first);
      }
    }
  }
  const uint64_t unasked = f.members - f.asked.size();
  // What was seen outranks what could not be looked at, as the Monitoring Plugins' max_state_alt
  // orders them: CRITICAL, then WARNING, then UNKNOWN, and OK only when nothing is left unknown.
  bool critical = false, warning = false, unknown = false;
  std::string text;
  if (f.api == Api::kDown) {
    critical = true;
    text = "API did not answer: " + f.apiError;
  } else if (f.api == Api::kUnsure) {
    unknown = true;
    text = line(f.apiError);
  }
  if (!missing.empty()) {
    critical = true;
    text += fmt::format("{}{} of {} members missing from tmux: {}", text.empty() ? "" : "; ",
                        missing.size(), f.members, missing.text());
  }
  if (!failed.empty() || !recent.empty() || !future.empty()) {
    warning = true;
    if (!failed.empty()) {
      text += fmt::format("{}failed: {}", text.empty() ? "" : "; ", failed.text());
    }
    if (!recent.empty()) {
      text += fmt::format("{}failed within {}: {}", text.empty() ? "" : "; ",
                          base::FormatDuration(o.recentNs), recent.text());
    }
    if (!future.empty()) {
      text +=
          fmt::format("{}failure dated in the future: {}", text.empty() ? "" : "; ", future.text());
    }
  }
  if (unasked > 0) {
    unknown = true;
    text += f.tmuxError.empty()
                ? fmt::format("{}tmux did not answer in time about {} members",
                              text.empty() ? "" : "; ", unasked)
                : fmt::format("{}tmux could not be asked about {} of {} members: {}",
                              text.empty() ? "" : "; ", unasked, f.members, line(f.tmuxError));
  }
  const Status status = critical ? kCritical : warning ? kWarning : unknown ? kUnknown : kOK;
  if (status == kOK) text = fmt::format("{} members alive", f.members);
  // A figure the probe could not learn is left out rather than given as 0: a graph would show
  // the pool gone. A daemon that gave no answer at all is down and holds no records, so those
  // read 0 then; an answer that was not the daemon's (a status other than 200, a body that is
  // no status document) says nothing of them.
  std::string perf = fmt::format("members={}", f.members);
  if (f.tmuxAnswered()) perf += fmt::format(" alive={}", f.asked.size() - missing.size());
  if (f.api == Api::kUp || (f.api == Api::kDown && !f.answered)) {
    perf += fmt::format(" failed={} records={}", failed.size(), f.records);
  }
  out = fmt::format("TARNWELL {} - {} | {} time={:.3f}s\n", kStatusWords[status], text, perf,
                    f.seconds);
  if (o.verbose) {
    out += fmt::format("{:<24} {:<10} {:<6} {:<32} {}\n", "member", "record", "alive",
                       "last failure (age)", "task");
    for (const Member& m : f.asked) {
      std::string fail = "-";
      if (m.record != nullptr && m.record->lastFail) {
        const double seconds = age(*m.record->lastFail, now);
        fail = seconds < 0 ? fmt::format("{} (in the future)", m.record->lastFail->RFC3339())
                           : fmt::format("{} ({:.0f}s)", m.record->lastFail->RFC3339(), seconds);
      }
      out += fmt::format(
          "{:<24} {:<10} {:<6} {:<32} {}\n", noPipe(m.name),
          m.record != nullptr ? word(m.record->state) : "-", m.alive ? "yes" : "no", fail,
          m.record != nullptr && !m.record->task.empty() ? shown(m.record->task) : "-");
    }
  }
  return status;
}

// A label value of the exposition format: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Seconds since the epoch as an exact decimal, also before 1970 (-0.5 is sec -1, nsec 5e8).
std::string decimalSeconds(const state::Instant& t) {
  if (t.sec >= 0 || t.nsec == 0) return fmt::format("{}.{:09}", t.sec, t.nsec);
  return fmt::format("-{}.{:09}", -(t.sec + 1), 1'000'000'000 - t.nsec);
}

std::string prometheusReport(const Findings& f) {
  std::string out;
  auto family = [&](std::string_view name, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
  };
  const bool apiOk = f.api == Api::kUp;
  family("tarnwell_up", "1 when the tarnwell API gave an HTTP answer, a refusal included.");
  out += fmt::format("tarnwell_up {}\n", f.answered ? 1 : 0);
  family("tarnwell_probe_api_ok", "1 when the probe could read the API's /health and /status.");
  out += fmt::format("tarnwell_probe_api_ok {}\n", apiOk ? 1 : 0);
  family("tarnwell_probe_tmux_ok", "1 when tmux answered about every configured member.");
  out += fmt::format("tarnwell_probe_tmux_ok {}\n", f.tmuxAnswered() ? 1 : 0);
  family("tarnwell_session_alive", "1 when tmux has the configured member's session.");
  // Members tmux did not answer about have no sample rather than a wrong one.
  for (const Member& m : f.asked) {
    out += fmt::format("tarnwell_session_alive{{session=\"{}\"}} {}\n", label(m.name),
                       m.alive ? 1 : 0);
  }
  // Records only from an answer the probe read: none is better than a stale or empty set.
  family("tarnwell_session_state", "1 for the state word of the member's record.");
  for (const auto* r : f.recordsInOrder) {
    out += fmt::format("tarnwell_session_state{{session=\"{}\",state=\"{}\"}} 1\n", label(r->first),
                       label(r->second.state));
  }
  family("tarnwell_session_last_fail_timestamp_seconds",
         "When the member's record last failed, in seconds since the epoch.");
  for (const auto* r : f.recordsInOrder) {
    if (!r->second.lastFail) continue;
    out += fmt::format("tarnwell_session_last_fail_timestamp_seconds{{session=\"{}\"}} {}\n",
                       label(r->first), decimalSeconds(*r->second.lastFail));
  }
  family("tarnwell_records", "Records in the daemon's /status answer.");
  if (apiOk) out += fmt::format("tarnwell_records {}\n", f.records);
  family("tarnwell_probe_duration_seconds", "How long this probe took.");
  out += fmt::format("tarnwell_probe_duration_seconds {:.6f}\n", f.seconds);
  return out;
}

// The whole text at path or nothing: a temporary file beside it, renamed over it, so that a
// collector reading the folder never sees half a file.
base::Error writeAtomically(const std::string& path, std::string_view text) {
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  // O_EXCL: a file or link already at the temporary name is never written through.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return base::SysError("open", tmp, errno);
  // Readable by the collector's user whatever the umask.
  base::Error failed;
  if (::fchmod(fd.get(), 0644) != 0 || (failed = base::WriteAll(fd.get(), text)) ||
      ::fsync(fd.get()) != 0) {
    const int code = failed ? failed.Errno() : errno;
    ::unlink(tmp.c_str());
    return base::SysError("write", tmp, code);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return base::SysError("rename", path, code);
  }
  base::SyncFolderOf(path);
  return {};
}

// ---- Command line -------------------------------------------------------------------------

// Plugins answer on standard output, a usage error included, with status UNKNOWN.
int usage(std::string_view message) {
  (void)base::WriteAll(STDOUT_FILENO, message.empty()
                                          ? std::string("TARNWELL UNKNOWN - usage error\n")
                                          : fmt::format("TARNWELL UNKNOWN - {}", message));
  (void)base::WriteAll(STDOUT_FILENO, kUsage);
  return kUnknown;
}

// A user name, or a uid in decimal.
std::optional<uid_t> userId(const std::string& text) {
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 10) return std::nullopt;
    const uint64_t n = std::stoull(text);
    // (uid_t)-1 stands for "no uid" in the calls that take one.
    if (n >= UINT32_MAX) return std::nullopt;
    return static_cast<uid_t>(n);
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

// Options as flags with one or two hyphens, values after a space or "=".
bool parse(std::vector<std::string> args, Options& o, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    if (flag.starts_with("--")) flag.erase(0, 1);
    if (const size_t eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto duration = [&](int64_t& into) {
      auto text = take();
      if (!text) {
        error = fmt::format("{} needs a value\n", args[i]);
        return false;
      }
      auto ns = config::ParseDuration(*text);
      if (!ns || *ns <= 0) {
        error = fmt::format("invalid duration for {}: {}\n", flag, *text);
        return false;
      }
      into = *ns;
      return true;
    };
    if (flag == "-v" && !value) {
      o.verbose = true;
    } else if (flag == "-prometheus" && !value) {
      o.prometheus = true;
    } else if (flag == "-config" || flag == "-token-file" || flag == "-output") {
      auto text = take();
      if (!text) {
        error = fmt::format("{} needs a value\n", args[i]);
        return false;
      }
      (flag == "-config" ? o.config : flag == "-token-file" ? o.tokenFile : o.output) = *text;
    } else if (flag == "-daemon-user") {
      auto text = take();
      if (!text) {
        error = fmt::format("{} needs a value\n", args[i]);
        return false;
      }
      o.daemonUser = userId(*text);
      if (!o.daemonUser) {
        error = fmt::format("unknown user for {}: {}\n", flag, *text);
        return false;
      }
    } else if (flag == "-recent") {
      if (!duration(o.recentNs)) return false;
    } else if (flag == "-timeout") {
      if (!duration(o.timeoutNs)) return false;
    } else {
      error = fmt::format("unknown option: {}\n", args[i]);
      return false;
    }
  }
  if (!o.output.empty() && !o.prometheus) {
    error = "--output goes with --prometheus\n";
    return false;
  }
  return true;
}

int run(const Options& o) {
  auto cfg = config::Load(o.config);
  if (!cfg) {
    const std::string line =
        fmt::format("TARNWELL UNKNOWN - config load failed: {}\n", cfg.error().Message());
    (void)base::WriteAll(o.prometheus ? STDERR_FILENO : STDOUT_FILENO, line);
    return kUnknown;
  }
  base::Error tokenErr;
  const std::string token = readToken(o, *cfg, tokenErr);
  if (tokenErr && !o.prometheus) {
    (void)base::WriteAll(STDOUT_FILENO, fmt::format("TARNWELL UNKNOWN - {}\n", tokenErr.Message()));
    return kUnknown;
  }
  // The metrics are written all the same: a file left as it was would go on saying the API
  // was read and the members alive.
  const Findings f = look(o, *cfg, token, tokenErr);
  if (o.prometheus) {
    const std::string text = prometheusReport(f);
    int status = kOK;
    if (o.output.empty()) {
      if (base::WriteAll(STDOUT_FILENO, text)) status = kWarning;
    } else if (base::Error err = writeAtomically(o.output, text)) {
      (void)base::WriteAll(STDERR_FILENO, fmt::format("tarnwell-probe: {}\n", err.Message()));
      status = kWarning;
    }
    if (tokenErr) {
      (void)base::WriteAll(STDERR_FILENO,
                           fmt::format("TARNWELL UNKNOWN - {}\n", tokenErr.Message()));
      return kUnknown;
    }
    return status;
  }
  std::string out;
  const int status = pluginReport(o, f, out);
  (void)base::WriteAll(STDOUT_FILENO, out);
  return status;
}

}  // namespace
}  // namespace tarnwell::probe

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const std::string& a : args) {
    if (a == "-h" || a == "-help" || a == "--help") {
      return tarnwell::base::WriteAll(STDOUT_FILENO, tarnwell::probe::kUsage) ? 3 : 0;
    }
    if (a == "-V" || a == "--version") {
      return tarnwell::base::WriteAll(STDOUT_FILENO,
                                      fmt::format("tarnwell-probe {}\n", tarnwell::base::kVersion))
                 ? 3
                 : 0;
    }
  }
  tarnwell::probe::Options options;
  std::string error;
  if (!tarnwell::probe::parse(args, options, error)) return tarnwell::probe::usage(error);
  return tarnwell::probe::run(options);
}
