// Internal to internal/lifecycle, for its tests and its benchmark only: ManagerPeer, the one
// door to a Manager's fields and to the single passes that Run drives on its timer. The daemon
// never includes it; it builds its Manager with New and leaves every field as New sets it.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/base.hpp"
#include "internal/lifecycle/manager.hpp"

namespace tarnwell::lifecycle {

class ManagerPeer {
 public:
  // The logger and the period, as New set them or as the setters below changed them.
  static const base::Logger* loggerOf(const Manager& m) { return m.logger; }
  static std::chrono::nanoseconds intervalOf(const Manager& m) { return m.interval; }

  // The lines go to this logger instead (the tests keep them, the benchmark counts them).
  static void setLogger(Manager& m, base::Logger& logger) { m.logger = &logger; }
  // The timer's period, shortened so that a test's loop ticks in milliseconds.
  static void setInterval(Manager& m, std::chrono::nanoseconds period) { m.interval = period; }

  static void reconcile(Manager& m) { m.reconcile(); }
  static void reconcileSession(Manager& m, const std::string& name, const std::string& workdir) {
    m.reconcileSession(name, workdir);
  }
};

}  // namespace tarnwell::lifecycle
