// body_capture_test.cpp: gzip and chunked HTML bodies collected through AnalysePacket, in and
// out of order, their completion and the content blocks they lead to.
#include "engine/proto/http/body_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/flow/blocked_url_cache.h"
#include "engine/proto/http/response_header.h"
#include "engine/support/block_pool.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

using test::Chunked;
using test::Endpoint;
using test::Gzip;
using test::QuietText;
using test::ReadFileBytes;
using test::TcpPacket;
using test::UrlRow;

const Endpoint kClient{{10, 0, 0, 2}, 40000};
const Endpoint kServer{{93, 184, 216, 34}, 80};
constexpr uint32_t kServerStart = 5000;
const std::string kRequest = "GET /page HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
const std::string kUrl = "http://www.example.com/page";

const std::string kAdultText = "<html><body>porn fucking sexy nude hardcore porn</body></html>";

std::string GzipHeader(size_t contentLength) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
         "Content-Length: " +
         std::to_string(contentLength) + "\r\n\r\n";
}
const std::string kChunkedHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";

bool AllZero(const ScanContext& scan) {
  static const ScanContext zero{};
  return std::memcmp(&scan, &zero, sizeof scan) == 0;
}

class BodyCaptureTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(Analyse(TcpPacket(kClient, kServer, 1, kRequest)), 1);
    flow_ = FlowAt(0);
  }
  // Sends server bytes [from, to) of `stream` as one segment with its sequence number.
  int32_t SendPart(const std::string& stream, size_t from, size_t to) {
    return Analyse(TcpPacket(kServer, kClient, kServerStart + static_cast<uint32_t>(from),
                             stream.substr(from, to - from)));
  }
  // The raw body bytes the flow keeps.
  std::string KeptRaw() const {
    const KeptBytes kept = KeptRawBody(FlowNumber(flow_));
    return kept.bytes == nullptr ? std::string()
                                 : std::string(reinterpret_cast<const char*>(kept.bytes),
                                               static_cast<size_t>(kept.length));
  }
  // The body the flow keeps, decoded as its header said.
  std::string KeptDecoded() const {
    std::string out;
    HandKeptBody(
        FlowNumber(flow_), flow_->scan.chunkedFlag != 0, flow_->scan.gzipFlag != 0,
        [](const uint8_t* block, int length, void* context) {
          static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(block),
                                                     static_cast<size_t>(length));
        },
        &out);
    return out;
  }

  FlowRecord* flow_ = nullptr;
};

TEST_F(BodyCaptureTest, GzipBodyInOrderIsCapturedScannedAndCompleted) {
  const std::string gz = Gzip(QuietText(6000, 99));
  ASSERT_GT(gz.size(), 1500u);
  const std::string header = GzipHeader(gz.size());
  const std::string stream = header + gz;
  const size_t cut1 = header.size() + gz.size() / 3;
  const size_t cut2 = header.size() + gz.size() * 2 / 3;

  EXPECT_EQ(SendPart(stream, 0, cut1), 1);
  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, static_cast<int32_t>(gz.size()));
  EXPECT_EQ(KeptRaw(), stream.substr(header.size(), cut1 - header.size()));
  const uint32_t wordsAfterFirst = flow_->scan.wordsScanned;
  EXPECT_GT(wordsAfterFirst, 0u);  // the decodable start of the body was scanned
  EXPECT_EQ(SendPart(stream, cut1, cut2), 1);
  EXPECT_EQ(KeptRaw(), stream.substr(header.size(), cut2 - header.size()));
  EXPECT_GT(flow_->scan.wordsScanned, wordsAfterFirst);
  const std::vector<uint8_t> last =
      TcpPacket(kServer, kClient, kServerStart + cut2, stream.substr(cut2));
  EXPECT_EQ(Analyse(last), 1);

  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, 0);
  EXPECT_EQ(BodyFlows()[flow_].bodyWritten, 0);
  EXPECT_TRUE(AllZero(flow_->scan));
  EXPECT_EQ(flow_->bytesSeen, static_cast<int32_t>(last.size()));  // restarted at completion
  EXPECT_EQ(BodyKeepsInUse(), 0);                                  // given back at completion
}

TEST_F(BodyCaptureTest, OutOfOrderSegmentIsHeldAndAppendedWhenTheGapCloses) {
  const std::string gz = Gzip(QuietText(6000, 99));
  const std::string header = GzipHeader(gz.size());
  const std::string stream = header + gz;
  const size_t cut1 = header.size() + gz.size() / 3;
  const size_t cut2 = header.size() + gz.size() * 2 / 3;

  EXPECT_EQ(SendPart(stream, 0, cut1), 1);
  EXPECT_EQ(SendPart(stream, cut2, stream.size()), 1);
  ASSERT_NE(BodyFlows()[flow_].heldSegments, nullptr);
  EXPECT_EQ(BodyFlows()[flow_].heldSegments->sequence, kServerStart + cut2);
  const int32_t seen = flow_->bytesSeen;
  EXPECT_EQ(SendPart(stream, cut1, cut2), 1);  // fills the gap: passes without a re-scan
  EXPECT_EQ(BodyFlows()[flow_].heldSegments, nullptr);
  EXPECT_EQ(flow_->bytesSeen, seen);
  EXPECT_EQ(KeptRaw(), gz);
  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, static_cast<int32_t>(gz.size()));  // not complete yet

  // The next segment of the flow runs the re-scan, which completes the capture.
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1 + kRequest.size(), kRequest)), 1);
  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, 0);
  EXPECT_TRUE(AllZero(flow_->scan));
  EXPECT_EQ(BodyKeepsInUse(), 0);
}

TEST_F(BodyCaptureTest, OnlyOutOfOrderPacketsUpTo1500BytesAreHeld) {
  const std::string header = GzipHeader(100000);
  EXPECT_EQ(SendPart(header, 0, header.size()), 1);
  ASSERT_NE(BodyFlows()[flow_].bodyExpected, 0);
  const struct {
    int packetBytes;
    bool held;
  } cases[] = {{1501, false}, {1500, true}};
  uint32_t sequence = kServerStart + 50000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packetBytes);
    const std::string payload(static_cast<size_t>(c.packetBytes - 40), '\x01');
    const std::vector<uint8_t> packet = TcpPacket(kServer, kClient, sequence, payload);
    ASSERT_EQ(static_cast<int>(packet.size()), c.packetBytes);
    EXPECT_EQ(Analyse(packet), 1);
    EXPECT_EQ(BodyFlows()[flow_].heldSegments != nullptr, c.held);
    sequence += 10000;
  }
}

TEST_F(BodyCaptureTest, OutOfOrderSegmentPassesUnheldWhenThePoolIsExhausted) {
  const std::string header = GzipHeader(100000);
  EXPECT_EQ(SendPart(header, 0, header.size()), 1);
  ASSERT_NE(BodyFlows()[flow_].bodyExpected, 0);
  std::vector<void*> taken;
  while (void* block = ZenMalloc(kHeldSegmentBlockBytes)) taken.push_back(block);
  ASSERT_FALSE(taken.empty());
  const int32_t seen = flow_->bytesSeen;

  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, kServerStart + 50000, std::string(1000, 'x'))), 1);
  EXPECT_EQ(BodyFlows()[flow_].heldSegments, nullptr);
  EXPECT_EQ(flow_->bytesSeen, seen);  // ended at once: the common end was not reached
  for (void* block : taken) ZenFree(block);
}

TEST_F(BodyCaptureTest, ChunkedGzipBodyIsDechunkedInflatedAndBlocked) {
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string gz = Gzip(QuietText(3000, 99) + kAdultText);
  const std::string body = Chunked(gz, 700);
  const std::string stream = header + body;
  const size_t cut = header.size() + body.size() / 2;

  EXPECT_EQ(SendPart(stream, 0, cut), 1);
  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, 1);  // chunked without a length
  EXPECT_EQ(KeptRaw(), body.substr(0, cut - header.size()));
  EXPECT_EQ(flow_->contentBlocked, 0);

  EXPECT_EQ(SendPart(stream, cut, stream.size()), 0);  // the decoded page reaches the threshold
  EXPECT_EQ(flow_->contentBlocked, 1);
  EXPECT_EQ(BodyKeepsInUse(), 0);
  EXPECT_EQ(VerdictCounts().contentFlows, 1);
  // One row for the request, one for the block, stamped with the server's address.
  EXPECT_EQ(UrlRows(), (std::vector<UrlRow>{{0, "10.0.0.2", kUrl}, {1, "93.184.216.34", kUrl}}));
  const EngineGuard guard(EngineLock());
  EXPECT_TRUE(BlockedUrlCacheCheck(kUrl.c_str(), static_cast<int>(kUrl.size())));
}

TEST_F(BodyCaptureTest, ChunkedBodyNeverCompletesByLength) {
  const std::string text = QuietText(2000, 99);
  const std::string stream = kChunkedHeader + Chunked(text, 500);
  EXPECT_EQ(SendPart(stream, 0, stream.size()), 1);
  EXPECT_EQ(KeptDecoded(), text);
  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, 1);
  EXPECT_EQ(flow_->scan.chunkedFlag, 1);
}

TEST_F(BodyCaptureTest, SecondCaptureOnAConnectionCleansUpAfterItself) {
  // First response: captured and completed, which cleans the record's files once.
  const std::string gz1 = Gzip(QuietText(1000, 99));
  const std::string first = GzipHeader(gz1.size()) + gz1;
  EXPECT_EQ(SendPart(first, 0, first.size()), 1);
  ASSERT_EQ(BodyFlows()[flow_].bodyExpected, 0);
  ASSERT_EQ(BodyFlows()[flow_].filesCleaned, 1);

  // Second response on the same connection: the client's next request arrives while the body
  // is collected and is held (it does not continue the body), then the body completes.
  const std::string gz2 = Gzip(QuietText(3000, 99));
  const std::string second = GzipHeader(gz2.size()) + gz2;
  const size_t cut = second.size() / 2;
  const uint32_t start = kServerStart + static_cast<uint32_t>(first.size());
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, start, second.substr(0, cut))), 1);
  EXPECT_EQ(Analyse(TcpPacket(kClient, kServer, 1 + kRequest.size(), kRequest)), 1);
  ASSERT_NE(BodyFlows()[flow_].heldSegments, nullptr);
  EXPECT_EQ(Analyse(TcpPacket(kServer, kClient, start + cut, second.substr(cut))), 1);

  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, 0);
  EXPECT_EQ(BodyFlows()[flow_].heldSegments, nullptr);  // returned to the pool
  EXPECT_EQ(BodyKeepsInUse(), 0);
}

TEST_F(BodyCaptureTest, CompletionGivesUpAHeaderSlotTheFlowStillHolds) {
  // A header without its blank line that already says html, gzip and a length of 5: the
  // capture starts on it (the header text lands in the body file) and completes at once.
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
      "Content-Length: 5\r\nServer: test\r\n";
  EXPECT_EQ(SendPart(header, 0, header.size()), 1);
  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, 0);
  EXPECT_TRUE(AllZero(flow_->scan));
  for (int i = 0; i < kHeaderSlots; ++i) EXPECT_NE(HeaderSlotAt(i)->owner, &flow_->scan);
}

TEST_F(BodyCaptureTest, RecordTakenForANewConversationGivesUpTheOldHeaderSlot) {
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nServer: test\r\n";
  EXPECT_EQ(SendPart(partial, 0, partial.size()), 1);
  ASSERT_EQ(flow_->scan.headerPending, 1);
  ResetFlowTable();  // every conversation forgotten; record 0 is the next one taken

  const Endpoint other{{10, 0, 0, 9}, 40999};
  EXPECT_EQ(Analyse(TcpPacket(other, kServer, 1, kRequest)), 1);
  ASSERT_EQ(FlowAt(0), flow_);
  for (int i = 0; i < kHeaderSlots; ++i) EXPECT_NE(HeaderSlotAt(i)->owner, &flow_->scan);
}

// Bodies are kept in memory: nothing is written at the body file names, and links standing there
// lead nowhere.
TEST_F(BodyCaptureTest, LinksAtTheBodyFileNamesLeaveTheirTargetsAlone) {
  const std::string target = dir_.str() + "/target";
  {
    std::FILE* f = std::fopen(target.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a body", f);
    std::fclose(f);
  }
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  for (const bool dechunked : {false, true}) {
    ASSERT_EQ(::symlink(target.c_str(), BodyFile(flow_, dechunked).c_str()), 0);
  }
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string stream = header + Chunked(Gzip(QuietText(500, 99)), 100);
  EXPECT_EQ(SendPart(stream, 0, stream.size()), 1);

  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFileBytes(target), "not a body");
  EXPECT_GT(flow_->scan.wordsScanned, 0u);  // the body was captured and scanned all the same
}

TEST_F(BodyCaptureTest, PageThatIsNeitherGzipNorChunkedIsNotCaptured) {
  const std::string page =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 40\r\n\r\n" +
      QuietText(40, 99);
  EXPECT_EQ(SendPart(page, 0, page.size()), 1);
  EXPECT_EQ(BodyFlows()[flow_].bodyExpected, 0);
  EXPECT_EQ(BodyKeepsInUse(), 0);
}

}  // namespace
}  // namespace qm
