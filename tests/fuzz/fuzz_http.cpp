// The HTTP request path, raw bytes to answer bytes: Beast's parser frames the bytes the way
// the server's connection loop does (pipelined requests, bodies counted away, the header
// limit), the same checks as the server's answer step pick a protocol error or hand the request
// to Server::serveHTTP, and every answer is laid out with Response::AppendHead and read back
// with Beast's response parser. Each request goes to three servers: one without a token, one
// holding a token read by Start, one whose token variable is unset.
//
// Properties: every status is one the API may send; 200 only for /health and /status, with
// their bodies; /health and /status always route; 404 only for other canonical paths, with the
// fixed body; 301 only for a path that is not canonical, to a Location that is canonical, keeps
// the query and routes without another 301; with a token, an answer other than 401 comes only
// with "Bearer <token>" and is then the tokenless server's answer; with an unset variable,
// everything is 401; and every answer parses back as one whole HTTP response with the fields
// and body it was given (nothing injected).
//
// Requests are framed by the server's own parser and checks (internal/api/framing.hpp); the
// loop below follows the server's connection loop, which is private to server.cpp.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "internal/api/framing.hpp"
#include "internal/api/router.hpp"
#include "internal/api/server.hpp"
#include "internal/state/state.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using namespace tarnwell::api;
using tarnwell::fuzz::Show;

constexpr std::string_view kTokenEnv = "TARNWELL_FUZZ_TOKEN";
constexpr std::string_view kToken = "s3cr3t-T0ken";
constexpr std::string_view kDate = "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n";

struct World {
  std::unique_ptr<tarnwell::state::State> state;
  std::unique_ptr<Server> open;     // no token check
  std::unique_ptr<Server> guarded;  // token read from kTokenEnv by Start
  std::unique_ptr<Server> unset;    // token variable named but unset
};
World* gWorld = nullptr;

bool isStatus(int s) {
  return s == 200 || s == 301 || s == 400 || s == 401 || s == 404 || s == 431 || s == 501 ||
         s == 505;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The credentials RFC 6750 section 2.1 accepts for kToken, checked apart from CheckBearer.
bool presentsToken(const Request& r) {
  if (r.authorizationCount != 1) return false;
  std::string_view v = r.authorization;
  if (v.size() < 7) return false;
  std::string scheme;
  for (char c : v.substr(0, 6)) scheme.push_back(lower(c));
  if (scheme != "bearer" || v[6] != ' ') return false;
  v.remove_prefix(7);
  while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  return v == kToken;
}

// The answer's bytes read back by Beast: one whole response with exactly the fields set, the
// ones AppendHead adds, and the body (none for HEAD).
void checkWireForm(const Response& w, bool head, bool close, bool keepAliveField) {
  std::string wire;
  w.AppendHead(wire, kDate, close, keepAliveField);
  if (!head) wire.append(w.Body());
  http::response_parser<http::string_body> p;
  // A 301's Location percent-encodes every byte the target held raw, so it may be up to three
  // times the request header limit: still one whole answer, just past Beast's 8 KiB default.
  p.header_limit(static_cast<std::uint32_t>(4 * kMaxHeaderBytes));
  p.skip(head);
  p.eager(true);
  error_code ec;
  const size_t n = p.put(boost::asio::buffer(wire), ec);
  FUZZ_CHECK(!ec && p.is_done() && n == wire.size(), "answer does not parse back ({}): {}",
             ec.message(), Show(wire));
  const auto& msg = p.get();
  FUZZ_CHECK(msg.result_int() == static_cast<unsigned>(w.Status()), "status {} reads as {}",
             w.Status(), msg.result_int());
  const size_t fields = static_cast<size_t>(std::distance(msg.begin(), msg.end()));
  const size_t want = w.FieldCount() + 2 + ((close || keepAliveField) ? 1 : 0);
  FUZZ_CHECK(fields == want, "answer reads back with {} fields instead of {}: {}", fields, want,
             Show(wire));
  if (!head) FUZZ_CHECK(msg.body() == w.Body(), "body reads back differently: {}", Show(wire));
}

// The answers of the three servers to one framed request.
void checkRouted(const Request& r) {
  World& g = *gWorld;
  Response a, b, c;
  g.open->serveHTTP(a, r);
  g.guarded->serveHTTP(b, r);
  g.unset->serveHTTP(c, r);
  const std::string where = fmt::format("target {} path {}", Show(r.target), Show(r.path));

  FUZZ_CHECK(c.Status() == 401, "unset token variable answered {}: {}", c.Status(), where);
  FUZZ_CHECK(a.Status() == 200 || a.Status() == 301 || a.Status() == 404,
             "tokenless server answered {}: {}", a.Status(), where);
  if (presentsToken(r)) {
    FUZZ_CHECK(
        b.Status() == a.Status() && b.Body() == a.Body() && b.Get("Location") == a.Get("Location"),
        "the right token got {} where the tokenless server gave {}: {}", b.Status(), a.Status(),
        where);
  } else {
    FUZZ_CHECK(b.Status() == 401, "no valid token ({}) but answered {}: {}", Show(r.authorization),
               b.Status(), where);
  }
  for (const Response* u : {&b, &c}) {
    if (u->Status() != 401) continue;
    FUZZ_CHECK(u->Get("WWW-Authenticate").starts_with("Bearer realm="),
               "401 without a bearer challenge: {}", Show(u->Get("WWW-Authenticate")));
  }

  const bool known = r.path == "/health" || r.path == "/status";
  FUZZ_CHECK(known == (a.Status() == 200), "{} answered {}", where, a.Status());
  if (r.path == "/health") {
    FUZZ_CHECK(a.Body() == R"({"status":"ok","version":"0.1.0"})", "health body {}",
               Show(a.Body()));
  }
  if (r.path == "/status") {
    FUZZ_CHECK(a.Body() == g.state->JSON(), "status body {}", Show(a.Body()));
  }
  if (a.Status() == 200) {
    FUZZ_CHECK(a.Get("Content-Type") == "application/json", "200 with Content-Type {}",
               Show(a.Get("Content-Type")));
  }
  // Canonical means unchanged by cleaning; the allocation-free check must agree.
  const bool canonical = !r.path.empty() && CanonicalRequestPath(r.path) == r.path;
  FUZZ_CHECK(IsCanonicalPath(r.path) == canonical,
             "IsCanonicalPath and CanonicalRequestPath disagree: {}", where);
  FUZZ_CHECK(canonical == (a.Status() != 301), "{} answered {}", where, a.Status());
  if (a.Status() == 404) {
    FUZZ_CHECK(a.Body() == "404 page not found\n" &&
                   a.Get("Content-Type") == "text/plain; charset=utf-8" &&
                   a.Get("X-Content-Type-Options") == "nosniff",
               "404 answer laid out wrongly: {}", where);
  }
  if (a.Status() == 301) {
    const std::string location(a.Get("Location"));
    FUZZ_CHECK(!location.empty() && location[0] == '/', "301 to {}: {}", Show(location), where);
    for (char ch : location) {
      const auto u = static_cast<unsigned char>(ch);
      FUZZ_CHECK(u > 0x20 && u != 0x7f, "Location {} holds byte 0x{:02x}", Show(location), u);
    }
    Request next = r;
    next.target = location;
    std::string scratch;
    FUZZ_CHECK(PrepareTarget(location, scratch, next), "Location {} is not a valid target",
               Show(location));
    FUZZ_CHECK(
        next.path == CanonicalRequestPath(r.path) && CanonicalRequestPath(next.path) == next.path,
        "Location {} holds path {}, not the clean {}", Show(location), Show(next.path),
        Show(CanonicalRequestPath(r.path)));
    FUZZ_CHECK(next.rawQuery == r.rawQuery, "Location {} lost the query {}", Show(location),
               Show(r.rawQuery));
    Response again;
    g.open->serveHTTP(again, next);
    FUZZ_CHECK(again.Status() != 301, "Location {} redirects again: {}", Show(location), where);
  }
  const bool head = r.method == "HEAD";
  for (const Response* u : {&a, &b, &c}) checkWireForm(*u, head, false, r.version == 10);
}

// The server's answer step for a request whose header is complete; false when the answer
// closes the connection.
bool answer(const RequestData& d) {
  Request r;
  Response w;
  std::string scratch;
  // The server relies on Beast refusing every other version before the header is done.
  FUZZ_CHECK(d.version == 10 || d.version == 11, "a request of version {} was framed", d.version);
  // A body framed any other way than by a final chunked could be read as the next request.
  if (d.transferEncodingCount > 0) {
    std::string_view list = d.transferEncoding;
    while (!list.empty() && (list.back() == ' ' || list.back() == '\t' || list.back() == ',')) {
      list.remove_suffix(1);
    }
    const size_t comma = list.rfind(',');
    std::string last(list.substr(comma == std::string_view::npos ? 0 : comma + 1));
    std::erase_if(last, [](char c) { return c == ' ' || c == '\t'; });
    for (char& c : last) c = lower(c);
    FUZZ_CHECK(d.version == 11 && last == "chunked", "Transfer-Encoding {} was framed",
               Show(d.transferEncoding));
  }
  if (ToRequest(d, scratch, r, w)) {
    checkRouted(r);
    return true;
  }
  FUZZ_CHECK(w.ClosesAfter(), "protocol error {} keeps the connection", w.Status());
  checkWireForm(w, d.method == "HEAD", true, false);
  return false;
}

void answerError(int status) {
  Response w;
  WriteProtocolError(w, status);
  FUZZ_CHECK(isStatus(w.Status()) && w.ClosesAfter(), "parse error answered {}", w.Status());
  checkWireForm(w, false, true, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto* g = new World;
  g->state = tarnwell::state::State::New("");
  g->state->SetIdle("qel-auto-0");
  g->state->SetFailed("web <a&b>");
  g->open = Server::New("127.0.0.1:0", *g->state, "");
  g->unset = Server::New("127.0.0.1:0", *g->state, "TARNWELL_FUZZ_UNSET_TOKEN");
  ::unsetenv("TARNWELL_FUZZ_UNSET_TOKEN");

  // Start is what reads the token: let it listen on a loopback port and close at once.
  ::setenv(std::string(kTokenEnv).c_str(), std::string(kToken).c_str(), 1);
  Options o;
  o.threads = 1;
  Server* guarded = nullptr;
  o.onListening = [&guarded](uint16_t) { guarded->Close(); };
  g->guarded = Server::New("127.0.0.1:0", *g->state, std::string(kTokenEnv), std::move(o));
  guarded = g->guarded.get();
  const tarnwell::base::Error err = g->guarded->Start();
  FUZZ_CHECK(err.Message() == "server closed", "Start ended with {}", err.Message());

  Request probe;
  probe.path = "/health";
  const std::string auth = "Bearer " + std::string(kToken);
  probe.authorization = auth;
  probe.authorizationCount = 1;
  Response w;
  g->guarded->serveHTTP(w, probe);
  FUZZ_CHECK(w.Status() == 200, "the token server refuses its own token ({})", w.Status());
  gWorld = g;
  return 0;
}

// The head check's verdict on the first request, with the bytes given all at once or one at
// a time: the cap and the line rules must not depend on how the bytes arrive.
std::string headVerdict(std::string bytes, size_t step) {
  HeadScanner scan;
  size_t begin = 0;
  for (size_t have = std::min(step, bytes.size());; have = std::min(have + step, bytes.size())) {
    const HeadScan h = ScanHead(bytes.data() + begin, have - begin, kMaxHeaderBytes, scan);
    begin += h.skip;
    if (h.kind != HeadScan::Kind::kNeedMore || have == bytes.size()) {
      return fmt::format("{} {} {} {}", static_cast<int>(h.kind), h.status, begin, h.length);
    }
  }
}

// A request line that the head check refuses as soon as it is in must be one the parser would
// refuse too, whatever fields followed it: the early refusal only spares the wait.
void refusedLinesAreTheParsers(std::string_view in) {
  const size_t crlf = in.find("\r\n");
  if (crlf == std::string_view::npos || crlf == 0) return;
  std::string line(in.substr(0, crlf));
  if (line.find_first_of("\r\n") != std::string::npos) return;
  if (tarnwell::api::framing_detail::checkVersion(line.data(), line.size()) != 400) return;
  const std::string head = line + "\r\nHost: x\r\n\r\n";
  RequestData d;
  RequestParser parser(d, kMaxHeaderBytes, kMaxDiscardedBody);
  error_code ec;
  (void)parser.put(boost::asio::buffer(head), ec);
  FUZZ_CHECK(ec && ec != http::error::need_more, "refused at once, but the parser takes {}",
             tarnwell::base::Quote(line));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy the head check may change in place, as it changes the server's read buffer.
  std::string in(tarnwell::fuzz::AsText(data, size));
  if (!in.empty() && in.size() <= 16384) {
    const std::string whole = headVerdict(in, in.size());
    FUZZ_CHECK(headVerdict(in, 1) == whole, "the head check says {} at once but {} byte by byte",
               whole, headVerdict(in, 1));
    refusedLinesAreTheParsers(in);
  }
  RequestData d;
  HeadScanner scan;
  bool headChecked = false;
  std::optional<RequestParser> parser;
  parser.emplace(d, kMaxHeaderBytes, kMaxDiscardedBody);
  bool answered = false;
  size_t begin = 0;
  while (begin < in.size()) {
    if (!headChecked) {
      const HeadScan h = ScanHead(in.data() + begin, in.size() - begin, kMaxHeaderBytes, scan);
      begin += h.skip;
      if (h.kind == HeadScan::Kind::kNeedMore) break;
      if (h.kind == HeadScan::Kind::kRefuse) {
        answerError(h.status);
        break;
      }
      FUZZ_CHECK(h.length - 2 <= kMaxHeaderBytes, "a head of {} bytes passed", h.length - 2);
      headChecked = true;
    }
    error_code ec;
    const size_t n = parser->put(boost::asio::buffer(in.data() + begin, in.size() - begin), ec);
    begin += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      if (!answered) answerError(ParseErrorStatus(d, ec));
      break;
    }
    if (!answered && parser->is_header_done()) {
      answered = true;
      if (!answer(d)) break;  // what follows a protocol error is never read
    }
    if (parser->is_done()) {
      if (!parser->keep_alive()) break;
      answered = false;
      headChecked = false;
      scan = HeadScanner{};
      d.clear();
      parser.emplace(d, kMaxHeaderBytes, kMaxDiscardedBody);
    } else if (n == 0) {
      break;
    }
  }
  return 0;
}
