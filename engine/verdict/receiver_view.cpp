// receiver_view.cpp: urgent segments and later copies of judged bytes.
#include "engine/verdict/receiver_view.h"

#include "engine/judge/names/name_judgement.h"
#include "engine/proto/http/http_request_head.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "engine/stream/stream_copies.h"

namespace qm {

int CheckUrgentSegment(const FlowRecord* flow, const PacketView& packet) noexcept {
  // Only an urgent segment with at least one payload byte can move what the receiver reads;
  // anything else passes unchanged.
  if ((TcpFlags(packet) & kTcpUrg) == 0 || SegmentPayloadLength(packet) < 1) return kViewSame;
  const uint8_t tls = TlsFlows()[flow].state;
  // The stream counts as still judged while the request stream is read, while the TLS state is
  // neither not-TLS nor carried, or while judged bytes are watched.
  const bool judged = StillReading(flow) || (tls != kTlsNotTls && tls != kTlsCarried) ||
                      CopyWatches()[flow].watching != 0;
  // Only client segments are dropped; urgent data from the server goes on.
  return judged && FromClient(flow, packet) ? kViewDropSegment : kViewSame;
}

int CheckLaterCopy(FlowRecord* flow, const PacketView& packet) noexcept {
  if (CopyWatches()[flow].watching == 0) return kViewSame;
  if (!FromClient(flow, packet)) {
    // Server acknowledgements end the watch of the copies they cover.
    if ((TcpFlags(packet) & kTcpAck) != 0) AcknowledgeCopies(flow, TcpAcknowledgement(packet));
    return kViewSame;
  }
  const int n = SegmentPayloadLength(packet);
  // An altered copy, or one whose kept bytes are gone, blocks the conversation; every other
  // comparison result passes.
  switch (CompareCopy(flow, packet.sequence, packet.payload, n)) {
    case kCopyDiffers:
      NoteUnjudgedBlock(flow->scan.url, "altered copy");
      break;
    case kCopyNotKept:
      NoteUnjudgedBlock(flow->scan.url, "copy not kept");
      break;
    default:
      return kViewSame;
  }
  // Setting the sticky verdict makes later segments drop too.
  flow->scan.domainVerdict = kNameBlocked;
  return kViewBlocked;
}

}  // namespace qm
