// response_header_test.cpp: headers joined across segments, the 8 shared slots and the fields.
#include "engine/proto/http/response_header.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/judge/content/content_score.h"

namespace qm {
namespace {

class ResponseHeaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ResponseHeaderStartState();
    BuildKeywordDictionaries();
  }
  void TearDown() override {
    ResponseHeaderStartState();
    ContentScoreStartState();
  }
  static HeaderFindings Parse(const std::string& text, ScanContext* ctx) {
    HeaderFindings f{};
    ParseResponseHeader(reinterpret_cast<const uint8_t*>(text.data()),
                        static_cast<int>(text.size()), ctx, &f);
    return f;
  }
  static int SlotOf(const ScanContext* ctx) {
    const HeaderSlot* slot = FindHeaderSlot(ctx);
    for (int i = 0; i < kHeaderSlots; ++i) {
      if (HeaderSlotAt(i) == slot) return i;
    }
    return -1;
  }
};

TEST_F(ResponseHeaderTest, HeaderSplitOverTwoSegmentsIsReadFromTheJoinedText) {
  ScanContext ctx{};
  const std::string first = "http/1.1 200 ok\r\ncontent-type: text/html\r\ncontent-enc";
  HeaderFindings f = Parse(first, &ctx);
  EXPECT_EQ(ctx.headerPending, 1);
  EXPECT_EQ(SlotOf(&ctx), 1);  // the turn counter is advanced before use
  EXPECT_EQ(HeaderSlotAt(1)->length, static_cast<int>(first.size()));
  EXPECT_TRUE(f.html);
  EXPECT_FALSE(f.gzip);

  f = Parse("oding: gzip\r\ncontent-length: 512\r\n\r\n<html>", &ctx);
  EXPECT_TRUE(f.gzip);
  EXPECT_TRUE(f.html);
  EXPECT_EQ(f.contentLength, 512);
  EXPECT_EQ(ctx.headerPending, 0);
  EXPECT_EQ(FindHeaderSlot(&ctx), nullptr);
}

TEST_F(ResponseHeaderTest, NinthPendingHeaderTakesTheFirstSlotOver) {
  ScanContext flows[9]{};
  for (ScanContext& ctx : flows) Parse("http/1.1 200 ok\r\nserver: x\r\n", &ctx);
  EXPECT_EQ(SlotOf(&flows[1]), 2);
  EXPECT_EQ(SlotOf(&flows[6]), 7);
  EXPECT_EQ(SlotOf(&flows[7]), 0);
  EXPECT_EQ(SlotOf(&flows[8]), 1);
  EXPECT_EQ(FindHeaderSlot(&flows[0]), nullptr);  // its continuation is no longer joined
  EXPECT_EQ(flows[0].headerPending, 1);

  // The displaced flow's next piece is parsed alone and kept in the next slot in turn.
  const HeaderFindings f = Parse("content-encoding: gzip\r\n", &flows[0]);
  EXPECT_TRUE(f.gzip);
  EXPECT_EQ(SlotOf(&flows[0]), 2);
  EXPECT_EQ(FindHeaderSlot(&flows[1]), nullptr);

  ReleaseHeaderSlot(&flows[8]);
  EXPECT_EQ(flows[8].headerPending, 0);
  EXPECT_EQ(HeaderSlotAt(1)->owner, nullptr);
}

// A ScanContext is zeroed in place when its flow record is taken again or a captured body is
// complete: headerPending goes back to 0, but the slot it held still names it. Its next header
// must get a slot of its own, and its continuation must be joined to that header, not to the
// stale text of the old slot (which, being the higher slot, would be found first).
TEST_F(ResponseHeaderTest, ZeroedContextGivesUpItsStaleSlot) {
  ScanContext flows[7]{};
  for (ScanContext& ctx : flows) Parse("http/1.1 200 ok\r\nserver: x\r\n", &ctx);
  ScanContext& reused = flows[6];
  ASSERT_EQ(SlotOf(&reused), 7);
  reused = ScanContext{};

  Parse("http/1.1 200 ok\r\ncontent-enc", &reused);
  EXPECT_EQ(SlotOf(&reused), 0);
  EXPECT_EQ(HeaderSlotAt(7)->owner, nullptr);
  EXPECT_TRUE(Parse("oding: gzip\r\n\r\n", &reused).gzip);
  EXPECT_EQ(reused.headerPending, 0);
  EXPECT_EQ(FindHeaderSlot(&reused), nullptr);
}

TEST_F(ResponseHeaderTest, FieldsNeedOneSpaceAfterTheColonAndALineEnd) {
  struct Case {
    const char* text;
    bool html, chunked, gzip;
    int contentLength;
  };
  const Case cases[] = {
      {"content-type: text/html\r\n\r\n", true, false, false, 0},
      {"content-type: application/xhtml+xml; charset=utf-8\n\n", true, false, false, 0},
      {"content-type:text/html\r\n\r\n", false, false, false, 0},
      {"content-type:  text/html\r\n\r\n", true, false, false, 0},
      {"content-type: text/html", false, false, false, 0},  // no line end yet
      {"content-length:    1234\r\n\r\n", false, false, false, 1234},
      {"content-length: abc\r\n\r\n", false, false, false, 0},
      {"content-length: 99999999999\r\n\r\n", false, false, false, INT32_MAX},
      {"transfer-encoding: chunked\r\n\r\n", false, true, false, 0},
      {"transfer-encoding:  chunked\r\n\r\n", false, false, false, 0},
      {"content-encoding: gzip, br\r\n\r\n", false, false, true, 0},
      {"content-encoding: br, gzip\r\n\r\n", false, false, false, 0},
      {"x-old-content-encoding: gzip\r\n\r\n", false, false, true, 0},  // found anywhere
      {"date: mon, 01 jan 10:00:00 gmt\r\ncontent-length: 7\r\n\r\n", false, false, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResponseHeaderStartState();
    ScanContext ctx{};
    const HeaderFindings f = Parse(c.text, &ctx);
    EXPECT_EQ(f.html, c.html);
    EXPECT_EQ(f.chunked, c.chunked);
    EXPECT_EQ(f.gzip, c.gzip);
    EXPECT_EQ(f.contentLength, c.contentLength);
  }
}

TEST_F(ResponseHeaderTest, SetCookieValuesAreStubMatched) {
  ScanContext ctx{};
  Parse("http/1.1 200 ok\r\nset-cookie: site=pornhub; path=/\r\n\r\n", &ctx);
  EXPECT_EQ(ctx.stubCount[6], 1);   // "porn"
  EXPECT_EQ(ctx.charsScanned, 20);  // "site=pornhub; path=/"
}

TEST_F(ResponseHeaderTest, OversizedHeadersAreParsedButNotJoined) {
  ScanContext ctx{};
  const std::string big(30000, 'x');
  Parse("http/1.1 200 ok\r\n" + big, &ctx);
  ASSERT_EQ(SlotOf(&ctx), 1);
  // Joining would reach 32768 bytes: the piece is parsed alone and replaces the held text.
  const std::string piece = "content-encoding: gzip\r\n" + std::string(3000, 'y');
  EXPECT_TRUE(Parse(piece, &ctx).gzip);
  EXPECT_EQ(SlotOf(&ctx), 1);
  EXPECT_EQ(HeaderSlotAt(1)->length, static_cast<int>(piece.size()));
  // A single piece of 32768 bytes without the header end is parsed but not kept.
  ScanContext other{};
  const std::string full = "content-type: text/html\r\n" + std::string(32768 - 25, 'z');
  EXPECT_TRUE(Parse(full, &other).html);
  EXPECT_EQ(other.headerPending, 0);
  EXPECT_EQ(FindHeaderSlot(&other), nullptr);
}

TEST_F(ResponseHeaderTest, HeaderEndIsTheSecondLineFeedWithOnlyReturnsBetween) {
  const struct {
    const char* text;
    int end;
  } cases[] = {{"a\n\nb", 3},     {"a\r\n\r\nb", 5}, {"a\n\r\nb", 4}, {"\n\n", 2},
               {"a\r\nb\r\n", 0}, {"a\n \nb", 0},    {"", 0},         {"a\r\r\r\n\r\r\nb", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string t = c.text;
    EXPECT_EQ(FindHeaderEnd(reinterpret_cast<const uint8_t*>(t.data()), static_cast<int>(t.size())),
              c.end);
  }
}

}  // namespace
}  // namespace qm
