// capture_loop.cpp: one packet from the source to its verdict.
#include "engine/source/capture_loop.h"

#include <cstring>

#include "engine/engine.h"
#include "engine/packet/packet_forge.h"
#include "engine/proto/dns/dns_guard.h"
#include "engine/support/engine_lock.h"

namespace qm {

int HandlePacket(PacketSource& source, const SourcePacket& packet) noexcept {
  if (packet.ip == nullptr || (packet.version != 4 && packet.version != 6)) {
    source.Accept(packet.interface);
    return kPacketHandledPassed;
  }
  // The packets the engine forged (sent before the verdict) and the packet rewritten are
  // copied out under the lock and sent after it. The first forged packet or the rewrite can be
  // as large as a rewritten DNS answer: one buffer per capture thread, off its stack.
  static thread_local uint8_t made[kDnsRewriteCapacity];
  uint8_t more[2][kForgedSegmentCapacity];  // the forged packets after the first
  int madeLength = 0;
  int moreLength[2] = {0, 0};
  Outcome outcome;
  {
    const EngineGuard guard(EngineLock());
    outcome = Analyse(CurrentEngine(), {packet.ip, packet.length, packet.version,
                                        packet.direction == Direction::kIn});
    const Outcome::Reply* first = outcome.replyCount > 0 ? &outcome.replies[0] : nullptr;
    const uint8_t* bytes = first != nullptr ? first->bytes : outcome.rewrite;
    madeLength = first != nullptr ? first->length : outcome.rewriteLength;
    if (madeLength > static_cast<int>(sizeof made)) madeLength = 0;
    if (madeLength > 0) std::memcpy(made, bytes, static_cast<size_t>(madeLength));
    for (int i = 0; i < 2 && i + 1 < outcome.replyCount; ++i) {
      const Outcome::Reply& next = outcome.replies[static_cast<size_t>(i + 1)];
      moreLength[i] = next.length <= kForgedSegmentCapacity ? next.length : 0;
      if (moreLength[i] > 0) std::memcpy(more[i], next.bytes, static_cast<size_t>(next.length));
    }
  }
  const bool forged = outcome.replyCount > 0;
  if (forged && madeLength > 0) source.Send(made, madeLength, outcome.replyVersion);
  for (int i = 0; i < 2; ++i) {
    if (moreLength[i] > 0) source.Send(more[i], moreLength[i], outcome.replyVersion);
  }
  if (!outcome.pass) {
    source.Drop(packet.interface);
    return kPacketHandledDropped;
  }
  if (forged || madeLength == 0 || source.Replace(packet.interface, made, madeLength) == 0) {
    source.Accept(packet.interface);
  }
  return kPacketHandledPassed;
}

int DrainInterface(PacketSource& source, InterfaceIndex interface) noexcept {
  int handled = 0;
  SourcePacket packet;
  while (source.NextPacket(interface, &packet) != 0) {
    HandlePacket(source, packet);
    ++handled;
  }
  return handled;
}

}  // namespace qm
