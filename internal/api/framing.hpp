// Internal to internal/api: how the bytes of one request become a Request, in three steps that
// the server's connection loop and the HTTP fuzz target both take through this one header.
//
//  1. ScanHead checks the request head as raw bytes before any parser sees it (RFC 9112):
//     empty lines before the request line are dropped (section 2.2); every line ends in CRLF,
//     and a bare LF or CR is refused at once rather than waited on; a field line that begins
//     with white space (obs-fold, section 5.2) is refused; the head, from the first byte of the
//     request line through the CRLF that ends the last field line, is at most kMaxHeaderBytes
//     however the bytes arrive, or 431; "HTTP/1.x" with x above 1 reads as HTTP/1.1 and any
//     major version but 1 is 505 (RFC 9110 section 2.5); a request line without a method, a
//     target and a version of the form HTTP/D.D is 400 as soon as its CRLF is in.
//  2. RequestParser (Beast's parser) frames the request. It keeps only what routing needs, in
//     buffers reused from request to request, counts bodies away unread, and refuses every
//     Transfer-Encoding but a lone final "chunked" (RFC 9112 sections 6.1 and 6.3): a body of
//     any other framing could otherwise be read as the next request.
//  3. ToRequest applies the checks that come before routing (Host, the target).
//
// Every refusal is answered and closes the connection: nothing after a framing fault is read
// as a request.
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/api/router.hpp"
#include "internal/base/base.hpp"

namespace tarnwell::api {
namespace framing_detail {
namespace http = boost::beast::http;
using boost::system::error_code;

using base::EqualFoldASCII;

// What the request line, its CRLF arrived, shows of its version (RFC 9112 section 3: method SP
// request-target SP HTTP-version, the version exactly "HTTP/" DIGIT "." DIGIT): 505 for a major
// version other than 1; a minor version above 1 is rewritten to 1 in place. A line that does
// not end in a version of that form (an HTTP/0.9 "GET /health", "HTTP/1.10", "http/1.1") or
// lacks a method or a target before it can never become a request, whatever follows: 400 at
// once rather than a wait for a head that will not come. Everything else about the line is
// left to the parser.
inline int checkVersion(char* line, size_t size) {
  const void* space = ::memrchr(line, ' ', size);
  if (space == nullptr) return 400;
  char* v = static_cast<char*>(const_cast<void*>(space)) + 1;
  const size_t n = static_cast<size_t>(line + size - v);
  if (n != 8 || std::memcmp(v, "HTTP/", 5) != 0 || !base::IsDigitASCII(v[5]) || v[6] != '.' ||
      !base::IsDigitASCII(v[7])) {
    return 400;
  }
  const char* firstSpace = static_cast<const char*>(std::memchr(line, ' ', size));
  if (firstSpace == line || firstSpace + 1 >= v - 1) return 400;  // no method, or no target
  if (v[5] != '1') return 505;
  if (v[7] > '1') v[7] = '1';
  return 0;
}

// What the bytes [start, limit) of a line, without its LF, show as they arrive: 400 for a CR
// that something other than LF follows (it can never end the line), 431 once the head has
// passed maxHead; whichever a byte-by-byte arrival shows first, and 0 for neither.
inline int faultBefore(const char* p, size_t start, size_t limit, size_t maxHead) {
  const void* cr = limit - start >= 2 ? std::memchr(p + start, '\r', limit - start - 1) : nullptr;
  if (cr != nullptr && static_cast<size_t>(static_cast<const char*>(cr) - p) < maxHead + 1) {
    return 400;
  }
  // A CR at or past maxHead + 1 can only come with the cap passed.
  return limit > maxHead + 1 ? 431 : 0;
}

}  // namespace framing_detail

// Where ScanHead has got to in the head of the request under way; reset for each request.
struct HeadScanner {
  size_t lineStart = 0;      // first line not yet checked, from the request line's first byte
  bool requestLine = false;  // the request line has been checked
};

struct HeadScan {
  enum class Kind { kNeedMore, kComplete, kRefuse };
  Kind kind = Kind::kNeedMore;
  size_t skip = 0;    // empty lines before the request line; the caller drops them in any case
  size_t length = 0;  // kComplete: the head from the request line, its final empty line included
  int status = 0;     // kRefuse: 400, 431 or 505
};

// Checks the head at the front of [data, data + size), continuing where s left off. The bytes
// may be changed in place (a higher HTTP/1 minor version). See the header comment for the
// rules; a head longer than maxHead is refused as soon as that is certain (a head still to be
// completed is at least the bytes arrived less one), and every verdict is the one a
// byte-by-byte arrival would give, whatever the segmentation.
inline HeadScan ScanHead(char* data, size_t size, size_t maxHead, HeadScanner& s) {
  HeadScan out;
  auto refuse = [&](int status) {
    out.kind = HeadScan::Kind::kRefuse;
    out.status = status;
    return out;
  };
  if (!s.requestLine && s.lineStart == 0) {
    while (size - out.skip >= 2 && data[out.skip] == '\r' && data[out.skip + 1] == '\n') {
      out.skip += 2;
    }
  }
  char* p = data + out.skip;
  const size_t n = size - out.skip;
  for (;;) {
    const size_t start = s.lineStart;
    const void* lf = std::memchr(p + start, '\n', n - start);
    if (lf == nullptr) {
      if (int status = framing_detail::faultBefore(p, start, n, maxHead)) return refuse(status);
      return out;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - p);
    // A line that came in one piece gets the verdict it would have had byte by byte: first
    // what the bytes before its LF show, then what only its end shows.
    if (int status = framing_detail::faultBefore(p, start, end, maxHead)) return refuse(status);
    if (end == start || p[end - 1] != '\r') return refuse(400);  // a bare LF
    const size_t contentEnd = end - 1;
    if (contentEnd == start) {
      if (!s.requestLine) return refuse(400);
      out.kind = HeadScan::Kind::kComplete;
      out.length = end + 1;
      return out;
    }
    if (end + 1 > maxHead) return refuse(431);
    if (!s.requestLine) {
      if (int status = framing_detail::checkVersion(p, contentEnd)) return refuse(status);
      s.requestLine = true;
    } else if (p[start] == ' ' || p[start] == '\t') {
      return refuse(400);  // obs-fold
    }
    s.lineStart = end + 1;
  }
}

namespace framing_detail {

// The answer a request's Transfer-Encoding calls for (all its field lines joined by ", "):
// 0 when "chunked" stands last and alone, 501 when codings we know but do not decode come
// before it, 400 otherwise: another final coding leaves the body's end unknown (RFC 9112
// section 6.3, rule 4), chunked twice is invalid, and HTTP/1.0 has no transfer codings.
inline int transferEncodingStatus(std::string_view list, unsigned version) {
  if (version < 11) return 400;
  bool chunkedLast = false;
  bool othersKnown = true;
  size_t codings = 0;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;  // the list syntax allows empty elements
    ++codings;
    if (chunkedLast) return 400;  // something after chunked, or chunked twice
    if (EqualFoldASCII(item, "chunked")) {
      chunkedLast = true;
      continue;
    }
    othersKnown =
        othersKnown && (EqualFoldASCII(item, "gzip") || EqualFoldASCII(item, "x-gzip") ||
                        EqualFoldASCII(item, "deflate") || EqualFoldASCII(item, "compress") ||
                        EqualFoldASCII(item, "x-compress"));
  }
  if (!chunkedLast) return 400;
  if (codings == 1) return 0;
  return othersKnown ? 501 : 400;
}

// A Host value as RFC 9112 section 3.2 allows it: uri-host [ ":" port ] (RFC 3986), or empty.
inline bool validHost(std::string_view v) {
  auto regName = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || base::IsDigitASCII(c) ||
           std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
  };
  std::string_view port;
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1)) {
      if (!regName(c) && c != ':') return false;
    }
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = v.find(':');
    for (char c : v.substr(0, colon)) {
      if (!regName(c)) return false;
    }
    if (colon != std::string_view::npos) port = v.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), base::IsDigitASCII);
}

// What routing needs of one request; the strings keep their capacity between requests.
struct RequestData {
  std::string method;
  std::string target;
  std::string authorization;
  std::string host;
  std::string transferEncoding;  // every Transfer-Encoding line, joined by ", "
  int authorizationCount = 0;
  int hostCount = 0;
  int transferEncodingCount = 0;
  bool expectContinue = false;
  unsigned version = 11;
  int refusal = 0;  // the status a framing fault found by the parser's callbacks calls for

  void clear() {
    method.clear();
    target.clear();
    authorization.clear();
    host.clear();
    transferEncoding.clear();
    authorizationCount = 0;
    hostCount = 0;
    transferEncodingCount = 0;
    expectContinue = false;
    version = 11;
    refusal = 0;
  }
};

// A request parser that stores nothing but RequestData and counts body bytes away.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(RequestData& d, size_t headerLimit, size_t bodyLimit)
      : d_(d), bodyLeft_(bodyLimit) {
    // ScanHead has enforced the limit on the head before the parser sees it; the parser's own
    // count, which depends on how the bytes arrive, must never bite first.
    header_limit(static_cast<std::uint32_t>(2 * headerLimit + 64));
    body_limit(boost::none);  // counted here, so that the header is routed first
  }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    d_.method.assign(method.data(), method.size());
    d_.target.assign(target.data(), target.size());
    d_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    switch (f) {
      case http::field::authorization:
        if (d_.authorizationCount++ == 0) d_.authorization.assign(value.data(), value.size());
        break;
      case http::field::host:
        if (d_.hostCount++ == 0) d_.host.assign(value.data(), value.size());
        break;
      case http::field::transfer_encoding:
        if (d_.transferEncodingCount++ > 0) d_.transferEncoding.append(", ");
        d_.transferEncoding.append(value.data(), value.size());
        break;
      case http::field::expect:
        if (EqualFoldASCII(std::string_view(value.data(), value.size()), "100-continue")) {
          d_.expectContinue = true;
        }
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code& ec) override {
    if (d_.transferEncodingCount == 0) return;
    if (int status = transferEncodingStatus(d_.transferEncoding, d_.version)) {
      d_.refusal = status;
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && *length > bodyLeft_) ec = http::error::body_limit;
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return discard(body.size(), ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return discard(body.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t discard(size_t n, error_code& ec) {
    if (n > bodyLeft_) {
      ec = http::error::body_limit;
      return 0;
    }
    bodyLeft_ -= n;
    return n;
  }

  RequestData& d_;
  size_t bodyLeft_;
};

}  // namespace framing_detail

using framing_detail::RequestData;
using framing_detail::RequestParser;
using framing_detail::transferEncodingStatus;
using framing_detail::validHost;

// The status for a fault the parser reported (after ScanHead passed the head).
inline int ParseErrorStatus(const RequestData& d, const framing_detail::error_code& ec) {
  if (d.refusal != 0) return d.refusal;
  return ec == framing_detail::http::error::header_limit ? 431 : 400;
}

// The request as routing sees it (views into d), or false with a 400 answer in w: HTTP/1.1
// needs exactly one Host (RFC 9112 section 3.2), whose value must be a valid uri-host and
// port, and the target must be a valid origin or absolute form. Beast has already refused
// every version but 1.0 and 1.1.
inline bool ToRequest(const RequestData& d, std::string& scratch, Request& r, Response& w) {
  r.method = d.method;
  r.target = d.target;
  r.version = d.version;
  r.authorization = d.authorization;
  r.authorizationCount = d.authorizationCount;
  if (d.hostCount > 1 || (d.version == 11 && d.hostCount == 0) ||
      !framing_detail::validHost(d.host) || !PrepareTarget(d.target, scratch, r)) {
    WriteProtocolError(w, 400);
    return false;
  }
  return true;
}

}  // namespace tarnwell::api
