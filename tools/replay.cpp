// replay.cpp: `quillmesh replay`: a recorded capture through the engine's frame handling, with
// the memory kit in place of the packet queues and the capture's own clock.
#include "tools/replay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/analysis/verdict.h"
#include "engine/capture/capture_loop.h"
#include "engine/support/frame_decode.h"
#include "engine/capture/memory_kit.h"
#include "engine/control/engine_startup.h"
#include "engine/records/domain_list.h"
#include "engine/records/settings_store.h"
#include "engine/support/clock.h"
#include "engine/support/engine_lock.h"
#include "tools/pcap/pcap_reader.h"

namespace qm {
namespace {

constexpr int kBadInput = 2;
constexpr int kFramesPerKitBatch = 4096;  // the kit keeps every frame; start it afresh this often

struct ReplayOptions {
  std::string workspace;
  std::string capture;
  std::string allowFile;
  std::string blockFile;
  int strength = -1;       // -1: leave the stored value
  int p2p = -1;
  int defaultAction = -1;
  bool verdicts = false;
};

struct ReplayCounts {
  int64_t frames = 0;
  int64_t ipv4 = 0;
  int64_t ipv6 = 0;
  int64_t passed = 0;
  int64_t dropped = 0;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "quillmesh replay: %s\n", message.c_str());
  return kBadInput;
}

bool ParseNumber(std::string_view text, int low, int high, int* out) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  *out = value;
  return true;
}

// Returns "" when the arguments are good, else what is wrong with them.
std::string ParseOptions(int argc, char** argv, ReplayOptions* o) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string_view v;
    if (a == "--verdicts") {
      o->verdicts = true;
    } else if (a == "--workspace" || a == "--allow" || a == "--block") {
      if (!value(&v) || v.empty()) return std::string(a) + " needs a path";
      (a == "--workspace" ? o->workspace : a == "--allow" ? o->allowFile : o->blockFile) = v;
    } else if (a == "--strength") {
      if (!value(&v) || !ParseNumber(v, 0, 100, &o->strength)) {
        return "--strength needs a number from 0 to 100";
      }
    } else if (a == "--p2p" || a == "--default-action") {
      int* target = a == "--p2p" ? &o->p2p : &o->defaultAction;
      if (!value(&v) || !ParseNumber(v, 0, 1, target)) return std::string(a) + " needs 0 or 1";
    } else if (!a.empty() && a[0] == '-') {
      return "unknown option " + std::string(a);
    } else if (o->capture.empty()) {
      o->capture = a;
    } else {
      return "more than one capture file given";
    }
  }
  if (o->workspace.empty()) return "--workspace DIR is required";
  if (o->capture.empty()) return "no capture file given";
  return "";
}

bool Readable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

// True when `path` is a folder or does not exist yet.
bool FolderOrMissing(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISDIR(info.st_mode);
}

// Reads the capture once to the end without analysing anything, so that a damaged file is
// reported before the workspace is touched.
std::string CheckCapture(const std::string& path) {
  PcapReader reader;
  if (!reader.Open(path)) return reader.error();
  PcapFrame frame;
  int status;
  while ((status = reader.Next(&frame)) == 1) {
  }
  return status < 0 ? reader.error() : "";
}

int ImportList(const std::string& file, int list) {
  const int added = LoadDomainsFromFile2(file.c_str(), list, {});
  if (added < 0) return Fail("cannot read the domain list " + file);
  return 0;
}

void StartKit(MemoryKit* kit) {
  kit->Reset();
  const ADAPTER_MODE redirect{MemoryKit::kAdapter, kAdapterModeRedirect};
  kit->SetAdapterMode(&redirect);
}

}  // namespace

const char* ReplayUsage() noexcept {
  return "quillmesh replay --workspace DIR [--strength N] [--p2p 0|1] [--allow FILE]\n"
         "                 [--block FILE] [--default-action 0|1] [--verdicts] FILE.pcap\n";
}

int RunReplay(int argc, char** argv) noexcept {
  try {
    ReplayOptions options;
    if (const std::string problem = ParseOptions(argc, argv, &options); !problem.empty()) {
      Fail(problem);
      std::fprintf(stderr, "usage: %s", ReplayUsage());
      return kBadInput;
    }
    for (const std::string* list : {&options.allowFile, &options.blockFile}) {
      if (!list->empty() && !Readable(*list)) return Fail("cannot read the domain list " + *list);
    }
    if (const std::string problem = CheckCapture(options.capture); !problem.empty()) {
      return Fail(problem);
    }
    if (::mkdir(options.workspace.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("cannot create the workspace " + options.workspace);
    }
    // The engine's files go to DIR/temp; a file standing at either name would leave the engine
    // without its stores while the replay went on as if nothing were wrong.
    for (const std::string& folder : {options.workspace, options.workspace + "/temp"}) {
      if (!FolderOrMissing(folder)) return Fail("the workspace " + folder + " is not a folder");
    }

    Initialize(options.workspace, 0);
    {
      const EngineGuard guard(EngineLock());
      if (options.strength >= 0 || options.p2p >= 0) {
        ChangeSettings(options.strength >= 0 ? options.strength : GetFilterStrength(),
                       options.p2p >= 0 ? options.p2p : GetP2PFlag());
      }
      if (options.defaultAction >= 0) setDefaultAction(options.defaultAction);
    }
    // The import takes the lock itself, line by line.
    if (!options.allowFile.empty() && ImportList(options.allowFile, 0) != 0) return kBadInput;
    if (!options.blockFile.empty() && ImportList(options.blockFile, 1) != 0) return kBadInput;

    PcapReader reader;
    if (!reader.Open(options.capture)) return Fail(reader.error());
    MemoryKit kit;
    StartKit(&kit);
    static PacketBuffer buffer;  // the one frame buffer, as the capture loop has it
    ETH_REQUEST request{MemoryKit::kAdapter, &buffer};
    ReplayCounts counts;
    PcapFrame frame;
    int status;
    while ((status = reader.Next(&frame)) == 1) {
      ++counts.frames;
      const int length = static_cast<int>(frame.bytes.size());
      const uint16_t etherType = FrameEtherType(frame.bytes.data(), length);
      if (etherType == kEtherTypeIpv4) ++counts.ipv4;
      if (etherType == kEtherTypeIpv6) ++counts.ipv6;
      SetClockSeconds(frame.seconds);
      int verdict = kFrameHandledPassed;  // a frame the kit cannot take is not analysed
      if (kit.QueueFrame(frame.bytes.data(), length, 0) > 0 &&
          kit.ReadPacket(&request) != 0) {
        verdict = HandleFrame(kit, &request);
      }
      if (verdict == kFrameHandledDropped) ++counts.dropped;
      else ++counts.passed;
      if (options.verdicts) {
        std::printf("%lld %s\n", static_cast<long long>(counts.frames),
                    verdict == kFrameHandledDropped ? "DROP" : "PASS");
      }
      if (kit.FrameCount() >= kFramesPerKitBatch) StartKit(&kit);
    }
    UseSystemClock();
    if (status < 0) return Fail(reader.error());

    const VerdictTally& tally = VerdictCounts();
    std::printf(
        "frames=%lld ipv4=%lld ipv6=%lld passed=%lld dropped=%lld domain_flows=%lld "
        "content_flows=%lld p2p_flows=%lld\n",
        static_cast<long long>(counts.frames), static_cast<long long>(counts.ipv4),
        static_cast<long long>(counts.ipv6),
        static_cast<long long>(counts.passed), static_cast<long long>(counts.dropped),
        static_cast<long long>(tally.domainFlows), static_cast<long long>(tally.contentFlows),
        static_cast<long long>(tally.p2pFlows));
    std::fflush(stdout);
    return 0;
  } catch (...) {
    return Fail("out of memory");
  }
}

}  // namespace qm
