// random_transfer_test.cpp: long transfers of fresh random bytes (what encrypted and compressed
// data look like on the wire) through the frame handling, with the settings of a first start:
// strength 62, peer-to-peer blocking on. Not one frame may be dropped.
//
// QM_RANDOM_TRANSFER_MB sets the bytes of the whole table: 256 MB by default (about 185,000
// segments, where a signature tried on every segment would cut a transfer several times; half a
// minute under the sanitizers); ctest's capture.random_transfers_1100mb (label long) runs
// 1,100 MB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/verdict/verdict.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/frame_feeder.h"

namespace qm {
namespace {

constexpr int kSegmentBytes = 1448;  // a full segment with TCP timestamps on a 1500-byte link
constexpr int64_t kDefaultTableMegabytes = 256;
constexpr int kFramesPerSecond = 50000;  // the capture clock advances one second per this many

// splitmix64: fresh bytes for every segment, the same for every run.
struct RandomBytes {
  uint64_t state;
  void Fill(uint8_t* out, int length) {
    for (int at = 0; at < length; at += 8) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(out + at, &z, static_cast<size_t>(std::min(8, length - at)));
    }
  }
};

int64_t TableBytes() {
  const char* text = std::getenv("QM_RANDOM_TRANSFER_MB");
  const int64_t megabytes = text != nullptr ? std::atoll(text) : kDefaultTableMegabytes;
  return (megabytes > 0 ? megabytes : kDefaultTableMegabytes) << 20;
}

class RandomTransfer : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Configure(62, 1, 1, 2);  // a first start's strength and switches
  }

  // One frame of `payload` in the given direction, its sequence number following the bytes the
  // side sent so far; counts a drop.
  void Send(bool fromClient, const std::string& payload) {
    test::TcpFrameRecipe segment = fromClient ? client_ : test::Reply(client_, "");
    segment.sequence = fromClient ? clientSequence_ : serverSequence_;
    segment.payload = payload;
    Handle(test::BuildFrame(segment));
    (fromClient ? clientSequence_ : serverSequence_) += static_cast<uint32_t>(payload.size());
  }

  // `bytes` of random data from one side in full segments: one frame is made once and its
  // sequence number and payload rewritten for each segment.
  void SendRandom(bool fromClient, int64_t bytes, uint64_t seed) {
    test::TcpFrameRecipe segment = fromClient ? client_ : test::Reply(client_, "");
    segment.payload.assign(kSegmentBytes, '\0');
    std::vector<uint8_t> frame = test::BuildFrame(segment);
    const size_t sequenceAt = 14 + 20 + 4;
    const size_t payloadAt = frame.size() - kSegmentBytes;
    uint32_t& sequence = fromClient ? clientSequence_ : serverSequence_;
    RandomBytes random{seed};
    for (int64_t sent = 0; sent < bytes; sent += kSegmentBytes) {
      WriteBigEndian32(frame.data() + sequenceAt, sequence);
      random.Fill(frame.data() + payloadAt, kSegmentBytes);
      Handle(frame);
      sequence += kSegmentBytes;
    }
  }

  void Handle(const std::vector<uint8_t>& frame) {
    ++frames_;
    if (feeder_.Handle(frame, test::kTestStart + frames_ / kFramesPerSecond) ==
        kPacketHandledDropped) {
      ++dropped_;
    }
  }

  test::FrameFeeder feeder_;
  test::TcpFrameRecipe client_;
  uint32_t clientSequence_ = 1;
  uint32_t serverSequence_ = 1;
  int64_t frames_ = 0;
  int64_t dropped_ = 0;
};

TEST_F(RandomTransfer, LongTransfersOfRandomBytesPassWhole) {
  const int64_t table = TableBytes();
  const std::string downloadHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(table * 4 / 10) + "\r\n\r\n";
  // The upload's body is whole segments, as its Content-Length says: bytes past the body would
  // start a request of their own.
  const int64_t uploadBytes = table * 3 / 10 / kSegmentBytes * kSegmentBytes;
  const std::string uploadHead =
      "POST /upload HTTP/1.1\r\nHost: files.example\r\nContent-Type: "
      "application/octet-stream\r\nContent-Length: " +
      std::to_string(uploadBytes) + "\r\n\r\n";
  const struct {
    const char* what;
    uint16_t clientPort;
    uint16_t serverPort;
    std::string request;  // the client's first payload
    std::string answer;  // the server's first payload, ahead of the random bytes (if it sends them)
    bool upload;         // the client sends the random bytes
    int64_t bytes;
    const char* url;  // the row the URL log gets (none for a POST)
  } cases[] = {
      {"TLS download", 41001, 443, test::Records(test::BrowserHelloMessage("files.example")), "",
       false, table * 3 / 10, "https://files.example/"},
      {"HTTP download", 41002, 80, "GET /big.bin HTTP/1.1\r\nHost: files.example\r\n\r\n",
       downloadHead, false, table * 4 / 10, "http://files.example/big.bin"},
      {"HTTP upload", 41003, 80, uploadHead, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
       uploadBytes, nullptr},
  };
  std::vector<test::UrlRow> rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client_.sourcePort = c.clientPort;
    client_.destinationPort = c.serverPort;
    clientSequence_ = 1;
    serverSequence_ = 1;
    frames_ = 0;
    dropped_ = 0;
    Send(true, c.request);
    if (c.upload) {
      SendRandom(true, c.bytes, c.clientPort);
      Send(false, c.answer);
    } else {
      if (!c.answer.empty()) Send(false, c.answer);
      SendRandom(false, c.bytes, c.clientPort);
    }
    EXPECT_EQ(dropped_, 0) << "of " << frames_ << " frames";
    if (c.url != nullptr) rows.push_back({0, "10.0.0.7", c.url});
  }
  EXPECT_EQ(VerdictCounts().p2pFlows, 0);
  EXPECT_EQ(VerdictCounts().contentFlows, 0);
  EXPECT_EQ(UrlRows(), rows);
}

}  // namespace
}  // namespace qm
