// dns_message.h: a bounds-checked reader of DNS messages (header, the one question, the records
// that follow), the forged answer to a query, and the removal of the `ech` parameter from HTTPS
// and SVCB records. Works on the caller's bytes; allocates nothing.
#pragma once

#include <cstdint>

namespace qm {

inline constexpr int kDnsPort = 53;
inline constexpr int kDnsHeaderLength = 12;
inline constexpr int kDnsNameMax = 255;  // wire bytes of a name, labels and lengths included
inline constexpr int kDnsLabelMax = 63;
inline constexpr int kDnsPointerHops = 16;  // compression pointers followed for one name
inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsTypeSvcb = 64;
inline constexpr uint16_t kDnsTypeHttps = 65;
inline constexpr uint16_t kDnsClassIn = 1;
inline constexpr uint16_t kDnsRcodeNxDomain = 3;
inline constexpr uint16_t kSvcParamEch = 5;
// An ECHConfig version no client supports: the code point of the server_name extension, which
// ECH versions, named after extension code points, never take.
inline constexpr uint16_t kUnusedEchVersion = 0x0000;

// A message's header and its one question. The name is in text form: labels joined by dots,
// lowercase, no trailing dot ("" for the root).
struct DnsQuestion {
  uint16_t id = 0;
  uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, AD, CD, RCODE as on the wire
  uint16_t answerCount = 0;
  uint16_t authorityCount = 0;
  uint16_t additionalCount = 0;
  char name[kDnsNameMax + 1] = "";  // text form, at most 253 characters
  int nameLength = 0;
  uint16_t type = 0;
  uint16_t klass = 0;
  int questionEnd = 0;  // offset of the first byte after the question
};

// Results of ReadDnsName.
inline constexpr int kDnsNameRead = 1;
inline constexpr int kDnsNameTruncated = -1;   // a label or pointer runs past the message
inline constexpr int kDnsNameTooLong = -2;     // over 255 wire bytes
inline constexpr int kDnsNameBadLabel = -3;    // a label of 64 or more (types 01 and 10 of the
                                               // top bits), or one holding a dot, a NUL or a
                                               // space or control character
inline constexpr int kDnsNameBadPointer = -4;  // a pointer that does not point backwards, or
                                               // more than kDnsPointerHops of them

// Reads the name at `offset` of the `length`-byte message into `text` (kDnsNameMax + 1 bytes),
// lowercased, and its text length into `textLength`; `next` gets the offset after the name where
// it stands (after its first pointer when it has one). Every pointer must point before the label
// or pointer that holds it, so no chain loops.
int ReadDnsName(const uint8_t* message, int length, int offset, char* text, int* textLength,
                int* next) noexcept;

// Results of ReadDnsQuestion.
inline constexpr int kDnsRead = 1;
inline constexpr int kDnsShortHeader = -10;     // under 12 bytes
inline constexpr int kDnsNotOneQuestion = -11;  // a question count other than 1
inline constexpr int kDnsBadQuestion = -12;     // its name refused (see ReadDnsName) or its
                                                // type and class cut
inline constexpr int kDnsNotQuery = -13;        // opcode other than 0 (QUERY)

// Reads the header and the one question of a standard query or its response. Anything else is
// not a DNS message this reader judges: the caller lets it pass as it is.
int ReadDnsQuestion(const uint8_t* message, int length, DnsQuestion* out) noexcept;

// Writes the answer to `query` (its first `question.questionEnd` bytes are the header and
// question) into `out`: the header with the query's id and RD, QR and RA set, the question (the
// query's bytes, or written anew without compression when the query's name was compressed), and
// either no record with `rcode` (an NXDOMAIN), or, with rcode 0, one record per address of
// `addresses` (`count` of them, each `addressLength` bytes: 4 for type A, 16 for AAAA) with a
// TTL of `ttl` seconds. Returns the bytes written, or 0 when `out` (`capacity` bytes) is too
// small.
int WriteDnsAnswer(const uint8_t* query, const DnsQuestion& question, int rcode,
                   const uint8_t* addresses, int count, int addressLength, uint32_t ttl,
                   uint8_t* out, int capacity) noexcept;

// Removes every `ech` SvcParam (key 5) from the HTTPS and SVCB records of the `length`-byte
// response in place, fixing each record's data length. Returns the new length (equal to
// `length` when nothing was removed), or -1 when the message could not be walked to its end
// (the caller passes it untouched; the bytes are unchanged then).
int StripEchParameters(uint8_t* message, int length) noexcept;

// Makes every `ech` SvcParam of the HTTPS and SVCB records of the `length`-byte response useless
// in place without changing a length, for answers whose length cannot change (DNS over TCP):
// each ECHConfig of its ECHConfigList gets the version kUnusedEchVersion. Clients skip an
// ECHConfig of a version they do not support, so the list offers no config and the client
// connects without ECH, its server name in clear. Returns the ECHConfigs changed (0 when there
// is no `ech` parameter), or -1 when the message or one of its lists could not be walked (the
// bytes are unchanged then).
int SpoilEchParameters(uint8_t* message, int length) noexcept;

}  // namespace qm
