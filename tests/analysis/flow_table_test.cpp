// flow_table_test.cpp: finding, creating, expiring and resetting flow records.
#include "engine/flow/flow_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/proto/http/body_capture.h"
#include "engine/proto/http/body_keep.h"
#include "engine/support/block_pool.h"
#include "engine/support/clock.h"
#include "engine/support/workspace.h"
#include "engine/verdict/analysis_start.h"
#include "tests/common/packet_builder.h"
#include "tests/common/test_workspace.h"

namespace qm {
namespace {

class FlowTableTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BuildWorkspace(dir_.str()), 1);
    SetClockSeconds(1000000);
    ResetUsers();
    HookReadersToFlowTable();  // as the engine's start-up does: body files go with their flow
    FlowTableStartState();
    ZenInit(1048576, 2);
  }
  void TearDown() override {
    FlowTableStartState();
    ZenRelease();
    UseSystemClock();
  }

  // Decodes the built frame into packet_ (views into frame_, which the test keeps alive).
  const PacketView& Decode(const test::TcpFrameRecipe& segment) {
    frame_ = test::BuildFrame(segment);
    EXPECT_EQ(DecodePacket(frame_.data() + 14, L(), &packet_), kDecodeOk);
    return packet_;
  }
  int L() const { return static_cast<int>(frame_.size()) - 14; }
  FlowRecord* Create(const test::TcpFrameRecipe& segment) {
    const PacketView& p = Decode(segment);
    return FindOrCreateFlow(p, L(), &Users().unauthenticated, UserSide::kNone);
  }

  // A flow of the UnauthenticatedUser for a client port.
  FlowRecord* Flow(uint16_t clientPort, const std::string& payload = "GET / HTTP/1.1\r\n") {
    test::TcpFrameRecipe segment;
    segment.sourcePort = clientPort;
    segment.payload = payload;
    return Create(segment);
  }

  static std::vector<uint8_t> UserFileRecord(std::array<uint8_t, 4> address) {
    std::vector<uint8_t> r(256, 0);
    for (int i = 0; i < 4; ++i) r[static_cast<size_t>(5 + i)] = address[static_cast<size_t>(i)];
    return r;
  }

  test::TempDir dir_;
  std::vector<uint8_t> frame_;
  PacketView packet_;
};

TEST_F(FlowTableTest, PacketAndReplyFindOneRecord) {
  test::TcpFrameRecipe request;
  request.payload = "GET / HTTP/1.1\r\n";
  const PacketView& p = Decode(request);
  FlowRecord* flow = FindOrCreateFlow(p, L(), &Users().unauthenticated, UserSide::kNone);
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(FlowNumber(flow), 0);
  EXPECT_EQ(flow->lastSeen, 1000000);
  const PacketView& r = Decode(test::Reply(request, "HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(FindOrCreateFlow(r, L(), &Users().unauthenticated, UserSide::kNone), flow);
  EXPECT_EQ(FlowsInUse(), 1);
  EXPECT_EQ(Users().unauthenticated.flowHead, 0);
}

TEST_F(FlowTableTest, PacketsWithoutPayloadOrNotTcpCreateNothing) {
  test::TcpFrameRecipe ack;  // a pure acknowledgement
  EXPECT_EQ(Create(ack), nullptr);
  frame_ = test::EthernetFrame(
      test::UdpPacket({{10, 0, 0, 7}, 5000}, {{192, 0, 2, 80}, 443}, "datagram"));
  ASSERT_EQ(DecodePacket(frame_.data() + 14, L(), &packet_), kDecodeOk);
  ASSERT_TRUE(packet_.udp);
  EXPECT_EQ(FindOrCreateFlow(packet_, L(), &Users().unauthenticated, UserSide::kNone), nullptr);
  EXPECT_EQ(FlowsInUse(), 0);
  // An acknowledgement of an existing flow does not refresh it either.
  FlowRecord* flow = Flow(40000);
  SetClockSeconds(1000020);
  test::TcpFrameRecipe ackOfFlow;
  EXPECT_EQ(Create(ackOfFlow), nullptr);
  EXPECT_EQ(flow->lastSeen, 1000000);
}

// UDP conversations get records only through their own entry point; IPv6 conversations key on
// 16-byte addresses. Each kind finds its own record from either direction, also after the key
// map is rebuilt, and never another kind's record with the same bytes at the start.
TEST_F(FlowTableTest, UdpAndIpv6ConversationsKeepTheirOwnRecords) {
  const test::Endpoint client{{10, 0, 0, 7}, 5000}, server{{192, 0, 2, 80}, 443};
  // An IPv6 address whose first bytes spell the IPv4 client and port, to meet its key's start.
  const std::string v6client = "a00:7:1388:c000:250:1bb::1";
  const struct {
    const char* name;
    std::vector<uint8_t> request, reply;
    bool udp;
  } kinds[] = {
      {"IPv4 TCP", test::TcpPacket(client, server, 1, "GET / HTTP/1.1\r\n"),
       test::TcpPacket(server, client, 9, "HTTP/1.1 200 OK\r\n"), false},
      {"IPv4 UDP", test::UdpPacket(client, server, "initial"),
       test::UdpPacket(server, client, "handshake"), true},
      {"IPv6 TCP", test::Tcp6Packet(v6client, 5000, "2001:db8::80", 443, 1, "GET / HTTP/1.1\r\n"),
       test::Tcp6Packet("2001:db8::80", 443, v6client, 5000, 9, "HTTP/1.1 200 OK\r\n"), false},
      {"IPv6 UDP",
       test::Ipv6Packet(v6client, "2001:db8::80", 17, test::UdpDatagram(5000, 443, "initial")),
       test::Ipv6Packet("2001:db8::80", v6client, 17, test::UdpDatagram(443, 5000, "handshake")),
       true},
  };
  auto find = [](const std::vector<uint8_t>& ip, bool udp, int version) -> FlowRecord* {
    PacketView p;
    EXPECT_EQ(DecodeIpPacket(version, ip.data(), static_cast<int>(ip.size()), &p), kDecodeOk);
    UserRecord* user = &Users().unauthenticated;
    if (udp) {
      EXPECT_EQ(FindOrCreateFlow(p, static_cast<int>(ip.size()), user, UserSide::kNone), nullptr);
      return FindOrCreateUdpFlow(p, user, UserSide::kNone);
    }
    EXPECT_EQ(FindOrCreateUdpFlow(p, user, UserSide::kNone), nullptr);
    return FindOrCreateFlow(p, static_cast<int>(ip.size()), user, UserSide::kNone);
  };
  std::vector<FlowRecord*> flows;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const int version = k.request[0] >> 4;
    FlowRecord* flow = find(k.request, k.udp, version);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->protocol, k.udp ? 17 : 6);
    EXPECT_EQ(flow->addressLength, version == 6 ? 16 : 4);
    EXPECT_EQ(flow->portB[1], 443 & 0xFF);
    for (FlowRecord* other : flows) EXPECT_NE(flow, other);
    flows.push_back(flow);
    EXPECT_EQ(find(k.reply, k.udp, version), flow);
  }
  EXPECT_EQ(FlowsInUse(), 4);
  RebuildFlowKeys();
  for (size_t i = 0; i < flows.size(); ++i) {
    SCOPED_TRACE(kinds[i].name);
    EXPECT_EQ(find(kinds[i].reply, kinds[i].udp, kinds[i].request[0] >> 4), flows[i]);
  }
  EXPECT_EQ(FlowsInUse(), 4);
  uint8_t key[kMaxFlowKeyLength];
  EXPECT_EQ(MakeFlowKey(flows[3]->addressA, flows[3]->portA, flows[3]->addressB, flows[3]->portB,
                        16, 17, key),
            kMaxFlowKeyLength);
}

// Users are IPv4 addresses: an IPv6 packet belongs to none, whatever its address bytes hold.
TEST_F(FlowTableTest, Ipv6PacketsBelongToNoUser) {
  ASSERT_EQ(AddUser(UserFileRecord({10, 0, 0, 7}).data()), 1);
  const std::vector<uint8_t> ip = test::Tcp6Packet("a00:7::1", 40000, "a00:7::2", 80, 1, "GET /");
  PacketView p;
  ASSERT_EQ(DecodeIpv6Packet(ip.data(), static_cast<int>(ip.size()), &p), kDecodeOk);
  UserSide side = UserSide::kSource;
  EXPECT_EQ(FindUser(p, &side), nullptr);
  EXPECT_EQ(side, UserSide::kNone);
}

TEST_F(FlowTableTest, UserFoundOnEitherSideStoresItsOwnSideFirst) {
  ASSERT_EQ(AddUser(UserFileRecord({192, 0, 2, 80}).data()), 1);
  test::TcpFrameRecipe request;  // 10.0.0.7:40000 -> 192.0.2.80:80, user is the destination
  request.payload = "GET / HTTP/1.1\r\n";
  UserSide side;
  const PacketView& p = Decode(request);
  UserRecord* user = FindUser(p, &side);
  ASSERT_EQ(user, &Users().users[0]);
  EXPECT_EQ(side, UserSide::kDestination);
  FlowRecord* flow = FindOrCreateFlow(p, L(), user, side);
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->addressA[0], 192);
  EXPECT_EQ(flow->portA[1], 80);
  EXPECT_EQ(flow->addressB[0], 10);
  const PacketView& r = Decode(test::Reply(request, "HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(FindUser(r, &side), user);
  EXPECT_EQ(side, UserSide::kSource);
  EXPECT_EQ(FindOrCreateFlow(r, L(), user, side), flow);
  test::TcpFrameRecipe stranger;
  stranger.destination = {198, 51, 100, 1};
  EXPECT_EQ(FindUser(Decode(stranger), &side), nullptr);
  EXPECT_EQ(side, UserSide::kNone);
}

TEST_F(FlowTableTest, ExpiryReleasesOnlyFlowsIdleForMoreThanTheAge) {
  FlowRecord* old = Flow(40001);
  SetClockSeconds(1000010);
  FlowRecord* fresh = Flow(40002);
  SetClockSeconds(1000040);  // old is idle 40 s, fresh 30 s: exactly the age stays
  ExpireFlows(30);
  EXPECT_EQ(FlowsInUse(), 1);
  EXPECT_EQ(Users().unauthenticated.flowHead, FlowNumber(fresh));
  EXPECT_EQ(Flow(40002), fresh);                      // still found
  FlowRecord* again = Flow(40001);                    // a new conversation record
  EXPECT_EQ(FlowNumber(again), FlowNumber(old) + 2);  // old went to the free list's tail
}

TEST_F(FlowTableTest, The1002ndNewFlowTriggersTheExpiry) {
  for (int i = 0; i < 1001; ++i) ASSERT_NE(Flow(static_cast<uint16_t>(1000 + i)), nullptr);
  EXPECT_EQ(NewFlowCounter(), 1001);
  EXPECT_EQ(FlowsInUse(), 1001);
  SetClockSeconds(1000031);  // every earlier flow is now idle for more than 30 s
  FlowRecord* trigger = Flow(5000);
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(NewFlowCounter(), 0);
  EXPECT_EQ(FlowsInUse(), 1);  // only the flow that triggered it remains
  EXPECT_EQ(Flow(5000), trigger);
  EXPECT_EQ(NewFlowCounter(), 0);  // finding it again is not a new flow
  ASSERT_NE(Flow(5001), nullptr);
  EXPECT_EQ(NewFlowCounter(), 1);
}

// Few new flows: the expiry still runs once its period has passed, and gives back what the idle
// flows kept outside their records (here a kept body).
TEST_F(FlowTableTest, ANewFlowAfterTheExpiryPeriodReleasesIdleFlows) {
  FlowRecord* done = Flow(40001);
  ASSERT_EQ(StartBodyKeep(FlowNumber(done)), 1);
  SetClockSeconds(1000000 + kFlowExpiryPeriodSeconds - 1);
  ASSERT_NE(Flow(40002), nullptr);  // within the period: nothing expires
  EXPECT_EQ(FlowsInUse(), 2);
  SetClockSeconds(1000031);
  EXPECT_NE(Flow(40002), nullptr);  // a known flow is no new flow: still nothing expires
  EXPECT_EQ(FlowsInUse(), 2);
  EXPECT_EQ(BodyKeepsInUse(), 1);
  ASSERT_NE(Flow(40003), nullptr);  // the period has passed: the flow idle 31 s goes
  EXPECT_EQ(FlowsInUse(), 2);
  EXPECT_EQ(BodyKeepsInUse(), 0);
  EXPECT_EQ(NewFlowCounter(), 3);  // the thousand-flow count goes on as before
  SetClockSeconds(1000031 + kFlowExpiryPeriodSeconds - 1);
  ASSERT_NE(Flow(40004), nullptr);  // a new period began with that expiry
  EXPECT_EQ(FlowsInUse(), 3);
  SetClockSeconds(999000);  // a clock set back starts the period anew
  ASSERT_NE(Flow(40005), nullptr);
  EXPECT_EQ(FlowsInUse(), 4);
}

TEST_F(FlowTableTest, FullTableOfFreshFlowsIsResetAndTheNewFlowTakesRecord0) {
  // Fill all records with fresh flows, from several client addresses.
  test::TcpFrameRecipe segment;
  segment.payload = "x";
  for (int i = 0; i < kMaxFlows; ++i) {
    segment.source = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    segment.sourcePort = static_cast<uint16_t>(1024 + i);
    ASSERT_NE(Create(segment), nullptr) << i;
    if (i % 1000 == 999) SetClockSeconds(1000000 + 1 + i / 30000);  // all within 3 seconds
  }
  EXPECT_EQ(FlowsInUse(), kMaxFlows);
  EXPECT_EQ(FreeListHead(), -1);
  segment.source = {172, 16, 0, 1};
  FlowRecord* flow = Create(segment);
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(FlowNumber(flow), 0);
  EXPECT_EQ(FlowsInUse(), 1);
  EXPECT_EQ(Users().unauthenticated.flowCount, 1);
}

TEST_F(FlowTableTest, ReleaseAndResetRemoveBodyFilesAndHeldSegments) {
  FlowRecord* flow = Flow(40000);
  const int number = FlowNumber(flow);
  const std::filesystem::path gz = dir_.path() / "temp" / "000000.gz";
  const std::filesystem::path dechunked = dir_.path() / "temp" / "000000.dechunked.gz";
  const std::filesystem::path other = dir_.path() / "temp" / "keep.txt";
  for (const auto& p : {gz, dechunked, other}) std::ofstream(p) << "body";
  auto* held = static_cast<HeldSegment*>(ZenMalloc(kHeldSegmentBlockBytes));
  ASSERT_NE(held, nullptr);
  held->next = nullptr;
  BodyFlows()[flow].heldSegments = held;
  EXPECT_EQ(ReleaseFlow(&Users().unauthenticated, flow), nullptr);
  EXPECT_FALSE(std::filesystem::exists(gz));
  EXPECT_FALSE(std::filesystem::exists(dechunked));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(BodyFlows()[flow].heldSegments, nullptr);
  EXPECT_EQ(ZenMalloc(kHeldSegmentBlockBytes), held);  // the block went back to the pool
  // A cleaned record is not cleaned twice: a file written now survives a reset...
  std::ofstream(gz) << "body";
  ResetFlowTable();
  EXPECT_TRUE(std::filesystem::exists(gz));
  // ...until the record is taken for a new conversation and released again.
  FlowRecord* reused = FlowAt(number);
  Flow(40001);
  EXPECT_EQ(BodyFlows()[reused].filesCleaned, 0);
  ResetFlowTable();
  EXPECT_FALSE(std::filesystem::exists(gz));
}

TEST_F(FlowTableTest, OneClientHoldsAtMostItsShareOfTheTable) {
  test::TcpFrameRecipe other;
  other.source = {10, 0, 0, 9};
  other.payload = "x";
  FlowRecord* kept = Create(other);
  ASSERT_NE(kept, nullptr);
  const int keptNumber = FlowNumber(kept);
  // One client opens more conversations than its share (through expiries, which count anew).
  test::TcpFrameRecipe flood;
  flood.payload = "x";
  for (int i = 0; i < kMaxFlowsPerClient + 10; ++i) {
    flood.sourcePort = static_cast<uint16_t>(1024 + i);
    ASSERT_NE(Create(flood), nullptr) << i;
  }
  EXPECT_EQ(ClientFlows(flood.source.data(), 4), kMaxFlowsPerClient);
  EXPECT_EQ(ClientFlows(other.source.data(), 4), 1);
  EXPECT_EQ(FlowsInUse(), kMaxFlowsPerClient + 1);
  // Its own oldest conversations gave way; the other client's record is found as it was.
  EXPECT_EQ(FlowNumber(Create(other)), keptNumber);
  EXPECT_EQ(FlowsInUse(), kMaxFlowsPerClient + 1);
  flood.sourcePort = 1024;
  Create(flood);  // the first, given up: a new record, and the oldest left gives way for it
  EXPECT_EQ(FlowsInUse(), kMaxFlowsPerClient + 1);
  EXPECT_EQ(ClientFlows(flood.source.data(), 4), kMaxFlowsPerClient);
}

TEST_F(FlowTableTest, ResetKeepsUsersButEmptiesTheirFlowLists) {
  ASSERT_EQ(AddUser(UserFileRecord({10, 0, 0, 7}).data()), 1);
  test::TcpFrameRecipe segment;
  segment.payload = "GET /";
  UserSide side;
  const PacketView& p = Decode(segment);
  UserRecord* user = FindUser(p, &side);
  ASSERT_NE(FindOrCreateFlow(p, L(), user, side), nullptr);
  EXPECT_EQ(user->flowCount, 1);
  ResetFlowTable();
  EXPECT_EQ(Users().count, 1);
  EXPECT_EQ(user->flowHead, -1);
  EXPECT_EQ(user->flowCount, 0);
  EXPECT_EQ(FindUser(p, &side), user);
  EXPECT_EQ(FlowsInUse(), 0);
}

// A release hook records which flows it was given; the reset hook counts its calls.
struct HookLog {
  std::vector<int> released;
  int resets = 0;
};
HookLog g_hookLog;
void LogRelease(FlowRecord* flow) noexcept { g_hookLog.released.push_back(FlowNumber(flow)); }
void LogReset() noexcept { ++g_hookLog.resets; }

TEST_F(FlowTableTest, ReleaseHooksRunForEveryReleaseExpiryAndReset) {
  g_hookLog = HookLog{};
  ASSERT_EQ(AddFlowReleaseHook(LogRelease, LogReset), 1);
  EXPECT_EQ(AddFlowReleaseHook(LogRelease, LogReset), 0);  // once only
  EXPECT_EQ(AddFlowReleaseHook(nullptr, LogReset), -2);
  FlowRecord* first = Flow(40001);
  FlowRecord* second = Flow(40002);
  FlowRecord* third = Flow(40003);
  ReleaseFlow(&Users().unauthenticated, second);
  SetClockSeconds(1000031);
  third->lastSeen = NowSeconds();  // the analysis refreshes a flow on each packet
  ExpireFlows(30);
  EXPECT_EQ(g_hookLog.released, (std::vector<int>{FlowNumber(second), FlowNumber(first)}));
  EXPECT_EQ(g_hookLog.resets, 0);
  ResetFlowTable();
  EXPECT_EQ(g_hookLog.resets, 1);
  EXPECT_EQ(RemoveFlowReleaseHook(LogRelease), 1);
  EXPECT_EQ(RemoveFlowReleaseHook(LogRelease), 0);
  ResetFlowTable();
  EXPECT_EQ(g_hookLog.resets, 1);
}

// A released flow's key leaves the map at once: the conversation's next packet starts a new
// record instead of finding the freed one.
TEST_F(FlowTableTest, ReleasedFlowIsNotFoundAgain) {
  FlowRecord* flow = Flow(40000);
  ASSERT_NE(flow, nullptr);
  flow->scan.domainVerdict = 2;
  ReleaseFlow(&Users().unauthenticated, flow);
  EXPECT_EQ(FlowsInUse(), 0);
  FlowRecord* again = Flow(40000);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->scan.domainVerdict, 0);
  EXPECT_EQ(FlowsInUse(), 1);
  EXPECT_EQ(Users().unauthenticated.flowCount, 1);
  EXPECT_EQ(Flow(40000), again);
}

}  // namespace
}  // namespace qm
