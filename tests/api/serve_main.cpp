// api_serve: the status API alone, over a store of our choosing, for tests that need it in a
// process of its own (a low descriptor limit) and for the HTTP benchmark.
//
//   api_serve [--addr HOST:PORT] [--threads N] [--state FILE] [--records N]
//             [--token-env NAME] [--nofile-slack N]
//
// Prints "listening PORT" on stdout once the socket listens. --nofile-slack lowers the soft
// descriptor limit, once listening, to the lowest free descriptor plus N, so that accepting
// the N+1st concurrent connection fails with EMFILE. Ends with status 1 when Start returns.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

[[noreturn]] void usage() {
  base::ProcessLogger().Fatal(
      "usage: api_serve [--addr HOST:PORT] [--threads N] [--state FILE] [--records N] "
      "[--token-env NAME] [--nofile-slack N]");
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0", statePath, tokenEnv;
  int threads = api::kDefaultThreads, records = 0, slack = -1;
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
    if (slack >= 0) {
      rlimit r{};
      getrlimit(RLIMIT_NOFILE, &r);
      r.rlim_cur = static_cast<rlim_t>(lowestFreeFd() + slack);
      setrlimit(RLIMIT_NOFILE, &r);
    }
    (void)base::WriteAll(STDOUT_FILENO, fmt::format("listening {}\n", port));
  };
  auto server = api::Server::New(addr, *st, tokenEnv, std::move(o));
  base::Error err = server->Start();
  log.Fatalf("API server error: {}", err);
}
