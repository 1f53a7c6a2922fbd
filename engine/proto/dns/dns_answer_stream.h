// dns_answer_stream.h: the server's side of a DNS conversation over TCP walked as a stream, so
// that every ECHConfig version in its HTTPS and SVCB answers can be spoiled however the server
// cuts the stream into segments (the two-byte length alone, a message over several segments,
// several messages in one segment).
//
// The walk keeps no copy of the message: a few integers say where it stands (the message's
// length and position, the field being read, the records left, the bytes left of the record's
// data and of the ECHConfigList), and the fixed part of the field being read (at most the
// 12-byte header). It is fed the stream's bytes in order, cut anywhere, and reports each byte of
// an ECHConfig version field as it passes, for the caller to write kUnusedEchVersion there:
// the same bytes SpoilEchParameters changes on the whole message. Names are walked by their
// wire form only (labels, or a two-byte pointer, which ends a name, aimed before itself).
//
// A message that cannot be walked (not a response, a bad length, a label over 63, a name over
// 255 bytes, a record or parameter running past what holds it, an ECHConfigList whose length is
// not its value's) has no more bytes reported until the next message starts: the client cannot
// read that message either, so whatever it offers is not taken. As the walk cannot see ahead,
// the versions met before the fault stay reported, where SpoilEchParameters leaves a whole
// message it refuses unchanged; a config whose length runs past its list has its version
// reported before that length is read. A pointer is not followed: a name it leads to is the
// reader's concern, not this walk's, which needs only where the name ends. Allocates nothing.
#pragma once

#include <array>
#include <cstdint>

namespace qm {

// Where the walk of an answer stream stands. A value-initialised record is at the start of a
// stream (a message's length comes first).
struct DnsAnswerStream {
  uint8_t phase = 0;                // what is being read (see dns_answer_stream.cpp)
  uint8_t nameOf = 0;               // whose name is being read: the question, an owner, a target
  uint8_t lengthBytes = 0;          // bytes of the message's two-byte length seen
  int messageLength = 0;            // the current message's length
  int messageAt = 0;                // bytes of the current message seen
  int fieldLeft = 0;                // bytes of the current field still to come
  int fieldHave = 0;                // bytes of it kept in `field`
  int records = 0;                  // records still to walk in the message
  int nameWire = 0;                 // wire bytes of the current name so far
  int nameAt = 0;                   // offset in the message of the current label or pointer
  int dataLeft = 0;                 // bytes of the current record's data not yet walked
  int listLeft = 0;                 // bytes of the current ECHConfigList not yet walked
  std::array<uint8_t, 12> field{};  // the fixed field being read (header, record's fixed part)
};

// Whether the walk stands between two messages (no part of one seen).
inline bool DnsAnswerStreamBetweenMessages(const DnsAnswerStream& stream) noexcept {
  return stream.phase == 0 && stream.lengthBytes == 0;  // phase 0: a message's length is next
}

// Called for each byte of an ECHConfig version field: its offset in the bytes just fed, and
// whether it is the field's first byte (the second may come in the next feed).
using DnsEchVersionByte = void (*)(void* context, int offset, bool first);

// Walks the next `n` bytes of the server's stream. Returns the version bytes reported.
int FeedDnsAnswerStream(DnsAnswerStream* stream, const uint8_t* bytes, int n,
                        DnsEchVersionByte report, void* context) noexcept;

}  // namespace qm
