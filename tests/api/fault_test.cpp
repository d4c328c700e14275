// Hostile and unlucky conditions: stalled and trickling clients, idle connections, the
// connection cap, a huge header, and accepting with no descriptors left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/state/state.hpp"
#include "tests/api/client.hpp"
#include "tests/api/running.hpp"

namespace tarnwell::api {
namespace {

using testing::Fetch;
using testing::Get;
using testing::RawClient;
using testing::Running;

constexpr std::string_view kHealth = R"({"status":"ok","version":"0.1.0"})";

// Whether the connection is still open right now: no end of stream waiting to be read.
bool stillOpen(const RawClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A client that takes its /status answer slowly holds the answer budget: the next /status
// request waits for its turn and then gets the whole document, while /health is answered at
// once. A /status request pipelined behind an answer still to be written waits the same way.
TEST(ApiFaults, StatusBeyondTheBudgetWaitsItsTurnAndNothingElseWaits) {
  // A document far larger than the socket buffers between the server and a client that does
  // not read (autotuned, they take a few megabytes at most).
  auto store = state::State::New("");
  for (int i = 0; i < 640; ++i) {
    store->Sessions["s" + std::to_string(i)].Task = std::string(64 * 1024, 'x');
  }
  const std::string doc = store->JSON();
  Options o;
  o.threads = 1;
  o.limits.statusBudget = 1;  // one document at a time
  Running s(o, std::move(store));
  ASSERT_NE(s.port, 0);

  for (const bool healthFirst : {false, true}) {
    SCOPED_TRACE(healthFirst ? "/health, then /status on one connection" : "/status alone");
    RawClient slow(s.port);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send(Get("GET", "/status")));
    pollfd started{slow.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&started, 1, testing::kTimeoutMs), 1);  // its answer is being written

    RawClient next(s.port);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.send((healthFirst ? Get("GET", "/health") : "") + Get("GET", "/status")));
    if (healthFirst) {
      auto before = next.read();
      ASSERT_TRUE(before);
      EXPECT_EQ(before->body, kHealth);
    }
    RawClient after(s.port);  // a later /status waits behind next's
    ASSERT_TRUE(after.send(Get("GET", "/status")));
    auto health = Fetch(s.port, Get("GET", "/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, kHealth);
    pollfd waiting[] = {{next.fd(), POLLIN, 0}, {after.fd(), POLLIN, 0}};
    EXPECT_EQ(::poll(waiting, 2, 300), 0) << "answered while the budget was held";

    auto first = slow.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, doc);
    auto second = next.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, doc);
    auto third = after.read();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, doc);
  }
}

TEST(ApiFaults, StalledClientsNeverKeepAFreshOneWaiting) {
  Options o;
  o.limits.headerTimeout = std::chrono::milliseconds(3000);
  Running s(o);
  ASSERT_NE(s.port, 0);
  std::vector<RawClient> stalled;
  for (int i = 0; i < 300; ++i) {
    stalled.emplace_back(s.port);
    ASSERT_TRUE(stalled.back().connected());
    ASSERT_TRUE(stalled.back().send("GET /health HTTP/1.1\r\nHost: x\r\n"));  // never finished
  }
  auto fresh = Fetch(s.port, Get("GET", "/health"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, kHealth);
  // Served while all 300 were still held, not after the header timeout freed them.
  int open = 0;
  for (const auto& c : stalled) open += stillOpen(c) ? 1 : 0;
  EXPECT_EQ(open, 300);
  // Then the header timeout cuts every one of them off.
  for (auto& c : stalled) ASSERT_TRUE(c.closedByPeer());
}

TEST(ApiFaults, TricklingHeaderIsCutOffAndIdleConnectionsClosed) {
  Options o;
  o.limits.headerTimeout = std::chrono::milliseconds(500);
  o.limits.idleTimeout = std::chrono::milliseconds(500);
  Running s(o);
  ASSERT_NE(s.port, 0);

  // One byte every 50 ms would never finish; the deadline counts from the first byte.
  RawClient trickle(s.port);
  const std::string request = Get("GET", "/health", "X-Pad: " + std::string(400, 'p') + "\r\n");
  bool cut = false;
  for (size_t i = 0; i < request.size() - 1; ++i) {
    if (!trickle.send(request.substr(i, 1)) || !stillOpen(trickle)) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut);

  RawClient idle(s.port);
  ASSERT_TRUE(idle.send(Get("GET", "/health")));
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.closedByPeer());
}

// n clients that have each been answered once and keep their connection, idle; fewer when one
// of them was not answered.
std::vector<RawClient> idleClients(uint16_t port, int n) {
  std::vector<RawClient> out;
  for (int i = 0; i < n; ++i) {
    RawClient c(port);
    if (!c.send(Get("GET", "/health")) || !c.read()) break;
    out.push_back(std::move(c));
  }
  return out;
}

// At the cap a new connection is let in by closing the oldest idle keep-alive connection;
// when every connection is in the middle of a request, it waits in the backlog instead.
TEST(ApiFaults, AtTheCapTheOldestIdleConnectionMakesRoom) {
  Options o;
  o.limits.maxConnections = 8;
  Running s(o);
  ASSERT_NE(s.port, 0);
  std::vector<RawClient> held = idleClients(s.port, 8);
  ASSERT_EQ(held.size(), 8u);
  auto fresh = Fetch(s.port, Get("GET", "/health"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, kHealth);
  EXPECT_TRUE(held.front().closedByPeer()) << "the oldest idle connection was not the one closed";
  for (size_t i = 1; i < held.size(); ++i) {
    ASSERT_TRUE(held[i].send(Get("GET", "/health")));
    EXPECT_TRUE(held[i].read()) << i << " was closed too";
  }

  // Every connection busy: each has sent a request whose body is still to come.
  held.clear();
  const std::string announced = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    held.emplace_back(s.port);
    ASSERT_TRUE(held.back().send(announced));
    ASSERT_TRUE(held.back().read());  // answered once its head is in; the body is awaited
  }
  RawClient waiting(s.port);
  ASSERT_TRUE(waiting.connected());  // the kernel completes it in the backlog
  ASSERT_TRUE(waiting.send(Get("GET", "/health")));
  pollfd p{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);        // not let in while every connection is busy
  ASSERT_TRUE(held.back().send("12345"));  // that request ends and its connection goes idle
  auto a = waiting.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, kHealth);
}

// Whether the connection, ended by the server, is reset soon: a request that reaches a socket
// the server has closed is answered with a reset by the kernel, one the server had read is not.
bool resetFollows(const RawClient& c) {
  for (int i = 0; i < 100; ++i) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        info.tcpi_state == TCP_CLOSE) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Keep-alive clients, one more than the cap, each sending its next request as soon as it has
// its answer: connections are closed to make room all the time, but never one whose request
// the server has read. A read that starts with the request already in the socket takes it at
// once and completes later, through the event loop, with the connection still waiting as idle.
TEST(ApiFaults, AtTheCapNoRequestReadIsLeftUnanswered) {
  Options o;
  o.threads = 1;
  o.limits.maxConnections = 4;
  Running s(o);
  ASSERT_NE(s.port, 0);
  std::atomic<int> ended{0};
  std::atomic<int> dropped{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  auto client = [&] {
    while (std::chrono::steady_clock::now() < until && ended < 400) {
      RawClient c(s.port);
      // Never a request on a connection already closed: that one was not read.
      while (std::chrono::steady_clock::now() < until && stillOpen(c)) {
        if (!c.send(Get("GET", "/health"))) break;
        auto a = c.read();
        if (a && a->header("connection") != "close") continue;
        ++ended;
        if (!a && !resetFollows(c)) ++dropped;
        break;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 5; ++i) clients.emplace_back(client);
  for (auto& t : clients) t.join();
  EXPECT_GT(ended.load(), 0) << "no connection was closed to make room";
  EXPECT_EQ(dropped.load(), 0) << "of " << ended.load() << " connections closed under a request";
}

// Connections that send nothing have half the cap at most: a flood of them churns through its
// own share (the oldest go first) and neither idle keep-alive clients nor a new client with a
// request are pushed out.
TEST(ApiFaults, SilentConnectionsTakeOnlyTheirShare) {
  Options o;
  o.limits.maxConnections = 8;
  Running s(o);
  ASSERT_NE(s.port, 0);
  std::vector<RawClient> monitors = idleClients(s.port, 4);
  ASSERT_EQ(monitors.size(), 4u);
  std::vector<RawClient> silent;
  for (int i = 0; i < 20; ++i) silent.emplace_back(s.port);
  auto fresh = Fetch(s.port, Get("GET", "/health"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, kHealth);
  for (auto& m : monitors) {
    ASSERT_TRUE(m.send(Get("GET", "/health")));
    EXPECT_TRUE(m.read()) << "an idle keep-alive client was pushed out";
  }
  // The oldest silent ones made room; the newest still hold their share.
  EXPECT_TRUE(silent.front().closedByPeer());
  EXPECT_TRUE(stillOpen(silent.back()));
}

TEST(ApiFaults, AConnectionThatSendsNothingHasLessTime) {
  Options o;
  o.limits.firstByteTimeout = std::chrono::milliseconds(300);
  // Far past closedByPeer's wait, so that only the first-byte limit can close the silent one.
  o.limits.headerTimeout = std::chrono::seconds(30);
  Running s(o);
  ASSERT_NE(s.port, 0);
  RawClient silent(s.port);
  RawClient started(s.port);
  ASSERT_TRUE(started.send("GET /health HTTP/1.1\r\n"));
  EXPECT_TRUE(silent.closedByPeer());
  // One byte in, the header timeout (10 s) applies: it finishes its request well after 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(started.send("Host: x\r\n\r\n"));
  auto a = started.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, kHealth);
}

TEST(ApiFaults, HugeHeaderIsAnsweredAndClosedWhileOthersAreServed) {
  Running s(Options{});
  ASSERT_NE(s.port, 0);
  RawClient big(s.port);
  ASSERT_TRUE(big.connected());
  const std::string header =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n";
  auto sender = std::async(std::launch::async, [&] { return big.send(header); });
  for (int i = 0; i < 20; ++i) {
    auto a = Fetch(s.port, Get("GET", "/health"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kHealth);
  }
  (void)sender.get();  // may fail once the server has closed; the answer is still there
  auto a = big.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_EQ(a->header("connection"), "close");
  EXPECT_TRUE(big.closedByPeer());
}

// api_serve in a process of its own, its stdout and stderr on pipes; killed at the end.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    args.insert(args.begin(), API_SERVE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, API_SERVE, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The port from "listening PORT", 0 when it does not come.
  uint16_t port() {
    std::string text;
    while (text.find('\n') == std::string::npos && readSome(out_, text)) {
    }
    if (text.rfind("listening ", 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(text.substr(10)));
  }

  // Waits until stderr holds at least n lines, takes whatever else is already written;
  // all lines so far.
  std::vector<std::string> lines(size_t n) {
    while (countLines() < n && readSome(err_, errText_)) {
    }
    while (readSome(err_, errText_, 0)) {
    }
    std::vector<std::string> out;
    size_t pos = 0, nl;
    while ((nl = errText_.find('\n', pos)) != std::string::npos) {
      out.push_back(errText_.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

 private:
  size_t countLines() const {
    return static_cast<size_t>(std::count(errText_.begin(), errText_.end(), '\n'));
  }
  static bool readSome(int fd, std::string& into, int timeoutMs = testing::kTimeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string errText_;
};

// The delays of the accept error lines, in order; fails the test on any other line.
std::vector<std::string> acceptDelays(const std::vector<std::string>& lines, uint16_t port) {
  const std::regex re(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} http: Accept error: accept tcp 127\.0\.0\.1:)" +
      std::to_string(port) + R"(: accept4: too many open files; retrying in (\S+)$)");
  std::vector<std::string> delays;
  for (const auto& l : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, re)) << l;
    if (m.size() == 2) delays.push_back(m[1]);
  }
  return delays;
}

// Splits delays into runs, each starting at the first delay, and checks every run follows
// the doubling from 5 ms to 1 s.
std::vector<std::vector<std::string>> backoffRuns(const std::vector<std::string>& delays) {
  const std::vector<std::string> doubling = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s"};
  std::vector<std::vector<std::string>> runs;
  for (const auto& d : delays) {
    if (d == doubling.front() || runs.empty()) runs.emplace_back();
    auto& run = runs.back();
    const std::string& want = doubling[std::min(run.size(), doubling.size() - 1)];
    EXPECT_EQ(d, want) << "delay " << run.size() << " of a run";
    run.push_back(d);
  }
  return runs;
}

TEST(ApiFaults, AcceptFailuresAreLoggedWithBackoffAndRecovered) {
  Helper h({"--nofile-slack", "2"});
  const uint16_t port = h.port();
  ASSERT_NE(port, 0);

  // Two connections take the two free descriptors; a third waits in the backlog.
  auto a = std::make_unique<RawClient>(port);
  auto b = std::make_unique<RawClient>(port);
  for (auto* c : {a.get(), b.get()}) {
    ASSERT_TRUE(c->send(Get("GET", "/health")));
    ASSERT_TRUE(c->read());
  }
  RawClient c(port);
  ASSERT_TRUE(c.send(Get("GET", "/health")));
  const size_t before = acceptDelays(h.lines(4), port).size();
  ASSERT_GE(before, 4u);

  a.reset();  // frees a descriptor: the next retry accepts c
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, kHealth);

  // At the limit again, accept4 fails even with nothing queued (the descriptor is taken
  // first): after the success the backoff starts over from 5 ms.
  auto runs = backoffRuns(acceptDelays(h.lines(before + 2), port));
  ASSERT_GE(runs.size(), 2u);
  EXPECT_GE(runs[0].size(), 4u);

  b.reset();
  auto later = Fetch(port, Get("GET", "/health"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, kHealth);
}

}  // namespace
}  // namespace tarnwell::api
