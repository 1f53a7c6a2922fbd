// frame_feeder.h: the frames of a capture handed one at a time to the capture loop through a
// memory source with its queue started, each on its own clock time: the link layer stripped as
// replay strips it, the IP packet queued as received from the network, read back and handled
// as the capture thread would handle it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/packet/frame_decode.h"
#include "engine/source/capture_loop.h"
#include "engine/source/memory_source.h"
#include "engine/support/clock.h"

namespace qm::test {

struct FrameFeeder {
  FrameFeeder() { source.StartQueue(MemorySource::kInterface); }
  // Sets the clock to `seconds` and handles the frame's IP packet. Returns
  // kPacketHandledPassed or kPacketHandledDropped; a frame without an IP packet passes.
  int Handle(const std::vector<uint8_t>& frame, int64_t seconds) {
    SetClockSeconds(seconds);
    const int length = static_cast<int>(frame.size());
    const uint16_t etherType = FrameEtherType(frame.data(), length);
    if (etherType != kEtherTypeIpv4 && etherType != kEtherTypeIpv6) return kPacketHandledPassed;
    if (length == kEthernetHeaderLength) return kPacketHandledPassed;
    source.QueuePacket(frame.data() + kEthernetHeaderLength, length - kEthernetHeaderLength,
                       Direction::kIn, etherType == kEtherTypeIpv6 ? 6 : 4);
    SourcePacket packet;
    EXPECT_EQ(source.NextPacket(MemorySource::kInterface, &packet), 1);
    return HandlePacket(source, packet);
  }

  // What the engine sent in answer to the frames handled since the last call, described
  // (MemorySource::Describe), one after the other with a space before each.
  std::string TakeAnswers() {
    std::string text;
    for (const MemorySource::SentPacket& sent : source.TakeSentPackets(INT32_MAX)) {
      text += " " + MemorySource::Describe(sent);
    }
    return text;
  }

  MemorySource source;
};

}  // namespace qm::test
