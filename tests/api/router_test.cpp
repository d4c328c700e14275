// The socket-free half of the API: targets, path cleaning, the bearer check, the answers'
// layout and the handlers.
#include "internal/api/router.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/api/listen.hpp"
#include "internal/api/server.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::api {
namespace {

// Repeated slashes collapse, "." and ".." are resolved, ".." at the root stays at the root, and a
// missing leading slash is added. A trailing slash survives only when the input itself ends in
// one: "/health/./" becomes "/health/", but "/health/." becomes "/health". Names that merely
// contain dots, such as "..." or "..b", are ordinary segments.
TEST(ApiCanonicalRequestPath, FollowsServeMux) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/health", "/health"},
      {"/health/", "/health/"},
      {"//status", "/status"},
      {"///status//", "/status/"},
      {"/a//b", "/a/b"},
      {"/./health", "/health"},
      {"/health/.", "/health"},
      {"/health/./", "/health/"},
      {"/x/../health", "/health"},
      {"/../health", "/health"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/b/../../..", "/"},
      {"/a/b/../c/", "/a/c/"},
      {"/...", "/..."},
      {"/.a/..b/", "/.a/..b/"},
      {"health", "/health"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalRequestPath(c.in), c.want) << c.in;
    // The expected verdict is derived from the cleaning, so the table needs no column for it:
    // "/health/" comes back unchanged and must pass, while "" and "health" gain a slash and must
    // not.
    EXPECT_EQ(IsCanonicalPath(c.in), CanonicalRequestPath(c.in) == c.in) << c.in;
  }
}

// The allocation-free check must agree with the cleaning it stands for, on any path.
TEST(ApiCanonicalRequestPath, CanonicalCheckAgreesOnRandomPaths) {
  // The fixed seed gives the same paths on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Slash and dot are listed twice, so each is drawn about a third of the time and sequences like
  // "//", "/./" and "/../" come up often.
  const char alphabet[] = {'/', '/', '.', '.', 'a', 'b'};
  for (int i = 0; i < 20000; ++i) {
    std::string p = "/";
    // Zero to eight characters follow the leading slash, so the bare root is tried too.
    const int n = static_cast<int>(rng() % 9);
    for (int j = 0; j < n; ++j) p.push_back(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(IsCanonicalPath(p), CanonicalRequestPath(p) == p) << p;
    // Cleaning must settle in one pass: a path that has been cleaned may not need cleaning again.
    ASSERT_TRUE(IsCanonicalPath(CanonicalRequestPath(p))) << p;
  }
}

TEST(ApiPrepareTarget, SplitsDecodesAndRejects) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  const Case cases[] = {
      {"/health", true, "/health", ""},
      {"/health?verbose=1", true, "/health", "verbose=1"},
      {"/health?", true, "/health", ""},
      {"/%68ealth", true, "/health", ""},
      {"/sta%74us?a=%zz", true, "/status", "a=%zz"},  // the query is not looked at
      {"/health%2F", true, "/health/", ""},
      {"/%2Fstatus", true, "//status", ""},
      {"http://example.com/health", true, "/health", ""},
      {"HTTP://example.com:80/status?x", true, "/status", "x"},
      {"http://example.com", true, "", ""},
      {"http://example.com?q=1", true, "", "q=1"},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"/health%", false, "", ""},
      {"health", false, "", ""},
      {"*", false, "", ""},
      {"example.com:443", false, "", ""},
      {"1http://x/health", false, "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    std::string scratch;
    ASSERT_EQ(PrepareTarget(c.target, scratch, r), c.ok) << c.target;
    // For a refused target the path and query are left unchecked; the empty columns in those rows
    // are not expectations.
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawQuery, c.query) << c.target;
  }
}

TEST(ApiEscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/status"), "/status");
  EXPECT_EQ(EscapePath("/a-b_c.d~e$&+,:;=@/"), "/a-b_c.d~e$&+,:;=@/");
  // Decoded control bytes must never reach a Location header as they are.
  EXPECT_EQ(EscapePath("/a\r\nSet-Cookie: x"), "/a%0D%0ASet-Cookie:%20x");
  // Escaping works byte by byte with upper-case hex, so the two UTF-8 bytes c3 a9 become %C3%A9. A
  // literal "%" must become %25, or the result would decode to a different path; a raw "?" or "#"
  // would end the path early.
  EXPECT_EQ(EscapePath("/%?#\x7f\xc3\xa9"), "/%25%3F%23%7F%C3%A9");
}

TEST(ApiCheckBearer, Table) {
  // Holds every punctuation character the b64token syntax allows plus trailing padding, so a
  // syntax check that is too narrow fails the rows with the right token.
  const std::string token = "s3cr.et_~+/Tok-en==";
  struct Case {
    std::string name;
    int count;
    std::string header;
    std::string expected;
    AuthResult want;
  };
  // Without a header, or without the Bearer scheme followed by a space, the verdict is kMissing;
  // after that, whatever is wrong with the token gives kInvalid. In the "a b" and "a=b" rows the
  // presented token equals the expected one, so only the syntax check can refuse it.
  const Case cases[] = {
      {"no header", 0, "", token, AuthResult::kMissing},
      {"right token", 1, "Bearer " + token, token, AuthResult::kOK},
      {"lower-case scheme", 1, "bearer " + token, token, AuthResult::kOK},
      {"upper-case scheme", 1, "BEARER " + token, token, AuthResult::kOK},
      {"several spaces", 1, "Bearer   " + token, token, AuthResult::kOK},
      {"other scheme", 1, "Basic dXNlcjpwYXNz", token, AuthResult::kMissing},
      {"scheme alone", 1, "Bearer", token, AuthResult::kMissing},
      {"scheme prefix only", 1, "Bearerx " + token, token, AuthResult::kMissing},
      {"wrong last byte", 1, "Bearer " + token.substr(0, token.size() - 1) + "A", token,
       AuthResult::kInvalid},
      {"token too short", 1, "Bearer " + token.substr(1), token, AuthResult::kInvalid},
      {"token too long", 1, "Bearer " + token + "x", token, AuthResult::kInvalid},
      {"not b64token syntax", 1, "Bearer a b", "a b", AuthResult::kInvalid},
      {"padding inside", 1, "Bearer a=b", "a=b", AuthResult::kInvalid},
      {"tab separator", 1, "Bearer\t" + token, token, AuthResult::kMissing},
      {"empty expected token", 1, "Bearer " + token, "", AuthResult::kInvalid},
      {"empty expected, no header", 0, "", "", AuthResult::kMissing},
      {"two Authorization fields", 2, "Bearer " + token, token, AuthResult::kInvalid},
  };
  for (const auto& c : cases) {
    Request r;
    r.authorization = c.header;
    // The count is set apart from the value: the row with two fields carries the right token, so
    // the count alone must make it invalid.
    r.authorizationCount = c.count;
    EXPECT_EQ(CheckBearer(r, c.expected), c.want) << c.name;
  }
}

TEST(ApiConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abd", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("ab", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // The explicit length 2 keeps the NUL in the string; a comparison that stopped at the NUL would
  // call the two equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0", 2), "a"));
}

TEST(ApiResponseDeathTest, AFieldPastTheRoomEndsTheProcess) {
  Response w;
  // One name more than the answer can hold. Raising kMaxFields needs more names here, and a new
  // field name and number in the expected message.
  const std::string names[] = {"A", "B", "C", "D", "E", "F", "G"};
  for (size_t i = 0; i < Response::kMaxFields; ++i) w.Set(names[i], "v");
  // Names match without regard to case, so this reuses the slot of "A" and is allowed even though
  // the answer is full.
  w.Set("a", "replaced, not added");
  EXPECT_EQ(w.FieldCount(), Response::kMaxFields);
  // The refused Set runs in a child process, because it ends the process it runs in.
  EXPECT_EXIT(w.Set(names[Response::kMaxFields], "v"), testing::ExitedWithCode(1),
              "api: response field \"G\" refused: an answer holds at most 6\n$");
}

TEST(ApiResponse, SetReplacesAndHeadIsComplete) {
  Response w;
  w.Set("Content-Type", "text/html");
  w.Set("content-type", "application/json");
  EXPECT_EQ(w.FieldCount(), 1u);
  EXPECT_EQ(w.Get("CONTENT-TYPE"), "application/json");
  w.SetBody(std::string_view("hello"));
  std::string out;
  w.AppendHead(out, "Date: X\r\n", false, false);
  // The field keeps the spelling of the first Set and takes the value of the second. The date
  // arrives as a finished line, Content-Length is the size of "hello", and with both flags false
  // there is no Connection field.
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: X\r\n"
            "Content-Length: 5\r\n\r\n");
  // AppendHead adds to what is there, so the buffer is emptied to search one head at a time.
  out.clear();
  w.AppendHead(out, "", true, false);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  out.clear();
  w.AppendHead(out, "", false, true);
  EXPECT_NE(out.find("Connection: keep-alive\r\n"), std::string::npos);
}

// A head goes after the answers already waiting in the buffer, whatever room the buffer has
// left: none, some, or exactly the head's size (libstdc++ hands a growing string's size-setting
// callback the grown capacity, not the size asked for).
TEST(ApiResponse, AHeadAppendsExactlyWhateverTheBufferHeld) {
  Response w;
  w.Set("Content-Type", "application/json");
  w.SetBody(std::string_view("{}"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: X\r\nContent-Length: 2\r\n\r\n";
  // 15 and 16 lie on either side of the longest string libstdc++ stores inside the object itself.
  for (size_t before :
       {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{40}, head.size(), size_t{1000}}) {
    // The head is 79 bytes: 78 spare is one too few and forces the buffer to grow, 79 fits
    // exactly, and 4096 leaves room over.
    for (size_t spare : {size_t{0}, size_t{1}, head.size() - 1, head.size(), size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << before << " bytes before, " << spare << " spare");
      std::string out(before, 'a');
      out.reserve(before + spare);
      w.AppendHead(out, "Date: X\r\n", false, false);
      // Comparing the whole string catches damaged earlier bytes and a wrong final size as well as
      // a wrong head.
      EXPECT_EQ(out, std::string(before, 'a') + head);
    }
  }
}

TEST(ApiFixedAnswers, NotFoundRedirectUnauthorized) {
  Response nf;
  WriteNotFound(nf);
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(nf.Body(), "404 page not found\n");

  Response rd;
  // The query goes into Location byte for byte, even the malformed "%zz"; with an empty query no
  // "?" is added.
  WriteRedirect(rd, "/status", "a=1&b=%zz");
  EXPECT_EQ(rd.Status(), 301);
  EXPECT_EQ(rd.Get("Location"), "/status?a=1&b=%zz");
  Response rdNoQuery;
  WriteRedirect(rdNoQuery, "/status", "");
  EXPECT_EQ(rdNoQuery.Get("Location"), "/status");

  Response missing;
  WriteUnauthorized(missing, AuthResult::kMissing);
  EXPECT_EQ(missing.Status(), 401);
  EXPECT_EQ(missing.Get("WWW-Authenticate"), R"(Bearer realm="tarnwell")");
  Response invalid;
  // The error attribute appears only when credentials were presented and refused; a request
  // without any gets the bare realm.
  WriteUnauthorized(invalid, AuthResult::kInvalid);
  EXPECT_EQ(invalid.Get("WWW-Authenticate"), R"(Bearer realm="tarnwell", error="invalid_token")");
}

TEST(ApiHandlers, ReplaceContentTypeAndWriteTheirBodies) {
  auto st = state::State::New("");
  auto server = Server::New("127.0.0.1:0", *st, "");
  Request r;
  r.path = "/health";

  Response health;
  // Set beforehand so that the handler has something to replace: a count of one afterwards shows
  // it did not add a second field.
  health.Set("Content-Type", "text/html");
  server->serveHTTP(health, r);
  EXPECT_EQ(health.Status(), 200);
  EXPECT_EQ(health.FieldCount(), 1u);
  EXPECT_EQ(health.Get("Content-Type"), "application/json");
  EXPECT_EQ(health.Body(), R"({"status":"ok","version":"0.1.0"})");
  EXPECT_EQ(health.Body().size(), 33u);

  // Changed after the server was made, so /status is compared with what the state renders now.
  st->SetIdle("web");
  Response status;
  status.Set("Content-Type", "text/html");
  r.path = "/status";
  server->serveHTTP(status, r);
  EXPECT_EQ(status.Status(), 200);
  EXPECT_EQ(status.FieldCount(), 1u);
  EXPECT_EQ(status.Get("Content-Type"), "application/json");
  EXPECT_EQ(status.Body(), st->JSON());
}

TEST(ApiSplitHostPort, SplitsAtTheLastColonOutsideBrackets) {
  struct Case {
    std::string in;
    std::string host, port, err;
  };
  // Brackets are stripped from the host, and the port is returned as text without being checked,
  // so "http" and an empty port both pass. An IPv6 address without brackets is refused because its
  // colons are ambiguous, and "]" must be followed directly by the port's colon.
  const Case cases[] = {
      {"127.0.0.1:9090", "127.0.0.1", "9090", ""},
      {":9090", "", "9090", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {"127.0.0.1:", "127.0.0.1", "", ""},
      {"127.0.0.1", "", "", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]", "", "", "listen tcp: address [::1]: missing port in address"},
      {"[::1", "", "", "listen tcp: address [::1: missing ']' in address"},
      {"[::1]x:80", "", "", "listen tcp: address [::1]x:80: missing port in address"},
      {"[::1]]:80", "", "", "listen tcp: address [::1]]:80: missing port in address"},
      {"a]:80", "", "", "listen tcp: address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    std::string host, port;
    base::Error err = SplitHostPort(c.in, host, port);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(ApiListen, ResolvesAndReportsErrors) {
  struct Case {
    std::string addr;
    std::string wantPrefix;  // of the bound address, or of the error
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:", true},
      {"localhost:0", "127.0.0.1:", true},
      {":0", ":", true},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port", false},
      {"127.0.0.1:no-such-service", "listen tcp: address tcp/no-such-service: unknown port", false},
      {"no-such-host.invalid:0", "listen tcp: lookup no-such-host.invalid: ", false},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address", false},
  };
  for (const auto& c : cases) {
    auto l = Listen(c.addr);
    if (c.ok) {
      ASSERT_TRUE(l) << c.addr << ": " << l.error().Message();
      EXPECT_EQ(l->addr.rfind(c.wantPrefix, 0), 0u) << l->addr;
      EXPECT_NE(l->port, 0);
      // The address must carry the port actually bound, not the 0 that was asked for.
      EXPECT_EQ(l->addr, c.wantPrefix + std::to_string(l->port));
      continue;
    }
    ASSERT_FALSE(l) << c.addr;
    EXPECT_EQ(l.error().Message().rfind(c.wantPrefix, 0), 0u) << l.error().Message();
  }
}

TEST(ApiListen, ServiceNameAndIPv6) {
  // "http" is port 80: whether or not the bind succeeds here, the address is 80.
  auto http = Listen("127.0.0.1:http");
  if (http) {
    EXPECT_EQ(http->port, 80);
  } else {
    EXPECT_NE(http.error().Message().find("127.0.0.1:80"), std::string::npos)
        << http.error().Message();
  }
  auto v6 = Listen("[::1]:0");
  // Only this errno means the machine lacks ::1; another failure still fails the test below.
  if (!v6 && v6.error().Errno() == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(v6) << v6.error().Message();
  // The brackets that SplitHostPort strips are back in the reported address.
  EXPECT_EQ(v6->addr, "[::1]:" + std::to_string(v6->port));
}

}  // namespace
}  // namespace tarnwell::api
