// The server on a real loopback socket, driven by a raw socket client and by curl.
#include "internal/api/server.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/state/state.hpp"
#include "tests/api/client.hpp"
#include "tests/api/running.hpp"

namespace tarnwell::api {
namespace {

using testing::Answer;
using testing::Curl;
using testing::Fetch;
using testing::Get;
using testing::RawClient;
using testing::Running;

constexpr std::string_view kHealth = R"({"status":"ok","version":"0.1.0"})";

TEST(ApiServer, RoutesEveryMethodByExactCleanPath) {
  Running s;
  ASSERT_NE(s.port, 0);
  const std::string notFound = "404 page not found\n";
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // "" with status 301
    std::string location;  // for 301
  };
  const Case cases[] = {
      {"GET", "/health", 200, std::string(kHealth), ""},
      {"POST", "/health", 200, std::string(kHealth), ""},
      {"PUT", "/health", 200, std::string(kHealth), ""},
      {"DELETE", "/health", 200, std::string(kHealth), ""},
      {"BREW", "/health", 200, std::string(kHealth), ""},
      {"GET", "/health?verbose=1", 200, std::string(kHealth), ""},
      {"GET", "/%68ealth", 200, std::string(kHealth), ""},
      {"GET", "http://elsewhere.example/health", 200, std::string(kHealth), ""},
      {"GET", "/health/", 404, notFound, ""},
      {"GET", "/", 404, notFound, ""},
      {"GET", "/status.json", 404, notFound, ""},
      {"GET", "/health%2F", 404, notFound, ""},
      {"GET", "/HEALTH", 404, notFound, ""},
      {"POST", "/nothing", 404, notFound, ""},
      {"GET", "//status", 301, "", "/status"},
      {"GET", "//status?x=1&y", 301, "", "/status?x=1&y"},
      {"GET", "/./health", 301, "", "/health"},
      {"GET", "/health/.", 301, "", "/health"},
      {"GET", "/x/../health", 301, "", "/health"},
      {"GET", "/a//b/", 301, "", "/a/b/"},
      {"GET", "/%2Fhealth", 301, "", "/health"},
      {"GET", "/a%0d%0aX:%20y//b", 301, "", "/a%0D%0AX:%20y/b"},
      {"GET", "http://host", 301, "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = Fetch(s.port, Get(c.method, c.target));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a->header("content-type"), "application/json");
      EXPECT_EQ(a->count("content-type"), 1u);
      EXPECT_EQ(a->body, c.body);
    } else if (c.status == 404) {
      EXPECT_EQ(a->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a->header("x-content-type-options"), "nosniff");
      EXPECT_EQ(a->body, c.body);
    } else {
      EXPECT_EQ(a->header("location"), c.location);
    }
  }
}

TEST(ApiServer, StatusIsTheCompactDocument) {
  Running s;
  ASSERT_NE(s.port, 0);
  for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    auto a = Fetch(s.port, Get(method, "/status"));
    ASSERT_TRUE(a) << method;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("content-type"), "application/json");
    EXPECT_EQ(a->body, s.st->JSON());
    EXPECT_EQ(a->body.rfind(R"({"sessions":{},"quota":{"paused":false,"active_account":""},)", 0),
              0u)
        << a->body;
  }
  // Large documents go out in a write of their own; built anew for every request.
  for (int i = 0; i < 2000; ++i) s.st->SetIdle("qel-auto-" + std::to_string(i));
  auto big = Fetch(s.port, Get("GET", "/sta%74us"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, s.st->JSON());
  EXPECT_GT(big->body.size(), 40000u);
}

TEST(ApiServer, HeadHasHeadersWithoutBody) {
  Running s;
  ASSERT_NE(s.port, 0);
  RawClient c(s.port);
  // The GET right behind the HEAD only parses if the HEAD answer carried no body.
  ASSERT_TRUE(c.send(Get("HEAD", "/health") + Get("HEAD", "/nope") + Get("GET", "/health")));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/json");
  EXPECT_EQ(head->header("content-length"), "33");
  auto head404 = c.read(true);
  ASSERT_TRUE(head404);
  EXPECT_EQ(head404->status, 404);
  auto get = c.read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, kHealth);
}

TEST(ApiServer, KeepAlivePipeliningAndHTTP10) {
  Running s;
  ASSERT_NE(s.port, 0);
  {
    RawClient c(s.port);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.send(Get("GET", "/health")));
      auto a = c.read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, kHealth);
      EXPECT_TRUE(a->header("connection").empty());
    }
  }
  {
    RawClient c(s.port);
    ASSERT_TRUE(c.send(Get("GET", "/health") + Get("GET", "/status") + Get("GET", "/x") +
                       Get("GET", "/health", "Connection: close\r\n") + Get("GET", "/health")));
    EXPECT_EQ(c.read()->body, kHealth);
    EXPECT_EQ(c.read()->body, s.st->JSON());
    EXPECT_EQ(c.read()->status, 404);
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());  // the request after "close" is not answered
    EXPECT_TRUE(c.pending().empty());
  }
  {
    RawClient c(s.port);
    ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kHealth);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(s.port);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto a = c.read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->header("connection"), "keep-alive");
      EXPECT_EQ(a->body, kHealth);
    }
  }
}

TEST(ApiServer, LongHeadersAndLongPipelinesFitTheBuffer) {
  Running s;
  ASSERT_NE(s.port, 0);
  RawClient c(s.port);
  // A header longer than the first read buffer but within the limit, then 500 pipelined
  // requests in one send: the buffer grows, compacts and the answers come back in order.
  std::string batch = Get("GET", "/health", "X-Long: " + std::string(6000, 'l') + "\r\n");
  for (int i = 0; i < 500; ++i) batch += Get("GET", i % 2 ? "/health" : "/nope");
  ASSERT_TRUE(c.send(batch));
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, kHealth);
  for (int i = 0; i < 500; ++i) {
    auto a = c.read();
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(a->status, i % 2 ? 200 : 404) << i;
  }
}

// Connections of one worker read into one buffer: a request left unfinished at a wait (a head
// still arriving, requests pipelined behind an answer the client has not taken) must keep its
// bytes while the worker's other connections are read. Each step sends on one connection; the
// pauses give the server time to read each part on its own. Then every connection's answers
// are read, in order.
TEST(ApiServer, ConnectionsOfOneWorkerKeepTheirUnfinishedRequestsApart) {
  // A /status answer far larger than the socket buffers, so that its write waits for a client
  // that does not read.
  auto store = state::State::New("");
  for (int i = 0; i < 640; ++i) {
    store->Sessions["s" + std::to_string(i)].Task = std::string(64 * 1024, 'x');
  }
  Options o;
  o.threads = 1;
  Running s(o, std::move(store));
  ASSERT_NE(s.port, 0);
  const std::string longField = "X-Long: " + std::string(6000, 'l') + "\r\n";
  const std::string longHead = Get("GET", "/nope", longField);
  const std::string mediumField = "X-Medium: " + std::string(1500, 'm') + "\r\n";
  struct Case {
    const char* label;
    std::vector<std::pair<int, std::string>> steps;
    std::vector<std::vector<int>> want;  // statuses per connection
  };
  const Case cases[] = {
      {"two heads arriving in parts, interleaved",
       {{0, "GET /nope HTTP/1.1\r\nHo"},
        {1, "GET /health HTTP/1.1\r\nHo"},
        {0, "st: a\r\n\r\n"},
        {1, "st: b\r\n\r\n"}},
       {{404}, {200}}},
      {"a head longer than one read, another request between its parts",
       {{0, longHead.substr(0, 5000)}, {1, Get("GET", "/health")}, {0, longHead.substr(5000)}},
       {{404}, {200}}},
      {"a request pipelined behind an answer still being written",
       {{0, Get("GET", "/status") + Get("GET", "/nope")}, {1, Get("GET", "/health")}},
       {{200, 404}, {200}}},
      {"an idle connection's next request, longer than the read it waits with",
       {{0, Get("GET", "/health")}, {0, Get("GET", "/nope", mediumField)}},
       {{200, 404}}},
      {"requests pipelined on an idle connection, past the read it waits with",
       {{0, Get("GET", "/health")},
        {0, Get("GET", "/nope") + Get("GET", "/health", mediumField) + Get("GET", "/nope")},
        {1, Get("GET", "/health")}},
       {{200, 404, 200, 404}, {200}}},
      {"heads arriving in parts on idle connections, past the read they wait with",
       {{0, Get("GET", "/health")},
        {1, Get("GET", "/health")},
        {0, Get("GET", "/nope", mediumField).substr(0, 400)},
        {0, Get("GET", "/nope", mediumField).substr(400, 500)},
        {1, Get("GET", "/health", mediumField).substr(0, 1000)},
        {0, Get("GET", "/nope", mediumField).substr(900)},
        {1, Get("GET", "/health", mediumField).substr(1000)}},
       {{200, 404}, {200, 200}}},
      {"a request's end pipelined with the next one's start",
       {{0, Get("GET", "/health") + "GET /nope HT"},
        {1, "GET /health HTTP/1.1\r\n"},
        {0, "TP/1.1\r\nHost: x\r\n\r\n"},
        {1, "Host: x\r\n\r\n"}},
       {{200, 404}, {200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RawClient> clients;
    for (size_t i = 0; i < c.want.size(); ++i) clients.emplace_back(s.port);
    for (const auto& [who, bytes] : c.steps) {
      ASSERT_TRUE(clients[who].send(bytes));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (size_t i = 0; i < c.want.size(); ++i) {
      for (int status : c.want[i]) {
        auto a = clients[i].read();
        ASSERT_TRUE(a) << "connection " << i;
        EXPECT_EQ(a->status, status) << "connection " << i;
      }
    }
  }
}

// Raw request bytes against what the client sees: the statuses of the answers in order, and
// whether the connection then closes. A connection that stays open must hold no further
// answer: the next request sent on it gets the next answer.
TEST(ApiServer, FramingTable) {
  Running s;
  ASSERT_NE(s.port, 0);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto withTE = [&](std::string_view te) {
    return "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(te) +
           "\r\n\r\n" + smuggled;
  };
  auto withHost = [](std::string_view host) {
    return "GET /health HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
  };
  auto withHead = [](size_t headBytes) {
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX: ";
    head += std::string(headBytes - head.size() - 2, 'p');
    return head + "\r\n\r\n";
  };
  std::string fields2000 = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 2000; ++i) fields2000 += "X: y\r\n";
  fields2000 += "\r\n";
  struct Case {
    std::string name, request;
    std::vector<int> statuses;
    bool closes;
  };
  const Case cases[] = {
      // Malformed requests.
      {"garbage", "hello\r\n\r\n", {400}, true},
      {"no version", "GET /health\r\n\r\n", {400}, true},
      // Refused as soon as the request line is in, not after the header time-out.
      {"an HTTP/0.9 request line alone", "GET /health\r\n", {400}, true},
      {"a request line with a bad version alone", "GET /health HTTP/1.10\r\n", {400}, true},
      {"space in target", "GET /he alth HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
      {"bad field", "GET /health HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", {400}, true},
      {"no Host in HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", {400}, true},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, true},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
      {"relative target", "GET health HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
      {"two lengths",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {400},
       true},
      {"length and chunked",
       "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       {400},
       true},
      // Versions: a higher HTTP/1 minor reads as 1.1, another major is 505.
      {"HTTP/1.2", "GET /health HTTP/1.2\r\nHost: x\r\n\r\n", {200}, false},
      {"HTTP/1.9", "GET /health HTTP/1.9\r\nHost: x\r\n\r\n", {200}, false},
      {"HTTP/1.10", "GET /health HTTP/1.10\r\nHost: x\r\n\r\n", {400}, true},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", {505}, true},
      {"HTTP/0.9", "GET /health HTTP/0.9\r\n\r\n", {505}, true},
      {"HTTP/3.1", "GET /health HTTP/3.1\r\nHost: x\r\n\r\n", {505}, true},
      // Transfer-Encoding: anything but a final, lone chunked ends the connection.
      {"TE gzip", withTE("gzip"), {400}, true},
      {"TE identity", withTE("identity"), {400}, true},
      {"TE xchunked", withTE("xchunked"), {400}, true},
      {"TE chunked, identity", withTE("chunked, identity"), {400}, true},
      {"TE quoted chunked", withTE("\"chunked\""), {400}, true},
      {"TE chunked twice", withTE("chunked, chunked"), {400}, true},
      {"TE gzip, chunked", withTE("gzip, chunked"), {501}, true},
      {"TE gzip then chunked on two lines",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       {501},
       true},
      {"TE gzip and a length",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       {400},
       true},
      {"TE in HTTP/1.0",
       "POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400},
       true},
      {"TE chunked",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {200},
       false},
      {"TE Chunked",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       {200},
       false},
      // Host must be a uri-host and an optional port.
      {"Host a b/c", withHost("a b/c"), {400}, true},
      {"Host with userinfo", withHost("user@x"), {400}, true},
      {"Host with a bad port", withHost("x:abc"), {400}, true},
      {"Host with a port", withHost("example.com:8080"), {200}, false},
      {"Host IPv6", withHost("[::1]:9090"), {200}, false},
      {"Host empty", withHost(""), {200}, false},
      // Line ends and folding.
      {"obs-fold", "GET /health HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {400}, true},
      {"obs-fold of Host", "GET /health HTTP/1.1\r\nHost: x\r\n\ty\r\n\r\n", {400}, true},
      {"bare LF ends the head", "GET /health HTTP/1.1\r\nHost: x\r\n\n", {400}, true},
      {"bare LF everywhere", "GET /health HTTP/1.1\nHost: x\n\n", {400}, true},
      {"bare CR", "GET /health HTTP/1.1\r\nHost: x\rY: z\r\n\r\n", {400}, true},
      {"an empty line first", "\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n", {200}, false},
      {"empty lines between pipelined requests",
       "GET /health HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
       {200, 404},
       false},
      // The header cap, counted to the CRLF of the last field line.
      {"head at the cap", withHead(kMaxHeaderBytes), {200}, false},
      {"head one byte over", withHead(kMaxHeaderBytes + 1), {431}, true},
      {"2,000 short fields in one write", fields2000, {431}, true},
      {"one field over the cap",
       "GET /health HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       {431},
       true},
  };
  const std::string probe = "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port);
    ASSERT_TRUE(client.send(c.request));
    for (int want : c.statuses) {
      auto a = client.read();
      ASSERT_TRUE(a) << "no answer, expected " << want;
      EXPECT_EQ(a->status, want);
      EXPECT_EQ(a->header("connection"), c.closes ? "close" : "");
    }
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer());
      EXPECT_EQ(client.pending(), "") << "a second answer";
      continue;
    }
    ASSERT_TRUE(client.send(probe));
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404) << "the next answer is not the probe's";
    EXPECT_EQ(next->body, "404 page not found\n");
  }
  // A request cut short gets no answer at all.
  RawClient cut(s.port);
  ASSERT_TRUE(cut.send("GET /health HTTP/1.1\r\nHo"));
  ::shutdown(cut.fd(), SHUT_WR);
  EXPECT_TRUE(cut.closedByPeer());
  EXPECT_TRUE(cut.pending().empty());
}

// Whatever the Transfer-Encoding, a request sent as the body of another never gets an answer
// of its own: the first request is answered (or refused) and the connection closes.
TEST(ApiServer, NoTransferEncodingSmugglesARequest) {
  Running s;
  ASSERT_NE(s.port, 0);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::string> codings = {"gzip",
                                            "deflate",
                                            "br",
                                            "compress",
                                            "identity",
                                            "chunked",
                                            "CHUNKED",
                                            "xchunked",
                                            "chunkedx",
                                            "chunked, gzip",
                                            "gzip, chunked",
                                            "chunked, chunked",
                                            "\"chunked\"",
                                            "chunked;a=b",
                                            " chunked",
                                            ",chunked",
                                            "chunked,",
                                            "",
                                            ",",
                                            "chunked\t"};
  for (const std::string& te : codings) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(te + " " + version);
      RawClient client(s.port);
      ASSERT_TRUE(client.send(std::string("POST /health ") + version +
                              "\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n" + smuggled));
      auto a = client.read();
      ASSERT_TRUE(a);
      EXPECT_NE(a->status, 404);
      EXPECT_TRUE(client.closedByPeer());
      EXPECT_EQ(client.pending(), "") << "a second answer";
    }
  }
}

TEST(ApiServer, BodiesAreAnsweredAsWithoutAndDiscarded) {
  Running s;
  ASSERT_NE(s.port, 0);
  {
    // Within the limit: read and thrown away, and the connection goes on.
    RawClient c(s.port);
    const std::string body(100 * 1024, 'b');
    ASSERT_TRUE(c.send(
        Get("POST", "/health", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
    EXPECT_EQ(c.read()->body, kHealth);
    ASSERT_TRUE(c.send(Get("PUT", "/status", "Transfer-Encoding: chunked\r\n") +
                       "5\r\nhello\r\n0\r\n\r\n" + Get("DELETE", "/health")));
    EXPECT_EQ(c.read()->body, s.st->JSON());
    auto third = c.read();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, kHealth);
    EXPECT_TRUE(third->header("connection").empty());
  }
  {
    // Announced beyond the limit: answered at once, then closed.
    RawClient c(s.port);
    ASSERT_TRUE(c.send(Get("POST", "/health", "Content-Length: 1073741824\r\n") + "partial"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kHealth);
    EXPECT_EQ(a->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Chunked beyond the limit: answered, then closed once the limit is passed.
    RawClient c(s.port);
    ASSERT_TRUE(c.send(Get("POST", "/health", "Transfer-Encoding: chunked\r\n")));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kHealth);
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    for (int i = 0; i < 8; ++i) c.send(chunk);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // A malformed body: the answer has gone out already; the connection ends.
    RawClient c(s.port);
    ASSERT_TRUE(c.send(Get("POST", "/health", "Transfer-Encoding: chunked\r\n") + "zz\r\n"));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kHealth);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // A client waiting for "100 Continue" is answered without it, and the connection closed.
    RawClient c(s.port);
    ASSERT_TRUE(c.send(Get("POST", "/health", "Content-Length: 10\r\nExpect: 100-continue\r\n")));
    auto a = c.read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("connection"), "close");
  }
}

TEST(ApiServer, CurlSeesTheSameAnswers) {
  Running s;
  ASSERT_NE(s.port, 0);
  auto get = Curl(s.port, {});
  ASSERT_TRUE(get) << "curl failed";
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->header("content-type"), "application/json");
  EXPECT_EQ(get->body, kHealth);

  auto post = Curl(s.port, {"-X", "POST", "--data", "x=1"}, "/status?full=1");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, s.st->JSON());

  auto head = Curl(s.port, {"--head"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "33");
  EXPECT_TRUE(head->body.empty());

  auto old = Curl(s.port, {"--http1.0"});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->body, kHealth);

  auto redirect = Curl(s.port, {}, "//status?a=b");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->header("location"), "/status?a=b");

  auto followed = Curl(s.port, {"-L"}, "/x/..//health");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, kHealth);

  auto missing = Curl(s.port, {}, "/status.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // Without a token variable any Authorization header is ignored.
  auto ignored = Curl(s.port, {"-H", "Authorization: Basic Zm9vOmJhcg=="});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->status, 200);
}

// The token variables of these tests; set before each server starts.
constexpr const char* kTokenVar = "TARNWELL_API_TEST_TOKEN";

TEST(ApiServer, BearerTokenCheck) {
  const std::string token = "t0ken-Value_9";
  ASSERT_EQ(::setenv(kTokenVar, token.c_str(), 1), 0);
  Running s(kTokenVar);
  ASSERT_NE(s.port, 0);
  // The variable is read once, by Start.
  ASSERT_EQ(::setenv(kTokenVar, "changed-later", 1), 0);

  const std::string plain = R"(Bearer realm="tarnwell")";
  const std::string invalid = R"(Bearer realm="tarnwell", error="invalid_token")";
  const std::string wrongLast = token.substr(0, token.size() - 1) + "8";
  struct Case {
    std::string name, target, auth;
    int status;
    std::string challenge;
  };
  const Case cases[] = {
      {"no header", "/health", "", 401, plain},
      {"other scheme", "/health", "Authorization: Basic Zm9vOmJhcg==\r\n", 401, plain},
      {"wrong last byte", "/health", "Authorization: Bearer " + wrongLast + "\r\n", 401, invalid},
      {"later value", "/health", "Authorization: Bearer changed-later\r\n", 401, invalid},
      {"right token", "/health", "Authorization: Bearer " + token + "\r\n", 200, ""},
      {"lower-case scheme", "/status", "Authorization: bearer " + token + "\r\n", 200, ""},
      {"mixed-case scheme", "/health", "authorization: bEaReR " + token + "\r\n", 200, ""},
      {"no route, no token", "/nope", "", 401, plain},
      {"no route, right token", "/nope", "Authorization: Bearer " + token + "\r\n", 404, ""},
      {"not canonical, no token", "//status", "", 401, plain},
      {"not canonical, right token", "//status", "Authorization: Bearer " + token + "\r\n", 301,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Fetch(s.port, Get("GET", c.target, c.auth));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->header("www-authenticate"), c.challenge);
    if (c.status == 401) {
      EXPECT_EQ(a->body, "Unauthorized\n");
    }
  }
  auto curlOK = Curl(s.port, {"-H", "Authorization: bearer " + token});
  ASSERT_TRUE(curlOK);
  EXPECT_EQ(curlOK->status, 200);
  auto curlNo = Curl(s.port, {"--oauth2-bearer", wrongLast});
  ASSERT_TRUE(curlNo);
  EXPECT_EQ(curlNo->status, 401);
  EXPECT_EQ(curlNo->header("www-authenticate"), invalid);
}

TEST(ApiServer, UnsetOrEmptyTokenVariableRefusesEverything) {
  for (bool set : {false, true}) {
    SCOPED_TRACE(set ? "empty" : "unset");
    if (set) {
      ASSERT_EQ(::setenv(kTokenVar, "", 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(kTokenVar), 0);
    }
    Running s(kTokenVar);
    ASSERT_NE(s.port, 0);
    for (std::string auth : {"", "Authorization: Bearer x\r\n", "Authorization: Bearer \r\n"}) {
      auto a = Fetch(s.port, Get("GET", "/health", auth));
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 401) << auth;
      EXPECT_EQ(a->header("www-authenticate").rfind(R"(Bearer realm="tarnwell")", 0), 0u);
    }
  }
}

TEST(ApiServer, ListenFailuresReturnAtOnce) {
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto st = state::State::New("");
  struct Case {
    std::string addr, want;
    int errnum;
  };
  const Case cases[] = {
      {addr, "listen tcp " + addr + ": bind: address already in use", EADDRINUSE},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address", 0},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port", 0},
  };
  for (const auto& c : cases) {
    auto server = Server::New(c.addr, *st, "");
    auto err = std::async(std::launch::async, [&] { return server->Start(); });
    ASSERT_EQ(err.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.addr;
    base::Error e = err.get();
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(e.Errno(), c.errnum);
  }
  ::close(busy);
}

TEST(ApiServer, CloseEndsStartWithAnError) {
  Running s;
  ASSERT_NE(s.port, 0);
  EXPECT_EQ(s.server->BoundPort(), s.port);
  RawClient idle(s.port);  // an open connection must not keep Start from returning
  ASSERT_TRUE(idle.send(Get("GET", "/health")));
  ASSERT_TRUE(idle.read());
  EXPECT_EQ(s.Stop().Message(), "server closed");
  EXPECT_EQ(s.server->BoundPort(), 0);
  EXPECT_TRUE(idle.closedByPeer());
}

}  // namespace
// The cap is every descriptor the limit leaves past what is open and the reserve, up to the
// bound: the descriptors the stop and tmux need are never given to clients, whatever the limit.
TEST(ApiServer, TheConnectionCapIsWhatTheDescriptorLimitLeaves) {
  constexpr size_t kOpen = 12;
  constexpr size_t kTaken = kOpen + kReservedDescriptors;
  struct Case {
    const char* label;
    size_t bound;
    uint64_t softLimit;
    size_t openNow;
    size_t want;
  };
  const Case cases[] = {
      {"the common hard limit meets the bound", kMaxConnections, 524288, kOpen, kMaxConnections},
      {"an unlimited limit too", kMaxConnections, UINT64_MAX, kOpen, kMaxConnections},
      {"one past the bound", kMaxConnections, kMaxConnections + kTaken + 1, kOpen, kMaxConnections},
      {"one short of the bound", kMaxConnections, kMaxConnections + kTaken - 1, kOpen,
       kMaxConnections - 1},
      {"4,096 gives all it leaves, past 1,024", kMaxConnections, 4096, kOpen, 4096 - kTaken},
      {"the common soft 1,024", kMaxConnections, 1024, kOpen, 1024 - kTaken},
      {"descriptors open at start count", kMaxConnections, 4096, 3000,
       4096 - 3000 - kReservedDescriptors},
      {"a limit of 64", kMaxConnections, 64, kOpen, 64 - kTaken},
      {"exactly the reserve left", kMaxConnections, kTaken + 1, kOpen, 1},
      {"too low for the reserve still admits one", kMaxConnections, 20, kOpen, 1},
      {"nothing left at all still admits one", kMaxConnections, 0, kOpen, 1},
      {"a test's small bound", 8, 1024, kOpen, 8},
      {"a bound of 0 still admits one", 0, 1024, kOpen, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCap(c.bound, c.softLimit, c.openNow), c.want) << c.label;
  }
}

// The threads of this process right now.
size_t threadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The thread count once it is `want`, or after a few seconds: a thread just joined may still
// be listed for a moment.
size_t threadsSettledAt(size_t want) {
  for (int i = 0; i < 500 && threadCount() != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threadCount();
}

// The serving threads follow the CPUs the process may run on: two threads on one CPU only
// take turns, and more than kMaxThreads are never started. Start runs on a thread whose
// affinity is narrowed first, which Start and its workers inherit.
TEST(ApiServer, WorkerThreadsFollowTheCPUsAllowed) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  (void)base::ProcessLogger();  // its writer, a thread of its own, starts with it
  const size_t idle = threadCount();
  for (size_t n = 1; n <= std::min<size_t>(cpus.size(), kMaxThreads + 1); ++n) {
    SCOPED_TRACE(std::to_string(n) + " CPUs allowed");
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
      ASSERT_EQ(threadsSettledAt(idle + 1), idle + 1) << "the last server's threads are left";
      Running s;
      ASSERT_NE(s.port, 0);
      // Once an answer has come, every worker thread has been started.
      ASSERT_TRUE(Fetch(s.port, Get("GET", "/health")));
      // Start's own thread runs the first worker.
      const size_t want = idle + 1 + std::min<size_t>(n, kMaxThreads);
      EXPECT_EQ(threadsSettledAt(want), want);
    }).join();
  }
  // A mask that cannot be read (more CPUs than a cpu_set_t holds) says nothing against two.
  EXPECT_EQ(WorkerThreads(0), kMaxThreads);
}

}  // namespace tarnwell::api
