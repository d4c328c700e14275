// The probe's HTTP client, just enough for the daemon's own API: a GET on a connection of its
// own, sent only once the listener on the port is known to be the daemon's, its answer read as
// far as its head within a deadline, and the body left on the connection for a stream reader.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <streambuf>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/base.hpp"

namespace tarnwell::probe {

using Clock = std::chrono::steady_clock;

// How the API went: kDown when it did not answer as the daemon does, kUnsure when the probe
// cannot tell (the port is held by someone else's listener, the answer is beyond what the
// probe reads, or the API refused the probe's token or wants one it has not got).
enum class Api { kUp, kDown, kUnsure };

struct Failure {
  Api api;
  std::string text;
};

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

// The API's host and port as a client reaches them: a listen address for every interface is
// asked on loopback.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> ApiAddress(
    const std::string& listen);

// GET path on a connection of its own, once the listener is known to be the daemon's: for a
// connection within this host (to a loopback address, or to the very address it leaves from),
// every listening socket that could have taken it must belong to one of t.owners, or the
// request is not sent. The answer once its head has come; kDown when no HTTP answer came,
// kUnsure when the listener is not the daemon's or the head is beyond what the probe reads.
std::variant<Answer, Failure> Get(const Target& t, const std::string& path);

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
  int_type underflow() override;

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

}  // namespace tarnwell::probe
