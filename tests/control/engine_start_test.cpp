// engine_start_test.cpp: the one start of a host. A workspace that cannot be used, state that
// cannot be trusted or a category without a list ends it with the reason; the service alone
// filters on without a workspace it could not make, never on one it refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/control/engine_startup.h"
#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/memory_source.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

class EngineStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetEngineUnits();
    SetMessageSink([this](const std::string& text) { messages_.push_back(text); });
  }
  void TearDown() override {
    test::ResetEngineUnits();
    SetMessageSink({});
  }

  struct Outcome {
    int result = 99;
    std::string error;
    bool capturing = false;  // the control's Initialize ran: its capture thread started
  };
  static Outcome Start(const EngineStartOptions& options) {
    MemorySource source;
    CQuillmeshCtrl control(source);
    Outcome outcome;
    outcome.result = StartEngine(control, options, &outcome.error);
    outcome.capturing = control.Initialized();
    StopEngine(options);
    return outcome;
  }
  std::string Messages() const {
    std::string all;
    for (const std::string& m : messages_) all += m + "\n";
    return all;
  }

  test::TempDir dir_;
  std::vector<std::string> messages_;
};

TEST_F(EngineStartTest, WhatCannotBeUsedEndsTheStartWithTheReason) {
  enum class Setup { kFileAtWorkspace, kFileAtTemp, kFifoSettings, kForeign, kUnknownCategory };
  const struct {
    const char* name;
    Setup setup;
    bool partial;  // EngineStartOptions::partialStartAllowed (the service)
    int result;
    const char* error;    // the start of `error`; "" for none
    const char* message;  // a part of the messages shown; "" for none expected
    bool capturing;
  } cases[] = {
      {"a file at the workspace", Setup::kFileAtWorkspace, false, kEngineNoWorkspace,
       "the workspace WS is not a folder", "", false},
      {"a file at its temp folder", Setup::kFileAtTemp, false, kEngineNoWorkspace,
       "the workspace WS/temp is not a folder", "", false},
      {"the service without its temp folder", Setup::kFileAtTemp, true, kEngineStarted, "",
       "WS/temp is not a folder; the engine runs without its stored state", true},
      {"a FIFO for the settings", Setup::kFifoSettings, false, kEngineStateRefused,
       "the state in WS/temp was refused", "WS/temp/globalfile is not a regular file", false},
      {"the service with a FIFO for the settings", Setup::kFifoSettings, true, kEngineStateRefused,
       "the state in WS/temp was refused", "WS/temp/globalfile is not a regular file", false},
      {"the service on another user's workspace", Setup::kForeign, true, kEngineStateRefused,
       "the state in WS/temp was refused",
       "The workspace folder WS/temp belongs to another user; the engine does not start on it",
       false},
      {"a chosen category without a list", Setup::kUnknownCategory, false, kEngineUnknownCategory,
       "no category list named nope in ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string ws = dir.str() + "/ws";
    auto named = [&ws](std::string text) {
      for (size_t at; (at = text.find("WS")) != std::string::npos;) text.replace(at, 2, ws);
      return text;
    };
    EngineStartOptions options;
    options.workspace = ws;
    options.partialStartAllowed = c.partial;
    switch (c.setup) {
      case Setup::kFileAtWorkspace:
        std::ofstream(ws) << "not a folder";
        break;
      case Setup::kFileAtTemp:
        ASSERT_EQ(::mkdir(ws.c_str(), 0700), 0);
        std::ofstream(ws + "/temp") << "not a folder";
        break;
      case Setup::kFifoSettings:
        ASSERT_EQ(::mkdir(ws.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((ws + "/temp").c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo((ws + "/temp/globalfile").c_str(), 0600), 0);
        break;
      case Setup::kForeign:
        if (::geteuid() != 0) continue;  // only root can give a folder away
        ASSERT_EQ(::mkdir(ws.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((ws + "/temp").c_str(), 0700), 0);
        ASSERT_EQ(::chown((ws + "/temp").c_str(), 65534, 65534), 0);
        break;
      case Setup::kUnknownCategory:
        options.categories = CategoryStart::kChosen;
        options.chosen = {"adult", "nope"};
        break;
    }
    messages_.clear();
    const Outcome outcome = Start(options);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.error.rfind(named(c.error), 0), 0u) << outcome.error;
    if (*c.error == '\0') {
      EXPECT_EQ(outcome.error, "");
    }
    if (*c.message != '\0') {
      EXPECT_NE(Messages().find(named(c.message)), std::string::npos) << Messages();
    }
    EXPECT_EQ(outcome.capturing, c.capturing);
    test::ResetEngineUnits();
  }
}

// Missing folders are made private, as the workspace itself; a chosen set of categories takes
// the place of the stored one (a first start would enable adult).
TEST_F(EngineStartTest, MakesMissingFoldersPrivateAndEnablesTheChosenCategories) {
  EngineStartOptions options;
  options.workspace = dir_.str() + "/made/here";
  options.categories = CategoryStart::kChosen;
  options.chosen = {"gambling"};
  MemorySource source;
  CQuillmeshCtrl control(source);
  std::string error;
  ASSERT_EQ(StartEngine(control, options, &error), kEngineStarted) << error;
  for (const char* folder : {"/made", "/made/here", "/made/here/temp"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir_.str() + folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_TRUE(control.Initialized());
  const EngineGuard guard(EngineLock());
  EXPECT_TRUE(CategoryEnabled("gambling"));
  EXPECT_FALSE(CategoryEnabled("adult"));
  EXPECT_TRUE(NameScoring());
}

}  // namespace
}  // namespace qm
