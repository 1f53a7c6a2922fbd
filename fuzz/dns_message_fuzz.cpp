// dns_message_fuzz.cpp: arbitrary bytes through the DNS reader: the question, every name offset
// of the message, the removal of `ech`, which must leave a message that walks again to the
// same length, and the spoiling of its configs, which must find the same configs again; both
// must leave the bytes alone when they refuse. The same bytes as a TCP answer stream, cut in
// two, must have only bytes within each piece reported, and, when they are one framed message
// the whole-message walk takes, exactly the bytes it changes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/proto/dns/dns_answer_stream.h"
#include "engine/proto/dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  const int length = static_cast<int>(size);
  qm::DnsQuestion question;
  const int read = qm::ReadDnsQuestion(data, length, &question);
  if (read == qm::kDnsRead) {
    if (question.nameLength < 0 || question.nameLength > 253 ||
        question.name[question.nameLength] != '\0' || question.questionEnd > length) {
      abort();
    }
    uint8_t answer[1024];
    const uint8_t address[16] = {};
    const int written =
        qm::WriteDnsAnswer(data, question, 0, address, 1, 16, 60, answer, sizeof answer);
    qm::DnsQuestion again;
    if (written > 0 && qm::ReadDnsQuestion(answer, written, &again) != qm::kDnsRead) abort();
  }
  char text[qm::kDnsNameMax + 1];
  for (int offset = 0; offset < length && offset < 64; ++offset) {
    int textLength = 0;
    int next = 0;
    if (qm::ReadDnsName(data, length, offset, text, &textLength, &next) == qm::kDnsNameRead &&
        (next <= offset || next > length || text[textLength] != '\0')) {
      abort();
    }
  }
  std::vector<uint8_t> copy(data, data + size);
  const int stripped = qm::StripEchParameters(copy.data(), length);
  if (stripped < 0) {
    if (size > 0 && std::memcmp(copy.data(), data, size) != 0) abort();  // untouched
  } else if (stripped > length || qm::StripEchParameters(copy.data(), stripped) != stripped) {
    abort();
  }
  std::vector<uint8_t> spoiled(data, data + size);
  const int configs = qm::SpoilEchParameters(spoiled.data(), length);
  if (configs < 0) {
    if (size > 0 && std::memcmp(spoiled.data(), data, size) != 0) abort();  // untouched
  } else if (qm::SpoilEchParameters(spoiled.data(), length) != configs) {
    abort();
  }
  std::vector<uint8_t> streamed(data, data + size);
  qm::DnsAnswerStream walk;
  struct Piece {
    uint8_t* bytes;
    int length;
  };
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  for (size_t from : {size_t{0}, cut}) {
    Piece piece{streamed.data() + from, static_cast<int>(from == 0 ? cut : size - cut)};
    qm::FeedDnsAnswerStream(
        &walk, piece.bytes, piece.length,
        [](void* context, int offset, bool) {
          auto* p = static_cast<Piece*>(context);
          if (offset < 0 || offset >= p->length) abort();
          p->bytes[offset] = 0;
        },
        &piece);
  }
  if (size > 4 && static_cast<size_t>(data[0] << 8 | data[1]) == size - 2 &&
      (data[4] & 0x80) != 0) {
    std::vector<uint8_t> whole(data + 2, data + size);  // the one message, walked whole
    if (qm::SpoilEchParameters(whole.data(), length - 2) >= 0 &&
        std::memcmp(streamed.data() + 2, whole.data(), size - 2) != 0) {
      abort();
    }
  }
  return 0;
}
