// frame_feeder.h: frames handed one at a time to the engine's frame handling through a memory
// kit in redirect mode, each on its own clock time, as the capture thread would handle them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/capture/capture_loop.h"
#include "engine/capture/memory_kit.h"
#include "engine/support/clock.h"

namespace qm::test {

struct FrameFeeder {
  FrameFeeder() {
    const ADAPTER_MODE redirect{MemoryKit::kAdapter, kAdapterModeRedirect};
    kit.SetAdapterMode(&redirect);
  }
  // Sets the clock to `seconds`, queues the frame as received from the network, reads it back
  // and handles it. Returns kFrameHandledPassed or kFrameHandledDropped.
  int Handle(const std::vector<uint8_t>& frame, int64_t seconds) {
    SetClockSeconds(seconds);
    kit.QueueFrame(frame.data(), static_cast<int>(frame.size()), 0);
    EXPECT_EQ(kit.ReadPacket(&request), 1);
    return HandleFrame(kit, &request);
  }

  MemoryKit kit;
  PacketBuffer buffer{};
  ETH_REQUEST request{MemoryKit::kAdapter, &buffer};
};

}  // namespace qm::test
