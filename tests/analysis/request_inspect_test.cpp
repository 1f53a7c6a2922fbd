// request_inspect_test.cpp: the text scan of a segment and the inspection of GET requests
// against the domain lists, the URL log and the blocked-URL cache.
#include "engine/proto/http/request_inspect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/flow/blocked_url_cache.h"
#include "engine/judge/content/content_score.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/records/users.h"
#include "engine/support/clock.h"
#include "engine/support/workspace.h"
#include "tests/common/test_workspace.h"
#include "tests/common/url_log_rows.h"

namespace qm {
namespace {

using namespace std::string_literals;

class RequestInspectTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    ASSERT_EQ(BuildWorkspace(dir_.str()), 1);
    OpenUrlLog();
    LoadSettings();
    BuildKeywordDictionaries();
    ASSERT_EQ(addDomain("bad.example", 1), 1);
    ASSERT_EQ(addDomain("good.example", 0), 1);
    SetClockSeconds(1'700'000'000);
  }
  void TearDown() override {
    ResetAll();
    UseSystemClock();
  }
  static void ResetAll() {
    CloseUrlLog();
    ResetDomainListState();
    ResetSettingsStore();
    ResetUsers();
    ContentScoreStartState();
    ResponseHeaderStartState();
    BlockedUrlCacheStartState();
  }

  void Scan(const std::string& text) {
    ScanSegment(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), &ctx_,
                packet_);
  }
  static std::string Get(const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
  }

  static std::vector<test::UrlRow> Rows() { return test::UrlLogRows(); }

  static constexpr uint8_t kClient[4] = {10, 1, 2, 3};
  // The packet under analysis: log rows take its source address.
  const PacketView packet_ = [] {
    PacketView p;
    p.sourceAddress = kClient;
    return p;
  }();
  test::TempDir dir_;
  ScanContext ctx_{};
};

TEST_F(RequestInspectTest, ListedHostSettlesTheVerdictAndNothingMore) {
  Scan(Get("/a", "Host: bad.example\r\nUser-Agent: sexy porn\r\n"));
  EXPECT_EQ(ctx_.domainVerdict, 2);
  EXPECT_STREQ(ctx_.url, "");
  EXPECT_EQ(ctx_.wordsScanned, 0u);  // no word tallies for the deciding segment
  EXPECT_EQ(ctx_.charsScanned, 2);   // only the path "/a" was stub-matched
  EXPECT_TRUE(Rows().empty());

  ScanContext allowed{};
  const std::string request = Get("/porn", "Host: good.example\r\n");
  ScanSegment(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int>(request.size()),
              &allowed, packet_);
  // The allow belongs to the request head read in order (http_request_head.h): the scan of a
  // segment only ever blocks.
  EXPECT_EQ(allowed.domainVerdict, 0);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RequestInspectTest, UnlistedHostFormsTheUrlAndLogsIt) {
  Scan(Get("/a", "Host: other.example\r\nAccept: */*\r\n"));
  EXPECT_EQ(ctx_.domainVerdict, 0);
  EXPECT_STREQ(ctx_.url, "http://other.example/a");
  EXPECT_EQ(ctx_.charsScanned, 2 + 13);  // path and host stub-matched
  const std::vector<test::UrlRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, 0);
  EXPECT_EQ(rows[0].address, "10.1.2.3");
  EXPECT_EQ(rows[0].url, "http://other.example/a");

  // A later request on the same connection replaces the URL and logs again.
  Scan(Get("/b?Q=1", "HOST: Other.Example\r\n"));
  EXPECT_STREQ(ctx_.url, "http://other.example/b?q=1");
  EXPECT_EQ(Rows().size(), 2u);

  setDefaultAction(1);
  ScanContext blocked{};
  const std::string request = Get("/a", "Host: other.example\r\n");
  ScanSegment(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int>(request.size()),
              &blocked, packet_);
  EXPECT_EQ(blocked.domainVerdict, 2);
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(RequestInspectTest, HostLineRules) {
  const std::string host57 = std::string(45, 'h') + ".example.org";  // 57 characters
  const std::string host58 = "x" + host57;
  struct Case {
    const char* name;
    std::string headers;
    int verdict;
    std::string url;  // "" when no URL is formed
  };
  const Case cases[] = {
      {"no space after the colon", "Host:bad.example\r\n", 0, ""},
      {"57 characters are used", "Host: " + host57 + "\r\n", 0, "http://" + host57 + "/a"},
      {"58 characters are not", "Host: " + host58 + "\r\n", 0, ""},
      {"listed name with a port (judged in its normal form)", "Host: bad.example:8080\r\n", 2, ""},
      {"a name below a listed one (its entry covers it)", "Host: www.bad.example\r\n", 2, ""},
      {"trailing blank kept", "Host: bad.example \r\n", 0, "http://bad.example /a"},
      {"capitals are lowercased", "HOST: BAD.example\r\n", 2, ""},
      {"a too long line is passed over for a later one",
       "X-Host: " + host58 + "\r\nHost: bad.example\r\n", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_ = ScanContext{};
    Scan(Get("/a", c.headers));
    EXPECT_EQ(ctx_.domainVerdict, c.verdict);
    EXPECT_EQ(std::string(ctx_.url), c.url);
  }
}

// A request whose host and path exceed 249 characters still gets its URL, cut to 255, and its
// log row; it must not leave the previous request's URL to be logged on a later block.
TEST_F(RequestInspectTest, LongRequestUrlIsCutTo255Characters) {
  Scan(Get("/short", "Host: other.example\r\n"));
  const std::string path = "/search?q=" + std::string(400, 'x');
  Scan(Get(path, "Host: other.example\r\n"));
  const std::string want = ("http://other.example" + path).substr(0, 255);
  EXPECT_EQ(std::string(ctx_.url), want);
  const std::vector<test::UrlRow> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].url, want);
}

TEST_F(RequestInspectTest, OtherRequestsAreOnlyTallied) {
  for (const std::string& request :
       {"POST /porn HTTP/1.1\r\nHost: bad.example\r\n\r\nsexy text\r\n"s,
        Get("http://bad.example/porn", "Host: bad.example\r\nX: sexy text\r\n")}) {
    SCOPED_TRACE(request);
    ctx_ = ScanContext{};
    Scan(request);
    EXPECT_EQ(ctx_.domainVerdict, 0);
    EXPECT_STREQ(ctx_.url, "");
    EXPECT_EQ(ctx_.wordCount[121], 1);  // "sexy"
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RequestInspectTest, ShortOrBinarySegmentsChangeNothing) {
  const ScanContext zero{};
  const std::string binaryZero = std::string("GET /a H\0TP/1.1\r\nHost: other.example\r\n\r\n", 40);
  const std::string binaryHigh = "GET /a \x80\x81TP/1.1\r\nHost: other.ex\x90mple\r\n\r\n sexy ";
  for (const std::string& text : {"sexy xx "s, binaryZero, binaryHigh, ""s}) {
    Scan(text);
    EXPECT_EQ(std::memcmp(&ctx_, &zero, sizeof zero), 0) << text;
  }
  Scan(std::string(32769, 'a'));
  EXPECT_EQ(std::memcmp(&ctx_, &zero, sizeof zero), 0);
  // Two high bytes are still text; a third beyond the first 32 bytes is not looked at.
  Scan("GET /a \x80\x81TP/1.1\r\nHost: other.exam\x90ple\r\n\r\n");
  EXPECT_EQ(ctx_.domainVerdict, 0);
  EXPECT_STREQ(ctx_.url, "http://other.exam\x90ple/a");
}

TEST_F(RequestInspectTest, LooksBinaryCountsBytesOutsidePrintableText) {
  const struct {
    std::string bytes;
    bool binary;
  } cases[] = {
      {"plain text\t\r\n", false}, {std::string("a\0b", 3), true}, {"\x01\x7f", false},
      {"\x01\x7f\xff", true},      {"caf\xc3\xa9", false},         {"\x1b[0m\x1b[1m\x1b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksBinary(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                          static_cast<int>(c.bytes.size())),
              c.binary)
        << c.bytes;
  }
}

TEST_F(RequestInspectTest, RefererOfAUrlBlockedWithinTheHourBlocks) {
  ScanContext blockedPage{};
  std::strcpy(blockedPage.url, "http://other.example/x");
  BlockedUrlCacheAdd(&blockedPage);
  const std::string request =
      Get("/next", "Host: other.example\r\nReferer: http://Other.example/x\r\n");
  SetClockSeconds(NowSeconds() + 59 * 60);
  Scan(request);
  EXPECT_EQ(ctx_.refererBlocked, 1);
  ComputeScore(&ctx_);
  EXPECT_EQ(ctx_.score, 99.0f);

  ctx_ = ScanContext{};
  SetClockSeconds(NowSeconds() + 60);
  Scan(request);
  EXPECT_EQ(ctx_.refererBlocked, 0);

  // A Referer line before the Host line is not seen.
  ctx_ = ScanContext{};
  SetClockSeconds(NowSeconds() - 60);
  Scan(Get("/next", "Referer: http://other.example/x\r\nHost: other.example\r\n"));
  EXPECT_EQ(ctx_.refererBlocked, 0);
}

TEST_F(RequestInspectTest, CookieValueIsStubMatchedWhenItsLineIsShort) {
  Scan(Get("/a", "Host: other.example\r\nCookie: porn=1\r\n"));
  EXPECT_EQ(ctx_.stubCount[6], 1);
  ctx_ = ScanContext{};
  Scan(Get("/a", "Host: other.example\r\nCookie: porn=1; " + std::string(60, 'z') + "\r\n"));
  EXPECT_EQ(ctx_.stubCount[6], 0);
}

TEST_F(RequestInspectTest, RecordKeepingStatementAddsSeven) {
  Scan("<p>18 U.S.C. 2257 Record-Keeping Requirements Compliance Statement</p>\n<p>x</p>");
  EXPECT_EQ(ctx_.complianceCount, 7);
  ComputeScore(&ctx_);
  EXPECT_EQ(ctx_.score, 99.0f);

  // Terms more than 128 bytes away do not count; "2257" itself is one term of its window.
  ctx_ = ScanContext{};
  Scan("compliance statement" + std::string(200, ' ') + "2257" + std::string(20, ' '));
  EXPECT_EQ(ctx_.complianceCount, 1);
  // Nothing in the last 8 bytes of a segment is examined.
  ctx_ = ScanContext{};
  Scan(std::string(20, ' ') + "2257 abc");
  EXPECT_EQ(ctx_.complianceCount, 0);
}

TEST_F(RequestInspectTest, CountComplianceTermsFindsOverlappingTerms) {
  const struct {
    const char* window;
    int terms;
  } cases[] = {{"18 years", 2},
               {"usc u.s.c.", 2},
               {"18", 1},
               {"1", 0},
               {"legal notice", 2},
               {"federal labeling requirements", 3},
               {"record-keeping production custodian", 3},
               {"chapter 2257", 2},
               {"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CountComplianceTerms(reinterpret_cast<const uint8_t*>(c.window),
                                   static_cast<int>(std::strlen(c.window))),
              c.terms)
        << c.window;
  }
}

TEST_F(RequestInspectTest, AttributeValuesAreStubMatched) {
  Scan("<p><img src=\"/img/Porn.jpg\" width=1></p>\n");
  EXPECT_EQ(ctx_.stubCount[6], 1);
  EXPECT_EQ(ctx_.charsScanned, 13);  // "/img/porn.jpg" without the quotes
  ctx_ = ScanContext{};
  Scan("<a href='/gay/'>x</a> <meta content=xxx> <i alt=\"\">" + std::string(9, ' '));
  EXPECT_EQ(ctx_.stubCount[9], 1);  // "gay" as a stub weighs 75
  EXPECT_EQ(ctx_.stubCount[7], 1);  // "xxx"
  // A value that does not end within 128 bytes of the name is not used.
  ctx_ = ScanContext{};
  Scan("<img src=\"/porn" + std::string(140, 'x') + "\">" + std::string(9, ' '));
  EXPECT_EQ(ctx_.stubCount[6], 0);
}

TEST_F(RequestInspectTest, WordsAreLetterRunsOfThreeToElevenFollowedByAByte) {
  const std::string text = "gay 69 porn's xx sexiest-bulldoglist masturbation pornographic porn";
  ScanWords(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), &ctx_);
  // Handed on: gay, porn, sexiest, bulldoglist; the trailing "porn" has no following byte.
  EXPECT_EQ(ctx_.wordsScanned, 4u);
  EXPECT_EQ(ctx_.wordCount[11], 1);  // the word "gay" weighs 250
  EXPECT_EQ(ctx_.wordCount[6], 1);
  EXPECT_EQ(ctx_.wordCount[1], 1);
  EXPECT_EQ(ctx_.wordCount[89], 1);
  EXPECT_EQ(ctx_.wordCount[46], 0);   // "masturbation": 12 letters
  EXPECT_EQ(ctx_.wordCount[103], 0);  // "69" is no letter run
}

// The word scan reads the copy 64 bytes at a time; runs that cross those blocks, runs at the
// very end and runs of every length must come out as a byte-by-byte scan finds them.
TEST_F(RequestInspectTest, WordScanAgreesWithAByteByByteScan) {
  auto reference = [](const std::string& t, ScanContext* ctx) {
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] < 'a' || t[i] > 'z') {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < t.size() && t[i] >= 'a' && t[i] <= 'z') ++i;
      const size_t n = i - start;
      if (i < t.size() && n >= 3 && n <= 11) {
        MatchWord(reinterpret_cast<const uint8_t*>(t.data() + start), static_cast<int>(n), ctx);
      }
    }
  };
  const std::vector<std::string> pieces = {"porn", "sexy",     " ",   "gay", "\xe9",
                                           "x",    "-",        "ass", "1",   "aaaaaaaaaa",
                                           "\n",   "lesbians", "z"};
  std::mt19937 random(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int parts = static_cast<int>(random() % 80);
    for (int p = 0; p < parts; ++p) text += pieces[random() % pieces.size()];
    ScanContext got{};
    ScanContext want{};
    ScanWords(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), &got);
    reference(text, &want);
    SCOPED_TRACE(text);
    ASSERT_EQ(got.wordsScanned, want.wordsScanned);
    ASSERT_EQ(std::memcmp(got.wordCount, want.wordCount, sizeof got.wordCount), 0);
  }
}

// The notice and attribute tests look at two bytes 16 positions at a time: a "2257" at any
// position up to length - 9 counts (itself, once), one further on does not.
TEST_F(RequestInspectTest, NoticeScanCoversEveryPositionUpToLengthMinusNine) {
  for (int length = 9; length <= 70; ++length) {
    for (int at = 0; at + 4 <= length; ++at) {
      std::string text(static_cast<size_t>(length), ' ');
      text.replace(static_cast<size_t>(at), 4, "2257");
      ScanContext ctx{};
      ScanSegment(reinterpret_cast<const uint8_t*>(text.data()), length, &ctx, packet_);
      ASSERT_EQ(ctx.complianceCount, at <= length - 9 ? 1 : 0) << length << " " << at;
    }
  }
}

TEST_F(RequestInspectTest, ResponseHeaderSplitOverSegmentsSetsTheFlags) {
  Scan("HTTP/1.1 200 OK\r\nContent-Type: text/HTML\r\nTransfer-Encoding: chunked\r\nContent-Enc");
  EXPECT_EQ(ctx_.htmlFlag, 1);
  EXPECT_EQ(ctx_.chunkedFlag, 1);
  EXPECT_EQ(ctx_.gzipFlag, 0);
  EXPECT_EQ(ctx_.headerPending, 1);
  Scan("oding: gzip\r\nContent-Length: 1234\r\n\r\n<html><body>");
  EXPECT_EQ(ctx_.gzipFlag, 1);
  EXPECT_EQ(ctx_.contentLength, 1234);
  EXPECT_EQ(ctx_.headerPending, 0);
  // Text that starts with a URL is no response header and is not held as one.
  for (const char* text : {"http://x.example/ content-encoding: gzip\r\n",
                           "https://x.example/ content-encoding: gzip\r\n"}) {
    ScanContext other{};
    ScanSegment(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)), &other,
                packet_);
    EXPECT_EQ(other.gzipFlag, 0) << text;
    EXPECT_EQ(other.headerPending, 0) << text;
  }
}

}  // namespace
}  // namespace qm
