// The probe's reading of the kernel's socket tables, on fixtures in their format: which
// listening rows take a connection to an address, across the two tables, the wildcards and
// IPv4-mapped addresses. The rows' addresses are written as a little-endian kernel prints
// them (each 32-bit word as it lies in memory); the real tables are read by the squatter
// cases of test_probe.py.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tarnwell-probe/listener.hpp"

namespace tarnwell::probe {
namespace {

Endpoint at(const char* address, uint16_t port) {
  sockaddr_storage a{};
  if (std::string(address).find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, address, &in.sin_addr), 1) << address;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, address, &in6.sin6_addr), 1) << address;
  }
  return *EndpointOf(a);
}

TEST(ProbeListener, OwnersOfTheRowsThatTakeTheConnection) {
  const std::string procNet = TARNWELL_FIXTURES "/procnet";
  const struct {
    const char* address;
    uint16_t port;
    std::vector<uid_t> want;
  } cases[] = {
      // Its own listener only: not 127.0.0.2's, not an established row's, not ::1's.
      {"127.0.0.1", 9090, {111}},
      {"127.0.0.2", 9090, {222}},
      {"::1", 9090, {777}},
      // Wildcards: IPv4's takes IPv4 alone, IPv6's takes both.
      {"127.0.0.1", 9091, {333, 666}},
      {"::1", 9091, {666}},
      {"::ffff:127.0.0.1", 9091, {333, 666}},
      // An IPv4-mapped listener in tcp6 takes IPv4.
      {"127.0.0.1", 9092, {555, 888}},
      {"::1", 9092, {}},
      // A row whose uid does not fit is no row; nothing listens on the rest.
      {"127.0.0.1", 9093, {}},
      {"127.0.0.1", 9094, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << " port " << c.port);
    std::vector<uid_t> owners;
    ASSERT_FALSE(ListenerOwners(at(c.address, c.port), owners, procNet));
    EXPECT_EQ(owners, c.want);
  }
}

TEST(ProbeListener, AddressesAsMessagesShowThem) {
  EXPECT_EQ(at("127.0.0.1", 9090).Text(), "127.0.0.1:9090");
  EXPECT_EQ(at("::1", 9090).Text(), "[::1]:9090");
  EXPECT_EQ(at("::ffff:127.0.0.1", 80).Text(), "127.0.0.1:80");
  EXPECT_TRUE(at("127.3.2.1", 1).Loopback());
  EXPECT_TRUE(at("::ffff:127.0.0.1", 1).Loopback());
  EXPECT_FALSE(at("192.0.2.1", 1).Loopback());
  EXPECT_FALSE(at("::2", 1).Loopback());
}

// Without IPv6 there is no tcp6, and IPv4 is read all the same; without tcp nothing is.
TEST(ProbeListener, MissingTables) {
  std::vector<uid_t> owners;
  ASSERT_FALSE(ListenerOwners(at("127.0.0.1", 9090), owners, TARNWELL_FIXTURES "/procnet-v4"));
  EXPECT_EQ(owners, std::vector<uid_t>{111});
  const base::Error err =
      ListenerOwners(at("127.0.0.1", 9090), owners, TARNWELL_FIXTURES "/procnet-none");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open " TARNWELL_FIXTURES "/procnet-none/tcp: no such file or directory");
}

}  // namespace
}  // namespace tarnwell::probe
