// capture_thread_test.cpp: the capture thread that Initialize starts, driven through the memory
// source from the test's threads: packets between the lines of an import, interfaces coming
// and going, a source that cannot queue, destruction with packets queued, and operations
// racing the thread.
#include "engine/source/capture_thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/quillmesh_ctrl.h"
#include "engine/source/memory_source.h"
#include "tests/common/engine_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 30s;  // only ever reached when the thread is stuck

struct CountingSink : QuillmeshEvents {
  std::function<void()> onCount;
  void UpdateDomainCount2(int16_t, int32_t) override {
    if (onCount) onCount();
  }
};

class CaptureThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetEngineUnits();
    SetMessageSink([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(text);
      shown_.notify_all();
    });
    ctrl_ = std::make_unique<CQuillmeshCtrl>(source_);
    ctrl_->SetEventSink(&sink_);
  }
  void TearDown() override {
    ctrl_.reset();
    test::ResetEngineUnits();
    SetMessageSink({});
  }

  // Starts the engine with users unknown to it handled by the global settings.
  void Start() {
    ctrl_->Initialize(dir_.str(), 0);
    const EngineGuard guard(EngineLock());
    Settings().bytes[kUnauthenticatedUserOffset] = 2;
  }

  // A request from client `client` of network 10.`net`.0.0/16, and the server's answer to it.
  static test::Endpoint Client(int client, uint8_t net) {
    return {{10, net, static_cast<uint8_t>(client >> 8), static_cast<uint8_t>(client)},
            static_cast<uint16_t>(40000 + client % 20000)};
  }
  static constexpr test::Endpoint kServer{{93, 184, 216, 34}, 80};
  static std::vector<uint8_t> Request(int client, const std::string& host, uint8_t net = 0) {
    return test::TcpPacket(Client(client, net), kServer, 1,
                           "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  static std::vector<uint8_t> Answer(int client, uint8_t net = 0) {
    return test::TcpPacket(kServer, Client(client, net), 1, "HTTP/1.1 200 OK\r\n\r\nhello");
  }
  int Queue(InterfaceIndex interface, const std::vector<uint8_t>& ip,
            Direction direction = Direction::kIn) {
    return source_.QueuePacketOn(interface, ip.data(), static_cast<int>(ip.size()), direction);
  }

  // Verdicts of packets 1..PacketCount() once each is settled (or after kPatience).
  std::vector<int> SettledVerdicts() {
    std::vector<int> verdicts;
    for (int n = 1; n <= source_.PacketCount(); ++n)
      verdicts.push_back(source_.WaitForVerdict(n, kPatience));
    return verdicts;
  }

  bool WaitForMessage() {
    std::unique_lock<std::mutex> lock(mutex_);
    return shown_.wait_for(lock, kPatience, [&] { return !messages_.empty(); });
  }

  test::TempDir dir_;
  MemorySource source_;
  CountingSink sink_;
  std::unique_ptr<CQuillmeshCtrl> ctrl_;
  std::mutex mutex_;
  std::condition_variable shown_;
  std::vector<std::string> messages_;
};

// Between two progress reports of a long import the capture thread takes the lock and gives
// a queued frame its verdict; the import does not hold the lock from line to line.
TEST_F(CaptureThreadTest, PacketsAreAnalysedBetweenTheLinesOfALongImport) {
  Start();
  const std::string list = (dir_.path() / "long.txt").string();
  {
    std::ofstream out(list);
    for (int i = 0; i < 3000; ++i) out << "n" << i << ".example\n";
  }
  std::vector<int> verdicts;
  sink_.onCount = [&] {
    if (verdicts.size() >= 5) return;
    const int n =
        Queue(MemorySource::kInterface, Request(static_cast<int>(verdicts.size()), "a.example"));
    verdicts.push_back(source_.WaitForVerdict(n, kPatience));
  };
  EXPECT_EQ(ctrl_->LoadDomainsFromFile2(list, 1), 3000);
  ASSERT_EQ(verdicts.size(), 5u);
  for (const int verdict : verdicts) EXPECT_GE(verdict, kPacketDropped);
}

// Packets flow on several interfaces while one is added and one leaves and comes back: every
// packet is settled once, none gets two verdicts, and afterwards the queue of every interface
// of the new list is started.
TEST_F(CaptureThreadTest, InterfacesAddedAndRemovedWhilePacketsFlow) {
  const InterfaceIndex second = source_.AddInterface();
  Start();
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; feeding.load() || i < 600; ++i) {
      Queue(static_cast<InterfaceIndex>(1 + i % 3), Request(i, "flow.example"),
            i % 2 == 0 ? Direction::kOut : Direction::kIn);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  const InterfaceIndex third = source_.AddInterface();
  std::this_thread::sleep_for(20ms);
  source_.SetInterfacePresent(second, false);
  std::this_thread::sleep_for(20ms);
  source_.SetInterfacePresent(second, true);
  feeding = false;
  feeder.join();

  for (const int verdict : SettledVerdicts()) EXPECT_TRUE(PacketSettled(verdict)) << verdict;
  // A rebuild still pending flushes what waits; once it is done every interface is queued.
  for (const InterfaceIndex interface : {MemorySource::kInterface, second, third}) {
    int verdict = kPacketFlushed;
    for (int i = 0; i < 50 && verdict == kPacketFlushed; ++i) {
      verdict = source_.WaitForVerdict(Queue(interface, Request(i, "last.example", 1)), kPatience);
    }
    EXPECT_EQ(verdict, kPacketAccepted) << interface;
  }
  EXPECT_EQ(source_.UnexpectedVerdicts(), 0);
}

// A source that cannot queue: nothing is queued, every packet stays untouched in the source,
// the message is shown once, and the thread waits without spinning until the control goes.
TEST_F(CaptureThreadTest, SourceNotReadyLeavesPacketsUntouchedAndShowsTheMessageOnce) {
  source_.SetReady(false);
  testing::internal::CaptureStdout();
  Start();
  const int first = Queue(MemorySource::kInterface, Request(1, "a.example"));
  ASSERT_TRUE(WaitForMessage());
  source_.AddInterface();  // an interface change reaches nobody: no set-up is retried

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(300ms);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto cpuMicros = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpuMicros(after) - cpuMicros(before), 150000);  // a spinning wait would use it all

  ctrl_.reset();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, kDriverMissingOutput);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(messages_, std::vector<std::string>{kDriverMissingMessage});
  }
  EXPECT_EQ(source_.PacketVerdict(first), kPacketQueued);
  EXPECT_FALSE(source_.Queueing());
  EXPECT_FALSE(source_.InterfaceChangeEventRegistered());
  EXPECT_EQ(source_.UnexpectedVerdicts(), 0);
}

// A packet event that cannot be registered: the text goes to standard output, the interfaces
// before it are queued, the one that failed and those after it are not.
TEST_F(CaptureThreadTest, RefusedPacketEventStopsTheSetUpAtThatInterface) {
  const InterfaceIndex second = source_.AddInterface();
  const InterfaceIndex third = source_.AddInterface();
  source_.SetPacketEventRefused(second, true);
  testing::internal::CaptureStdout();
  Start();
  const int intercepted = Queue(MemorySource::kInterface, Request(1, "a.example"));
  EXPECT_TRUE(PacketSettled(source_.WaitForVerdict(intercepted, kPatience)));
  EXPECT_FALSE(source_.Queueing(second));
  EXPECT_FALSE(source_.Queueing(third));
  ctrl_.reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kPacketEventFailedOutput);
  EXPECT_FALSE(source_.PacketEventRegistered(MemorySource::kInterface));
}

// Destroying the control with packets queued: the tear-down stops every interface's queue and
// flushes what waits, so every packet is settled and no event stays registered.
TEST_F(CaptureThreadTest, DestructionWhilePacketsAreQueued) {
  const InterfaceIndex second = source_.AddInterface();
  for (int i = 0; i < 1500; ++i) {
    Queue(i % 2 == 0 ? MemorySource::kInterface : second, Request(i, "queued.example"));
  }
  Start();
  ASSERT_TRUE(PacketSettled(source_.WaitForVerdict(1, kPatience)));
  ctrl_.reset();
  for (int n = 1; n <= source_.PacketCount(); ++n) {
    EXPECT_TRUE(PacketSettled(source_.PacketVerdict(n))) << n;
  }
  for (const InterfaceIndex interface : {MemorySource::kInterface, second}) {
    EXPECT_FALSE(source_.Queueing(interface));
    EXPECT_FALSE(source_.PacketEventRegistered(interface));
  }
  EXPECT_FALSE(source_.InterfaceChangeEventRegistered());
  EXPECT_EQ(source_.QueuedCount(), 0);
  EXPECT_EQ(source_.UnexpectedVerdicts(), 0);
}

// Destroying the control while the queue it drains keeps refilling: the thread ends between
// two frames instead of draining for as long as frames arrive, and the tear-down flushes what
// is left. Here every frame waits for the lock, which the test gives up only after the stop.
TEST_F(CaptureThreadTest, DestructionEndsADrainThatKeepsRefilling) {
  Start();
  constexpr int kPackets = 2000;
  std::unique_lock<std::recursive_mutex> held(EngineLock());
  for (int i = 0; i < kPackets; ++i) Queue(MemorySource::kInterface, Request(i, "busy.example"));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (source_.PacketVerdict(1) != kPacketInHand && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(source_.PacketVerdict(1), kPacketInHand);
  std::atomic<bool> destroying{false};
  std::thread destroyer([&] {
    destroying = true;
    ctrl_.reset();
  });
  while (!destroying.load()) std::this_thread::yield();
  std::this_thread::sleep_for(200ms);  // the stop is asked for while frame 1 waits
  held.unlock();
  destroyer.join();

  EXPECT_TRUE(PacketSettled(source_.PacketVerdict(1)));
  for (int n = 2; n <= kPackets; ++n) ASSERT_EQ(source_.PacketVerdict(n), kPacketFlushed) << n;
  EXPECT_FALSE(source_.Queueing());
  EXPECT_EQ(source_.UnexpectedVerdicts(), 0);
}

// Control operations on the host's thread while the capture thread analyses packets and the
// interface list changes; afterwards the engine still filters by the lists it was given.
TEST_F(CaptureThreadTest, ControlOperationsRaceTheCaptureThread) {
  Start();
  const std::string list = (dir_.path() / "list.txt").string();
  {
    std::ofstream out(list);
    for (int i = 0; i < 200; ++i) out << "r" << i << ".example\n";
  }
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; feeding.load(); ++i) {
      Queue(MemorySource::kInterface, Request(i, i % 3 == 0 ? "r7.example" : "other.example"));
      if (i % 16 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  for (int round = 0; round < 20; ++round) {
    ctrl_->ChangeSettings(static_cast<int16_t>(round * 5), static_cast<int16_t>(round % 2));
    ctrl_->addDomain("race" + std::to_string(round) + ".example", 1);
    ctrl_->getDomainList();
    ctrl_->setDefaultAction(0);
    if (round == 5) ctrl_->LoadDomainsFromFile2(list, 1);
    if (round == 10) source_.AddInterface();
    ctrl_->DeleteDomain("race" + std::to_string(round) + ".example", 1);
    EXPECT_EQ(ctrl_->getDomainListCount2(1), 200 * (round >= 5));
  }
  feeding = false;
  feeder.join();
  for (const int verdict : SettledVerdicts()) EXPECT_TRUE(PacketSettled(verdict)) << verdict;
  EXPECT_EQ(source_.UnexpectedVerdicts(), 0);

  ctrl_->ChangeSettings(50, 1);
  Queue(MemorySource::kInterface, Request(1, "r7.example", 1), Direction::kOut);
  Queue(MemorySource::kInterface, Request(2, "fine.example", 1), Direction::kOut);
  const int blocked = Queue(MemorySource::kInterface, Answer(1, 1));
  const int allowed = Queue(MemorySource::kInterface, Answer(2, 1));
  EXPECT_EQ(source_.WaitForVerdict(blocked, kPatience), kPacketDropped);
  EXPECT_EQ(source_.WaitForVerdict(allowed, kPatience), kPacketAccepted);
}

}  // namespace
}  // namespace qm
