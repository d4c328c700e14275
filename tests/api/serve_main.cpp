// api_serve: the status API alone, over a store of our choosing, for tests that need it in a
// process of its own (a low descriptor limit) and for the HTTP benchmark.
//
//   api_serve [--addr HOST:PORT] [--threads N] [--state FILE] [--records N]
//             [--token-env NAME] [--nofile-slack N]
//
// Prints "listening PORT" on stdout once the socket serves. --nofile-slack lowers the soft
// descriptor limit first, to the lowest free descriptor plus N, so that accepting the N+1st
// concurrent connection fails with EMFILE. Ends with status 1 when Start returns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/tarnwell/memory.hpp"
#include "internal/api/server.hpp"
#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace {

using namespace tarnwell;

int lowestFreeFd() {
  int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

// One request to ourselves before the limit is lowered, so that code paths that run once
// (lazy initialisation in the libraries) do not meet an exhausted descriptor table. Returns
// once the server has closed its end again.
void warmUp(uint16_t port) {
  const int before = lowestFreeFd();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)base::WriteAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    char buf[512];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  for (int i = 0; i < 500 && lowestFreeFd() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

[[noreturn]] void usage() {
  base::ProcessLogger().Fatal(
      "usage: api_serve [--addr HOST:PORT] [--threads N] [--state FILE] [--records N] "
      "[--token-env NAME] [--nofile-slack N]");
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0", statePath, tokenEnv;
  int threads = 0, records = 0, slack = -1;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) usage();
    std::string value = argv[++i];
    if (flag == "--addr") {
      addr = value;
    } else if (flag == "--threads") {
      threads = std::atoi(value.c_str());
    } else if (flag == "--state") {
      statePath = value;
    } else if (flag == "--records") {
      records = std::atoi(value.c_str());
    } else if (flag == "--token-env") {
      tokenEnv = value;
    } else if (flag == "--nofile-slack") {
      slack = std::atoi(value.c_str());
    } else {
      usage();
    }
  }
  base::Logger& log = base::ProcessLogger();
  std::unique_ptr<state::State> st;
  if (statePath.empty()) {
    st = state::State::New("");
  } else {
    auto loaded = state::State::LoadFromFile(statePath);
    if (!loaded) log.Fatalf("state init failed: {}", loaded.error());
    st = std::move(loaded).value();
  }
  for (int i = 0; i < records; ++i) st->SetIdle("qel-auto-" + std::to_string(i));

  api::Options o;
  o.threads = threads;
  o.onListening = [slack](uint16_t port) {
    // Start serves only once this returns.
    std::thread([slack, port] {
      if (slack >= 0) {
        warmUp(port);
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = static_cast<rlim_t>(lowestFreeFd() + slack);
        setrlimit(RLIMIT_NOFILE, &r);
      }
      (void)base::WriteAll(STDOUT_FILENO, fmt::format("listening {}\n", port));
      // Never ends: nothing that runs once may run after the limit is lowered.
      for (;;) ::pause();
    }).detach();
  };
  o.answersFreed = memory::ReturnFreeMemory;
  auto server = api::Server::New(addr, *st, tokenEnv, std::move(o));
  // The daemon's allocator policy, set where the daemon sets it, so that the benchmark's
  // figures are the daemon's.
  memory::SettleAllocator();
  base::Error err = server->Start();
  log.Fatalf("API server error: {}", err);
}
