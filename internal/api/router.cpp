// Routing, path cleaning, the token check and the handlers: everything of the API that
// does not need a socket.
#include "internal/api/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "internal/api/server.hpp"
#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::api {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3986 scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ); the length of a scheme
// followed by "://" at the start of target, 0 when there is none.
size_t schemeLength(std::string_view target) {
  if (target.empty() || !isAlpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (isAlpha(target[i]) || base::IsDigitASCII(target[i]) ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return 0;
  return i;
}

// b64token = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
bool isB64Token(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (isAlpha(t[i]) || base::IsDigitASCII(t[i]) || t[i] == '-' || t[i] == '.' ||
                          t[i] == '_' || t[i] == '~' || t[i] == '+' || t[i] == '/')) {
    ++i;
  }
  if (i == 0) return false;
  while (i < t.size() && t[i] == '=') ++i;
  return i == t.size();
}

}  // namespace

// --- Response ---------------------------------------------------------------------------

void Response::Set(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < nFields_; ++i) {
    if (base::EqualFoldASCII(fields_[i].name, name)) {
      fields_[i].value = value;
      return;
    }
  }
  // Only our handlers set fields, and every answer they build is built in the tests: a field
  // past the room is a fault in this code, which must show at once rather than as a header
  // missing from an answer.
  if (nFields_ == kMaxFields) {
    base::ProcessLogger().Fatalf("api: response field {} refused: an answer holds at most {}",
                                 base::Quote(name), kMaxFields);
  }
  fields_[nFields_++] = Field{name, value};
}

void Response::SetOwned(std::string_view name, std::string value) {
  ownedValue_ = std::move(value);
  Set(name, ownedValue_);
}

std::string_view Response::Get(std::string_view name) const {
  for (size_t i = 0; i < nFields_; ++i) {
    if (base::EqualFoldASCII(fields_[i].name, name)) return fields_[i].value;
  }
  return {};
}

void Response::AppendHead(std::string& out, std::string_view dateField, bool close,
                          bool keepAliveField) const {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  constexpr std::string_view kLength = "Content-Length: ";
  constexpr std::string_view kClose = "Connection: close\r\n";
  constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
  char code[8];
  const size_t codeLength =
      static_cast<size_t>(std::to_chars(code, code + sizeof code, status_).ptr - code);
  char length[24];
  const size_t lengthLength =
      static_cast<size_t>(std::to_chars(length, length + sizeof length, body_.size()).ptr - length);
  const std::string_view reason = StatusText(status_);
  const std::string_view connection = close ? kClose : keepAliveField ? kKeepAlive : "";
  // The head is sized first and written in one pass: appending it piece by piece made a
  // call per piece, most of the user-space cost of a /health answer after the parse.
  size_t size = kVersion.size() + codeLength + 1 + reason.size() + 2 + dateField.size() +
                kLength.size() + lengthLength + 2 + connection.size() + 2;
  for (size_t i = 0; i < nFields_; ++i) {
    size += fields_[i].name.size() + 2 + fields_[i].value.size() + 2;
  }
  const size_t at = out.size();
  // The size given back is the one asked for, not the op's second argument: libstdc++ 12
  // passes the grown capacity there when the string reallocates.
  out.resize_and_overwrite(at + size, [&](char* p, size_t) {
    char* d = p + at;
    auto put = [&d](std::string_view v) {
      std::memcpy(d, v.data(), v.size());
      d += v.size();
    };
    put(kVersion);
    put({code, codeLength});
    *d++ = ' ';
    put(reason);
    put("\r\n");
    for (size_t i = 0; i < nFields_; ++i) {
      put(fields_[i].name);
      put(": ");
      put(fields_[i].value);
      put("\r\n");
    }
    put(dateField);
    put(kLength);
    put({length, lengthLength});
    put("\r\n");
    put(connection);
    put("\r\n");
    return at + size;
  });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// --- Targets and paths --------------------------------------------------------------------

bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = unhex(raw[i + 1]);
    int lo = unhex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool PrepareTarget(std::string_view target, std::string& scratch, Request& r) {
  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    size_t scheme = schemeLength(rest);
    if (scheme == 0) return false;
    rest.remove_prefix(scheme + 3);
    size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  std::string_view rawPath = rest;
  r.rawQuery = {};
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    r.rawQuery = rest.substr(q + 1);
  }
  if (rawPath.find('%') == std::string_view::npos) {
    r.path = rawPath;
    return true;
  }
  if (!DecodePath(rawPath, scratch)) return false;
  r.path = scratch;
  return true;
}

std::string CanonicalRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    path = rooted;
  }
  std::string out = base::CleanPath(path);
  // A directory-style path keeps its trailing slash: "/status/" and "/status" name
  // different resources.
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool IsCanonicalPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Every segment between slashes must be non-empty and neither "." nor "..", except that
  // the last one may be empty (a trailing slash).
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    if (seg.empty() && !last) return false;
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const bool keep = isAlpha(c) || base::IsDigitASCII(c) ||
                      std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return out;
}

// --- Token check --------------------------------------------------------------------------

bool ConstantTimeEqual(std::string_view presented, std::string_view expected) {
  // The loop runs over the expected token whatever is presented; the only branch depends on
  // the presented length, which the client knows anyway.
  unsigned acc = presented.size() == expected.size() ? 0u : 1u;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    acc |= p ^ static_cast<unsigned char>(expected[i]);
    // Keeps the compiler from turning the accumulation into an early exit.
    __asm__ volatile("" : "+r"(acc));
  }
  return acc == 0;
}

bool IsBearerToken(std::string_view t) { return isB64Token(t); }

AuthResult CheckBearer(const Request& r, std::string_view expected) {
  if (r.authorizationCount == 0) return AuthResult::kMissing;
  std::string_view v = r.authorization;
  size_t sp = v.find(' ');
  std::string_view scheme = v.substr(0, sp);
  if (!base::EqualFoldASCII(scheme, "bearer")) return AuthResult::kMissing;
  if (sp == std::string_view::npos) return AuthResult::kMissing;
  std::string_view token = v.substr(sp);
  while (!token.empty() && token[0] == ' ') token.remove_prefix(1);
  if (token.empty()) return AuthResult::kMissing;
  // Two Authorization fields are ambiguous: trust neither.
  if (r.authorizationCount > 1 || !isB64Token(token)) return AuthResult::kInvalid;
  if (expected.empty()) return AuthResult::kInvalid;
  return ConstantTimeEqual(token, expected) ? AuthResult::kOK : AuthResult::kInvalid;
}

// --- Fixed answers ------------------------------------------------------------------------

void WriteNotFound(Response& w) {
  w.SetStatus(404);
  w.Set("Content-Type", kTextPlain);
  w.Set("X-Content-Type-Options", "nosniff");
  w.SetBody(std::string_view("404 page not found\n"));
}

void WriteRedirect(Response& w, std::string_view cleanPath, std::string_view rawQuery) {
  std::string location = EscapePath(cleanPath);
  if (!rawQuery.empty()) {
    location.push_back('?');
    location.append(rawQuery);
  }
  w.SetStatus(301);
  w.SetOwned("Location", std::move(location));
  w.SetBody(std::string_view());
}

void WriteUnauthorized(Response& w, AuthResult why) {
  w.SetStatus(401);
  // RFC 6750 section 3: no error attribute when the client sent no bearer credentials.
  w.Set("WWW-Authenticate",
        why == AuthResult::kInvalid
            ? std::string_view(R"(Bearer realm="tarnwell", error="invalid_token")")
            : std::string_view(R"(Bearer realm="tarnwell")"));
  w.Set("Content-Type", kTextPlain);
  w.Set("X-Content-Type-Options", "nosniff");
  w.SetBody(std::string_view("Unauthorized\n"));
}

void WriteProtocolError(Response& w, int status) {
  w.SetStatus(status);
  w.Set("Content-Type", kTextPlain);
  switch (status) {
    case 431:
      w.SetBody(std::string_view("431 Request Header Fields Too Large"));
      break;
    case 501:
      w.SetBody(std::string_view("501 Not Implemented"));
      break;
    case 505:
      w.SetBody(std::string_view("505 HTTP Version Not Supported"));
      break;
    default:
      w.SetBody(std::string_view("400 Bad Request"));
      break;
  }
  w.CloseAfter();
}

std::string_view HealthBody() {
  static const std::string body =
      fmt::format(R"({{"status":"ok","version":{}}})", base::Quote(base::kVersion));
  return body;
}

// --- The server's routes --------------------------------------------------------------------

Server::Route Server::RouteOf(const Request& r) const {
  if (!tokenEnv.empty() && CheckBearer(r, token) != AuthResult::kOK) return Route::kUnauthorized;
  if (!IsCanonicalPath(r.path)) return Route::kRedirect;
  if (r.path == "/health") return Route::kHealth;
  if (r.path == "/status") return Route::kStatus;
  return Route::kNotFound;
}

void Server::serveHTTP(Response& w, const Request& r) { ServeRoute(w, r, RouteOf(r)); }

void Server::ServeRoute(Response& w, const Request& r, Route route) {
  switch (route) {
    case Route::kUnauthorized:
      return WriteUnauthorized(w, CheckBearer(r, token));
    case Route::kRedirect:
      return WriteRedirect(w, CanonicalRequestPath(r.path), r.rawQuery);
    case Route::kHealth:
      return handleHealth(w, r);
    case Route::kStatus:
      return handleStatus(w, r);
    case Route::kNotFound:
      return WriteNotFound(w);
  }
}

void Server::handleHealth(Response& w, const Request& /*r*/) {
  w.Set("Content-Type", kJSON);
  w.SetBody(HealthBody());
}

void Server::handleStatus(Response& w, const Request& /*r*/) {
  w.Set("Content-Type", kJSON);
  std::string doc = state->JSON(LastStatusSize());
  lastStatusSize.store(doc.size(), std::memory_order_relaxed);
  w.SetBody(std::move(doc));
}

}  // namespace tarnwell::api
