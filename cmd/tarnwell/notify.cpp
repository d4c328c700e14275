// The datagram is written directly, as the protocol documents it, so the daemon needs no
// libsystemd: NOTIFY_SOCKET holds an absolute path or, after "@", an abstract socket name.
#include "cmd/tarnwell/notify.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "internal/base/base.hpp"

namespace tarnwell::notify {
namespace {

// Long enough for a busy manager to drain its queue, short enough that a manager that
// never reads cannot stall the stop.
constexpr timeval kSendTimeout{.tv_sec = 1, .tv_usec = 0};
// The manager must hear again within the extension granted; three periods of margin.
constexpr std::chrono::seconds kExtendEvery{5};
constexpr std::string_view kExtendNotice = "EXTEND_TIMEOUT_USEC=15000000";

// The socket address NOTIFY_SOCKET names; false when it names none that we can use.
bool notifyAddress(sockaddr_un& addr, socklen_t& len) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr) return false;
  std::string_view name(env);
  // Only the two forms the protocol defines; anything else (a relative path, the vsock:
  // form of newer managers) is not ours to guess at.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return false;
  if (name.size() > sizeof(addr.sun_path)) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL byte and its length is exactly what is given.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return true;
}

void send(std::string_view message) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!notifyAddress(addr, len)) return;
  const base::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return;
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
  // The kernel attaches our credentials; the manager accepts notices from the main PID only,
  // which every thread of this process shares.
  (void)base::RetryOnEintr([&] {
    return ::sendto(sock.get(), message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  });
}

}  // namespace

void Ready() { send("READY=1"); }

void Stopping() { send("STOPPING=1"); }

StartExtender::StartExtender() {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!notifyAddress(addr, len)) return;
  thread_ = std::jthread([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, stop, kExtendEvery, [] { return false; }) &&
           !stop.stop_requested()) {
      send(kExtendNotice);
    }
  });
}

// The jthread's own destructor asks the thread to stop and joins it.
StartExtender::~StartExtender() = default;

}  // namespace tarnwell::notify
