// Internal to internal/api: the socket-free half of the status API. Requests arrive here
// already framed (method, target, version, the Authorization header); this code cleans and
// routes the path, checks the bearer token and lays out the answer's bytes. Nothing here
// touches a socket or Asio, so tests and fuzz targets drive it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::api {

// One request as the router sees it. Every view points into storage owned by the connection
// and lives for the whole request.
struct Request {
  std::string_view method;
  std::string_view target;  // the request-target exactly as received
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The first Authorization field, and how many there were.
  std::string_view authorization;
  int authorizationCount = 0;
  // Filled by PrepareTarget: the percent-decoded path and the raw query (without '?').
  std::string_view path;
  std::string_view rawQuery;
};

// The answer being written. Header values are views: they must outlive the Response
// (literals), except the one given to SetOwned, which the Response keeps a copy of.
class Response {
 public:
  static constexpr size_t kMaxFields = 6;

  void SetStatus(int status) { status_ = status; }
  int Status() const { return status_; }
  // Sets a header field, replacing any field of that name (names compare without case). A
  // field beyond kMaxFields is a fault in the caller: it ends the process with a fatal line.
  void Set(std::string_view name, std::string_view value);
  // Set, with the value copied into the Response.
  void SetOwned(std::string_view name, std::string value);
  // The value of a field, empty when it is not set.
  std::string_view Get(std::string_view name) const;
  size_t FieldCount() const { return nFields_; }

  // The body: a view of long-lived bytes, or a text the Response takes over.
  void SetBody(std::string_view bytes) { body_ = bytes; }
  void SetBody(std::string&& owned) {
    owned_ = std::move(owned);
    body_ = owned_;
  }
  std::string_view Body() const { return body_; }
  // The owned body, moved out (to keep it alive during a write of its own).
  std::string TakeOwnedBody() { return std::move(owned_); }
  bool BodyIsOwned() const { return !owned_.empty() && body_.data() == owned_.data(); }

  // Asks for the connection to be closed once this answer has been sent.
  void CloseAfter() { close_ = true; }
  bool ClosesAfter() const { return close_; }

  // Appends the status line and header block (with Date, Content-Length and, when asked,
  // Connection) to out; the body is the caller's to send. dateField is a whole
  // "Date: ...\r\n" line. keepAliveField adds "Connection: keep-alive" (HTTP/1.0 clients).
  void AppendHead(std::string& out, std::string_view dateField, bool close,
                  bool keepAliveField) const;

 private:
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  int status_ = 200;
  std::array<Field, kMaxFields> fields_{};
  size_t nFields_ = 0;
  std::string ownedValue_;
  std::string owned_;
  std::string_view body_;
  bool close_ = false;
};

// The reason phrase of a status code ("Not Found"); "Unknown" for codes we never send.
std::string_view StatusText(int status);

// Splits and percent-decodes the request-target into r.path and r.rawQuery. The target is
// either in origin form (/a/b?q) or in absolute form (http://host/a/b?q), whose path alone
// routes. scratch holds the decoded path when decoding changes it. False when the target is
// neither, or holds a '%' not followed by two hex digits: the request is malformed.
bool PrepareTarget(std::string_view target, std::string& scratch, Request& r);

// Percent-decodes a URL path; false on a malformed escape.
bool DecodePath(std::string_view raw, std::string& out);

// The canonical form of a request path: base::CleanPath of the path with a leading '/'
// (repeated slashes collapse, "." segments go, ".." removes the segment before it and never
// climbs above the root), keeping a trailing slash the path had; "" becomes "/".
std::string CanonicalRequestPath(std::string_view path);
// CanonicalRequestPath(path) == path, without building anything.
bool IsCanonicalPath(std::string_view path);
// Escapes a path for a Location header: everything but unreserved characters and
// "$&+,/:;=@" as %XX, so that no control byte or space can reach a header.
std::string EscapePath(std::string_view path);

// Outcome of the bearer-token check.
enum class AuthResult {
  kOK,
  kMissing,  // no credentials of the bearer scheme: the challenge carries no error
  kInvalid,  // a bearer token was presented but is malformed or wrong: error="invalid_token"
};

// RFC 6750 section 2.1: credentials = "Bearer" 1*SP b64token, the scheme in any letter case,
// b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"=". The presented
// token is compared with expected in time that depends only on the lengths; an empty
// expected token rejects every request.
AuthResult CheckBearer(const Request& r, std::string_view expected);
// Whether two byte strings are equal, in time independent of where they first differ.
bool ConstantTimeEqual(std::string_view presented, std::string_view expected);

// The router's fixed answers.
void WriteNotFound(Response& w);
void WriteRedirect(Response& w, std::string_view cleanPath, std::string_view rawQuery);
void WriteUnauthorized(Response& w, AuthResult why);
// An answer the HTTP layer gives on its own (400, 431, 501, 505) before any routing; it closes
// the connection.
void WriteProtocolError(Response& w, int status);

// The /health body, {"status":"ok","version":"0.1.0"}, built once from the version text.
std::string_view HealthBody();

}  // namespace tarnwell::api
