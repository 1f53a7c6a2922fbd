// body_decode_test.cpp: de-chunking and inflating body files, as the re-scan reads them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "engine/proto/http/body_capture.h"
#include "tests/common/packet_builder.h"
#include "tests/common/test_workspace.h"

namespace qm {
namespace {

using test::Chunked;
using test::Gzip;
using test::ReadFileBytes;

// Resets body-capture state both before and after each test, so nothing one test leaves behind
// reaches the next.
class BodyDecodeTest : public testing::Test {
 protected:
  void SetUp() override { BodyCaptureStartState(); }
  void TearDown() override { BodyCaptureStartState(); }

  // Joins a file name onto the fixture's temporary directory, which every helper and test uses for
  // its input and output files.
  std::string Path(const char* name) const { return (dir_.path() / name).string(); }
  void Write(const std::string& path, const std::string& bytes) const {
    // The unnamed ofstream is flushed and closed at the end of this statement, so the file is
    // complete before the next call opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Writes the chunked bytes to in.gz, runs DechunkFile into out.gz, optionally hands back its
  // return code and returns what out.gz then holds. out.gz survives between calls within a test,
  // so a call that writes nothing returns the earlier contents.
  std::string Dechunk(const std::string& chunked, int* result = nullptr) {
    Write(Path("in.gz"), chunked);
    const int r = DechunkFile(Path("in.gz").c_str(), Path("out.gz").c_str());
    if (result != nullptr) *result = r;
    return ReadFileBytes(Path("out.gz"));
  }
  // Collects every block ReadDecodedBody hands to the callback into one string. It checks that no
  // block exceeds kDecodedBlockBytes and that the returned byte count equals what was collected.
  std::string Decode(const std::string& fileBytes, bool gzip) {
    Write(Path("body.gz"), fileBytes);
    std::string out;
    const int64_t handed = ReadDecodedBody(
        Path("body.gz").c_str(), gzip,
        [](const uint8_t* block, int length, void* context) {
          EXPECT_LE(length, kDecodedBlockBytes);
          static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(block),
                                                     static_cast<size_t>(length));
        },
        &out);
    EXPECT_EQ(handed, static_cast<int64_t>(out.size()));
    return out;
  }

  test::TempDir dir_;
};

// A text that compresses to a few thousand bytes: words drawn from a fixed pseudo-random walk.
std::string PageText(size_t bytes) {
  static const char* const words[] = {"garden", "window", "river",  "stone",  "paper",
                                      "little", "orange", "silver", "market", "cloud"};
  std::string text = "<html><body>";
  // A fixed seed makes every call with the same length return the same text, so Gzip of it is the
  // same each time.
  uint32_t x = 12345;
  while (text.size() < bytes) {
    x = x * 1103515245u + 12345u;
    // Bits 16 and up pick the word and bit 8 picks CR LF or a space, so the body is full of CR LF
    // that de-chunking must keep as data.
    text += words[(x >> 16) % 10];
    text += (x & 0x100) ? "\r\n" : " ";
  }
  // Cuts the last word so the text is exactly `bytes` long.
  text.resize(bytes);
  return text;
}

TEST_F(BodyDecodeTest, DechunkFollowsSizeLinesAndKeepsTheRemainder) {
  // Each case gives chunked input, the expected output file and DechunkFile's return. 1 means it
  // finished, and -2 means a size above 0x100000 (1,048,576) stopped it, with the chunks before it
  // still written. For example "1A" is hex 26, the length of the alphabet.
  const struct {
    const char* name;
    std::string chunked;
    std::string plain;
    int result;
  } cases[] = {
      {"extension after the size", "1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       "abcdefghijklmnopqrstuvwxyz", 1},
      {"size 0 and an empty line end the chunks", "5\r\nhello\r\n0\r\n\r\n", "hello", 1},
      {"CR LF inside the data is data", "7\r\nab\r\ncde\r\n0\r\n\r\n", "ab\r\ncde", 1},
      {"unfinished chunk written as it stands", "5\r\nhello\r\n8\r\nwor", "hellowor", 1},
      {"unfinished size line written as it stands", "5\r\nhello\r\n1", "hello1", 1},
      {"data without its CR LF runs to the end", "2\r\nabcdef\r\n0\r\n\r\n", "abcdef\r\n0\r\n\r\n",
       1},
      {"a lone CR at the end stays", "2\r\nab\r", "ab\r", 1},
      {"size 1,048,576 is still a size", "100000\r\nshort", "short", 1},
      {"size just above 1,048,576 ends it all", "3\r\nabc\r\n100001\r\nxyz\r\n0\r\n\r\n", "abc",
       -2},
      {"a size that wraps negative ends it all", "3\r\nabc\r\nFFFFFFFF\r\nxyz", "abc", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    EXPECT_EQ(Dechunk(c.chunked, &result), c.plain);
    EXPECT_EQ(result, c.result);
  }
}

// Chunks of 4093 bytes, which is not a power of two, put chunk boundaries at shifting offsets.
// 1048576 makes the whole 100000-byte body a single chunk.
TEST_F(BodyDecodeTest, DechunkAcrossReadBlocksRestoresTheBody) {
  const std::string body = PageText(100000);
  EXPECT_EQ(Dechunk(Chunked(body, 4093)), body);
  EXPECT_EQ(Dechunk(Chunked(body, 1048576)), body);
}

// A missing or empty source returns 0, and out.gz still reads "before", so the destination is
// neither created nor truncated in either case.
TEST_F(BodyDecodeTest, DechunkLeavesTheDestinationAloneWithoutASource) {
  Write(Path("out.gz"), "before");
  EXPECT_EQ(DechunkFile(Path("missing.gz").c_str(), Path("out.gz").c_str()), 0);
  Write(Path("empty.gz"), "");
  EXPECT_EQ(DechunkFile(Path("empty.gz").c_str(), Path("out.gz").c_str()), 0);
  EXPECT_EQ(ReadFileBytes(Path("out.gz")), "before");
}

// Hex digits of either case accumulate, other characters are skipped and an empty line gives 0.
// The result is 32-bit, so "FFFFFFFF" comes out as -1 and "100000001" keeps only its low 32 bits,
// giving 1. "x1y0z" reads as hex 10, which is 16.
TEST_F(BodyDecodeTest, ChunkSizeReadsHexDigitsAndSkipsTheRest) {
  const struct {
    const char* line;
    int32_t size;
  } cases[] = {{"1A", 26},    {"1a", 26},          {" 0 ", 0},       {"", 0},
               {"x1y0z", 16}, {"100001", 1048577}, {"FFFFFFFF", -1}, {"100000001", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseChunkSize(c.line, static_cast<int>(std::string(c.line).size())), c.size);
  }
}

// 70000 bytes of text arrive as several blocks. Concatenated members decode one after the other,
// and bytes after the last member that are not gzip are dropped.
TEST_F(BodyDecodeTest, GzipBodyIsInflatedInBlocksAndMembersFollowEachOther) {
  const std::string first = PageText(70000);
  const std::string second = PageText(500);
  EXPECT_EQ(Decode(Gzip(first), true), first);
  EXPECT_EQ(Decode(Gzip(first) + Gzip(second), true), first + second);
  EXPECT_EQ(Decode(Gzip(second) + "trailing bytes", true), second);
}

// With gzip requested, plain data comes out unchanged, including a lone first magic byte. Without
// it, gzip bytes are handed out undecoded.
TEST_F(BodyDecodeTest, DataThatIsNotGzipPassesThroughUnchanged) {
  const std::string plain = PageText(40000);
  EXPECT_EQ(Decode(plain, true), plain);
  EXPECT_EQ(Decode(Gzip(plain), false), Gzip(plain));
  EXPECT_EQ(Decode("\x1f", true), "\x1f");
}

TEST_F(BodyDecodeTest, DamagedOrTruncatedGzipYieldsWhatCameBeforeTheDamage) {
  const std::string text = PageText(20000);
  const std::string gz = Gzip(text);

  const std::string truncated = Decode(gz.substr(0, gz.size() / 2), true);
  EXPECT_GT(truncated.size(), 0u);
  // The truncated output must be a prefix of the original text.
  EXPECT_EQ(text.compare(0, truncated.size(), truncated), 0);

  // A bad CRC: every byte was decoded before the check fails, and all of it is kept. zlib's
  // gzip file reader hands back nothing for the read call that meets the error.
  std::string badCrc = gz;
  // The gzip trailer ends with a 4-byte CRC-32 and a 4-byte length, so size - 6 falls inside the
  // CRC.
  badCrc[badCrc.size() - 6] ^= 0x55;
  EXPECT_EQ(Decode(badCrc, true), text);

  // Damage in the middle: everything the undamaged part decodes to comes out first (what the
  // damaged bytes turn into before inflate notices is not looked at).
  const size_t damageAt = gz.size() * 3 / 4;
  std::string damaged = gz;
  for (size_t i = damageAt; i < damageAt + 40; ++i) damaged[i] = '\xff';
  const std::string beforeDamage = Decode(gz.substr(0, damageAt), true);
  // The reference output from the undamaged prefix must cover more than half the text, so the
  // comparison below is not trivially short.
  EXPECT_GT(beforeDamage.size(), text.size() / 2);
  EXPECT_EQ(Decode(damaged, true).substr(0, beforeDamage.size()), beforeDamage);

  Write(Path("damaged.gz"), damaged);
  gzFile reader = gzopen(Path("damaged.gz").c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  char block[32768];
  // A single 32 KiB gzread on the damaged file returns -1, losing the bytes it had already
  // inflated. ReadDecodedBody must keep those, which the check above requires.
  EXPECT_EQ(gzread(reader, block, sizeof block), -1);  // what the mended reader avoids
  gzclose(reader);
}

// An unopenable file returns -1, and the callback is never called.
TEST_F(BodyDecodeTest, UnreadableFileYieldsNothing) {
  int calls = 0;
  EXPECT_EQ(ReadDecodedBody(
                Path("missing.gz").c_str(), true,
                [](const uint8_t*, int, void* c) { ++*static_cast<int*>(c); }, &calls),
            -1);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qm
