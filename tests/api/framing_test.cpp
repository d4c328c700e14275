// The framing rules that need no socket: the head check, the Transfer-Encoding verdict and the
// Host syntax. What a client sees of them on the wire is in server_test.cpp.
#include "internal/api/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/server.hpp"

namespace tarnwell::api {
namespace {

using Kind = HeadScan::Kind;

struct Outcome {
  Kind kind;
  int status;
  size_t skipped;     // empty lines dropped before the request line
  size_t length;      // of a complete head
  std::string bytes;  // as the parser would see them
};

// Feeds the bytes in pieces of `step` (0: all at once) as a connection would receive them,
// keeping what ScanHead skips out of the buffer, and returns where the scan ended.
Outcome scanInPieces(std::string bytes, size_t step, size_t maxHead = kMaxHeaderBytes) {
  HeadScanner s;
  size_t begin = 0;
  size_t skipped = 0;
  const size_t total = bytes.size();
  for (size_t have = step == 0 ? total : std::min(step, total);;
       have = std::min(have + step, total)) {
    HeadScan h = ScanHead(bytes.data() + begin, have - begin, maxHead, s);
    begin += h.skip;
    skipped += h.skip;
    if (h.kind != Kind::kNeedMore || have == total) {
      return {h.kind, h.status, skipped, h.length, bytes.substr(begin)};
    }
  }
}

std::string withFields(size_t headBytes) {
  // A head of exactly headBytes: request line, Host, and one field padded to fit.
  std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX: ";
  head += std::string(headBytes - head.size() - 2, 'p');
  head += "\r\n";
  return head + "\r\n";
}

TEST(ScanHead, RefusesWhatTheParserWouldMisreadOrWaitOn) {
  struct Case {
    const char* label;
    std::string bytes;
    Kind kind;
    int status;
  };
  const std::string big2000 = [] {
    std::string r = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 2000; ++i) r += "X: y\r\n";
    return r + "\r\n";
  }();
  const Case cases[] = {
      {"plain request", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", Kind::kComplete, 0},
      {"incomplete", "GET /health HTTP/1.1\r\nHost: x\r\n", Kind::kNeedMore, 0},
      {"a CR that may yet be followed by LF", "GET /health HTTP/1.1\r", Kind::kNeedMore, 0},
      {"bare LF ends the head", "GET /health HTTP/1.1\r\nHost: x\r\n\n", Kind::kRefuse, 400},
      {"bare LF ends every line", "GET /health HTTP/1.1\nHost: x\n\n", Kind::kRefuse, 400},
      {"bare CR inside a line", "GET /health HTTP/1.1\r\nHost: x\ry\r\n\r\n", Kind::kRefuse, 400},
      {"bare CR in a partial line", "GET /health HTTP/1.1\r\nHo\rst", Kind::kRefuse, 400},
      {"obs-fold with a space", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", Kind::kRefuse,
       400},
      {"obs-fold with a tab, in Host", "GET / HTTP/1.1\r\nHost: x\r\n\ty\r\n\r\n", Kind::kRefuse,
       400},
      {"major version 2", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", Kind::kRefuse, 505},
      {"major version 0", "GET /health HTTP/0.9\r\n\r\n", Kind::kRefuse, 505},
      {"a higher minor version passes", "GET /health HTTP/1.7\r\nHost: x\r\n\r\n", Kind::kComplete,
       0},
      // A request line that can never become an HTTP/1.x one is refused once its CRLF is in.
      {"no version (HTTP/0.9)", "GET /health\r\n", Kind::kRefuse, 400},
      {"a version with two minor digits", "GET /health HTTP/1.10\r\n", Kind::kRefuse, 400},
      {"the name in lower case", "GET /health http/1.1\r\n", Kind::kRefuse, 400},
      {"one word", "hello\r\n", Kind::kRefuse, 400},
      {"no target", "GET  HTTP/1.1\r\n", Kind::kRefuse, 400},
      {"no method", " /health HTTP/1.1\r\n", Kind::kRefuse, 400},
      {"no version yet", "GET /health", Kind::kNeedMore, 0},
      {"a target with a space is the parser's", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",
       Kind::kComplete, 0},
      {"head at the cap", withFields(kMaxHeaderBytes), Kind::kComplete, 0},
      {"one byte over the cap", withFields(kMaxHeaderBytes + 1), Kind::kRefuse, 431},
      {"2,000 short fields", big2000, Kind::kRefuse, 431},
      {"at the cap, the final CR in", withFields(kMaxHeaderBytes).substr(0, kMaxHeaderBytes + 1),
       Kind::kNeedMore, 0},
      {"one over, the last LF still to come",
       withFields(kMaxHeaderBytes + 1).substr(0, kMaxHeaderBytes), Kind::kNeedMore, 0},
      {"one over, the last LF in", withFields(kMaxHeaderBytes + 1).substr(0, kMaxHeaderBytes + 1),
       Kind::kRefuse, 431},
      {"a long line never ended", "GET /health HTTP/1.1\r\nX: " + std::string(9000, 'x'),
       Kind::kRefuse, 431},
      {"a bare CR early in a line past the cap",
       "GET /health HTTP/1.1\r\nX: " + std::string(100, 'x') + "\r" + std::string(9000, 'x') +
           "\r\n\r\n",
       Kind::kRefuse, 400},
      {"a bare CR in a line after it passed the cap",
       "GET /health HTTP/1.1\r\nX: " + std::string(8500, 'x') + "\r" + std::string(500, 'x') +
           "\r\n\r\n",
       Kind::kRefuse, 431},
  };
  for (const auto& c : cases) {
    // The same verdict whatever the segmentation: all at once, byte by byte, odd pieces.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
      Outcome o = scanInPieces(c.bytes, step);
      EXPECT_EQ(o.kind, c.kind) << c.label << ", pieces of " << step;
      EXPECT_EQ(o.status, c.status) << c.label << ", pieces of " << step;
    }
  }
}

TEST(ScanHead, DropsEmptyLinesBeforeTheRequestLineAndReadsHigherMinorsAs1) {
  Outcome o = scanInPieces("\r\n\r\nGET /health HTTP/1.2\r\nHost: x\r\n\r\nbody", 3);
  EXPECT_EQ(o.kind, Kind::kComplete);
  EXPECT_EQ(o.skipped, 4u);
  EXPECT_EQ(o.bytes, "GET /health HTTP/1.1\r\nHost: x\r\n\r\nbody");
  EXPECT_EQ(o.length, o.bytes.size() - 4);
  // Only before the request line: an empty line later ends the head.
  o = scanInPieces("GET / HTTP/1.1\r\n\r\n\r\n", 0);
  EXPECT_EQ(o.kind, Kind::kComplete);
  EXPECT_EQ(o.length, 18u);
}

TEST(Framing, TransferEncodingVerdicts) {
  struct Case {
    std::string list;
    unsigned version;
    int want;
  };
  const Case cases[] = {
      {"chunked", 11, 0},
      {"Chunked", 11, 0},
      {" chunked ,", 11, 0},
      {"gzip", 11, 400},
      {"identity", 11, 400},
      {"xchunked", 11, 400},
      {"chunked, identity", 11, 400},
      {"\"chunked\"", 11, 400},
      {"chunked;ext=1", 11, 400},
      {"chunked, chunked", 11, 400},
      {"", 11, 400},
      {"gzip, chunked", 11, 501},
      {"x-gzip, deflate, compress, chunked", 11, 501},
      {"br, chunked", 11, 400},
      {"chunked", 10, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transferEncodingStatus(c.list, c.version), c.want)
        << "\"" << c.list << "\" HTTP/1." << c.version % 10;
  }
}

TEST(Framing, HostValues) {
  const std::vector<std::string> valid = {
      "",      "x",          "example.com", "example.com:8080",      "127.0.0.1:9090",
      "[::1]", "[::1]:9090", "host:",       "xn--bcher-kva.example", "a%20b",
  };
  const std::vector<std::string> invalid = {
      "a b/c", "a/b", "user@host", "x:abc", "x:1:2", "[::1", "[]", "[::1]x", "h\"q", "a b",
  };
  for (const auto& v : valid) EXPECT_TRUE(validHost(v)) << v;
  for (const auto& v : invalid) EXPECT_FALSE(validHost(v)) << v;
}

}  // namespace
}  // namespace tarnwell::api
