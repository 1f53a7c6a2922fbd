// engine_fixture.h: a whole engine started on a fresh workspace per test, with every unit back
// at its start state, and helpers that send packets through AnalysePacket and read the URL log.
// Header-only: only the test programs that link the engine include it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/control/engine_startup.h"
#include "engine/flow/blocked_flows.h"
#include "engine/flow/flow_table.h"
#include "engine/judge/names/name_decision.h"
#include "engine/proto/http/body_files.h"
#include "engine/records/categories.h"
#include "engine/records/category_sources.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/records/users.h"
#include "engine/support/clock.h"
#include "engine/support/engine_lock.h"
#include "engine/support/messages.h"
#include "engine/support/workspace.h"
#include "engine/verdict/analysis_start.h"
#include "engine/verdict/verdict.h"
#include "tests/common/packet_builder.h"
#include "tests/common/password_rounds.h"
#include "tests/common/test_workspace.h"
#include "tests/common/url_log_rows.h"

namespace qm::test {

inline constexpr int64_t kTestStart = 1700000000;

// A users-file record: address, configuration, own strength, peer-to-peer and content switches.
struct TestUser {
  uint8_t address[4];
  uint8_t configuration;
  uint8_t strength;
  uint8_t p2p;
  uint8_t content;
};

inline void ResetEngineUnits() {
  CloseUrlLog();
  ResetDomainListState();
  ResetSettingsStore();
  ResetUsers();
  AnalysisStartState();
  CategorySourcesStartState();
  CategoriesStartState();
  NameDecisionStartState();
  UseSystemClock();
}

// Writes the users file of the workspace below `folder` (before Initialize reads it).
inline void WriteUsersFile(const std::string& folder, const std::vector<TestUser>& users) {
  const std::string temp = folder + "/temp";
  ::mkdir(temp.c_str(), 0700);
  std::string bytes;
  for (const TestUser& u : users) {
    std::string record(256, '\0');
    record[4] = static_cast<char>(u.strength);
    for (int i = 0; i < 4; ++i)
      record[static_cast<size_t>(5 + i)] = static_cast<char>(u.address[i]);
    record[9] = static_cast<char>(u.configuration);
    record[10] = static_cast<char>(u.p2p);
    record[11] = static_cast<char>(u.content);
    bytes += record;
  }
  std::FILE* f = std::fopen((temp + "/userfile").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

class EngineTest : public ::testing::Test {
 protected:
  // Every conversation forgotten: the flow table reset, and the blocked conversations it then
  // remembers forgotten too, so the next packet on any addresses and ports starts afresh.
  static void ForgetConversations() {
    ResetFlowTable();
    BlockedFlowsStartState();
  }

  void SetUp() override {
    ResetEngineUnits();
    SetMessageSink([this](const std::string& text) { messages_.push_back(text); });
    if (!users_.empty()) WriteUsersFile(dir_.str(), users_);
    Initialize(dir_.str(), 0);
    SetClockSeconds(kTestStart);
    Configure(50, 1, 1, 2);
  }
  void TearDown() override {
    ResetEngineUnits();
    SetMessageSink({});
  }

  // Global settings: strength, peer-to-peer switch, content switch, unauthenticateduser.
  static void Configure(int strength, int p2p, int content, int unauthenticated) {
    const EngineGuard guard(EngineLock());
    ChangeSettings(strength, p2p);
    Settings().bytes[kContentFilterOffset] = static_cast<uint8_t>(content);
    Settings().bytes[kUnauthenticatedUserOffset] = static_cast<uint8_t>(unauthenticated);
  }

  static int32_t Analyse(const std::vector<uint8_t>& ip, int ipVersion = 4,
                         bool forThisHost = false) {
    const EngineGuard guard(EngineLock());
    AnalysePacket(ip.data(), static_cast<int>(ip.size()), ipVersion, forThisHost);
    return PacketVerdict();
  }

  static std::vector<UrlRow> UrlRows() { return UrlLogRows(); }

  static bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }
  static std::string BodyFile(const FlowRecord* flow, bool dechunked) {
    return BodyFilePath(FlowNumber(flow), dechunked);
  }

  TempDir dir_;
  std::vector<TestUser> users_;  // set in a derived SetUp before EngineTest::SetUp
  std::vector<std::string> messages_;
};

}  // namespace qm::test
