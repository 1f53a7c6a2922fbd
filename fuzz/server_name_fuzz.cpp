// server_name_fuzz.cpp: arbitrary bytes through the ClientHello and QUIC Initial readers, alone
// and gathered: a TLS byte stream placed piece by piece at chosen offsets, and QUIC datagrams
// into one stream, as the readers see them on a flow.
//
// The input uses the record layout of fuzz_input.h; the op byte picks the reader:
//   op % 4 == 0: ReadClientHelloName and ReadHandshakeName on the body
//   op % 4 == 1: ReadQuicInitial on the body, into the input's one QUIC stream
//   op % 4 == 2: the body's first 2 bytes (little-endian) are an offset into the input's TLS
//                stream, the rest is placed there; then ReadClientHelloName on what joined
//   op % 4 == 3: ReadQuicInitialName on the body
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/proto/quic/quic_initial.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "fuzz/fuzz_input.h"

namespace {

// A name result must come with a NUL-terminated name of 1..255 bytes and no NUL inside.
void CheckName(int result, int wanted, const char* name, int length) {
  if (result != wanted) return;
  if (length < 1 || length > qm::kServerNameMax || name[length] != '\0' ||
      std::memchr(name, 0, static_cast<size_t>(length)) != nullptr) {
    abort();
  }
}

void CheckRange(int result, int low, int high) {
  if (result < low || result > high) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto tls = std::make_unique<qm::StreamGather>();
  static auto quic = std::make_unique<qm::StreamGather>();
  qm::ClearStream(tls.get());
  qm::ClearStream(quic.get());
  qm::fuzz::ForEachRecord(data, size, [](const qm::fuzz::FuzzRecord& r) {
    char name[qm::kServerNameMax + 1];
    int length = 0;
    int result = 0;
    switch (r.op % 4) {
      case 0:
        result = qm::ReadClientHelloName(r.body, r.length, name, &length);
        CheckRange(result, qm::kHelloTooLarge, qm::kHelloName);
        CheckName(result, qm::kHelloName, name, length);
        result = qm::ReadHandshakeName(r.body, r.length, name, &length);
        CheckRange(result, qm::kHelloTooLarge, qm::kHelloName);
        CheckName(result, qm::kHelloName, name, length);
        break;
      case 1:
        result = qm::ReadQuicInitial(r.body, r.length, quic.get(), name, &length);
        CheckRange(result, qm::kQuicTooLarge, qm::kQuicName);
        CheckName(result, qm::kQuicName, name, length);
        break;
      case 2:
        if (r.length < 2) return;
        qm::PlaceInStream(tls.get(), static_cast<uint64_t>(r.body[0] | (r.body[1] << 8)),
                          r.body + 2, r.length - 2);
        if (tls->filled < 0 || tls->filled > qm::kClientHelloBound) abort();
        result = qm::ReadClientHelloName(tls->data.data(), tls->filled, name, &length);
        CheckRange(result, qm::kHelloTooLarge, qm::kHelloName);
        CheckName(result, qm::kHelloName, name, length);
        break;
      default:
        result = qm::ReadQuicInitialName(r.body, r.length, name, &length);
        CheckRange(result, qm::kQuicTooLarge, qm::kQuicName);
        CheckName(result, qm::kQuicName, name, length);
        break;
    }
  });
  return 0;
}
