// analyse_packet_fuzz.cpp: arbitrary IPv4 and IPv6 packets, alone or as TCP segments of four
// conversations (over either version), through AnalysePacket on a real engine (workspace in a
// temporary folder, URL log included).
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/control/engine_startup.h"
#include "engine/flow/blocked_url_cache.h"
#include "engine/flow/flow_table.h"
#include "engine/proto/http/response_header.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "engine/records/settings_store.h"
#include "engine/support/clock.h"
#include "engine/support/engine_lock.h"
#include "engine/verdict/verdict.h"
#include "fuzz/fuzz_input.h"

namespace {

struct Conversation {
  uint8_t client[4];
  uint8_t clientPort[2];
  uint8_t server[4];
  uint8_t serverPort[2];
};
constexpr Conversation kConversations[qm::fuzz::kFlows] = {
    {{10, 0, 0, 2}, {0x9C, 0x40}, {93, 184, 216, 34}, {0, 80}},
    {{10, 0, 0, 2}, {0x9C, 0x41}, {93, 184, 216, 34}, {0, 80}},
    {{10, 0, 0, 3}, {0xC0, 0x01}, {198, 51, 100, 7}, {0x1A, 0xE1}},
    {{192, 168, 1, 9}, {0xD4, 0x31}, {203, 0, 113, 5}, {0, 80}},
};

uint8_t g_packet[65535];  // one packet at a time, like a queue read
int64_t g_clock = 1700000000;

// The conversation over IPv6: 2001:db8:: and the IPv4 address in the last four bytes, the TCP
// header behind an 8-byte destination-options header.
int BuildSegment6(const qm::fuzz::FuzzRecord& r) {
  const Conversation& c = kConversations[r.op & 3];
  const bool fromServer = (r.op & 4) != 0;
  const int payload = r.length - 4 > 65535 - 68 ? 65535 - 68 : r.length - 4;
  const int total = 68 + payload;
  std::memset(g_packet, 0, 68);
  g_packet[0] = 0x60;
  g_packet[4] = static_cast<uint8_t>((total - 40) >> 8);
  g_packet[5] = static_cast<uint8_t>(total - 40);
  g_packet[6] = 60;  // destination options
  g_packet[7] = 64;
  for (uint8_t* address : {g_packet + 8, g_packet + 24}) {
    address[0] = 0x20;
    address[1] = 0x01;
    address[2] = 0x0d;
    address[3] = 0xb8;
  }
  std::memcpy(g_packet + 20, fromServer ? c.server : c.client, 4);
  std::memcpy(g_packet + 36, fromServer ? c.client : c.server, 4);
  g_packet[40] = 6;  // then TCP
  g_packet[42] = 1;  // PadN over the rest of the header
  g_packet[43] = 4;
  uint8_t* tcp = g_packet + 48;
  std::memcpy(tcp, fromServer ? c.serverPort : c.clientPort, 2);
  std::memcpy(tcp + 2, fromServer ? c.clientPort : c.serverPort, 2);
  std::memcpy(tcp + 4, r.body, 4);
  tcp[12] = 0x50;
  tcp[13] = 0x18;
  std::memcpy(g_packet + 68, r.body + 4, static_cast<size_t>(payload));
  return total;
}

int BuildSegment(const qm::fuzz::FuzzRecord& r) {
  const Conversation& c = kConversations[r.op & 3];
  const bool fromServer = (r.op & 4) != 0;
  if (r.length < 4) return 0;
  if ((r.op & qm::fuzz::kIpv6) != 0) return BuildSegment6(r);
  const int payload = r.length - 4 > 65535 - 40 ? 65535 - 40 : r.length - 4;
  const int total = 40 + payload;
  std::memset(g_packet, 0, 40);
  g_packet[0] = 0x45;
  g_packet[2] = static_cast<uint8_t>(total >> 8);
  g_packet[3] = static_cast<uint8_t>(total);
  g_packet[8] = 64;
  g_packet[9] = 6;
  std::memcpy(g_packet + 12, fromServer ? c.server : c.client, 4);
  std::memcpy(g_packet + 16, fromServer ? c.client : c.server, 4);
  std::memcpy(g_packet + 20, fromServer ? c.serverPort : c.clientPort, 2);
  std::memcpy(g_packet + 22, fromServer ? c.clientPort : c.serverPort, 2);
  std::memcpy(g_packet + 24, r.body, 4);
  g_packet[32] = 0x50;
  g_packet[33] = 0x18;
  std::memcpy(g_packet + 40, r.body + 4, static_cast<size_t>(payload));
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char folder[] = "/tmp/qm-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  qm::Initialize(folder, 0);
  const qm::EngineGuard guard(qm::EngineLock());
  qm::SettingsRecord& s = qm::Settings();
  s.bytes[4] = 50;   // strength: threshold 50
  s.bytes[389] = 1;  // peer-to-peer blocking on
  s.bytes[390] = 1;  // content filter on
  s.bytes[391] = 2;  // unknown addresses filtered
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qm::EngineGuard guard(qm::EngineLock());
  // Each input starts from empty tables, so a finding replays on its own.
  qm::ResetFlowTable();
  qm::ResponseHeaderStartState();
  qm::TlsGatherStartState();
  qm::BlockedUrlCacheStartState();
  qm::VerdictStartState();
  g_clock = 1700000000;
  qm::fuzz::ForEachRecord(data, size, [](const qm::fuzz::FuzzRecord& r) {
    int length;
    if ((r.op & qm::fuzz::kRawPacket) != 0) {
      length = r.length;
      std::memcpy(g_packet, r.body, static_cast<size_t>(length));
    } else {
      g_clock += (r.op >> 3) & 7;
      length = BuildSegment(r);
      if (length == 0) return;
    }
    qm::SetClockSeconds(g_clock);
    qm::AnalysePacket(g_packet, length, (r.op & qm::fuzz::kIpv6) != 0 ? 6 : 4);
    const int32_t verdict = qm::PacketVerdict();
    if (verdict != 0 && verdict != 1) abort();
  });
  return 0;
}
