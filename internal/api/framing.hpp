// Internal to internal/api: how the bytes of one request become a Request. The parser keeps
// only what routing needs, in buffers reused from request to request, and counts bodies away
// unread; ToRequest applies the protocol checks that come before routing. The server's
// connection loop and the HTTP fuzz target both frame requests through this one header.
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/router.hpp"

namespace tarnwell::api {
namespace framing_detail {
namespace http = boost::beast::http;
using boost::system::error_code;

inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// What routing needs of one request; the strings keep their capacity between requests.
struct RequestData {
  std::string method;
  std::string target;
  std::string authorization;
  int authorizationCount = 0;
  int hostCount = 0;
  bool expectContinue = false;
  unsigned version = 11;

  void clear() {
    method.clear();
    target.clear();
    authorization.clear();
    authorizationCount = 0;
    hostCount = 0;
    expectContinue = false;
    version = 11;
  }
};

// A request parser that stores nothing but RequestData and counts body bytes away.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(RequestData& d, size_t headerLimit, size_t bodyLimit)
      : d_(d), bodyLeft_(bodyLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit));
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
        ++d_.hostCount;
        break;
      case http::field::expect:
        if (equalFold(std::string_view(value.data(), value.size()), "100-continue")) {
          d_.expectContinue = true;
        }
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code&) override {}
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

// The request as routing sees it (views into d), or false with a 400 answer in w: HTTP/1.1
// needs exactly one Host (RFC 9112 section 3.2), and the target must be a valid origin or
// absolute form. Beast has already refused every version but 1.0 and 1.1.
inline bool ToRequest(const RequestData& d, std::string& scratch, Request& r, Response& w) {
  r.method = d.method;
  r.target = d.target;
  r.version = d.version;
  r.authorization = d.authorization;
  r.authorizationCount = d.authorizationCount;
  if (d.hostCount > 1 || (d.version == 11 && d.hostCount == 0) ||
      !PrepareTarget(d.target, scratch, r)) {
    WriteProtocolError(w, 400);
    return false;
  }
  return true;
}

}  // namespace tarnwell::api
