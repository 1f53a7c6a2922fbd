// domain_list_fixture.h: a fresh workspace with both lists empty, and helpers to read them back.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/records/domain_list.h"
#include "tests/records/records_fixture.h"

namespace qm::test {

class DomainListTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    Start();  // a new database: both lists empty
  }
  std::string ListFile(int action) const { return File("domain_data." + std::to_string(action)); }

  static std::vector<std::pair<std::string, int>> Report() {
    std::vector<std::pair<std::string, int>> got;
    EXPECT_EQ(getDomainList([&](const char* name, int action) { got.emplace_back(name, action); }),
              0);
    return got;
  }

  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
};

}  // namespace qm::test
