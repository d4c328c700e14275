// A started api::Server for the API tests: Start runs on a thread of its own, serving a store
// on an ephemeral loopback port, and the server is closed and joined when the test ends.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/api/server.hpp"
#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::api::testing {

class Running {
 public:
  // tokenEnv names the variable holding the bearer token ("": no token); store defaults to a
  // fresh one with no state file. port stays 0 when the server does not listen within 10 s.
  explicit Running(std::string tokenEnv = "", Options o = {},
                   std::unique_ptr<state::State> store = state::State::New(""))
      : st(std::move(store)) {
    auto ready = std::make_shared<std::promise<uint16_t>>();
    std::future<uint16_t> listening = ready->get_future();
    o.onListening = [ready](uint16_t p) { ready->set_value(p); };
    server = Server::New("127.0.0.1:0", *st, std::move(tokenEnv), std::move(o));
    thread_ = std::thread([this] { result = server->Start(); });
    if (listening.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      port = listening.get();
  }
  explicit Running(Options o, std::unique_ptr<state::State> store = state::State::New(""))
      : Running("", std::move(o), std::move(store)) {}
  ~Running() { (void)Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Closes the server and waits for Start to return; its error.
  base::Error Stop() {
    if (thread_.joinable()) {
      server->Close();
      thread_.join();
    }
    return result;
  }

  std::unique_ptr<state::State> st;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  base::Error result;

 private:
  std::thread thread_;
};

}  // namespace tarnwell::api::testing
