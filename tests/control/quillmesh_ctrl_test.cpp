// quillmesh_ctrl_test.cpp: the control's operations through the dispatch table, their result
// widths, the events and the lock they are fired under, and calls made before Initialize.
#include "engine/control/quillmesh_ctrl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/source/memory_source.h"
#include "interface/operation_table.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/operation_script.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using V = DispatchValue;

// True when another thread could take the EngineLock right now.
bool LockFreeForOthers() {
  bool free = false;
  std::thread other([&] {
    free = EngineLock().try_lock();
    if (free) EngineLock().unlock();
  });
  other.join();
  return free;
}

struct RecordingSink : QuillmeshEvents {
  struct Name {
    std::string name;
    int16_t action;
  };
  std::vector<Name> names;
  std::vector<std::pair<int16_t, int32_t>> counts;
  int unexpected = 0;
  std::function<void()> onName;   // run inside OneDomain2
  std::function<void()> onCount;  // run inside UpdateDomainCount2

  void OneDomain2(const std::string& domain, int16_t action) override {
    names.push_back({domain, action});
    if (onName) onName();
  }
  void UpdateDomainCount2(int16_t action, int32_t count) override {
    counts.emplace_back(action, count);
    if (onCount) onCount();
  }
  void PageBlocked(const std::string&) override { ++unexpected; }
  void OneDomain(const std::string&) override { ++unexpected; }
  void UpdateDomainCount(int16_t, int16_t) override { ++unexpected; }
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetEngineUnits();
    SetMessageSink([this](const std::string& text) { messages_.push_back(text); });
    ctrl_ = std::make_unique<CQuillmeshCtrl>(source_);
    ctrl_->SetEventSink(&sink_);
    ctrl_->Initialize(dir_.str(), 0);
  }
  void TearDown() override {
    ctrl_.reset();
    test::ResetEngineUnits();
    SetMessageSink({});
  }

  // Looks `name` up, invokes it by the identifier found and returns the typed result.
  V Call(const char* name, std::vector<V> args) {
    OperationId id{};
    EXPECT_EQ(LookupOperation(name, &id), kDispatchOk) << name;
    V result;
    result.number = -99999;
    EXPECT_EQ(ctrl_->Call(id, args, &result), kDispatchOk) << name;
    return result;
  }

  std::string Path(const char* name) const { return (dir_.path() / name).string(); }

  test::TempDir dir_;
  MemorySource source_;
  RecordingSink sink_;
  std::unique_ptr<CQuillmeshCtrl> ctrl_;
  std::vector<std::string> messages_;
};

// One script over every operation: each call goes by name to its identifier and back with the
// result type of its row and the value the engine gives.
TEST_F(ControlTest, EveryOperationByNameAndIdentifier) {
  const test::ScriptFiles files(dir_.str());
  std::vector<test::OperationStep> steps = test::EveryOperationScript(files, "brisk");
  std::set<std::string> named;
  for (const test::OperationStep& s : steps) {
    SCOPED_TRACE(s.name);
    named.insert(s.name);
    const V got = Call(s.name, s.args);
    EXPECT_EQ(got.type, s.expected.type);
    EXPECT_EQ(got.number, s.expected.number);
    EXPECT_EQ(got.text, s.expected.text);
  }
  // The figures of an idle engine; the capture loop's rounds only grow.
  const V status = Call("GetStatus", {});
  named.insert("GetStatus");
  EXPECT_EQ(status.type, ValueType::kText);
  EXPECT_EQ(status.text.rfind("flows=0 domain_flows=0 content_flows=0 p2p_flows=0 url_log_rows=0 "
                              "capture_rounds=",
                              0),
            0u)
      << status.text;
  EXPECT_GE(StatusField(status.text, "capture_rounds"), 0);
  EXPECT_EQ(StatusField(status.text, "url_log_lost"), 0);
  // GenLogHTML's page as text: its result's line, then the same page the file holds.
  const V page =
      Call("GetLogPage", {V::Text("01/01/2020"), V::Text("12/31/2030"), V::Text(""), V::I2(0)});
  named.insert("GetLogPage");
  EXPECT_EQ(page.type, ValueType::kText);
  EXPECT_EQ(page.text, "0\n" + test::ReadFileBytes(files.html));
  // Nothing counted yet: today's line and the last 24 hours, all zero, and no top names.
  const V statistics = Call("GetStatistics", {V::I2(1)});
  named.insert("GetStatistics");
  EXPECT_EQ(statistics.text.rfind("day ", 0), 0u) << statistics.text;
  EXPECT_NE(statistics.text.find(" 0 0 0 0 0\nhour "), std::string::npos) << statistics.text;
  EXPECT_EQ(statistics.text.find("name "), std::string::npos) << statistics.text;
  for (const OperationRow& op : kOperations) EXPECT_TRUE(named.count(op.name)) << op.name;

  EXPECT_EQ(Workspace().tempFolder, dir_.str() + "/temp");
  EXPECT_FALSE(fs::exists(files.elsewhere));
  EXPECT_EQ(test::ReadFileBytes(files.list), "example.org\r\n");
  EXPECT_TRUE(fs::exists(files.html));
  ASSERT_EQ(sink_.names.size(), 2u);
  EXPECT_EQ(sink_.names[0].name, "allowed.net");
  EXPECT_EQ(sink_.names[0].action, 0);
  EXPECT_EQ(sink_.names[1].name, "example.org");
  EXPECT_EQ(sink_.names[1].action, 1);
  EXPECT_EQ(sink_.unexpected, 0);
}

// More than 32,767 names: the 16-bit results are the low 16 bits, the 32-bit one the count.
// The import reports every 16th line without the lock held.
TEST_F(ControlTest, LongListThroughBothCountWidths) {
  constexpr int kNames = 40000;
  const std::string list = Path("long.txt");
  {
    std::ofstream out(list);
    for (int i = 0; i < kNames; ++i) out << "n" << i << ".example\n";
  }
  std::vector<bool> lockFree;
  sink_.onCount = [&] {
    if (lockFree.size() < 3) lockFree.push_back(LockFreeForOthers());
  };
  EXPECT_EQ(Call("LoadDomainsFromFile2", {V::Text(list), V::I2(1)}).number,
            static_cast<int16_t>(kNames));
  const V narrow = Call("getDomainListCount", {V::I2(1)});
  EXPECT_EQ(narrow.type, ValueType::kI2);
  EXPECT_EQ(narrow.number, static_cast<int16_t>(kNames));
  EXPECT_EQ(narrow.number, -25536);
  const V wide = Call("getDomainListCount2", {V::I2(1)});
  EXPECT_EQ(wide.type, ValueType::kI4);
  EXPECT_EQ(wide.number, kNames);

  ASSERT_EQ(sink_.counts.size(), static_cast<size_t>(kNames / 16));
  for (size_t i = 0; i < sink_.counts.size(); ++i) {
    EXPECT_EQ(sink_.counts[i].first, 1);
    EXPECT_EQ(sink_.counts[i].second, static_cast<int32_t>(16 * i + 1));
  }
  EXPECT_EQ(lockFree, std::vector<bool>(3, true));

  // Every imported name reached the list file, in order.
  const std::string saved = Path("saved.txt");
  ASSERT_EQ(ctrl_->SaveDomainFile(saved, 1), 1);
  std::ifstream in(saved);
  std::string name;
  int lines = 0;
  while (std::getline(in, name)) {
    if (name != "n" + std::to_string(lines) + ".example\r") break;
    ++lines;
  }
  EXPECT_EQ(lines, kNames);
}

// OneDomain2 arrives with the lock held, and a handler that calls operations is not blocked.
TEST_F(ControlTest, HandlerCallsOperationsFromInsideOneDomain2) {
  ASSERT_EQ(ctrl_->addDomain("one.example", 1), 1);
  ASSERT_EQ(ctrl_->addDomain("two.example", 1), 1);
  std::vector<int32_t> seen;
  bool lockHeld = false;
  sink_.onName = [&] {
    lockHeld = !LockFreeForOthers();
    seen.push_back(ctrl_->getDomainListCount2(1));
    ctrl_->setDefaultAction(static_cast<int16_t>(seen.size() % 2));
  };
  EXPECT_EQ(ctrl_->getDomainList(), 0);
  EXPECT_TRUE(lockHeld);
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(ctrl_->getDefaultAction(), 0);
}

// Failures at lookup or at the call, each with its own code, and the engine untouched.
TEST_F(ControlTest, UnknownNamesAndWrongArgumentsTouchNothing) {
  ctrl_->setDefaultAction(1);
  ASSERT_EQ(ctrl_->addDomain("kept.example", 1), 1);
  OperationId id = OperationId{77};
  for (const char* name : {"Nonexistent", "adddomain", "AddDomain", "", "addDomain "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LookupOperation(name, &id), kDispatchUnknownName);
    EXPECT_EQ(id, OperationId{77});
  }
  const struct {
    int32_t dispid;
    std::vector<V> args;
    int code;
  } cases[] = {
      {8, {}, kDispatchUnknownId},
      {99, {}, kDispatchUnknownId},  // past every identifier in use
      {0, {}, kDispatchUnknownId},
      {13, {V::I2(1), V::I2(1)}, kDispatchWrongType},
      {13, {V::Text("new.example"), V::I4(1)}, kDispatchWrongType},
      {13, {V::Text("new.example")}, kDispatchWrongCount},
      {13, {V::Text("new.example"), V::I2(1), V::I2(1)}, kDispatchWrongCount},
      {24, {V::Text("kept.example"), V{ValueType::kI2, 65537, {}}}, kDispatchValueOutOfRange},
      {21, {V::I4(0)}, kDispatchWrongType},
      {19, {V::Text("1")}, kDispatchWrongType},
      {15, {V::I2(0)}, kDispatchWrongCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dispid);
    V result = V::I2(5);
    EXPECT_EQ(ctrl_->Call(OperationId{c.dispid}, c.args, &result), c.code);
    EXPECT_EQ(result.number, 5);
  }
  // A descriptor stands only for a file argument.
  V result = V::I2(5);
  const V args[] = {V::Text("new.example"), V::I2(1)};
  EXPECT_EQ(ctrl_->Call(OperationId::kAddDomain, args, &result, 0), kDispatchWrongType);
  EXPECT_EQ(result.number, 5);
  EXPECT_EQ(ctrl_->getDefaultAction(), 1);
  EXPECT_EQ(ctrl_->getDomainListCount2(1), 1);
  EXPECT_EQ(ctrl_->getDomainListCount2(0), 0);
}

// A control that has not run Initialize answers 0 or empty text to every operation and
// changes nothing, even while another one runs the engine.
TEST_F(ControlTest, OperationsBeforeInitializeAnswerZeroAndChangeNothing) {
  ctrl_->setDefaultAction(1);
  ctrl_->ChangeSettings(40, 1);
  ASSERT_EQ(ctrl_->addDomain("kept.example", 0), 1);
  MemorySource otherSource;
  CQuillmeshCtrl fresh(otherSource);
  RecordingSink freshSink;
  fresh.SetEventSink(&freshSink);
  EXPECT_FALSE(fresh.Initialized());
  const std::string file = Path("never");
  for (const OperationRow& op : kOperations) {
    if (op.id == OperationId::kInitialize) continue;
    SCOPED_TRACE(op.name);
    std::vector<V> args;
    for (int i = 0; i < op.argumentCount; ++i) {
      const ArgumentRow& a = op.arguments[static_cast<size_t>(i)];
      if (a.type == ValueType::kI2)
        args.push_back(V::I2(0));
      else if (a.type == ValueType::kI4)
        args.push_back(V::I4(0));
      else if (a.file != FileUse::kNone)
        args.push_back(V::Text(file));
      else
        args.push_back(V::Text("kept.example"));
    }
    V result;
    result.number = -99999;
    ASSERT_EQ(fresh.Call(op.id, args, &result), kDispatchOk);
    EXPECT_EQ(result.type, op.result);
    EXPECT_EQ(result.number, 0);
    EXPECT_EQ(result.text, "");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(freshSink.names.empty());
  EXPECT_EQ(ctrl_->getDefaultAction(), 1);
  EXPECT_EQ(ctrl_->GetFilterStrength(), 40);
  EXPECT_EQ(ctrl_->GetP2PFlag(), 1);
  EXPECT_EQ(ctrl_->getDomainListCount2(0), 1);
  EXPECT_EQ(ctrl_->Authenticate("brisk"), 1);
  EXPECT_FALSE(otherSource.Queueing());
  EXPECT_FALSE(otherSource.InterfaceChangeEventRegistered());
}

// GetStatus's fields by name: whole names only, digits only.
TEST(StatusFieldTest, ReadsOneFieldByName) {
  const std::string status = "flows=12 domain_flows=3 content_flows=0 p2p_flows=x url_log_rows=";
  const struct {
    const char* name;
    int64_t value;
  } cases[] = {{"flows", 12},     {"domain_flows", 3},  {"content_flows", 0},
               {"p2p_flows", -1}, {"url_log_rows", -1}, {"rows", -1},
               {"", -1},          {"domain", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusField(status, c.name), c.value);
  }
}

}  // namespace
}  // namespace qm
