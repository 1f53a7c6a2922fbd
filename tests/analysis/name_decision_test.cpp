// name_decision_test.cpp: the order of the one decision for a name, and its verdict in a flow.
#include "engine/judge/names/name_decision.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/records/categories.h"
#include "engine/records/category_sources.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/packet_builder.h"

namespace qm::test {
namespace {

class NameDecisionTest : public EngineTest {
 protected:
  void SetUp() override {
    CategoriesStartState();
    NameDecisionStartState();
    EngineTest::SetUp();
    std::ofstream(lists_.str() + "/adult.txt") << "adult.example\n";
    std::ofstream(lists_.str() + "/games.txt") << "games.example\n";
    ASSERT_EQ(StartNameDecision(lists_.str()), 2);
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(addDomain("allowed.adult.example", 0), 1);
    ASSERT_EQ(addDomain("porn-allowed.example", 0), 1);
    ASSERT_EQ(addDomain("blocked.example", 1), 1);
  }
  void TearDown() override {
    CategoriesStartState();
    NameDecisionStartState();
    EngineTest::TearDown();
  }
  static NameDecision Decide(const char* name, int strength = 62) {
    const EngineGuard guard(EngineLock());
    return DecideName(name, static_cast<int>(std::strlen(name)), strength);
  }
  TempDir lists_;
};

TEST_F(NameDecisionTest, AllowThenBlockThenCategoriesThenScoreThenDefault) {
  const struct {
    const char* name;
    int defaultAction;
    int verdict;
    NameReason reason;
  } cases[] = {
      // The allow list wins over a category and over the score.
      {"allowed.adult.example", 0, 1, NameReason::kAllowList},
      {"porn-allowed.example", 1, 1, NameReason::kAllowList},
      {"blocked.example", 0, 2, NameReason::kBlockList},
      {"www.adult.example", 0, 2, NameReason::kCategory},
      {"other.allowed.adult.example", 0, 1, NameReason::kAllowList},  // covered by its entry
      {"www.games.example", 0, 0, NameReason::kDefault},              // games is off
      {"freeporn.example", 0, 2, NameReason::kScore},
      {"essex.example", 0, 0, NameReason::kDefault},
      {"essex.example", 1, 2, NameReason::kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setDefaultAction(c.defaultAction);
    const NameDecision d = Decide(c.name);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.reason, c.reason);
  }
  EXPECT_EQ(Decide("www.adult.example").category, 0);
  EXPECT_EQ(Decide("freeporn.example").score, 100);
  // A strength of 0 leaves the name to the default action; so does the score switched off.
  setDefaultAction(0);
  EXPECT_EQ(Decide("freeporn.example", 0).reason, NameReason::kDefault);
  {
    const EngineGuard guard(EngineLock());
    SetNameScoring(false);
  }
  EXPECT_EQ(Decide("freeporn.example").verdict, 0);
  // Switching a category on takes effect at once.
  {
    const EngineGuard guard(EngineLock());
    ASSERT_EQ(SetCategoryEnabled("games", true), 1);
  }
  EXPECT_EQ(Decide("www.games.example").reason, NameReason::kCategory);
}

// What the administrator is told about a name: the rule that decides it, with its detail.
TEST_F(NameDecisionTest, WhyNamesTheRuleThatDecides) {
  const struct {
    const char* name;
    int defaultAction;
    const char* why;
  } cases[] = {
      {"Allowed.Adult.Example.", 0, "allowed: allow list"},
      {"blocked.example", 0, "blocked: block list"},
      {"www.blocked.example", 0, "blocked: block list (entry blocked.example)"},
      {"x.allowed.adult.example", 0, "allowed: allow list (entry allowed.adult.example)"},
      {"cdn.www.adult.example", 0, "blocked: category adult (entry adult.example)"},
      {"freeporn.example", 0, "blocked: name score 100 (threshold 50)"},
      {"essex.example", 0, "allowed: default action (name score 0, threshold 50)"},
      {"essex.example", 1, "blocked: default action (name score 0, threshold 50)"},
      {"not a name", 0, "not a name"},
      {"", 0, "not a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineGuard guard(EngineLock());
    setDefaultAction(c.defaultAction);
    EXPECT_EQ(ExplainName(c.name), c.why);
  }
  // The categories as the administrator sees them: state, size and where they were read.
  const EngineGuard guard(EngineLock());
  EXPECT_EQ(DescribeCategories(), "adult on 1 " + lists_.str() + "/adult.txt\ngames off 1 " +
                                      lists_.str() + "/games.txt\ndoh on 0 -");
  EXPECT_EQ(SetCategory("games", 1), 1);
  EXPECT_EQ(SetCategory("games", 2), -1);
  EXPECT_EQ(SetCategory("gamez", 1), -1);
  EXPECT_EQ(ExplainName("games.example"), "blocked: category games (entry games.example)");
}

// A fresh engine started as the service starts it, on the shipped lists: a name of the adult list
// (and a name below it) is blocked over HTTPS and over HTTP, a clean one goes through.
class ShippedListsTest : public EngineTest {
 protected:
  void SetUp() override {
    CategoriesStartState();
    NameDecisionStartState();
    EngineTest::SetUp();
    ASSERT_GE(StartNameDecision(ShippedListsFolder()), 2);
  }
  void TearDown() override {
    CategoriesStartState();
    NameDecisionStartState();
    EngineTest::TearDown();
  }
};

TEST_F(ShippedListsTest, AFirstStartBlocksAnAdultListNameAndLetsACleanOneThrough) {
  const struct {
    const char* name;
    bool https;
    int32_t answer;
  } cases[] = {
      {"007angels.com", true, 0}, {"www.007angels.com", false, 0}, {"cdn.007angels.com", true, 0},
      {"debian.org", true, 1},    {"www.debian.org", false, 1},
  };
  uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint from{{10, 0, 0, 2}, ++port};
    const Endpoint server{{93, 184, 216, 34}, static_cast<uint16_t>(c.https ? 443 : 80)};
    const std::string first = c.https
                                  ? Records(BrowserHelloMessage(c.name))
                                  : std::string("GET / HTTP/1.1\r\nHost: ") + c.name + "\r\n\r\n";
    Analyse(TcpPacket(from, server, 1000, first));
    const std::string answer =
        c.https ? "\x16\x03\x03" + U16(2) + "hi" : std::string("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(Analyse(TcpPacket(server, from, 5000, answer)), c.answer);
  }
}

}  // namespace
}  // namespace qm::test
