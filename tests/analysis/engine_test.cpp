// engine_test.cpp: two engines in one process, each fed its own traffic, see nothing of each
// other's conversations; a packet's outcome comes back from Analyse.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/flow/flow_table.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "engine/support/engine_lock.h"
#include "engine/verdict/verdict.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/packet_builder.h"

namespace qm {
namespace {

class TwoEnginesTest : public test::EngineTest {
 protected:
  static bool Pass(Engine& engine, const std::vector<uint8_t>& ip) {
    const EngineGuard guard(EngineLock());
    return qm::Analyse(engine, {ip.data(), static_cast<int>(ip.size()), 4, false}).pass;
  }
  // Reads a count of the unit state of `engine`.
  template <typename Read>
  static auto Of(Engine& engine, Read read) {
    const EngineGuard guard(EngineLock());
    const EngineBinding binding(engine);
    return read();
  }
};

TEST_F(TwoEnginesTest, EachEngineKeepsItsOwnConversations) {
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("blocked.example", 1), 1);
  }
  auto a = std::make_unique<Engine>();
  auto b = std::make_unique<Engine>();
  const test::Endpoint client{{10, 0, 0, 2}, 40000};
  const test::Endpoint server{{192, 0, 2, 80}, 80};
  const std::string request = "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n";
  const std::string more = "GET /next HTTP/1.1\r\nHost: open.example\r\n\r\n";

  // Engine a blocks the conversation by its request; the same conversation's next request is
  // still dropped there, while engine b, which never saw the first, judges it on its own.
  EXPECT_FALSE(Pass(*a, test::TcpPacket(client, server, 1, request)));
  EXPECT_FALSE(Pass(*a, test::TcpPacket(client, server, 1 + request.size(), more)));
  EXPECT_TRUE(Pass(*b, test::TcpPacket(client, server, 1 + request.size(), more)));

  // A ClientHello cut short waits in a gather slot of engine b alone.
  const test::Endpoint tlsServer{{192, 0, 2, 80}, 443};
  const std::string hello = test::Records(test::BrowserHelloMessage("late.example"));
  EXPECT_TRUE(Pass(*b, test::TcpPacket(client, tlsServer, 7, hello.substr(0, 100))));

  EXPECT_EQ(Of(*a, [] { return VerdictCounts().domainFlows; }), 1);
  EXPECT_EQ(Of(*b, [] { return VerdictCounts().domainFlows; }), 0);
  EXPECT_EQ(Of(*a, [] { return FlowsInUse(); }), 1);
  EXPECT_EQ(Of(*b, [] { return FlowsInUse(); }), 2);
  EXPECT_EQ(Of(*a, [] { return GatherSlotsInUse(); }), 0);
  EXPECT_EQ(Of(*b, [] { return GatherSlotsInUse(); }), 1);
  // The process's own engine, which the hosts of one engine use, saw none of it.
  EXPECT_EQ(Of(CurrentEngine(), [] { return FlowsInUse(); }), 0);

  // An engine ends with its flows released; the other goes on.
  a.reset();
  EXPECT_TRUE(Pass(*b, test::TcpPacket(client, tlsServer, 107, hello.substr(100))));
  EXPECT_EQ(Of(*b, [] { return GatherSlotsInUse(); }), 0);
}

}  // namespace
}  // namespace qm
