// replay.cpp: `quillmesh replay`: a recorded capture through the engine as a host drives it: a
// control over the memory source in place of the packet queues, the IP packet of every frame
// (its link layer stripped as the file is read) handed to the source and handled by the
// capture thread, on the capture's own clock.
#include "tools/replay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "capture_file/pcap_reader.h"
#include "engine/control/engine_startup.h"
#include "engine/control/quillmesh_ctrl.h"
#include "engine/packet/frame_decode.h"
#include "engine/proto/dns/dns_guard.h"
#include "engine/source/memory_source.h"
#include "engine/support/clock.h"
#include "engine/support/engine_lock.h"
#include "tools/command_line.h"

namespace qm {
namespace {

constexpr int kBadInput = kBadUsage;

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

// True when `text` is "none" or names separated by commas, none of them empty.
bool CategoryChoiceWellFormed(std::string_view text) {
  if (text.empty()) return false;
  if (text == "none") return true;
  return text.front() != ',' && text.back() != ',' && text.find(",,") == std::string_view::npos;
}

// The names of --categories NAME,NAME (a well-formed choice other than "none").
std::vector<std::string> CategoryNamesOf(std::string_view text) {
  std::vector<std::string> names;
  for (size_t from = 0; from <= text.size();) {
    const size_t comma = std::min(text.find(',', from), text.size());
    names.emplace_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return names;
}

bool Readable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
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

// The import through its 32-bit form, whose result is the number of names added whole, so a
// negative one is a failure whatever the list's length: -1 and -2 the file could not be read,
// -3 the workspace's list file could not be written.
int ImportList(CQuillmeshCtrl& control, const std::string& file, int16_t list) {
  const int32_t added = control.LoadDomainsFromFile3(file, list);
  if (added == -1 || added == -2) return Fail("cannot read the domain list " + file);
  if (added < 0) return Fail("cannot write the domain list " + file + " into the workspace");
  return 0;
}

constexpr size_t kReplayBatch = 256;  // frames handed to the capture thread at once

// One batch of frames read from the file: the IP packets of those that carry one, end to end,
// where each begins, and their verdicts once settled.
struct BatchFrame {
  size_t offset;
  int length;   // of the IP packet; 0 for a frame that carries none
  int version;  // 4 or 6, as the link layer says
  int64_t seconds;
};
struct Batch {
  std::vector<uint8_t> bytes;
  std::vector<BatchFrame> frames;
  std::vector<MemorySource::RecordedPacket> recorded;  // the packets of the frames that carry one
  std::vector<int> taken;     // the source's number of each recorded packet
  std::vector<int> numbers;   // the source's number of each frame; negative: not taken
  std::vector<int> verdicts;  // of the source's numbers from the lowest taken on
  int64_t firstCount = 0;     // the file position of the first frame, from 1
};

// The packet's verdict once the capture thread has settled it.
int AwaitVerdict(const MemorySource& source, int number) {
  int verdict;
  while (!PacketSettled(verdict = source.WaitForVerdict(number, std::chrono::seconds(1)))) {
  }
  return verdict;
}

}  // namespace

const char* ReplayUsage() noexcept {
  return "quillmesh replay --workspace DIR [--strength N] [--p2p 0|1] [--allow FILE]\n"
         "                 [--block FILE] [--default-action 0|1] [--categories NAME,NAME|none]\n"
         "                 [--verdicts] FILE.pcap\n";
}

CLI::App* AddReplayCommand(CLI::App& host, ReplayOptions* options) {
  CLI::App* command = AddCommand(host, "replay", ReplayUsage());
  AddTextOption(*command, "--workspace", &options->workspace, "a folder");
  AddNumberOption(*command, "--strength", &options->strength, 0, 100, "a number from 0 to 100");
  AddNumberOption(*command, "--p2p", &options->p2p, 0, 1, "0 or 1");
  AddTextOption(*command, "--allow", &options->allowFile, "a path");
  AddTextOption(*command, "--block", &options->blockFile, "a path");
  AddNumberOption(*command, "--default-action", &options->defaultAction, 0, 1, "0 or 1");
  CLI::Validator choice(
      [](const std::string& text) {
        return CategoryChoiceWellFormed(text) ? std::string()
                                              : "needs NAME,NAME or none, not \"" + text + "\"";
      },
      "", "categories");
  command->add_option("--categories", options->categories, "NAME,NAME or none")
      ->check(choice)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  command->add_flag("--verdicts", options->verdicts);
  command->add_option("capture", options->capture, "a capture file");
  command->callback([command, options] {
    RefuseExtras(*command, "more than one capture file given");
    if (options->workspace.empty()) throw UsageProblem("--workspace DIR is required");
    if (options->capture.empty()) throw UsageProblem("no capture file given");
  });
  return command;
}

int RunReplay(const ReplayOptions& options) noexcept {
  try {
    for (const std::string* list : {&options.allowFile, &options.blockFile}) {
      if (!list->empty() && !Readable(*list)) return Fail("cannot read the domain list " + *list);
    }
    if (const std::string problem = CheckCapture(options.capture); !problem.empty()) {
      return Fail(problem);
    }

    // As a first start of the service: the shipped categories (adult and doh unless chosen)
    // and the name score; `--categories none` leaves both off. A workspace that cannot be used
    // ends the replay before any frame: its verdicts would be made without the stored state.
    EngineStartOptions start;
    start.workspace = options.workspace;
    start.logWaitsForRoom = true;  // every logged request and block reaches the database
    if (options.categories == "none") {
      start.categories = CategoryStart::kNone;
    } else if (!options.categories.empty()) {
      start.categories = CategoryStart::kChosen;
      start.chosen = CategoryNamesOf(options.categories);
    } else {
      start.categories = CategoryStart::kStored;
    }

    PcapReader reader;
    ReplayCounts counts;
    std::string engineStatus;  // the engine's figures once every frame has its verdict
    int status;
    {
      MemorySource source;
      CQuillmeshCtrl control(source);
      std::string error;
      if (StartEngine(control, start, &error) != kEngineStarted) return Fail(error);
      if (options.strength >= 0 || options.p2p >= 0) {
        control.ChangeSettings(
            static_cast<int16_t>(options.strength >= 0 ? options.strength
                                                       : control.GetFilterStrength()),
            static_cast<int16_t>(options.p2p >= 0 ? options.p2p : control.GetP2PFlag()));
      }
      if (options.defaultAction >= 0) {
        control.setDefaultAction(static_cast<int16_t>(options.defaultAction));
      }
      if (!options.allowFile.empty() && ImportList(control, options.allowFile, 0) != 0) {
        return kBadInput;
      }
      if (!options.blockFile.empty() && ImportList(control, options.blockFile, 1) != 0) {
        return kBadInput;
      }

      if (!reader.Open(options.capture)) return Fail(reader.error());
      // Packets go to the capture thread a batch at a time, each carrying its capture time (the
      // source sets the clock as the thread reads it), so that the thread analyses every frame at
      // its own time while the next batch is read from the file. Two batches are in flight at
      // most: the one being analysed and the one queued behind it.
      Batch batches[2];
      auto settle = [&](Batch& batch) {
        if (batch.frames.empty()) return;
        int first = 0;
        int last = 0;
        for (const int n : batch.numbers) {
          if (n <= 0) continue;
          if (first == 0 || n < first) first = n;
          if (n > last) last = n;
        }
        if (last > 0) {
          AwaitVerdict(source, last);
          batch.verdicts.resize(static_cast<size_t>(last - first + 1));
          source.PacketVerdicts(first, last - first + 1, batch.verdicts.data());
        }
        // What the engine sent in answer to the batch's packets, by the number answered.
        std::vector<MemorySource::SentPacket> sent;
        if (last > 0) sent = source.TakeSentPackets(last);
        for (size_t i = 0; i < batch.frames.size(); ++i) {
          // A frame without an IP packet, or one the source cannot take, is not analysed and
          // counts as passed.
          const int n = batch.numbers[i];
          const bool dropped =
              n > 0 && batch.verdicts[static_cast<size_t>(n - first)] == kPacketDropped;
          if (dropped)
            ++counts.dropped;
          else
            ++counts.passed;
          if (options.verdicts) {
            std::string answers;
            for (const MemorySource::SentPacket& packet : sent) {
              if (n > 0 && packet.answered == n) answers += " " + MemorySource::Describe(packet);
            }
            std::printf("%lld %s%s\n",
                        static_cast<long long>(batch.firstCount + static_cast<int64_t>(i)),
                        dropped ? "DROP" : "PASS", answers.c_str());
          }
        }
        batch.frames.clear();
        batch.bytes.clear();
      };
      PcapFrame frame;
      status = 1;
      for (int round = 0; status == 1; ++round) {
        Batch& batch = batches[round % 2];
        settle(batch);  // the batch queued two rounds ago
        batch.firstCount = counts.frames + 1;
        while (batch.frames.size() < kReplayBatch && (status = reader.Next(&frame)) == 1) {
          ++counts.frames;
          const int length = static_cast<int>(frame.bytes.size());
          // The link layer ends here: only the IP packet goes on (the reader gives every frame
          // with an Ethernet head).
          const uint16_t etherType = FrameEtherType(frame.bytes.data(), length);
          const bool ip = etherType == kEtherTypeIpv4 || etherType == kEtherTypeIpv6;
          if (etherType == kEtherTypeIpv4) ++counts.ipv4;
          if (etherType == kEtherTypeIpv6) ++counts.ipv6;
          const int ipLength = ip ? length - kEthernetHeaderLength : 0;
          batch.frames.push_back(
              {batch.bytes.size(), ipLength, etherType == kEtherTypeIpv6 ? 6 : 4, frame.seconds});
          if (ip) {
            batch.bytes.insert(batch.bytes.end(), frame.bytes.begin() + kEthernetHeaderLength,
                               frame.bytes.end());
          }
        }
        if (batch.frames.empty()) break;
        batch.recorded.clear();
        batch.numbers.assign(batch.frames.size(), -1);
        for (const BatchFrame& f : batch.frames) {
          if (f.length > 0) {
            batch.recorded.push_back(
                {batch.bytes.data() + f.offset, f.length, f.version, f.seconds});
          }
        }
        batch.taken.resize(batch.recorded.size());
        if (!batch.recorded.empty()) {
          source.QueueRecordedPackets(batch.recorded.data(),
                                      static_cast<int>(batch.recorded.size()), batch.taken.data());
        }
        for (size_t i = 0, k = 0; i < batch.frames.size(); ++i) {
          if (batch.frames[i].length > 0) batch.numbers[i] = batch.taken[k++];
        }
      }
      // The older of the two in flight first.
      const bool zeroFirst =
          batches[1].frames.empty() ||
          (!batches[0].frames.empty() && batches[0].firstCount < batches[1].firstCount);
      settle(batches[zeroFirst ? 0 : 1]);
      settle(batches[zeroFirst ? 1 : 0]);
      engineStatus = control.GetStatus();
    }  // the control stops the capture thread here
    UseSystemClock();
    if (status < 0) return Fail(reader.error());

    auto field = [&](const char* name) {
      return static_cast<long long>(std::max<int64_t>(StatusField(engineStatus, name), 0));
    };
    // DNS judged in the capture joins the end of the line, for captures that carry any.
    char dns[96] = "";
    {
      const EngineGuard guard(EngineLock());
      const DnsTally& tally = DnsCounts();
      if (tally.queries + tally.refused + tally.echRemoved > 0) {
        std::snprintf(dns, sizeof dns, " dns_queries=%lld dns_answered=%lld dns_refused=%lld",
                      static_cast<long long>(tally.queries),
                      static_cast<long long>(tally.blocked + tally.safeSearch),
                      static_cast<long long>(tally.refused));
      }
    }
    std::printf(
        "frames=%lld ipv4=%lld ipv6=%lld passed=%lld dropped=%lld domain_flows=%lld "
        "content_flows=%lld p2p_flows=%lld%s\n",
        static_cast<long long>(counts.frames), static_cast<long long>(counts.ipv4),
        static_cast<long long>(counts.ipv6), static_cast<long long>(counts.passed),
        static_cast<long long>(counts.dropped), field("domain_flows"), field("content_flows"),
        field("p2p_flows"), dns);
    std::fflush(stdout);
    return 0;
  } catch (...) {
    return Fail("out of memory");
  }
}

}  // namespace qm
