// request_decode_fuzz.cpp: arbitrary payloads through the control socket's decoders. What the
// request decoder accepts must encode back to the same bytes, and decode again to the same
// request; the client's frame decoder must refuse or accept without reading past the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "remote/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> payload(data, size);
  qm::DecodedRequest request;
  if (qm::DecodeRequest(payload, &request) == qm::kFrameOk) {
    const std::string again = qm::EncodeRequest(
        request.dispid, std::span<const qm::WireValue>(request.arguments.data(),
                                                       static_cast<size_t>(request.argumentCount)));
    // I2 and I4 values keep their bits; text its bytes: the encoding is the input itself.
    if (again.size() != size + qm::kFrameHeaderBytes ||
        std::memcmp(again.data() + qm::kFrameHeaderBytes, data, size) != 0) {
      std::abort();
    }
  }
  qm::DecodedFrame frame;
  qm::DecodeFrame(payload, &frame);
  return 0;
}
