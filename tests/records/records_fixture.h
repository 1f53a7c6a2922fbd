// records_fixture.h: a fresh workspace per test with every store back at its start state.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/records/statistics.h"
#include "engine/records/url_log.h"
#include "engine/records/users.h"
#include "engine/support/engine_lock.h"
#include "engine/support/messages.h"
#include "engine/support/workspace.h"
#include "tests/common/password_rounds.h"
#include "tests/common/test_workspace.h"

namespace qm::test {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStores();
    SetMessageSink([this](const std::string& text) { messages_.push_back(text); });
    ASSERT_EQ(BuildWorkspace(dir_.str()), 1);
  }
  void TearDown() override {
    ResetStores();
    SetMessageSink({});
  }

  // The record steps of engine start-up, in their order.
  void Start() {
    const EngineGuard guard(EngineLock());
    OpenUrlLog();
    LoadSettings();
    LoadUsers();
  }
  // As after the process ended and the engine started again on the same folder.
  void Restart() {
    ResetStores();
    Start();
  }

  std::string File(const std::string& name) const { return Workspace().tempFolder + "/" + name; }

  static void ResetStores() {
    CloseUrlLog();
    SetUrlLogWaits(false);
    StatisticsStartState();
    ResetDomainListState();
    ResetSettingsStore();
    ResetUsers();
  }

  TempDir dir_;
  std::vector<std::string> messages_;
};

}  // namespace qm::test
