// peer_to_peer.cpp: the thirteen byte signatures of file-sharing protocols, tried in table order
// on one TCP segment. Each test reads a fixed handful of bytes (the Kazaa-style and SEND/GET
// tests scan the payload once); none reads a byte outside the payload.
#include "engine/proto/p2p/peer_to_peer.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace qm {
namespace {

// The payload of the segment: the bytes from the TCP header's end up to the IPv4 total length,
// cut to the captured bytes.
struct Payload {
  const uint8_t* p;
  int n;
};

// Set of byte values, built at compile time from a list.
struct ByteSet {
  std::array<bool, 256> has{};
  constexpr ByteSet(std::initializer_list<uint8_t> values) {
    for (const uint8_t v : values) has[v] = true;
  }
  constexpr bool operator()(uint8_t v) const { return has[v]; }
};

bool BeginsWith(const Payload& s, std::string_view text) noexcept {
  return static_cast<size_t>(s.n) >= text.size() && std::memcmp(s.p, text.data(), text.size()) == 0;
}

bool BeginsWithAt(const Payload& s, int offset, std::string_view text) noexcept {
  return offset >= 0 && offset <= s.n && static_cast<size_t>(s.n - offset) >= text.size() &&
         std::memcmp(s.p + offset, text.data(), text.size()) == 0;
}

// The last two bytes of the segment are CR LF.
bool EndsWithCrLf(const Payload& s) noexcept {
  return s.n >= 2 && s.p[s.n - 2] == '\r' && s.p[s.n - 1] == '\n';
}

// Little-endian 16-bit value at p[i]; the caller has checked i + 1 < n.
int Little16(const Payload& s, int i) noexcept { return s.p[i] + 256 * s.p[i + 1]; }

// --- Signature data: opcode sets and texts, with where they come from. ---

// eDonkey/eMule TCP framing: protocol byte, 32-bit little-endian length of what follows the
// five-byte head, opcode at p[5]. 0xD4 is eMule's packed (zlib) protocol, 0xC5 eMule's
// extended protocol, 0xE3 the original eDonkey protocol.
constexpr ByteSet kPackedOpcodes = {0x15, 0x82};
constexpr ByteSet kExtendedOpcodes = {0x01, 0x02, 0x12, 0x40, 0x60, 0x81,
                                      0x82, 0x85, 0x86, 0x87, 0x92, 0x93};
constexpr ByteSet kEdonkeyOpcodes = {0x01, 0x16, 0x19, 0x1C, 0x34, 0x38, 0x42, 0x46, 0x47,
                                     0x48, 0x4C, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x54, 0x58,
                                     0x59, 0x5C, 0x65, 0x66, 0x69, 0x6A, 0x94};
constexpr ByteSet kFollowingMessageHeads = {0xE3, 0xC5};
constexpr ByteSet kSplitMessageOpcodes = {0x01, 0x4C};  // hello, hello answer

// Direct Connect commands ("$Lock ...|" and the like), each ended by a vertical bar.
constexpr std::string_view kDirectConnectCommands[] = {"Lock ",   "Key ",    "Hello ",
                                                       "MyNick ", "Search ", "Send"};

constexpr std::string_view kBitTorrentProtocol = "BitTorrent protocol";
constexpr std::string_view kKazaaUsernameLine = "\r\nX-Kazaa-Username: ";
constexpr uint8_t kAresHello[] = {0x03, 0x00, 0x5A, 0x04, 0x03, 0x05};

// --- The tests, one per signature. ---

// 1. eDonkey-style framed message. len16 is compared with n - 5 as signed numbers.
bool EdonkeyFramedMessage(const Payload& s) noexcept {
  if (s.n < 3) return false;
  const int length = Little16(s, 1);
  const int rest = s.n - 5;
  const bool opcodeThere = s.n >= 6;
  switch (s.p[0]) {
    case 0xD4:
      return length == rest && opcodeThere && kPackedOpcodes(s.p[5]);
    case 0xC5:
      return length == rest && opcodeThere && kExtendedOpcodes(s.p[5]);
    case 0xE3:
      if (length == rest) return opcodeThere && kEdonkeyOpcodes(s.p[5]);
      if (length < rest) return kFollowingMessageHeads(s.p[length + 5]);  // length + 5 < n
      return opcodeThere && s.p[3] == 0 && s.p[4] == 0 && kSplitMessageOpcodes(s.p[5]);
    default:
      return false;
  }
}

// 2. Kazaa/FastTrack hash request.
bool KazaaHashRequest(const Payload& s) noexcept {
  return BeginsWith(s, "GET /.hash=") && EndsWithCrLf(s);
}

// 3. eDonkey marker: protocol byte 0xE3 and opcode 0x47 whatever the length says.
bool EdonkeyMarker(const Payload& s) noexcept {
  return s.n >= 6 && s.p[0] == 0xE3 && s.p[5] == 0x47;
}

// 4. Direct Connect file transfer command "$Send|".
bool DirectConnectTransfer(const Payload& s) noexcept { return BeginsWith(s, "$Send|"); }

// 5. Direct Connect hub and client commands, ended by a vertical bar.
bool DirectConnectCommand(const Payload& s) noexcept {
  if (s.n < 2 || s.p[0] != '$' || s.p[s.n - 1] != '|') return false;
  for (const std::string_view command : kDirectConnectCommands) {
    if (BeginsWithAt(s, 1, command)) return true;
  }
  return false;
}

// 6. Gnutella download requests: by index or by URN.
bool GnutellaDownload(const Payload& s) noexcept {
  return EndsWithCrLf(s) && (BeginsWith(s, "GET /get/") || BeginsWith(s, "GET /uri-res/"));
}

// 7. Gnutella connection handshake, request and answer.
bool GnutellaHandshake(const Payload& s) noexcept {
  return EndsWithCrLf(s) && (BeginsWith(s, "GNUTELLA CONNECT/") || BeginsWith(s, "GNUTELLA/"));
}

// 8. Kazaa/FastTrack transfer: "GIVE " push, or an HTTP GET with an X-Kazaa-Username line.
bool KazaaTransfer(const Payload& s) noexcept {
  if (!EndsWithCrLf(s)) return false;
  if (BeginsWith(s, "GIVE ")) return true;
  if (!BeginsWith(s, "GET /")) return false;
  // k from 8 while k < n - 22: the line (CR LF + 18 bytes) ends before the final CR LF.
  const int last = s.n - 23;
  for (int k = 8; k <= last; ++k) {
    if (s.p[k] == '\r' && BeginsWithAt(s, k, kKazaaUsernameLine)) return true;
  }
  return false;
}

// 9. BitTorrent peer handshake: length byte 19 and the protocol name.
bool BitTorrentHandshake(const Payload& s) noexcept {
  return s.n >= 20 && s.p[0] == 0x13 && BeginsWithAt(s, 1, kBitTorrentProtocol);
}

// 10. AppleJuice handshake.
bool AppleJuiceHandshake(const Payload& s) noexcept { return BeginsWith(s, "ajprot\r\n"); }

// 11. Soulseek-style messages: a 32-bit little-endian length of the rest, then a message code.
bool LengthPrefixedHandshake(const Payload& s) noexcept {
  if (s.n >= 8 && Little16(s, 0) == s.n - 4 && s.p[2] == 0 && s.p[3] == 0 && s.p[4] != 0 &&
      s.p[6] == 0 && s.p[7] == 0) {
    return true;
  }
  if (s.n == 8) {
    static constexpr uint8_t kZeros[8] = {};
    if (std::memcmp(s.p, kZeros, 8) == 0) return true;
  }
  if (s.n >= 5 && s.p[0] == 1 && s.p[2] == 0 && s.p[3] == 0 && s.p[4] == 0) {
    const int k = s.p[1];
    return s.n > k + 6 && s.p[k + 4] != 0 && s.p[k + 5] == 1 && s.p[k + 6] == 0;
  }
  return false;
}

// 12. WinMX-style transfer commands: bare "SEND" / "GET", or a command with a quoted name
// (a space and a quote, later a quote and a space).
bool SendGetCommand(const Payload& s) noexcept {
  if (s.n == 4) return std::memcmp(s.p, "SEND", 4) == 0;
  if (s.n == 3) return std::memcmp(s.p, "GET", 3) == 0;
  if (s.n < 10 || !(BeginsWith(s, "SEND") || BeginsWith(s, "GET"))) return false;
  // The earliest opening pair leaves the widest range for the closing one.
  int k = 4;
  while (k < s.n - 5 && !(s.p[k] == ' ' && s.p[k + 1] == '"')) ++k;
  if (k >= s.n - 5) return false;
  for (int j = k + 2; j < s.n - 2; ++j) {
    if (s.p[j] == '"' && s.p[j + 1] == ' ') return true;
  }
  return false;
}

// 13. Ares: a six-byte binary hello, or a 60-byte "PUSH SHA1:" request ended by two LFs.
bool AresPushOrHello(const Payload& s) noexcept {
  if (s.n == 6) return std::memcmp(s.p, kAresHello, 6) == 0;
  return s.n == 60 && s.p[58] == 0x0A && s.p[59] == 0x0A && BeginsWith(s, "PUSH SHA1:");
}

// --- The table, in the order the signatures are tried. ---

struct PeerToPeerSignature {
  int number;
  const char* name;    // the signature's family
  const char* source;  // the protocol whose bytes it recognises
  bool (*matches)(const Payload&) noexcept;
};

constexpr PeerToPeerSignature kSignatures[kPeerToPeerSignatureCount] = {
    {1, "eDonkey-style framed message", "eDonkey/eMule TCP: 0xE3, 0xC5, 0xD4 frames",
     EdonkeyFramedMessage},
    {2, "hash request", "Kazaa/FastTrack: GET /.hash=", KazaaHashRequest},
    {3, "eDonkey-style marker", "eDonkey TCP: 0xE3 frame, opcode 0x47", EdonkeyMarker},
    {4, "Direct Connect transfer", "Direct Connect: $Send|", DirectConnectTransfer},
    {5, "Direct Connect command", "Direct Connect: $Lock, $Key, $Hello, $MyNick, $Search, $Send",
     DirectConnectCommand},
    {6, "Gnutella-style download", "Gnutella: GET /get/, GET /uri-res/", GnutellaDownload},
    {7, "Gnutella handshake", "Gnutella 0.4/0.6: GNUTELLA CONNECT/, GNUTELLA/", GnutellaHandshake},
    {8, "Kazaa-style transfer", "Kazaa/FastTrack: GIVE, X-Kazaa-Username", KazaaTransfer},
    {9, "BitTorrent handshake", "BitTorrent peer wire: 0x13 \"BitTorrent protocol\"",
     BitTorrentHandshake},
    {10, "\"ajprot\" handshake", "AppleJuice: ajprot", AppleJuiceHandshake},
    {11, "length-prefixed binary handshake", "Soulseek: 32-bit length, message code",
     LengthPrefixedHandshake},
    {12, "SEND/GET command", "WinMX: SEND, GET with a quoted name", SendGetCommand},
    {13, "\"PUSH SHA1:\" / binary hello", "Ares: PUSH SHA1:, 03 00 5A 04 03 05", AresPushOrHello},
};

static_assert([] {
  for (int i = 0; i < kPeerToPeerSignatureCount; ++i) {
    if (kSignatures[i].number != i + 1) return false;
  }
  return true;
}());

}  // namespace

int DetectPeerToPeer(const PacketView& packet) noexcept {
  if (!packet.tcp || packet.payload == nullptr) return 0;
  // The segment ends at the packet's own length, or earlier where the capture ends.
  const int segmentEnd =
      packet.totalLength < packet.capturedLength ? packet.totalLength : packet.capturedLength;
  const Payload payload{packet.payload, segmentEnd - packet.headerTotal};
  if (payload.n <= 0) return 0;
  for (const PeerToPeerSignature& signature : kSignatures) {
    if (signature.matches(payload)) return signature.number;
  }
  return 0;
}

bool CountPeerToPeerSegment(FlowRecord* flow, const PacketView& packet) noexcept {
  int length = packet.payloadLength;
  if (packet.totalLength >= packet.headerTotal &&
      packet.totalLength - packet.headerTotal < length) {
    length = packet.totalLength - packet.headerTotal;
  }
  if (!packet.tcp || packet.payload == nullptr || length < 1) return false;
  if (flow->payloadSegments == 0) {
    // 22 handshake, major version 3; a lone first byte 22 is a record still arriving.
    flow->openedWithTls =
        packet.payload[0] == 22 && (length == 1 || packet.payload[1] == 3) ? 1 : 0;
  }
  if (flow->payloadSegments < 255) ++flow->payloadSegments;
  return flow->openedWithTls == 0 && flow->payloadSegments <= kPeerToPeerSegments;
}

const char* PeerToPeerSignatureName(int number) noexcept {
  if (number < 1 || number > kPeerToPeerSignatureCount) return "";
  return kSignatures[number - 1].name;
}

}  // namespace qm
