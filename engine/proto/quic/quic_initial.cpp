// quic_initial.cpp: decrypting a QUIC client's Initial packets and reading the server name from
// the ClientHello (or Google CHLO) that their CRYPTO frames carry.
#include "engine/proto/quic/quic_initial.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/engine.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "engine/support/byte_order.h"

namespace qm {
namespace {

constexpr int kMaxConnectionId = 20;
constexpr int kSampleBytes = 16;
constexpr int kTagBytes = 16;
constexpr int kSecretBytes = 32;
constexpr int kKeyBytes = 16;
constexpr int kIvBytes = 12;
constexpr int kMaxDatagram = 65536;
constexpr uint8_t kLongHeaderBits = 0xC0;  // header form and fixed bit of a long header
constexpr int kChloSearch = 128;           // bytes of a clear Google packet searched for "CHLO"

// Initial salts, each from the document that defines its version.
constexpr uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17, 0x9a,
                                 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};  // RFC 9001
constexpr uint8_t kSaltV2[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93, 0x81,
                                 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};  // RFC 9369
constexpr uint8_t kSaltDraft22[20] = {0x7f, 0xbc, 0xdb, 0x0e, 0x7c, 0x66, 0xbb, 0xe9, 0x19, 0x3a,
                                      0x96, 0xcd, 0x21, 0x51, 0x9e, 0xbd, 0x7a, 0x02, 0x64, 0x4a};
constexpr uint8_t kSaltDraft23[20] = {0xc3, 0xee, 0xf7, 0x12, 0xc7, 0x2e, 0xbb,
                                      0x5a, 0x11, 0xa7, 0xd2, 0x43, 0x2b, 0xb4,
                                      0x63, 0x65, 0xbe, 0xf9, 0xf5, 0x02};  // drafts 23-28
constexpr uint8_t kSaltDraft29[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                      0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                      0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};  // drafts 29-32
// Google's QUIC versions that protect their Initial packets as IETF QUIC does (Chromium).
constexpr uint8_t kSaltQ050[20] = {0x50, 0x45, 0x74, 0xef, 0xd0, 0x66, 0xfe, 0x2f, 0x9d, 0x94,
                                   0x5c, 0xfc, 0xdb, 0xd3, 0xa7, 0xf0, 0xd3, 0xb5, 0x6b, 0x45};
constexpr uint8_t kSaltT050[20] = {0x7f, 0xf5, 0x79, 0xe5, 0xac, 0xd0, 0x72, 0x91, 0x55, 0x80,
                                   0x30, 0x4c, 0x43, 0xa2, 0x36, 0x7c, 0x60, 0x48, 0x83, 0x10};
constexpr uint8_t kSaltT051[20] = {0x7a, 0x4e, 0xde, 0xf4, 0xe7, 0xcc, 0xee, 0x5f, 0xa4, 0x50,
                                   0x6c, 0x19, 0x12, 0x4f, 0xc8, 0xcc, 0xda, 0x6e, 0x03, 0x3d};

enum class Carried { kTls, kChlo };

struct Version {
  uint32_t number;
  const uint8_t* salt;
  bool v2;              // "quicv2" labels and Initial type 1
  uint8_t cryptoFrame;  // frame type of CRYPTO: 0x06, or 0x08 in Google's versions
  Carried carried;
};
constexpr Version kVersions[] = {
    {0x00000001, kSaltV1, false, 0x06, Carried::kTls},
    {0x6b3343cf, kSaltV2, true, 0x06, Carried::kTls},
    {0xff000017, kSaltDraft23, false, 0x06, Carried::kTls},  // draft 23
    {0xff000018, kSaltDraft23, false, 0x06, Carried::kTls},
    {0xff000019, kSaltDraft23, false, 0x06, Carried::kTls},
    {0xff00001a, kSaltDraft23, false, 0x06, Carried::kTls},
    {0xff00001b, kSaltDraft23, false, 0x06, Carried::kTls},  // draft 27
    {0xff00001c, kSaltDraft23, false, 0x06, Carried::kTls},
    {0xff00001d, kSaltDraft29, false, 0x06, Carried::kTls},
    {0xff00001e, kSaltDraft29, false, 0x06, Carried::kTls},
    {0xff00001f, kSaltDraft29, false, 0x06, Carried::kTls},
    {0xff000020, kSaltDraft29, false, 0x06, Carried::kTls},
    {0xff000021, kSaltV1, false, 0x06, Carried::kTls},
    {0xff000022, kSaltV1, false, 0x06, Carried::kTls},       // draft 34
    {0xfaceb001, kSaltDraft22, false, 0x06, Carried::kTls},  // mvfst, draft 22
    {0xfaceb002, kSaltDraft23, false, 0x06, Carried::kTls},  // mvfst, draft 27
    {0xfaceb00e, kSaltDraft23, false, 0x06, Carried::kTls},
    {0x51303530, kSaltQ050, false, 0x08, Carried::kChlo},  // Q050
    {0x54303530, kSaltT050, false, 0x08, Carried::kTls},   // T050
    {0x54303531, kSaltT051, false, 0x08, Carried::kTls},   // T051
};

struct QuicState {         // all this unit keeps between calls
  bool elsewhere = false;  // an Initial off port 443 opened: other datagrams find their flows
  bool fetched = false;
  bool usable = false;
  EVP_MAC* hmac = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  const EVP_CIPHER* ecb = nullptr;
  const EVP_CIPHER* gcm = nullptr;
  EVP_CIPHER_CTX* hp = nullptr;    // keyed with the header-protection key
  EVP_CIPHER_CTX* aead = nullptr;  // keyed with the packet key; the nonce is set per packet
  // The keys of the latest connection ID, reused while the same client sends.
  uint32_t keyVersion = 0;
  int keyIdLength = -1;
  uint8_t keyId[kMaxConnectionId];
  uint8_t iv[kIvBytes];
  std::array<uint8_t, kMaxDatagram> plain;
  StreamGather scratch;
};
QuicState& State() noexcept { return UnitState<QuicState>(EngineUnit::kQuic); }

// Fetches the algorithms once; false when libcrypto lacks one.
bool Ready() noexcept {
  if (State().fetched) return State().usable;
  State().fetched = true;
  State().hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  State().ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  State().gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  State().hp = EVP_CIPHER_CTX_new();
  State().aead = EVP_CIPHER_CTX_new();
  if (State().hmac != nullptr) State().mac = EVP_MAC_CTX_new(State().hmac);
  if (State().mac == nullptr || State().ecb == nullptr || State().gcm == nullptr ||
      State().hp == nullptr || State().aead == nullptr) {
    return false;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  State().usable = EVP_MAC_CTX_set_params(State().mac, params) == 1;
  return State().usable;
}

// HMAC-SHA256 of the two pieces `a` and `b` under `key`.
bool Hmac(const uint8_t* key, int keyLength, const uint8_t* a, int aLength, const uint8_t* b,
          int bLength, uint8_t* out) noexcept {
  size_t written = 0;
  return EVP_MAC_init(State().mac, key, static_cast<size_t>(keyLength), nullptr) == 1 &&
         EVP_MAC_update(State().mac, a, static_cast<size_t>(aLength)) == 1 &&
         (bLength == 0 || EVP_MAC_update(State().mac, b, static_cast<size_t>(bLength)) == 1) &&
         EVP_MAC_final(State().mac, out, &written, kSecretBytes) == 1 && written == kSecretBytes;
}

// HKDF-Expand-Label(secret, label, "", length) of TLS 1.3, for lengths up to 32 bytes.
bool ExpandLabel(const uint8_t* secret, const char* label, int length, uint8_t* out) noexcept {
  uint8_t info[64];
  const int labelLength = static_cast<int>(std::strlen(label));
  info[0] = 0;
  info[1] = static_cast<uint8_t>(length);
  info[2] = static_cast<uint8_t>(6 + labelLength);
  std::memcpy(info + 3, "tls13 ", 6);
  std::memcpy(info + 9, label, static_cast<size_t>(labelLength));
  info[9 + labelLength] = 0;   // no context
  info[10 + labelLength] = 1;  // the block counter of HKDF-Expand's first block
  uint8_t block[kSecretBytes];
  if (!Hmac(secret, kSecretBytes, info, 11 + labelLength, nullptr, 0, block)) return false;
  std::memcpy(out, block, static_cast<size_t>(length));
  return true;
}

// Keys the two cipher contexts for the client's Initial packets of `version` under `id`.
bool DeriveKeys(const Version& version, const uint8_t* id, int idLength) noexcept {
  if (State().keyIdLength == idLength && State().keyVersion == version.number &&
      std::memcmp(State().keyId, id, static_cast<size_t>(idLength)) == 0) {
    return true;
  }
  State().keyIdLength = -1;
  uint8_t initial[kSecretBytes];
  uint8_t client[kSecretBytes];
  uint8_t key[kKeyBytes];
  uint8_t hp[kKeyBytes];
  if (!Hmac(version.salt, 20, id, idLength, nullptr, 0, initial) ||
      !ExpandLabel(initial, "client in", kSecretBytes, client) ||
      !ExpandLabel(client, version.v2 ? "quicv2 key" : "quic key", kKeyBytes, key) ||
      !ExpandLabel(client, version.v2 ? "quicv2 iv" : "quic iv", kIvBytes, State().iv) ||
      !ExpandLabel(client, version.v2 ? "quicv2 hp" : "quic hp", kKeyBytes, hp)) {
    return false;
  }
  if (EVP_EncryptInit_ex2(State().hp, State().ecb, hp, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(State().hp, 0) != 1 ||
      EVP_DecryptInit_ex2(State().aead, State().gcm, key, nullptr, nullptr) != 1) {
    return false;
  }
  State().keyVersion = version.number;
  State().keyIdLength = idLength;
  std::memcpy(State().keyId, id, static_cast<size_t>(idLength));
  return true;
}

// A QUIC variable-length integer at p; the bytes it took, or 0 when it runs past `end`.
int ReadVarint(const uint8_t* p, const uint8_t* end, uint64_t* value) noexcept {
  if (p >= end) return 0;
  const int n = 1 << (p[0] >> 6);
  if (end - p < n) return 0;
  uint64_t v = p[0] & 0x3F;
  for (int i = 1; i < n; ++i) v = (v << 8) | p[i];
  *value = v;
  return n;
}

const Version* FindVersion(uint32_t number) noexcept {
  for (const Version& v : kVersions) {
    if (v.number == number) return &v;
  }
  return nullptr;
}

// Places the CRYPTO frames of a decrypted payload into `stream`. Padding, PING and ACK frames
// are passed over; a CONNECTION_CLOSE ends the walk. Returns 1, or kQuicDamaged.
int PlaceFrames(const uint8_t* p, const uint8_t* end, const Version& version,
                StreamGather* stream) noexcept {
  while (p < end) {
    const uint8_t type = *p++;
    uint64_t a = 0;
    uint64_t b = 0;
    int n = 0;
    if (type == 0x00) continue;  // PADDING
    if (type == version.cryptoFrame) {
      if ((n = ReadVarint(p, end, &a)) == 0) return kQuicDamaged;
      p += n;
      if ((n = ReadVarint(p, end, &b)) == 0 || b > static_cast<uint64_t>(end - p - n)) {
        return kQuicDamaged;
      }
      p += n;
      PlaceInStream(stream, a, p, static_cast<int>(b));
      p += b;
      continue;
    }
    if (version.cryptoFrame != 0x06) return 1;   // Google's other frames: nothing more to read
    if (type == 0x01) continue;                  // PING
    if (type == 0x1c || type == 0x1d) return 1;  // CONNECTION_CLOSE
    if (type != 0x02 && type != 0x03) return kQuicDamaged;
    // ACK: largest, delay, range count, first range, then gap and length per range, and the
    // three ECN counts for type 0x03.
    uint64_t ranges = 0;
    for (int field = 0; field < 4; ++field) {
      if ((n = ReadVarint(p, end, field == 2 ? &ranges : &a)) == 0) return kQuicDamaged;
      p += n;
    }
    if (ranges > static_cast<uint64_t>(end - p)) return kQuicDamaged;
    const uint64_t more = ranges * 2 + (type == 0x03 ? 3 : 0);
    for (uint64_t i = 0; i < more; ++i) {
      if ((n = ReadVarint(p, end, &a)) == 0) return kQuicDamaged;
      p += n;
    }
  }
  return 1;
}

// Removes header protection from the Initial packet at `packet` (`length` bytes, the packet
// number at `pnOffset`), decrypts it into the plain buffer and places its frames.
int OpenPacket(const uint8_t* packet, int length, int pnOffset, const Version& version,
               StreamGather* stream) noexcept {
  if (length - pnOffset < 4 + kSampleBytes) return kQuicDamaged;
  uint8_t mask[kSampleBytes + 16];
  int maskLength = 0;
  if (EVP_EncryptUpdate(State().hp, mask, &maskLength, packet + pnOffset + 4, kSampleBytes) != 1 ||
      maskLength != kSampleBytes) {
    return kQuicDamaged;
  }
  const uint8_t first = packet[0] ^ (mask[0] & 0x0F);
  const int pnLength = (first & 0x03) + 1;
  uint8_t pnBytes[4];
  uint64_t pn = 0;
  for (int i = 0; i < pnLength; ++i) {
    pnBytes[i] = packet[pnOffset + i] ^ mask[1 + i];
    pn = (pn << 8) | pnBytes[i];
  }
  const int payloadStart = pnOffset + pnLength;
  const int cipherLength = length - payloadStart - kTagBytes;
  if (cipherLength <= 0) return kQuicDamaged;
  uint8_t nonce[kIvBytes];
  std::memcpy(nonce, State().iv, kIvBytes);
  for (int i = 0; i < 8; ++i) nonce[kIvBytes - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  int out = 0;
  int last = 0;
  uint8_t* plain = State().plain.data();
  // The additional data is the header as sent, with the first byte and packet number clear.
  if (EVP_DecryptInit_ex2(State().aead, nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_DecryptUpdate(State().aead, nullptr, &out, &first, 1) != 1 ||
      EVP_DecryptUpdate(State().aead, nullptr, &out, packet + 1, pnOffset - 1) != 1 ||
      EVP_DecryptUpdate(State().aead, nullptr, &out, pnBytes, pnLength) != 1 ||
      EVP_DecryptUpdate(State().aead, plain, &out, packet + payloadStart, cipherLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(State().aead, EVP_CTRL_AEAD_SET_TAG, kTagBytes,
                          const_cast<uint8_t*>(packet + payloadStart + cipherLength)) != 1 ||
      EVP_DecryptFinal_ex(State().aead, plain + out, &last) != 1) {
    return kQuicDamaged;
  }
  return PlaceFrames(plain, plain + out + last, version, stream);
}

// The value of the SNI tag of a Google CHLO message at `chlo` (`length` bytes present).
// Numbers in a CHLO are little-endian. A tag table or value that does not lie within the bytes
// present gives kQuicNeedMore.
int ReadChloName(const uint8_t* chlo, int length, char* name, int* nameLength) noexcept {
  if (length < 8) return kQuicNeedMore;
  if (std::memcmp(chlo, "CHLO", 4) != 0) return kQuicDamaged;
  const int tags = ReadLittleEndian16(chlo + 4);
  const int64_t values = 8 + 8 * static_cast<int64_t>(tags);
  if (values > length) return kQuicNeedMore;
  uint32_t previous = 0;
  for (int i = 0; i < tags; ++i) {
    const uint8_t* entry = chlo + 8 + 8 * i;
    const uint32_t end = ReadLittleEndian32(entry + 4);
    if (end < previous || values + end > static_cast<int64_t>(kClientHelloBound)) {
      return kQuicDamaged;
    }
    if (std::memcmp(entry, "SNI\0", 4) == 0) {
      if (values + end > length) return kQuicNeedMore;
      const int n = static_cast<int>(end - previous);
      const uint8_t* value = chlo + values + previous;
      if (n < 1 || n > kServerNameMax || std::memchr(value, 0, static_cast<size_t>(n)) != nullptr) {
        return kQuicDamaged;
      }
      std::memcpy(name, value, static_cast<size_t>(n));
      name[n] = '\0';
      *nameLength = n;
      return kQuicName;
    }
    previous = end;
  }
  return kQuicNoName;
}

// Google's versions up to Q046 send the CHLO in clear inside the first packet.
int ReadClearChlo(const uint8_t* datagram, int length, char* name, int* nameLength) noexcept {
  const int reach = std::min(length, kChloSearch);
  for (int i = 9; i + 4 <= reach; ++i) {
    if (std::memcmp(datagram + i, "CHLO", 4) != 0) continue;
    const int result = ReadChloName(datagram + i, length - i, name, nameLength);
    return result == kQuicNeedMore ? kQuicNoName : result;  // its rest is in another packet
  }
  return kQuicNotInitial;  // a later packet of the connection
}

// True for "Q0nn" with nn at most 46: Google's versions whose CHLO is clear.
bool IsClearGoogleVersion(const uint8_t* v) noexcept {
  if (v[0] != 'Q' || v[1] != '0' || v[2] < '0' || v[2] > '9' || v[3] < '0' || v[3] > '9') {
    return false;
  }
  return (v[2] - '0') * 10 + (v[3] - '0') <= 46;
}

// What the stream holds so far.
int ReadStream(const StreamGather* stream, const Version& version, char* name,
               int* nameLength) noexcept {
  if (stream->filled == 0) return kQuicNeedMore;
  int result;
  if (version.carried == Carried::kChlo) {
    result = ReadChloName(stream->data.data(), stream->filled, name, nameLength);
  } else {
    switch (ReadHandshakeName(stream->data.data(), stream->filled, name, nameLength)) {
      case kHelloName:
        result = kQuicName;
        break;
      case kHelloNeedMore:
        result = kQuicNeedMore;
        break;
      case kHelloNoName:
        result = kQuicNoName;
        break;
      case kHelloTooLarge:
        result = kQuicTooLarge;
        break;
      default:
        result = kQuicDamaged;
        break;
    }
  }
  if (result == kQuicNeedMore && stream->filled >= kClientHelloBound) return kQuicTooLarge;
  return result;
}

// Walks the packets coalesced in one datagram: each long-header packet says its own length;
// Initial ones are opened and their frames placed into `stream`. `walked` gets where the walk
// stopped (the datagram's end, or padding or another kind of packet after the last long one);
// `sawInitial` is set when an Initial was opened. Returns 1, or a result below 0.
int WalkDatagram(const uint8_t* datagram, int length, const Version& version, StreamGather* stream,
                 bool* sawInitial, int* walked) noexcept {
  const int initialType = version.v2 ? 1 : 0;
  const uint8_t* end = datagram + length;
  int at = 0;
  for (; at < length && (datagram[at] & 0x80) != 0;) {
    const uint8_t* packet = datagram + at;
    if (end - packet < 7 || ReadBigEndian32(packet + 1) != version.number) break;
    const int type = (packet[0] >> 4) & 0x03;
    const int idLength = packet[5];
    if (idLength > kMaxConnectionId || end - packet < 7 + idLength) return kQuicDamaged;
    const int sourceLength = packet[6 + idLength];
    if (sourceLength > kMaxConnectionId) return kQuicDamaged;
    const uint8_t* p = packet + 7 + idLength + sourceLength;
    if (p > end) return kQuicDamaged;
    uint64_t tokenLength = 0;
    int n = 0;
    if (type == initialType) {
      if ((n = ReadVarint(p, end, &tokenLength)) == 0) return kQuicDamaged;
      p += n;
      if (tokenLength > static_cast<uint64_t>(end - p)) return kQuicDamaged;
      p += tokenLength;
    } else if (type == 3) {
      break;  // a Retry has no length field
    }
    uint64_t packetLength = 0;
    if ((n = ReadVarint(p, end, &packetLength)) == 0) return kQuicDamaged;
    p += n;
    if (packetLength > static_cast<uint64_t>(end - p)) return kQuicDamaged;
    const int pnOffset = static_cast<int>(p - packet);
    const int whole = pnOffset + static_cast<int>(packetLength);
    if (type == initialType) {
      if (idLength == 0) return kQuicNotInitial;  // a server's Initial
      if (stream->initialIdLength == 0) {
        stream->initialIdLength = idLength;
        std::memcpy(stream->initialId, packet + 6, static_cast<size_t>(idLength));
      }
      if (!DeriveKeys(version, stream->initialId, stream->initialIdLength)) return kQuicDamaged;
      const int opened = OpenPacket(packet, whole, pnOffset, version, stream);
      if (opened != 1) return opened;
      *sawInitial = true;
    }
    at += whole;
  }
  *walked = at;
  return 1;
}

// A segmentation-offload send reaches the queue as one UDP packet holding several datagrams of
// one size back to back (the last may be shorter). When bytes follow the first datagram's walk,
// the size is where the next long-header packet of the same version and Destination Connection
// ID as the first begins. Returns that size, or 0 when the payload is one datagram.
int SegmentSize(const uint8_t* payload, int length, int walked, const Version& version) noexcept {
  const int idLength = payload[5];
  if (idLength > kMaxConnectionId || length < 7 + idLength) return 0;
  const int header = 6 + idLength;  // first byte, version, id length and id
  for (int at = std::max(walked, 1); at + header <= length; ++at) {
    const uint8_t* p = payload + at;
    if ((p[0] & kLongHeaderBits) == kLongHeaderBits && ReadBigEndian32(p + 1) == version.number &&
        p[5] == idLength && std::memcmp(p + 6, payload + 6, static_cast<size_t>(idLength)) == 0) {
      return at;
    }
  }
  return 0;
}

}  // namespace

int ReadQuicInitial(const uint8_t* datagram, int length, StreamGather* stream, char* name,
                    int* nameLength) noexcept {
  if (datagram == nullptr || length < 14 || length > kMaxDatagram) return kQuicNotInitial;
  const uint8_t first = datagram[0];
  if ((first & 0x80) == 0) {
    // Google's public header: flags, an 8-byte connection id (flag 0x08), the version (0x01).
    if ((first & 0x09) != 0x09 || (first & 0x40) != 0) return kQuicNotInitial;
    if (!IsClearGoogleVersion(datagram + 9)) return kQuicUnknownVersion;
    return ReadClearChlo(datagram, length, name, nameLength);
  }
  if (IsClearGoogleVersion(datagram + 1)) return ReadClearChlo(datagram, length, name, nameLength);
  const Version* version = FindVersion(ReadBigEndian32(datagram + 1));
  if (version == nullptr) {
    return ReadBigEndian32(datagram + 1) == 0 ? kQuicNotInitial : kQuicUnknownVersion;
  }
  if (!Ready()) return kQuicDamaged;
  bool sawInitial = false;
  int walked = 0;
  int result = WalkDatagram(datagram, length, *version, stream, &sawInitial, &walked);
  if (result != 1) return result;
  // Each further datagram of a segmentation-offload packet is read as the datagram it is.
  const int segment = walked < length ? SegmentSize(datagram, length, walked, *version) : 0;
  for (int at = segment; segment > 0 && at < length; at += segment) {
    result = WalkDatagram(datagram + at, std::min(segment, length - at), *version, stream,
                          &sawInitial, &walked);
    if (result != 1) return result;
  }
  // Only 0-RTT or Handshake packets of a known version: the Initial may come after them.
  if (!sawInitial) return kQuicNeedMore;
  return ReadStream(stream, *version, name, nameLength);
}

int ReadQuicInitialName(const uint8_t* datagram, int length, char* name, int* nameLength) noexcept {
  ClearStream(&State().scratch);
  return ReadQuicInitial(datagram, length, &State().scratch, name, nameLength);
}

namespace {

// Whether a UDP payload begins with an Initial of a known version (a datagram's Initial packet
// always comes first).
bool BeginsWithInitial(const uint8_t* p, int n) noexcept {
  if (p == nullptr || n < 7 || (p[0] & kLongHeaderBits) != kLongHeaderBits) return false;
  const Version* version = FindVersion(ReadBigEndian32(p + 1));
  return version != nullptr && ((p[0] >> 4) & 3) == (version->v2 ? 1 : 0);
}

bool OnQuicPort(const PacketView& packet) noexcept {
  return ReadBigEndian16(packet.destinationPort) == kQuicPort ||
         ReadBigEndian16(packet.sourcePort) == kQuicPort;
}

}  // namespace

bool IsQuicDatagram(const PacketView& packet) noexcept {
  return packet.udp &&
         (OnQuicPort(packet) || BeginsWithInitial(packet.payload, packet.payloadLength));
}

int32_t FollowQuicInitial(FlowRecord* flow, const PacketView& packet) noexcept {
  TlsFlow& tls = TlsFlows()[flow];
  uint8_t& state = tls.state;
  // The client sends to port 443; on another port, it is the sender of the flow's first Initial.
  const bool elsewhere = !OnQuicPort(packet);
  if (elsewhere && state == kTlsUnknown && tls.quicClient[0] == 0 && tls.quicClient[1] == 0) {
    std::memcpy(tls.quicClient, packet.sourcePort, 2);
  }
  const bool fromClient = elsewhere ? std::memcmp(tls.quicClient, packet.sourcePort, 2) == 0
                                    : ReadBigEndian16(packet.destinationPort) == kQuicPort;
  if (!fromClient) return 1;
  // After the first connection's name, only a datagram that begins with an Initial may open
  // another connection on the same ports; it is read below, and decides only if it opens with
  // the keys of its own Destination Connection ID and brings CRYPTO data, as a new
  // connection's first flight does.
  const bool carried = state == kTlsCarried;
  if (carried && !BeginsWithInitial(packet.payload, packet.payloadLength)) return 1;
  StreamGather* stream = &State().scratch;
  if (state == kTlsGathering) {
    stream = FlowGatherStream(flow);
    if (stream == nullptr) {  // its slot went to another flow: the name cannot be had now, so
      state = kTlsCarried;    // the conversation is blocked (the browser falls back to TCP)
      flow->scan.domainVerdict = kNameBlocked;
      return 0;
    }
  } else {
    ClearStream(stream);
  }
  char name[kServerNameMax + 1];
  int nameLength = 0;
  const int result =
      ReadQuicInitial(packet.payload, packet.payloadLength, stream, name, &nameLength);
  if ((carried || elsewhere) &&
      (result < kQuicNeedMore || (result == kQuicNeedMore && stream->filled == 0)) &&
      result != kQuicNoName && result != kQuicTooLarge) {
    // A later Initial of the known connection (keyed by its first id, it does not open with its
    // own), one without CRYPTO data, or no Initial that can be read: it passes as before. Off
    // port 443, only an Initial that opens with its version's keys is taken for QUIC.
    return 1;
  }
  if (stream->conflict || result == kQuicTooLarge) {
    // CRYPTO data resent with other bytes (which copy the server took is unknown), or a
    // ClientHello beyond the bound: the name cannot be judged, so the conversation is blocked.
    NoteUnjudgedBlock("", stream->conflict ? "altered copy" : "beyond bounds");
    ReleaseGatherSlot(flow);
    state = kTlsCarried;
    flow->scan.domainVerdict = kNameBlocked;
    return 0;
  }
  if (elsewhere) State().elsewhere = true;
  switch (result) {
    case kQuicNeedMore:
      if (state != kTlsGathering) {
        *TakeGatherSlot(flow) = State().scratch;
        state = kTlsGathering;
      }
      return 1;
    case kQuicName:
      if (!carried) {
        JudgeServerName(name, nameLength, &flow->scan, packet);
      } else if (JudgeName(name) == kNameBlocked) {
        // Another connection's name (or the first one's, sent again): only a block changes the
        // conversation, and the first connection's log row stays the only one.
        flow->scan.domainVerdict = kNameBlocked;
      }
      [[fallthrough]];
    case kQuicNoName:
      ReleaseGatherSlot(flow);
      state = kTlsCarried;
      return 1;
    default:
      // Only a QUIC long header (both high bits of the first byte set) claims to be an
      // Initial. Other protocols on port 443 (WireGuard, OpenVPN, DTLS, STUN) and the
      // short-header packets of a connection older than the service pass.
      return packet.payloadLength > 0 && (packet.payload[0] & kLongHeaderBits) == kLongHeaderBits
                 ? 0
                 : 1;
  }
}

bool QuicFoundElsewhere() noexcept { return State().elsewhere; }

void* NewQuicState() { return new QuicState(); }

void FreeQuicState(void* state) noexcept {
  auto* quic = static_cast<QuicState*>(state);
  EVP_CIPHER_CTX_free(quic->aead);
  EVP_CIPHER_CTX_free(quic->hp);
  EVP_MAC_CTX_free(quic->mac);
  EVP_MAC_free(quic->hmac);
  EVP_CIPHER_free(const_cast<EVP_CIPHER*>(quic->ecb));
  EVP_CIPHER_free(const_cast<EVP_CIPHER*>(quic->gcm));
  delete quic;
}

}  // namespace qm
