// Helpers shared by the lifecycle tests: a logger that keeps its messages, a compact text for
// a session record, a bounded poll and the loop run on a thread of its own. The tests reach a
// Manager's fields and single passes through ManagerPeer (internal/lifecycle/peer.hpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/lifecycle/manager.hpp"
#include "internal/lifecycle/peer.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::lifecycle::testutil {

// Keeps each logged message without its "YYYY/MM/DD HH:MM:SS.uuuuuu " stamp and
// newline; safe to read while another thread logs.
class LogCapture {
 public:
  LogCapture() : logger_(&LogCapture::sink, this) {}
  base::Logger* logger() { return &logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view line) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static constexpr size_t kStampSize = sizeof("2026/03/01 08:15:42.731204 ") - 1;
  static void sink(void* context, std::string_view line) {
    auto* self = static_cast<LogCapture*>(context);
    EXPECT_GT(line.size(), kStampSize);
    EXPECT_TRUE(line.ends_with('\n'));
    line.remove_prefix(std::min(line.size(), kStampSize));
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line);
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

// A record with this word; a task brings an assignment time with it, as a state file
// written by an agent would.
inline state::SessionState record(const std::string& word, std::optional<std::string> task) {
  state::SessionState r;
  r.State = word;
  if (task) r.AssignedAt = state::Instant{};
  r.Task = std::move(task);
  return r;
}

// "state=WORD[ task=TASK][ assigned][ last_fail]", or "<none>" without a record.
inline std::string describe(const std::optional<state::SessionState>& r) {
  if (!r) return "<none>";
  std::string s = "state=" + r->State;
  if (r->Task) s += " task=" + *r->Task;
  if (r->AssignedAt) s += " assigned";
  if (r->LastFail) s += " last_fail";
  return s;
}

// Polls until done() holds; false after a bound that only a hang exceeds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the manager's loop on a thread of its own until cancelled.
class Loop {
 public:
  explicit Loop(Manager& m)
      : done_(returned_.get_future()), thread_([&m, this](std::stop_token ctx) {
          m.Run(ctx);
          returned_.set_value();
        }) {}
  void Cancel() { thread_.request_stop(); }
  bool ReturnedWithin(std::chrono::milliseconds bound) {
    return done_.wait_for(bound) == std::future_status::ready;
  }
  // Cancels the loop; false when it has not returned after a bound that only a hang
  // exceeds.
  bool Stop() {
    Cancel();
    return ReturnedWithin(std::chrono::seconds(20));
  }

 private:
  std::promise<void> returned_;
  std::future<void> done_;
  std::jthread thread_;
};

}  // namespace tarnwell::lifecycle::testutil
