// body_keep_test.cpp: a body kept in memory and decoded as its bytes arrive hands out, after
// every segment, exactly the blocks that decoding the bytes so far as a whole file hands out.
#include "engine/proto/http/body_keep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/proto/http/body_capture.h"
#include "tests/common/packet_builder.h"
#include "tests/common/test_workspace.h"

namespace qm {
namespace {

using test::Chunked;
using test::Gzip;
using test::QuietText;

using Blocks = std::vector<std::string>;

// Block sizes and whether the bytes agree, so that a failure names where without printing bodies.
testing::AssertionResult SameBlocks(const Blocks& got, const Blocks& want) {
  // Equal lists pass. Otherwise the message lists only block sizes, both incremental and
  // whole-file.
  if (got == want) return testing::AssertionSuccess();
  std::string sizes = "blocks handed:";
  for (const std::string& b : got) sizes += " " + std::to_string(b.size());
  sizes += "; blocks of the whole file:";
  for (const std::string& b : want) sizes += " " + std::to_string(b.size());
  return testing::AssertionFailure() << sizes;
}

// Each block becomes its own string, so block boundaries are compared, not just the joined bytes.
void Collect(const uint8_t* block, int length, void* context) {
  static_cast<Blocks*>(context)->emplace_back(reinterpret_cast<const char*>(block),
                                              static_cast<size_t>(length));
}

class BodyKeepTest : public testing::Test {
 protected:
  // The flow key shared by every keep call in these tests.
  static constexpr int kFlow = 7;
  void SetUp() override { BodyCaptureStartState(); }
  void TearDown() override { BodyCaptureStartState(); }

  // The blocks a whole-file decode of `raw` hands out.
  Blocks WholeFile(const std::string& raw, bool chunked, bool gzip) const {
    const std::string source = (dir_.path() / "body").string();
    const std::string plain = (dir_.path() / "plain").string();
    // Truncating rewrites the file with only the prefix fed so far.
    std::ofstream(source, std::ios::binary | std::ios::trunc) << raw;
    // Removing the old plain file matters because DechunkFile leaves the destination alone when
    // the source is empty. A stale plain file would otherwise be decoded.
    std::remove(plain.c_str());
    if (chunked) DechunkFile(source.c_str(), plain.c_str());
    Blocks blocks;
    ReadDecodedBody(chunked ? plain.c_str() : source.c_str(), gzip, Collect, &blocks);
    return blocks;
  }
  // HandKeptBody decodes the kept bytes of kFlow with the given flags and returns the byte count,
  // which must equal the sum of the blocks collected.
  static Blocks Kept(bool chunked, bool gzip) {
    Blocks blocks;
    const int64_t handed = HandKeptBody(kFlow, chunked, gzip, Collect, &blocks);
    int64_t sum = 0;
    for (const std::string& b : blocks) sum += static_cast<int64_t>(b.size());
    EXPECT_EQ(handed, sum);
    return blocks;
  }
  // Feeds `raw` in segments of the sizes `sizes` gives (cycled), comparing after each one.
  void FeedAndCompare(const std::string& raw, bool chunked, bool gzip,
                      const std::vector<size_t>& sizes) const {
    // StartBodyKeep returns 1 on success, and the test stops otherwise.
    ASSERT_EQ(StartBodyKeep(kFlow), 1);
    size_t at = 0;
    for (size_t i = 0; at < raw.size(); ++i) {
      // Sizes repeat cyclically, and the last segment is clipped to the bytes left.
      const size_t n = std::min(sizes[i % sizes.size()], raw.size() - at);
      KeepBodyBytes(kFlow, reinterpret_cast<const uint8_t*>(raw.data() + at), static_cast<int>(n));
      at += n;
      SCOPED_TRACE("after " + std::to_string(at) + " bytes");
      // After every segment, the incremental blocks must equal those of a whole-file decode of the
      // same prefix.
      ASSERT_TRUE(SameBlocks(Kept(chunked, gzip), WholeFile(raw.substr(0, at), chunked, gzip)));
    }
  }

  test::TempDir dir_;
};

TEST_F(BodyKeepTest, EverySegmentSeesWhatAWholeFileDecodeSees) {
  const std::string page = QuietText(90000, 7);
  const std::string small = QuietText(700, 3);
  const std::string gz = Gzip(page);
  std::string damaged = Gzip(small);
  // Twenty bytes in the middle of the small member are overwritten with 0xff, and an intact member
  // follows it.
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 20; ++i) damaged[i] = '\xff';
  const struct {
    const char* name;
    std::string raw;
    bool chunked;
    bool gzip;
  } cases[] = {
      {"gzip", gz, false, true},
      {"two members and bytes after them", Gzip(small) + Gzip(page) + "tail", false, true},
      {"a member then one byte of magic", Gzip(small) + "\x1f", false, true},
      {"damaged gzip", damaged + Gzip(small), false, true},
      {"gzip header said, plain data", page, false, true},
      {"gzip data, no gzip header", gz, false, false},
      {"chunked gzip", Chunked(gz, 700), true, true},
      {"chunked gzip, large chunks", Chunked(gz, 40000), true, true},
      {"chunked plain", Chunked(page, 4093), true, false},
      {"chunk data without its CR LF", "5\r\nhelloXY7\r\nabc\r\n\r\n" + page, true, false},
      {"a size out of range ends it", Chunked(small, 100) + "100001\r\n" + small, true, false},
      {"size lines with extensions", "3;x=\"1\r\n\"\r\nabc\r\n4\r\r\ndefg\r\n0\r\n\r\n", true,
       false},
  };
  // Segment sizes: single bytes (every undecided tail crossed byte by byte), then TCP-like ones.
  const std::vector<std::vector<size_t>> splits = {{1, 1, 1, 2, 3, 1460, 1, 1448, 5, 2920}, {1460}};
  for (const auto& c : cases) {
    for (const auto& sizes : splits) {
      SCOPED_TRACE(std::string(c.name) + ", segments from " + std::to_string(sizes[0]));
      FeedAndCompare(c.raw, c.chunked, c.gzip, sizes);
    }
  }
}

// The same kept bytes are decoded as raw, then as chunked, then as chunked gzip once all bytes
// arrive. Each result must match a whole-file decode with those flags, so flags may change between
// hand-outs.
TEST_F(BodyKeepTest, ChangedHeaderFindingsDecodeTheKeptBytesAgain) {
  const std::string gz = Gzip(QuietText(60000, 5));
  const std::string raw = Chunked(gz, 1000);
  const size_t half = raw.size() / 2;
  ASSERT_EQ(StartBodyKeep(kFlow), 1);
  KeepBodyBytes(kFlow, reinterpret_cast<const uint8_t*>(raw.data()), static_cast<int>(half));
  EXPECT_TRUE(SameBlocks(Kept(false, false), WholeFile(raw.substr(0, half), false, false)));
  EXPECT_TRUE(SameBlocks(Kept(true, false), WholeFile(raw.substr(0, half), true, false)));
  KeepBodyBytes(kFlow, reinterpret_cast<const uint8_t*>(raw.data() + half),
                static_cast<int>(raw.size() - half));
  EXPECT_TRUE(SameBlocks(Kept(true, true), WholeFile(raw, true, true)));
}

TEST_F(BodyKeepTest, BodyDecodingPastTheKeptLimitIsDecodedAgainEachTime) {
  // About 17 MiB of spaces from a few KiB of gzip: too much to keep decoded.
  const std::string text(static_cast<size_t>(kMaxKeptDecodedBytes) + 500000, ' ');
  const std::string gz = Gzip(text);
  // One segment size of a third plus one gives three segments. Each comparison redecodes more than
  // kMaxKeptDecodedBytes of output.
  FeedAndCompare(gz, false, true, {gz.size() / 3 + 1});
}

TEST_F(BodyKeepTest, KeepsAreGivenBackAndRawBytesStopAtTheLimit) {
  // With nothing kept for kFlow, HandKeptBody returns 0 and never calls the callback, so the null
  // context is never used.
  EXPECT_EQ(HandKeptBody(kFlow, false, false, Collect, nullptr), 0);  // nothing kept
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 17; ++i) {
    KeepBodyBytes(kFlow, reinterpret_cast<const uint8_t*>(piece.data()),
                  static_cast<int>(piece.size()));
  }
  // Seventeen 1 MiB pieces are offered, but the kept raw length stops at kMaxKeptRawBytes.
  EXPECT_EQ(KeptRawBody(kFlow).length, kMaxKeptRawBytes);
  ASSERT_EQ(StartBodyKeep(kFlow + 1), 1);
  // The count of 2 includes kFlow, whose keep exists after KeepBodyBytes, although StartBodyKeep
  // was called only for kFlow + 1.
  EXPECT_EQ(BodyKeepsInUse(), 2);
  ReleaseBodyKeep(kFlow);
  // After release, the kept body of kFlow reports no bytes.
  EXPECT_EQ(KeptRawBody(kFlow).bytes, nullptr);
  ReleaseAllBodyKeeps();
  EXPECT_EQ(BodyKeepsInUse(), 0);
}

}  // namespace
}  // namespace qm
