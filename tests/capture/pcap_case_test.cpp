// pcap_case_test.cpp: the capture regressions of tests/pcap/<case>/: each input.pcap through
// the frame handling with the case's settings; the dropped frames (with what the engine sent in
// their place) and the URL log rows must match expected.txt (QM_UPDATE_EXPECTED=1 rewrites it for
// review).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "engine/judge/names/name_decision.h"
#include "engine/records/categories.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/frame_feeder.h"

namespace qm {
namespace {

const std::filesystem::path kCases = std::filesystem::path(QM_SOURCE_DIR) / "tests" / "pcap";

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(kCases, ignored)) {
    if (std::filesystem::exists(entry.path() / "input.pcap")) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CaptureCase : public test::EngineTest, public testing::WithParamInterface<std::string> {
 protected:
  // setup.txt: one setting per line: "strength N", "p2p N", "default-action N",
  // "allow NAME", "block NAME", "categories shipped" (the shipped category lists, all on).
  void ApplySetup(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string key, value;
    int strength = 62, p2p = 1;
    while (in >> key >> value) {
      if (key == "categories" && value == "shipped") {  // takes the engine lock itself
        ASSERT_GT(StartNameDecision(ShippedListsFolder()), 0);
        continue;
      }
      const EngineGuard guard(EngineLock());
      if (key == "strength")
        strength = std::stoi(value);
      else if (key == "p2p")
        p2p = std::stoi(value);
      else if (key == "default-action")
        setDefaultAction(std::stoi(value));
      else if (key == "allow")
        ASSERT_EQ(addDomain(value.c_str(), 0), 1);
      else if (key == "block")
        ASSERT_EQ(addDomain(value.c_str(), 1), 1);
      else
        FAIL() << "unknown setting " << key;
    }
    Configure(strength, p2p, 1, 2);
  }
};

TEST_P(CaptureCase, MatchesExpected) {
  const std::filesystem::path dir = kCases / GetParam();
  ApplySetup(dir / "setup.txt");
  const PcapFile file = ReadPcap((dir / "input.pcap").string());
  ASSERT_TRUE(file.ok()) << file.error;
  test::FrameFeeder feeder;
  std::string got;
  for (const PcapFrame& f : file.frames) {
    if (feeder.Handle(f.bytes, f.seconds) == kPacketHandledDropped) {
      got += "drop " + std::to_string(f.number) + feeder.TakeAnswers() + "\n";
    }
  }
  for (const test::UrlRow& row : UrlRows()) {
    got += "log " + std::to_string(row.type) + " " + row.address + " " + row.url + "\n";
  }
  const std::filesystem::path expected = dir / "expected.txt";
  if (const char* update = std::getenv("QM_UPDATE_EXPECTED"); update && update[0] == '1') {
    std::ofstream(expected, std::ios::binary) << got;
  }
  EXPECT_EQ(got, test::ReadFileBytes(expected.string()));
}

INSTANTIATE_TEST_SUITE_P(Pcap, CaptureCase, testing::ValuesIn(CaseNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qm
