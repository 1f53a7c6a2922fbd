// protocol_test.cpp: frames encoded and decoded, and every refusal of the request decoder.
#include "remote/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using V = DispatchValue;

// Drops the fixed frame header so the decoders see only the payload; the frame must be at least
// kFrameHeaderBytes long.
std::span<const uint8_t> Payload(const std::string& frame) {
  return {reinterpret_cast<const uint8_t*>(frame.data()) + kFrameHeaderBytes,
          frame.size() - kFrameHeaderBytes};
}

// One request carries a descriptor placeholder, a UTF-8 text, a negative I4 and a negative I2;
// decoding must give back the identifier, the count of descriptors and each value with its own
// type.
TEST(ProtocolTest, RequestRoundTripsEveryValueType) {
  std::vector<WireValue> args(4);
  args[0].descriptor = true;
  args[1].value = V::Text("01/31/2026 \xc3\xa9t\xc3\xa9");
  args[2].value = V::I4(-70000);
  args[3].value = V::I2(-2);
  const std::string frame = EncodeRequest(11, args);
  // Views the first kFrameHeaderBytes bytes as the header array that FramePayloadLength takes; the
  // length it declares must equal the bytes that follow.
  const uint8_t(&header)[kFrameHeaderBytes] =
      *reinterpret_cast<const uint8_t(*)[kFrameHeaderBytes]>(frame.data());
  EXPECT_EQ(FramePayloadLength(header), frame.size() - kFrameHeaderBytes);
  DecodedRequest r;
  ASSERT_EQ(DecodeRequest(Payload(frame), &r), kFrameOk);
  EXPECT_EQ(r.dispid, 11);
  ASSERT_EQ(r.argumentCount, 4);
  EXPECT_EQ(r.descriptorCount, 1);
  EXPECT_TRUE(r.arguments[0].descriptor);
  EXPECT_EQ(r.arguments[1].value.text, args[1].value.text);
  EXPECT_EQ(r.arguments[2].value.type, ValueType::kI4);
  EXPECT_EQ(r.arguments[2].value.number, -70000);
  EXPECT_EQ(r.arguments[3].value.type, ValueType::kI2);
  EXPECT_EQ(r.arguments[3].value.number, -2);
}

// Each case spoils the payload of a valid one-text request in one way, and the decoder must answer
// that fault's own code.
TEST(ProtocolTest, DecoderRefusesEachFaultWithItsOwnCode) {
  const std::string good = EncodeRequest(13, std::vector<WireValue>{{V::Text("ab"), false}});
  const std::string payload(good.substr(kFrameHeaderBytes));
  // Both arguments are flagged as descriptors, which is more than one request may carry.
  const std::string two =
      EncodeRequest(17, std::vector<WireValue>{{V::I2(0), true}, {V::I2(0), true}});
  const struct {
    const char* what;
    std::string payload;
    int code;
  } cases[] = {
      {"empty", "", kFrameEmpty},
      {"reply kind", std::string(1, '\x03') + payload.substr(1), kFrameWrongKind},
      {"cut identifier", payload.substr(0, 3), kFrameTruncated},
      {"cut text", payload.substr(0, payload.size() - 1), kFrameTruncated},
      {"text length past end", payload.substr(0, 7) + "\xff\xff\xff\x7f" + "ab", kFrameTruncated},
      {"six arguments", std::string("\x02\x0d\0\0\0\x06", 6), kFrameTooManyValues},
      {"type byte 9", std::string("\x02\x0d\0\0\0\x01\x09", 7), kFrameBadType},
      {"not UTF-8", payload.substr(0, payload.size() - 2) + "\xc3\x28", kFrameBadText},
      {"trailing byte", payload + "x", kFrameTrailing},
      {"two descriptors", two.substr(kFrameHeaderBytes), kFrameTooManyDescriptors},
  };
  // A fresh DecodedRequest each pass, so nothing a failed decode left behind reaches the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedRequest r;
    EXPECT_EQ(
        DecodeRequest({reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()}, &r),
        c.code);
  }
}

// Well-formed sequences of each length must pass, and every malformed case must be refused.
TEST(ProtocolTest, Utf8Checker) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"plain", true},         {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},     {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false},     {"\x80", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsUtf8(c.text), c.ok);
  }
}

// Every frame kind the service sends, including hello, replies with and without a value, events
// and messages, must come back unchanged through DecodeFrame.
TEST(ProtocolTest, ServiceFramesRoundTrip) {
  DecodedFrame f;
  ASSERT_EQ(DecodeFrame(Payload(EncodeHello(kProtocolVersion, "1.0")), &f), kFrameOk);
  EXPECT_EQ(f.kind, FrameKind::kHello);
  EXPECT_EQ(f.protocol, kProtocolVersion);
  EXPECT_EQ(f.text, "1.0");

  const V text = V::Text("page");
  ASSERT_EQ(DecodeFrame(Payload(EncodeReply(ReplyStatus::kOk, &text)), &f), kFrameOk);
  EXPECT_EQ(f.kind, FrameKind::kReply);
  ASSERT_EQ(f.valueCount, 1);
  EXPECT_EQ(f.values[0].text, "page");

  // A status other than kOk may come with no value, and then valueCount is 0.
  ASSERT_EQ(DecodeFrame(Payload(EncodeReply(ReplyStatus::kLoginRequired, nullptr)), &f), kFrameOk);
  EXPECT_EQ(f.status, ReplyStatus::kLoginRequired);
  EXPECT_EQ(f.valueCount, 0);

  // The event's parameters arrive in the order given, the domain text first and the action number
  // second.
  const V params[] = {V::Text("example.org"), V::I2(1)};
  ASSERT_EQ(
      DecodeFrame(Payload(EncodeEvent(static_cast<int32_t>(EventId::kOneDomain2), params)), &f),
      kFrameOk);
  EXPECT_EQ(f.kind, FrameKind::kEvent);
  EXPECT_EQ(f.eventId, static_cast<int32_t>(EventId::kOneDomain2));
  ASSERT_EQ(f.valueCount, 2);
  EXPECT_EQ(f.values[0].text, "example.org");
  EXPECT_EQ(f.values[1].number, 1);

  // A logged URL may hold any bytes; the client takes them as they are.
  const V raw = V::Text("http://a.org/\xff\xfe");
  // The reply text is not UTF-8, yet it decodes with its bytes unchanged.
  ASSERT_EQ(DecodeFrame(Payload(EncodeReply(ReplyStatus::kOk, &raw)), &f), kFrameOk);
  EXPECT_EQ(f.values[0].text, raw.text);

  // A message frame keeps its text in f.text rather than in values.
  ASSERT_EQ(DecodeFrame(Payload(EncodeMessage("Database error")), &f), kFrameOk);
  EXPECT_EQ(f.kind, FrameKind::kMessage);
  EXPECT_EQ(f.text, "Database error");
}

}  // namespace
}  // namespace qm
