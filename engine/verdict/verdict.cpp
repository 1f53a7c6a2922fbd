// verdict.cpp: the per-packet decision: users and settings, a flow's sticky decisions, the
// peer-to-peer signatures, the content score and body capture.
#include "engine/verdict/verdict.h"

#include <limits>

#include "engine/engine.h"
#include "engine/flow/blocked_flows.h"
#include "engine/flow/flow_table.h"
#include "engine/judge/content/content_score.h"
#include "engine/judge/names/name_judgement.h"
#include "engine/packet/frame_decode.h"
#include "engine/proto/dns/dns_guard.h"
#include "engine/proto/http/body_capture.h"
#include "engine/proto/http/body_files.h"
#include "engine/proto/http/http_request_head.h"
#include "engine/proto/p2p/peer_to_peer.h"
#include "engine/proto/quic/quic_initial.h"
#include "engine/proto/tls/tls_client_hello.h"
#include "engine/records/settings_store.h"
#include "engine/records/url_log.h"
#include "engine/records/users.h"
#include "engine/support/address_text.h"
#include "engine/support/clock.h"
#include "engine/verdict/block_notice.h"
#include "engine/verdict/receiver_view.h"

namespace qm {
namespace {

constexpr int32_t kPass = 1;
constexpr int32_t kDrop = 0;
constexpr int32_t kAnalysisBudget = 65536;  // bytesSeen from which a flow's content is let be
constexpr uint8_t kUnauthenticatedAllow = 0;
constexpr uint8_t kUnauthenticatedBlock = 1;
constexpr int32_t kDomainAllowed = 1;
constexpr int32_t kDomainBlocked = 2;

struct VerdictState {  // all this unit keeps between calls
  int32_t verdict = kPass;
  VerdictTally tally;
};
VerdictState& State() noexcept { return UnitState<VerdictState>(EngineUnit::kVerdict); }

struct EffectiveSettings {
  int strength;
  bool p2p;
  bool content;
};

// A user whose configuration is non-zero has its own settings; every other packet, and the
// UnauthenticatedUser always, uses the global ones.
EffectiveSettings SettingsFor(const UserRecord* user) noexcept {
  if (user != nullptr && user != &Users().unauthenticated && user->configuration() != 0) {
    return {user->filterStrength(), user->p2pFlag() != 0, user->contentFilter() != 0};
  }
  const SettingsRecord& global = Settings();
  return {global.FilterStrength(), global.P2PFlag() != 0, global.ContentFilter() != 0};
}

// The table of blocks gets each blocked conversation once: the client's address (the side that
// sent the requests), the name or URL, and why.
void RecordBlock(const FlowRecord& flow, const char* name, const char* reason) noexcept {
  const bool clientIsB = RequestStreams()[&flow].clientIsB != 0;
  LogBlock(name, reason, clientIsB ? flow.addressB : flow.addressA, flow.addressLength);
}

// The common end: the packet went through the analysis; a content block drops it.
int32_t CommonEnd(FlowRecord* flow, int capturedLength) noexcept {
  const int64_t seen = static_cast<int64_t>(flow->bytesSeen) + capturedLength;
  flow->bytesSeen = seen > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                               : static_cast<int32_t>(seen);
  return flow->contentBlocked != 0 ? kDrop : kPass;
}

// One TCP segment of a flow on its way through the readers and judges.
struct TcpSegment {
  FlowRecord* flow;
  const PacketView& packet;
  int capturedLength;
  const EffectiveSettings& settings;
  bool handshake = false;  // the segment may be a peer-to-peer handshake (CountPeerToPeerSegment)
  int threshold = 0;       // the content score that blocks: 100 - strength
};

// What a step leaves: the next step runs, or the segment has its verdict (kEnd: the common end's).
enum class Step { kNext, kPass, kDrop, kEnd };

// What the receiver reads, before any reader: urgent bytes on a stream still judged are dropped
// (the receiver would read another stream), and a later copy of judged bytes must bring the
// bytes judged. A blocked conversation has nothing left to judge. True: drop the segment.
bool ReadsOtherwise(TcpSegment& s) noexcept {
  if (s.flow->scan.domainVerdict == kDomainBlocked) return false;
  return CheckUrgentSegment(s.flow, s.packet) == kViewDropSegment ||
         CheckLaterCopy(s.flow, s.packet) == kViewBlocked;
}

// Every request head is judged, whatever the budget: an allowed name lets its request through,
// a blocked one blocks the conversation from then on. (One step with the receiver's checks, which
// must come first: the decided path stays short.)
Step ReadRequestHeads(TcpSegment& s) noexcept {
  if (!s.settings.content) return Step::kNext;
  if (ReadsOtherwise(s)) return Step::kDrop;
  return FollowRequestStream(s.flow, s.packet) == kRequestDropSegment ? Step::kDrop : Step::kNext;
}

Step CountPeerToPeer(TcpSegment& s) noexcept {
  s.handshake = CountPeerToPeerSegment(s.flow, s.packet);
  return Step::kNext;
}

// The flow's sticky decisions. A conversation allowed by its first ClientHello is read on until
// the server's ServerHello first: a HelloRetryRequest makes the client send another ClientHello,
// judged as the first was, whose verdict then counts.
Step Decided(TcpSegment& s) noexcept {
  const FlowRecord& flow = *s.flow;
  if (flow.scan.domainVerdict == kDomainAllowed) {
    const uint8_t tls = TlsFlows()[s.flow].state;
    if (tls == kTlsNotTls || tls == kTlsCarried || !s.settings.content) return Step::kPass;
    FollowTlsHandshake(s.flow, s.packet);
    if (flow.scan.domainVerdict == kDomainAllowed) return Step::kPass;
  }
  if (flow.scan.domainVerdict != 0) return Step::kDrop;
  if (flow.contentBlocked != 0 || flow.p2pBlocked != 0) return Step::kDrop;
  return Step::kNext;
}

Step MatchPeerToPeer(TcpSegment& s) noexcept {
  if (s.settings.p2p && s.handshake && DetectPeerToPeer(s.packet) != 0) {
    s.flow->p2pBlocked = 1;
    return Step::kDrop;
  }
  return Step::kNext;
}

// The content switch off, or the flow past its analysis budget: nothing more is read.
Step WithinContentBudget(TcpSegment& s) noexcept {
  if (!s.settings.content) return Step::kEnd;
  if (s.flow->bytesSeen >= kAnalysisBudget) {
    RemoveBodyFiles(s.flow);
    return Step::kEnd;
  }
  return Step::kNext;
}

// A flow that carries TLS has its server name judged and is never scored: its bytes are
// ciphertext. The segment that completes a blocked ClientHello is dropped with the rest: the
// server never reads the name it was not to be asked for.
Step ReadTls(TcpSegment& s) noexcept {
  if (TlsFlows()[s.flow].state == kTlsNotTls) return Step::kNext;
  const uint8_t tls = FollowTlsHandshake(s.flow, s.packet);
  if (s.flow->scan.domainVerdict == kDomainBlocked) return Step::kDrop;
  return tls == kTlsNotTls || tls == kTlsUnknown || tls == kTlsStrayStart ? Step::kNext
                                                                          : Step::kEnd;
}

Step ScoreContent(TcpSegment& s) noexcept {
  s.threshold = 100 - s.settings.strength;
  FlowRecord* flow = s.flow;
  if (BodyFlows()[flow].bodyExpected == 0) {
    ScanInBlocks(s.packet.payload, s.packet.payloadLength, &flow->scan, s.packet);
    ComputeScore(&flow->scan);
  }
  // Compared even while a body is collected: a settings change may have lowered the threshold.
  if (flow->scan.score >= static_cast<float>(s.threshold)) {
    BlockFlow(flow, s.packet);
    return Step::kDrop;
  }
  return Step::kNext;
}

Step CaptureBodies(TcpSegment& s) noexcept {
  switch (CaptureBody(s.flow, s.packet, s.capturedLength, s.threshold)) {
    case CaptureOutcome::kDropNow:
      return Step::kDrop;
    case CaptureOutcome::kPassNow:
      return Step::kPass;
    case CaptureOutcome::kContinue:
      break;
  }
  return Step::kEnd;
}

// The steps a TCP segment of a followed flow goes through, in order, until one gives the
// verdict. A new reader or judge is one function and one row here.
struct TcpStep {
  const char* name;
  Step (*run)(TcpSegment&) noexcept;
};
constexpr TcpStep kTcpSteps[] = {
    {"urgent bytes, later copies and HTTP request heads", ReadRequestHeads},
    {"peer-to-peer handshake count", CountPeerToPeer},
    {"the flow's decisions", Decided},
    {"peer-to-peer signatures", MatchPeerToPeer},
    {"content switch and budget", WithinContentBudget},
    {"TLS ClientHello", ReadTls},
    {"content score", ScoreContent},
    {"HTTP bodies", CaptureBodies},
};

// Runs the steps on one segment; answers the verdict.
int32_t JudgeFlow(FlowRecord* flow, const PacketView& packet, int capturedLength,
                  const EffectiveSettings& settings) noexcept {
  flow->lastSeen = NowSeconds();
  TcpSegment segment{flow, packet, capturedLength, settings};
  for (const TcpStep& step : kTcpSteps) {
    switch (step.run(segment)) {
      case Step::kNext:
        continue;
      case Step::kPass:
        return kPass;
      case Step::kDrop:
        return kDrop;
      case Step::kEnd:
        return CommonEnd(flow, capturedLength);
    }
  }
  return CommonEnd(flow, capturedLength);
}

// A UDP conversation with port 443: blocked by its sticky domain verdict, else its QUIC Initials
// read (an allowed one's too: another connection on the same ports brings its own name).
int32_t JudgeQuicFlow(FlowRecord* flow, const PacketView& packet) noexcept {
  flow->lastSeen = NowSeconds();
  if (flow->scan.domainVerdict != 0 && flow->scan.domainVerdict != kDomainAllowed) return kDrop;
  const bool readable = FollowQuicInitial(flow, packet) != 0;
  // The datagram that completes a blocked name is dropped with the rest.
  return readable && flow->scan.domainVerdict != kDomainBlocked ? kPass : kDrop;
}

}  // namespace

int32_t PacketVerdict() noexcept { return State().verdict; }

void AnalysePacket(const uint8_t* ip, int capturedLength, int ipVersion,
                   bool forThisHost) noexcept {
  State().verdict = kPass;
  NameJudgementStartState();  // a block noted belongs to the packet that decided it
  ForgetBlockNotices();
  PacketView packet;
  // Fields it could not read stay empty; a tunnel's packet is judged by the packet it carries,
  // and dropping the one drops the other.
  const int decoded =
      DecodeTunnelledPacket(DecodeIpPacket(ipVersion, ip, capturedLength, &packet), &packet);
  packet.forThisHost = forThisHost;
  capturedLength = packet.capturedLength;

  UserSide side = UserSide::kNone;
  UserRecord* user = FindUser(packet, &side);
  if (user == nullptr) {
    const uint8_t rule = Settings().unauthenticateduser();
    if (rule == kUnauthenticatedAllow) return;
    if (rule == kUnauthenticatedBlock) {
      State().verdict = kDrop;
      return;
    }
    user = &Users().unauthenticated;
  }

  // Extension headers that cannot be walked hide what the packet carries: it is not judged, so
  // it does not pass.
  static_assert(kDecodeTooManyExtensions < kDecodeTruncatedExtension &&
                kDecodeTruncatedExtension < kDecodeNoIpv6Header);  // the two lowest results
  if (decoded <= kDecodeTruncatedExtension) {
    State().verdict = kDrop;
    return;
  }

  // A SYN without ACK opens a new conversation: whatever was decided about an earlier one on
  // the same addresses and ports (a block, a gathered header) is not its business.
  const uint8_t flags = TcpFlags(packet);
  if ((flags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
    ReleaseConversation(packet, user);
    ForgetBlockedOnSyn(packet);  // after the release, which remembers a blocked old record
    NoteClientSyn(packet);
  }

  const EffectiveSettings settings = SettingsFor(user);
  // DNS is judged by its questions: a UDP packet's, or those of the messages a TCP segment
  // completes (the DNS guard follows those conversations itself). A packet carried in a tunnel
  // cannot be answered or rewritten in its place: it is dropped or passed as it came.
  const bool tunnelled = packet.ip != ip;
  switch (GuardDnsPacket(packet, settings.content)) {
    case kDnsAnswered:
    case kDnsRefused:
    case kDnsDropped:
      if (tunnelled) ForgetDnsReplies();
      State().verdict = kDrop;
      return;
    case kDnsPassed:
    case kDnsRewritten:
      if (tunnelled) ForgetDnsReplies();
      return;
    default:
      break;
  }
  // The data a SYN carries begins one past its sequence number, which the SYN itself takes.
  if ((flags & kTcpSyn) != 0 && packet.payloadLength > 0) ++packet.sequence;
  FlowRecord* flow = FindOrCreateFlow(packet, capturedLength, user, side);
  // QUIC conversations are judged by their server name where a Host line would be: with the
  // content switch on.
  bool quic = flow == nullptr && settings.content && IsQuicDatagram(packet);
  if (quic) {
    flow = FindOrCreateUdpFlow(packet, user, side);
  } else if (flow == nullptr && packet.udp && settings.content && QuicFoundElsewhere()) {
    flow = FindUdpFlow(packet);  // a later datagram of QUIC off port 443
    quic = flow != nullptr;
  }
  if (flow == nullptr) return;  // not TCP, no payload, or no record to be had: passes

  // A blocked conversation whose record was given up (expired, or the table reset) is still
  // blocked: a late retransmission or a resumed transfer must not start an unjudged record.
  if (flow->payloadSegments == 0 && !quic && IsPacketRememberedBlocked(packet)) {
    flow->scan.domainVerdict = kDomainBlocked;
  }
  const int32_t domainBefore = flow->scan.domainVerdict;
  const uint8_t contentBefore = flow->contentBlocked;
  const uint8_t p2pBefore = flow->p2pBlocked;
  State().verdict =
      quic ? JudgeQuicFlow(flow, packet) : JudgeFlow(flow, packet, capturedLength, settings);
  const char* name = flow->scan.url;
  const char* reason = "default action";  // a name that could not be read
  BlockCause cause = BlockCause::kName;
  bool decided = false;
  if (flow->scan.domainVerdict == kDomainBlocked && domainBefore != kDomainBlocked) {
    ++State().tally.domainFlows;
    TakeNameBlock(&name, &reason);
    RecordBlock(*flow, name, reason);
    decided = true;
  }
  if (flow->contentBlocked != 0 && contentBefore == 0) {
    ++State().tally.contentFlows;
    RecordBlock(*flow, flow->scan.url, "content");
    if (!decided) cause = BlockCause::kContent;
    decided = true;
  }
  if (flow->p2pBlocked != 0 && p2pBefore == 0) {
    ++State().tally.p2pFlows;
    char server[kAddressTextCapacity] = "";
    const bool clientIsB = RequestStreams()[flow].clientIsB != 0;
    FormatAddress(clientIsB ? flow->addressA : flow->addressB, flow->addressLength, server,
                  sizeof server);
    RecordBlock(*flow, server, "p2p");
    if (!decided) cause = BlockCause::kPeerToPeer;
    decided = true;
  }
  // A packet dropped for a block is answered in its place (a tunnel's cannot be).
  const bool blocked = flow->scan.domainVerdict == kDomainBlocked || flow->contentBlocked != 0 ||
                       flow->p2pBlocked != 0;
  if (State().verdict == kDrop && blocked && !tunnelled) {
    TellBlocked(flow, packet, decided, cause, name, reason);
  }
}

const VerdictTally& VerdictCounts() noexcept { return State().tally; }

void VerdictStartState() noexcept { State() = VerdictState{}; }

void* NewVerdictState() { return new VerdictState(); }

void FreeVerdictState(void* state) noexcept { delete static_cast<VerdictState*>(state); }

}  // namespace qm
