// quic_initial_test.cpp: the QUIC Initial reader on recorded QUIC conversations of every
// version the captures hold, and on Initial packets made up here under the keys of RFC 9001's
// worked example.
#include "engine/proto/quic/quic_initial.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "tests/common/client_hello_builder.h"
#include "tests/common/engine_fixture.h"
#include "tests/common/ndpi_results.h"
#include "tests/common/test_workspace.h"

namespace qm {
namespace {

using test::ServerName;

struct Datagram {
  std::string conversation;  // both ends, the lower first
  std::string from;          // the sending end
  std::vector<uint8_t> payload;
};

// The UDP datagrams of a capture, IPv4 and IPv6 (without extension headers).
std::vector<Datagram> UdpDatagrams(const std::string& capture) {
  const PcapFile file = ReadPcap(test::TestDataPath(capture));
  EXPECT_TRUE(file.ok()) << file.error;
  std::vector<Datagram> out;
  for (const PcapFrame& f : file.frames) {
    const std::vector<uint8_t>& b = f.bytes;
    if (b.size() < 14) continue;
    const int etherType = b[12] << 8 | b[13];
    size_t ip = 14;
    size_t udp = 0;
    size_t addressAt = 0;
    size_t addressLength = 0;
    if (etherType == 0x0800 && b.size() >= ip + 20 && b[ip + 9] == 17) {
      udp = ip + (b[ip] & 0x0F) * 4;
      addressAt = ip + 12;
      addressLength = 4;
    } else if (etherType == 0x86DD && b.size() >= ip + 40 && b[ip + 6] == 17) {
      udp = ip + 40;
      addressAt = ip + 8;
      addressLength = 16;
    } else {
      continue;
    }
    if (b.size() < udp + 8) continue;
    auto end = [&](size_t address, size_t port) {
      return std::string(b.begin() + static_cast<long>(address),
                         b.begin() + static_cast<long>(address + addressLength)) +
             std::string(b.begin() + static_cast<long>(port),
                         b.begin() + static_cast<long>(port + 2));
    };
    const std::string source = end(addressAt, udp);
    const std::string destination = end(addressAt + addressLength, udp + 2);
    out.push_back({std::min(source, destination) + std::max(source, destination), source,
                   std::vector<uint8_t>(b.begin() + static_cast<long>(udp + 8), b.end())});
  }
  return out;
}

// The server names nDPI printed for the QUIC flows of a capture.
std::multiset<std::string> NdpiQuicNames(const std::string& capture) {
  return test::NdpiServerNames(capture, [](const test::NdpiFlow& f) {
    return f.transport == "UDP" && f.protocol.find("QUIC") != std::string::npos;
  });
}

TEST(QuicInitialReader, NamesOfRecordedConversationsEqualNdpis) {
  const char* captures[] = {"quic-v2.pcapng",    "quic-29.pcap",
                            "quic-27.pcap",      "quic_frags_different_dcid.pcapng",
                            "quic_0RTT.pcap",    "quic.pcap",
                            "youtube_quic.pcap", "quic_q50.pcap",
                            "quic_t51.pcap",     "quic-mvfst-22.pcap",
                            "http_ipv6.pcap",    "sites.pcapng"};
  for (const char* capture : captures) {
    SCOPED_TRACE(capture);
    // Each conversation's client (the end that sent first) is read until a result other than
    // "need more"; a conversation whose first datagram is no Initial is left alone.
    struct Conversation {
      std::string client;
      std::unique_ptr<StreamGather> stream;
      bool settled = false;
    };
    std::map<std::string, Conversation> conversations;
    std::multiset<std::string> names;
    for (const Datagram& d : UdpDatagrams("pcap/ndpi/" + std::string(capture))) {
      Conversation& c = conversations[d.conversation];
      if (c.stream == nullptr) {
        c.client = d.from;
        c.stream = std::make_unique<StreamGather>();
        ClearStream(c.stream.get());
      }
      if (c.settled || d.from != c.client) continue;
      char name[kServerNameMax + 1];
      int length = 0;
      const int result = ReadQuicInitial(d.payload.data(), static_cast<int>(d.payload.size()),
                                         c.stream.get(), name, &length);
      if (result == kQuicNeedMore) continue;
      c.settled = true;
      if (result == kQuicName) names.insert(std::string(name, static_cast<size_t>(length)));
    }
    EXPECT_EQ(names, NdpiQuicNames(capture));
  }
}

// Client Initial keys of RFC 9001, appendix A.1, for the connection id below.
const uint8_t kConnectionId[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
struct InitialKeys {
  std::vector<uint8_t> key;
  std::vector<uint8_t> iv;
  std::vector<uint8_t> hp;
};
const InitialKeys kKeys = {{0x1f, 0x36, 0x96, 0x13, 0xdd, 0x76, 0xd5, 0x46, 0x77, 0x30, 0xef, 0xcb,
                            0xe3, 0xb1, 0xa2, 0x2d},
                           {0xfa, 0x04, 0x4b, 0x2f, 0x42, 0xa3, 0xfd, 0x3b, 0x46, 0xfb, 0x25, 0x5c},
                           {0x9f, 0x50, 0x44, 0x9e, 0x04, 0xa0, 0xe8, 0x10, 0x28, 0x3a, 0x1e, 0x99,
                            0x33, 0xad, 0xed, 0xd2}};

// HKDF of TLS 1.3 by OpenSSL: extract with `salt` when `label` is empty, else expand `label`.
std::vector<uint8_t> Hkdf(const std::vector<uint8_t>& secret, const std::vector<uint8_t>& salt,
                          const std::string& label, size_t length) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.data(), static_cast<int>(secret.size()));
  if (label.empty()) {
    EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY);
    EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size()));
  } else {
    EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
    const std::string full = "tls13 " + label;
    std::string info = test::U16(length) + static_cast<char>(full.size()) + full + '\0';
    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(info.data()),
                                static_cast<int>(info.size()));
  }
  std::vector<uint8_t> out(length);
  size_t size = length;
  EVP_PKEY_derive(ctx, out.data(), &size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A client's Initial keys for the connection id above under a version's salt.
InitialKeys KeysOfSalt(const std::vector<uint8_t>& salt) {
  const std::vector<uint8_t> initial =
      Hkdf(std::vector<uint8_t>(kConnectionId, kConnectionId + 8), salt, "", 32);
  const std::vector<uint8_t> client = Hkdf(initial, {}, "client in", 32);
  return {Hkdf(client, {}, "quic key", 16), Hkdf(client, {}, "quic iv", 12),
          Hkdf(client, {}, "quic hp", 16)};
}

std::string Varint2(size_t n) { return test::U16(0x4000 | n); }

// A CRYPTO frame with `bytes` at `offset`.
std::string Crypto(size_t offset, const std::string& bytes) {
  return "\x06" + Varint2(offset) + Varint2(bytes.size()) + bytes;
}

// A client Initial of `version` with packet number `pn` carrying `frames`, padded to 1,200
// bytes, protected with `keys` (by default the version 1 keys above).
std::vector<uint8_t> ProtectedInitial(const std::string& frames, uint32_t pn, uint32_t version = 1,
                                      const InitialKeys& keys = kKeys) {
  std::string plain = frames;
  const size_t headerLength = 1 + 4 + 1 + 8 + 1 + 1 + 2 + 4;
  if (plain.size() + headerLength + 16 < 1200)
    plain.append(1200 - headerLength - 16 - plain.size(), '\0');
  std::string header = "\xc3" + test::U16(version >> 16) + test::U16(version & 0xFFFF) + "\x08" +
                       std::string(reinterpret_cast<const char*>(kConnectionId), 8) +
                       std::string(2, '\0') + Varint2(4 + plain.size() + 16) + test::U16(pn >> 16) +
                       test::U16(pn & 0xFFFF);
  uint8_t nonce[12];
  std::memcpy(nonce, keys.iv.data(), 12);
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  std::vector<uint8_t> packet(header.begin(), header.end());
  packet.resize(header.size() + plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce);
  EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(header.data()),
                    static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx, packet.data() + header.size(), &n,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, packet.data() + header.size() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, packet.data() + header.size() + plain.size());
  uint8_t mask[32];
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
  EVP_EncryptUpdate(ctx, mask, &n, packet.data() + header.size() - 4 + 4, 16);
  EVP_CIPHER_CTX_free(ctx);
  packet[0] ^= mask[0] & 0x0F;
  for (int i = 0; i < 4; ++i) packet[header.size() - 4 + static_cast<size_t>(i)] ^= mask[1 + i];
  return packet;
}

int ReadOne(const std::vector<uint8_t>& datagram, std::string* name = nullptr) {
  char text[kServerNameMax + 1];
  int length = 0;
  const int result =
      ReadQuicInitialName(datagram.data(), static_cast<int>(datagram.size()), text, &length);
  if (result == kQuicName && name != nullptr)
    *name = std::string(text, static_cast<size_t>(length));
  return result;
}

TEST(QuicInitialReader, MadeUpInitialsUnderTheWorkedExampleKeys) {
  const std::string hello = test::HelloMessage({ServerName("made.example")});
  const size_t a = 30;
  const size_t b = 90;
  std::vector<uint8_t> damagedTag = ProtectedInitial(Crypto(0, hello), 0);
  damagedTag.back() ^= 1;
  std::vector<uint8_t> unknownVersion = ProtectedInitial(Crypto(0, hello), 0);
  unknownVersion[4] = 0x07;
  const struct {
    const char* what;
    std::vector<uint8_t> datagram;
    int result;
  } cases[] = {
      {"one frame", ProtectedInitial(Crypto(0, hello), 0), kQuicName},
      {"frames in reverse order with PING and padding between",
       ProtectedInitial(Crypto(b, hello.substr(b)) + "\x01" + std::string(5, '\0') +
                            Crypto(a, hello.substr(a, b - a)) + "\x01" +
                            Crypto(0, hello.substr(0, a)),
                        7),
       kQuicName},
      {"an ACK first",
       ProtectedInitial(std::string("\x02\x00\x00\x00\x00", 5) + Crypto(0, hello), 2), kQuicName},
      {"only the start", ProtectedInitial(Crypto(0, hello.substr(0, a)), 0), kQuicNeedMore},
      {"no name", ProtectedInitial(Crypto(0, test::HelloMessage({})), 0), kQuicNoName},
      {"damaged tag", damagedTag, kQuicDamaged},
      {"unknown version", unknownVersion, kQuicUnknownVersion},
      {"short header", std::vector<uint8_t>(1200, 0x40), kQuicNotInitial},
      {"too short", std::vector<uint8_t>(10, 0xc3), kQuicNotInitial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name;
    EXPECT_EQ(ReadOne(c.datagram, &name), c.result);
    if (c.result == kQuicName) {
      EXPECT_EQ(name, "made.example");
    }
  }
}

// Drafts 23 to 28 share one salt (the keys under version 1's salt are the worked example's, which
// checks the derivation here); drafts 23 to 26 are read as well as 27 and 28.
TEST(QuicInitialReader, InitialsOfTheDraftsThatShareTheDraft23Salt) {
  const std::vector<uint8_t> v1Salt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  ASSERT_EQ(KeysOfSalt(v1Salt).key, kKeys.key);
  ASSERT_EQ(KeysOfSalt(v1Salt).hp, kKeys.hp);
  const InitialKeys draft =
      KeysOfSalt({0xc3, 0xee, 0xf7, 0x12, 0xc7, 0x2e, 0xbb, 0x5a, 0x11, 0xa7,
                  0xd2, 0x43, 0x2b, 0xb4, 0x63, 0x65, 0xbe, 0xf9, 0xf5, 0x02});
  const std::string hello = test::HelloMessage({ServerName("draft.example")});
  for (uint32_t version = 0xff000017; version <= 0xff00001c; ++version) {
    SCOPED_TRACE(version & 0xFF);
    std::string name;
    EXPECT_EQ(ReadOne(ProtectedInitial(Crypto(0, hello), 0, version, draft), &name), kQuicName);
    EXPECT_EQ(name, "draft.example");
  }
}

TEST(QuicInitialReader, CryptoFramesGatherAcrossDatagramsInAnyOrder) {
  const std::string hello = test::BrowserHelloMessage("late.example");
  const size_t half = hello.size() / 2;
  auto stream = std::make_unique<StreamGather>();
  ClearStream(stream.get());
  char name[kServerNameMax + 1];
  int length = 0;
  const std::vector<uint8_t> second = ProtectedInitial(Crypto(half, hello.substr(half)), 1);
  const std::vector<uint8_t> first = ProtectedInitial(Crypto(0, hello.substr(0, half)), 0);
  EXPECT_EQ(
      ReadQuicInitial(second.data(), static_cast<int>(second.size()), stream.get(), name, &length),
      kQuicNeedMore);
  ASSERT_EQ(
      ReadQuicInitial(first.data(), static_cast<int>(first.size()), stream.get(), name, &length),
      kQuicName);
  EXPECT_EQ(std::string(name, static_cast<size_t>(length)), "late.example");
}

// Browsers cut their ClientHello into many CRYPTO pieces, shuffle them and spread them over two
// Initials between PING and PADDING frames; a datagram may also come inside one
// segmentation-offload packet with the next, each padded with zeros after its Initial. Each
// case reads the name whatever the number and order of pieces.
TEST(QuicInitialReader, ManyShuffledPiecesAndSegmentationOffloadPacketsAreRead) {
  const std::string hello = test::BrowserHelloMessage("shuffled.example");
  // 40 pieces of uneven size in a fixed shuffled order.
  std::vector<std::pair<size_t, std::string>> pieces;
  for (size_t at = 0, i = 0; at < hello.size(); ++i) {
    const size_t n = std::min(hello.size() - at, 3 + (i * 7) % 29);
    pieces.emplace_back(at, hello.substr(at, n));
    at += n;
  }
  ASSERT_GT(pieces.size(), 40u);
  for (size_t i = 0; i < pieces.size(); ++i)
    std::swap(pieces[i], pieces[(i * 17 + 5) % pieces.size()]);
  std::string firstFrames;
  std::string secondFrames;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string& frames = i % 2 == 0 ? firstFrames : secondFrames;
    frames += Crypto(pieces[i].first, pieces[i].second) + (i % 3 == 0 ? "\x01" : "") +
              std::string(i % 4, '\0');
  }
  const std::vector<uint8_t> first = ProtectedInitial(firstFrames, 0);
  const std::vector<uint8_t> second = ProtectedInitial(secondFrames, 1);
  // Each datagram padded with zeros after its Initial to 1,400 bytes, as a client that pads
  // datagrams rather than packets sends them.
  auto padded = [](std::vector<uint8_t> datagram) {
    datagram.resize(1400, 0);
    return datagram;
  };
  std::vector<uint8_t> offload = padded(first);
  const std::vector<uint8_t> secondPadded = padded(second);
  offload.insert(offload.end(), secondPadded.begin(), secondPadded.end());
  std::vector<uint8_t> offloadShortLast = padded(first);
  offloadShortLast.insert(offloadShortLast.end(), second.begin(), second.end());

  const struct {
    const char* what;
    std::vector<std::vector<uint8_t>> datagrams;
    int result;
  } cases[] = {
      {"two datagrams", {first, second}, kQuicName},
      {"two datagrams, the second first", {second, first}, kQuicName},
      {"one offload packet of two padded datagrams", {offload}, kQuicName},
      {"one offload packet whose last datagram is shorter", {offloadShortLast}, kQuicName},
      {"a padded datagram alone", {padded(first)}, kQuicNeedMore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = std::make_unique<StreamGather>();
    char name[kServerNameMax + 1];
    int length = 0;
    int result = kQuicNeedMore;
    for (const std::vector<uint8_t>& d : c.datagrams) {
      result = ReadQuicInitial(d.data(), static_cast<int>(d.size()), stream.get(), name, &length);
    }
    EXPECT_EQ(result, c.result);
    if (c.result == kQuicName) {
      EXPECT_EQ(std::string(name, static_cast<size_t>(length)), "shuffled.example");
    }
  }
}

// Pieces placed in any order join the prefix as soon as the gap before them fills, however many
// wait beyond it; a stream cleared after use holds nothing of the last one.
TEST(StreamGatherTest, EveryPieceBeyondThePrefixIsKept) {
  auto stream = std::make_unique<StreamGather>();
  std::vector<uint8_t> bytes(3000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  // 100 pieces of 30 bytes, placed from the last to the first but one, then the first.
  for (int i = 99; i >= 1; --i) {
    EXPECT_FALSE(
        PlaceInStream(stream.get(), static_cast<uint64_t>(i) * 30, bytes.data() + i * 30, 30));
    EXPECT_EQ(stream->filled, 0);
  }
  EXPECT_TRUE(PlaceInStream(stream.get(), 0, bytes.data(), 30));
  EXPECT_EQ(stream->filled, 3000);
  EXPECT_EQ(0, std::memcmp(stream->data.data(), bytes.data(), bytes.size()));
  // Overlapping and bound-crossing pieces.
  ClearStream(stream.get());
  EXPECT_EQ(stream->filled, 0);
  EXPECT_FALSE(PlaceInStream(stream.get(), 64, bytes.data(), 10));
  EXPECT_TRUE(PlaceInStream(stream.get(), 0, bytes.data(), 70));
  EXPECT_EQ(stream->filled, 74);
  EXPECT_FALSE(PlaceInStream(stream.get(), kClientHelloBound, bytes.data(), 10));
  EXPECT_FALSE(PlaceInStream(stream.get(), kClientHelloBound - 5, bytes.data(), 100));
  EXPECT_EQ(stream->reached, kClientHelloBound);
  ClearStream(stream.get());
  EXPECT_FALSE(PlaceInStream(stream.get(), 1, bytes.data(), 10));
  EXPECT_EQ(stream->filled, 0);
}

TEST(QuicInitialReader, EveryCutOfAnInitialIsRefusedWithoutReadingPastIt) {
  const std::vector<uint8_t> whole =
      ProtectedInitial(Crypto(0, test::HelloMessage({ServerName("a.example")})), 0);
  for (size_t n = 0; n < whole.size(); ++n) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    const int result = ReadOne(cut);
    ASSERT_TRUE(result == kQuicNotInitial || result == kQuicDamaged) << n << " " << result;
  }
}

class QuicVerdictTest : public test::EngineTest {};

TEST_F(QuicVerdictTest, ConversationsToPort443AreJudgedByTheirInitial) {
  ASSERT_EQ(addDomain("bad.example", 1), 1);
  const test::Endpoint client{{10, 0, 0, 2}, 50000};
  const test::Endpoint server{{93, 184, 216, 34}, 443};
  auto datagram = [](const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string blocked =
      datagram(ProtectedInitial(Crypto(0, test::HelloMessage({ServerName("bad.example")})), 0));
  const std::string open =
      datagram(ProtectedInitial(Crypto(0, test::HelloMessage({ServerName("ok.example")})), 0));
  std::string unknownVersion = open;
  unknownVersion[4] = 0x07;
  std::string damagedTag = open;
  damagedTag.back() ^= 1;
  const std::string longHeaderJunk = "\xc3" + std::string(1199, 'j');
  const std::string junk(1200, 'j');
  // Other protocols that use UDP 443, by their first bytes: none sets both high bits of the
  // first byte, which a QUIC long header does.
  const std::string wireGuard = std::string("\x01\x00\x00\x00", 4) + std::string(144, 'w');
  const std::string openVpn = "\x38" + std::string(8, 's') + std::string(5, '\0') + "\0\0\0\0";
  const std::string dtls =
      std::string("\x16\xfe\xfd\x00\x00\x00\x00\x00\x00\x00\x00\x00\xc0\x01", 14) +
      std::string(192, 'd');
  const std::string stun =
      std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + std::string(12, 't');
  const std::string shortHeader = "\x4b" + std::string(1199, 's');
  const struct {
    const char* what;
    int content;
    std::string first;
    int32_t firstVerdict;
    int32_t answer;  // the server's next datagram
  } cases[] = {
      {"listed name", 1, blocked, 0, 0},
      {"unlisted name", 1, open, 1, 1},
      {"long header, unreadable", 1, longHeaderJunk, 0, 1},
      {"long header, unknown version", 1, unknownVersion, 0, 1},
      {"long header, damaged Initial", 1, damagedTag, 0, 1},
      {"short header of an older connection", 1, shortHeader, 1, 1},
      {"WireGuard handshake initiation", 1, wireGuard, 1, 1},
      {"OpenVPN hard reset", 1, openVpn, 1, 1},
      {"DTLS ClientHello", 1, dtls, 1, 1},
      {"STUN binding request", 1, stun, 1, 1},
      {"other bytes", 1, junk, 1, 1},
      {"content switch off", 0, longHeaderJunk, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFlowTable();
    Configure(50, 1, c.content, 2);
    EXPECT_EQ(Analyse(test::UdpPacket(client, server, c.first)), c.firstVerdict);
    EXPECT_EQ(Analyse(test::UdpPacket(server, client, "answer")), c.answer);
  }
  // Other UDP is not followed; the unlisted name left its row.
  EXPECT_EQ(Analyse(test::UdpPacket(client, {{8, 8, 8, 8}, 53}, junk)), 1);
  EXPECT_EQ(UrlRows(), (std::vector<test::UrlRow>{{0, "10.0.0.2", "https://ok.example/"}}));
  EXPECT_EQ(VerdictCounts().domainFlows, 1);
}

// Every QUIC connection on the same ports is judged: a new first flight after a clean
// connection, whatever that one's verdict, while the known connection's later datagrams pass.
TEST_F(QuicVerdictTest, EveryConnectionOnTheSamePortsIsJudged) {
  ASSERT_EQ(addDomain("bad.example", 1), 1);
  ASSERT_EQ(addDomain("good.example", 0), 1);
  const test::Endpoint server{{93, 184, 216, 34}, 443};
  uint16_t port = 51000;
  for (const char* first : {"good.example", "ok.example"}) {
    SCOPED_TRACE(first);
    const test::Endpoint client{{10, 0, 0, 2}, port++};
    auto udp = [&](const std::vector<uint8_t>& bytes) {
      return test::UdpPacket(client, server, std::string(bytes.begin(), bytes.end()));
    };
    EXPECT_EQ(Analyse(udp(ProtectedInitial(Crypto(0, test::HelloMessage({ServerName(first)})), 0))),
              1);
    EXPECT_EQ(Analyse(test::UdpPacket(server, client, "answer")), 1);
    // The connection's own later datagrams: an Initial without CRYPTO data (a PING), a short
    // header, and an Initial sent again with the same name.
    EXPECT_EQ(Analyse(udp(ProtectedInitial("\x01", 1))), 1);
    EXPECT_EQ(Analyse(test::UdpPacket(client, server, "\x4b" + std::string(60, 's'))), 1);
    EXPECT_EQ(Analyse(udp(ProtectedInitial(Crypto(0, test::HelloMessage({ServerName(first)})), 2))),
              1);
    EXPECT_EQ(Analyse(test::UdpPacket(server, client, "answer")), 1);
    // Another connection's first flight on the same ports, for a listed name: dropped itself.
    EXPECT_EQ(Analyse(udp(
                  ProtectedInitial(Crypto(0, test::HelloMessage({ServerName("bad.example")})), 0))),
              0);
    EXPECT_EQ(Analyse(test::UdpPacket(server, client, "answer")), 0);
  }
  EXPECT_EQ(UrlRows(), (std::vector<test::UrlRow>{{0, "10.0.0.2", "https://ok.example/"}}));
}

// QUIC on another port is found by an Initial that opens with its version's keys; everything
// else there passes as before.
TEST_F(QuicVerdictTest, InitialsAreReadOnAnyPort) {
  ASSERT_EQ(addDomain("bad.example", 1), 1);
  const test::Endpoint server{{93, 184, 216, 34}, 8443};
  auto initial = [](const char* name, uint32_t pn) {
    const std::vector<uint8_t> bytes =
        ProtectedInitial(Crypto(0, test::HelloMessage({ServerName(name)})), pn);
    return std::string(bytes.begin(), bytes.end());
  };
  std::string damaged = initial("bad.example", 0);
  damaged.back() ^= 1;
  const struct {
    const char* what;
    std::string first;
    int32_t firstVerdict;
    int32_t again;   // the same datagram sent again
    int32_t answer;  // the server's short-header answer
  } cases[] = {
      {"listed name", initial("bad.example", 0), 0, 0, 0},
      {"unlisted name", initial("ok.example", 0), 1, 1, 1},
      {"an Initial that does not open", damaged, 1, 1, 1},
      {"long-header junk", "\xc3" + std::string(1199, 'j'), 1, 1, 1},
  };
  uint16_t port = 52000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::Endpoint client{{10, 0, 0, 2}, port++};
    EXPECT_EQ(Analyse(test::UdpPacket(client, server, c.first)), c.firstVerdict);
    EXPECT_EQ(Analyse(test::UdpPacket(client, server, c.first)), c.again);
    EXPECT_EQ(Analyse(test::UdpPacket(server, client, "\x4b" + std::string(40, 'a'))), c.answer);
  }
  // Other UDP on other ports still passes.
  EXPECT_EQ(Analyse(test::UdpPacket({{10, 0, 0, 2}, 53000}, {{93, 184, 216, 34}, 27015},
                                    std::string(60, 'g'))),
            1);
}

// An Initial gathered over datagrams whose slot is taken by other conversations meanwhile can no
// longer be read: its conversation is blocked (the browser falls back to TCP), never let through
// unjudged.
TEST_F(QuicVerdictTest, AGatheredInitialThatLosesItsSlotBlocksItsConversation) {
  const test::Endpoint client{{10, 0, 0, 2}, 50000};
  const test::Endpoint server{{93, 184, 216, 34}, 443};
  const std::string hello = test::BrowserHelloMessage("unlisted.example");  // would pass
  const size_t half = hello.size() / 2;
  auto udp = [&](const std::vector<uint8_t>& bytes) {
    return test::UdpPacket(client, server, std::string(bytes.begin(), bytes.end()));
  };
  EXPECT_EQ(Analyse(udp(ProtectedInitial(Crypto(0, hello.substr(0, half)), 0))), 1);
  // Every slot taken afresh: lone first bytes of TLS records from many clients, none holding
  // more than its share.
  for (int i = 0; i <= kGatherSlots; ++i) {
    const test::Endpoint other{{10, 1, static_cast<uint8_t>(i / 64), static_cast<uint8_t>(i % 64)},
                               static_cast<uint16_t>(20000 + i)};
    ASSERT_EQ(Analyse(test::TcpPacket(other, server, 1, "\x16")), 1);
  }
  EXPECT_EQ(Analyse(udp(ProtectedInitial(Crypto(half, hello.substr(half)), 1))), 0);
  EXPECT_EQ(Analyse(udp(ProtectedInitial(Crypto(0, hello), 2))), 0);
}

}  // namespace
}  // namespace qm
