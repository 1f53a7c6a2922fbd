// control_socket_test.cpp: the service side and the client library through a real socket:
// every operation, events before replies, login per connection, refusals, descriptors, slow and
// vanished clients, the connection limit and engine messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "engine/control/descriptor_operations.h"
#include "tests/common/operation_script.h"
#include "tests/remote/socket_fixture.h"

namespace qm::test {
namespace {

using V = DispatchValue;
using Clock = std::chrono::steady_clock;

struct RecordingSink : QuillmeshEvents {
  std::vector<std::pair<std::string, int16_t>> names;
  std::vector<std::pair<int16_t, int32_t>> counts;
  void OneDomain2(const std::string& d, int16_t action) override { names.emplace_back(d, action); }
  void UpdateDomainCount2(int16_t action, int32_t count) override {
    counts.emplace_back(action, count);
  }
};

bool Same(const V& a, const V& b) {
  return a.type == b.type && a.number == b.number && a.text == b.text;
}

// One script over every operation through the library, each checked against its typed result;
// file arguments are paths the client opens itself.
TEST_F(SocketTest, EveryOperationThroughTheLibrary) {
  Serve();
  ControlClient client;
  ASSERT_EQ(client.Connect(socket_), kConnectOk);
  EXPECT_EQ(client.EngineVersion(), "1.0");
  RecordingSink sink;
  client.SetEventSink(&sink);
  const ScriptFiles files(dir_.str());
  std::vector<OperationStep> steps = EveryOperationScript(files, kPassword);
  // Files the client cannot open are refused before anything reaches the service.
  const V failed = V::I2(-2);
  const auto firstSave = std::find_if(steps.begin(), steps.end(), [](const OperationStep& s) {
    return std::string(s.name) == "SaveDomainFile";
  });
  steps.insert(firstSave + 1,
               {{"SaveDomainFile", {V::Text(""), V::I2(1)}, failed},
                {"SaveDomainFile", {V::Text(Path("no/such/folder.txt")), V::I2(1)}, failed},
                {"LoadDomainsFromFile2", {V::Text(""), V::I2(1)}, V::I2(-1)},
                {"LoadDomainsFromFile2", {V::Text(dir_.str()), V::I2(1)}, failed},  // a folder
                {"LoadDomainsFromFile3", {V::Text(""), V::I2(1)}, V::I4(-1)}});
  for (const OperationStep& step : steps) {
    SCOPED_TRACE(step.name);
    const OperationRow* op = FindOperation(step.name);
    ASSERT_NE(op, nullptr);
    V result;
    result.number = -99999;
    ASSERT_EQ(client.Call(op->id, step.args, &result), kDispatchOk);
    EXPECT_EQ(client.LastStatus(), 0);
    EXPECT_TRUE(Same(result, step.expected)) << result.number << " " << result.text;
  }
  const std::string status = client.GetStatus();
  EXPECT_EQ(status.rfind("flows=0 domain_flows=0 content_flows=0 p2p_flows=0 url_log_rows=0 "
                         "capture_rounds=",
                         0),
            0u)
      << status;
  ASSERT_EQ(sink.names.size(), 2u);
  EXPECT_EQ(sink.names[0], (std::pair<std::string, int16_t>{"allowed.net", 0}));
  EXPECT_EQ(sink.names[1], (std::pair<std::string, int16_t>{"example.org", 1}));
  EXPECT_EQ(sink.counts, (std::vector<std::pair<int16_t, int32_t>>{{1, 1}, {1, 1}, {1, 1}}));
  EXPECT_FALSE(std::filesystem::exists(files.elsewhere));
  EXPECT_EQ(ReadFileBytes(files.list), "example.org\r\n");
  EXPECT_NE(ReadFileBytes(files.html).find("<html"), std::string::npos);
  EXPECT_EQ(ReadFileBytes(files.csv).substr(0, 5), "Type,");
  // The typed wrappers are the same calls.
  EXPECT_EQ(client.addDomain("typed.org", 1), 1);
  EXPECT_EQ(client.getDomainListCount2(1), 1);
  EXPECT_EQ(client.GetFilterStrength(), 70);
}

// Events raised by a call reach the connection that made it, in order, before its reply; a
// sink's handler may call again on the same connection.
TEST_F(SocketTest, EventsPrecedeTheReplyOnTheCallingConnection) {
  Serve();
  std::string names;
  for (int i = 0; i < 40; ++i) names += "site" + std::to_string(i) + ".org\n";
  const std::string file = Path("names.txt");
  WriteFile(file, names, 0600);
  RawConnection raw(socket_);
  ASSERT_TRUE(raw.Greet());
  ASSERT_EQ(raw.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<DecodedFrame> events;
  const DecodedFrame reply = raw.Request(17, {Descriptor(), W(V::I2(1))}, &events, fd);
  ::close(fd);
  ASSERT_EQ(reply.kind, FrameKind::kReply);
  EXPECT_EQ(reply.values[0].number, 40);
  ASSERT_EQ(events.size(), 3u);  // lines 0, 16 and 32
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].eventId, static_cast<int32_t>(EventId::kUpdateDomainCount2));
    EXPECT_EQ(events[i].values[0].number, 1);
    EXPECT_EQ(events[i].values[1].number, static_cast<int32_t>(16 * i + 1));
  }

  // A second, idle connection sees none of them.
  auto other = LoggedIn();
  RecordingSink quiet;
  other->SetEventSink(&quiet);
  events.clear();
  EXPECT_EQ(raw.Request(14, {}, &events).values[0].number, 0);
  EXPECT_EQ(events.size(), 40u);
  EXPECT_EQ(other->GetFilterStrength(), ctrl_->GetFilterStrength());
  EXPECT_TRUE(quiet.names.empty());

  // Re-entry from a handler.
  struct Reentrant : QuillmeshEvents {
    ControlClient* client = nullptr;
    std::vector<int32_t> seen;
    void OneDomain2(const std::string&, int16_t) override {
      seen.push_back(client->getDomainListCount2(1));
    }
  } reentrant;
  auto third = LoggedIn();
  reentrant.client = third.get();
  third->SetEventSink(&reentrant);
  EXPECT_EQ(third->getDomainList(), 0);
  EXPECT_EQ(reentrant.seen, std::vector<int32_t>(40, 40));
}

// Before Authenticate has answered 1 on a connection, only the rows marked for it are served;
// the rest answer "login required" and do nothing. Each connection logs in on its own.
TEST_F(SocketTest, LoginIsPerConnection) {
  Serve();
  RawConnection raw(socket_);
  ASSERT_TRUE(raw.Greet());
  const int fd = ::open(Path("x.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  for (const OperationRow& op : kOperations) {
    if (op.id == OperationId::kAuthenticate) continue;
    SCOPED_TRACE(op.name);
    std::vector<WireValue> args;
    int descriptor = -1;
    for (int i = 0; i < op.argumentCount; ++i) {
      const ArgumentRow& a = op.arguments[static_cast<size_t>(i)];
      if (a.file != FileUse::kNone) {
        args.push_back(Descriptor());
        descriptor = fd;
      } else {
        args.push_back(W(a.type == ValueType::kI2   ? V::I2(1)
                         : a.type == ValueType::kI4 ? V::I4(1)
                                                    : V::Text("late.org")));
      }
    }
    const DecodedFrame reply = raw.Request(op.dispid(), args, nullptr, descriptor);
    ASSERT_EQ(reply.kind, FrameKind::kReply);
    EXPECT_EQ(reply.status,
              op.answeredWithoutLogin() ? ReplyStatus::kOk : ReplyStatus::kLoginRequired);
  }
  ::close(fd);
  EXPECT_EQ(Count(1), 0);
  EXPECT_EQ(ReadFileBytes(Path("x.txt")), "");

  auto other = LoggedIn();
  EXPECT_EQ(other->addDomain("ok.org", 1), 1);
  EXPECT_EQ(raw.Request(13, {W(V::Text("no.org")), W(V::I2(1))}).status,
            ReplyStatus::kLoginRequired);
  EXPECT_EQ(raw.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  EXPECT_EQ(raw.Request(13, {W(V::Text("yes.org")), W(V::I2(1))}).values[0].number, 1);
  // A refused Authenticate ends the login.
  EXPECT_EQ(raw.Request(1, {W(V::Text("wrong"))}).values[0].number, 0);
  EXPECT_EQ(raw.Request(22, {W(V::I2(1))}).status, ReplyStatus::kLoginRequired);
  EXPECT_EQ(Count(1), 2);
}

// A refused Authenticate answers after its wait, during which the EngineLock is free and other
// connections are served at once.
TEST_F(SocketTest, RefusedLoginStallsNobodyElse) {
  Serve();
  auto waiting = std::make_unique<ControlClient>();
  ASSERT_EQ(waiting->Connect(socket_), kConnectOk);
  auto other = LoggedIn();
  const auto start = Clock::now();
  auto refused = std::async(std::launch::async, [&] { return waiting->Authenticate("wrong"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(LockFreeForOthers());
  EXPECT_EQ(other->addDomain("during.org", 1), 1);
  // Served while the refusal still waits.
  EXPECT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(refused.get(), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(waiting->addDomain("after.org", 1), 0);
  EXPECT_EQ(waiting->LastStatus(), static_cast<int>(ReplyStatus::kLoginRequired));
}

// Requests that do not fit get their own status and change nothing; the connection goes on
// (a too large one is closed, as its end cannot be found).
TEST_F(SocketTest, BadRequestsAreAnsweredAndChangeNothing) {
  Serve();
  RawConnection raw(socket_);
  ASSERT_TRUE(raw.Greet());
  ASSERT_EQ(raw.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  const int fd = ::open(Path("in.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::write(fd, "fd.org\n", 7), 7);
  ::lseek(fd, 0, SEEK_SET);
  const std::string bad =
      EncodeRequest(13, std::vector<WireValue>{W(V::Text("ab.org")), W(V::I2(1))});
  std::string notUtf8 = bad;
  notUtf8[notUtf8.size() - 5] = '\xff';
  const struct {
    const char* what;
    std::string frame;
    int descriptor;
    ReplyStatus status;
  } cases[] = {
      {"unknown identifier", EncodeRequest(9, {}), -1, ReplyStatus::kUnknownOperation},
      {"too few arguments", EncodeRequest(13, std::vector<WireValue>{W(V::Text("a.org"))}), -1,
       ReplyStatus::kWrongArguments},
      {"I4 for I2", EncodeRequest(13, std::vector<WireValue>{W(V::Text("a.org")), W(V::I4(1))}), -1,
       ReplyStatus::kWrongArguments},
      {"path text for a file",
       EncodeRequest(17, std::vector<WireValue>{W(V::Text(Path("in.txt"))), W(V::I2(1))}), -1,
       ReplyStatus::kWrongArguments},
      {"descriptor for text", EncodeRequest(13, std::vector<WireValue>{Descriptor(), W(V::I2(1))}),
       fd, ReplyStatus::kWrongArguments},
      {"descriptor promised, none sent",
       EncodeRequest(17, std::vector<WireValue>{Descriptor(), W(V::I2(1))}), -1,
       ReplyStatus::kMalformed},
      {"descriptor sent, none promised", EncodeRequest(22, std::vector<WireValue>{W(V::I2(1))}), fd,
       ReplyStatus::kMalformed},
      {"text not UTF-8", notUtf8, -1, ReplyStatus::kMalformed},
      {"hello again", EncodeHello(kProtocolVersion, ""), -1, ReplyStatus::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(raw.Send(c.frame, c.descriptor));
    const DecodedFrame reply = raw.Next();
    ASSERT_EQ(reply.kind, FrameKind::kReply);
    EXPECT_EQ(reply.status, c.status);
  }
  EXPECT_EQ(Count(1), 0);
  // A descriptor opened for writing only cannot be imported from.
  const int writeOnly = ::open(Path("in.txt").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(raw.Request(17, {Descriptor(), W(V::I2(1))}, nullptr, writeOnly).values[0].number, -2);
  ::close(writeOnly);
  EXPECT_EQ(raw.Request(17, {Descriptor(), W(V::I2(1))}, nullptr, fd).values[0].number, 1);
  ::close(fd);
  EXPECT_EQ(Count(1), 1);

  std::string huge(kFrameHeaderBytes, '\0');
  const uint32_t length = kMaxRequestPayload + 1;
  std::memcpy(huge.data(), &length, sizeof length);
  ASSERT_TRUE(raw.Send(huge));
  EXPECT_EQ(raw.Next().status, ReplyStatus::kTooLarge);
  EXPECT_EQ(raw.Next().protocol, 0);  // closed
}

// The service checks the descriptor it is handed, whatever the client claims.
TEST_F(SocketTest, DescriptorChecks) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const int folder = ::open(dir_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int pathOnly = ::open(dir_.str().c_str(), O_PATH | O_CLOEXEC);
  WriteFile(Path("plain.txt"), "x\n", 0600);
  const int plainPath = ::open(Path("plain.txt").c_str(), O_PATH | O_CLOEXEC);
  const struct {
    const char* what;
    int fd;
    FileUse use;
    int result;
  } cases[] = {
      {"pipe read end", pipeEnds[0], FileUse::kRead, 1},
      {"pipe read end for writing", pipeEnds[0], FileUse::kWrite, -2},
      {"pipe write end", pipeEnds[1], FileUse::kWrite, 1},
      {"folder", folder, FileUse::kRead, -2},
      {"socket", socketFd, FileUse::kRead, -2},
      {"character device", readOnly, FileUse::kRead, -2},
      {"closed", 987, FileUse::kRead, -2},
      {"O_PATH folder", pathOnly, FileUse::kRead, -2},
      {"O_PATH file", plainPath, FileUse::kRead, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckOperationDescriptor(c.fd, c.use), c.result);
  }
  for (int fd : {pipeEnds[0], pipeEnds[1], folder, socketFd, readOnly, pathOnly, plainPath}) {
    ::close(fd);
  }
}

// A pipe works both ways; one whose reader never reads holds up only its own call, never the
// engine: the export is made under the lock and written to the pipe after it.
TEST_F(SocketTest, PipesNeverHoldTheEngine) {
  Serve();
  RawConnection raw(socket_);
  ASSERT_TRUE(raw.Greet());
  ASSERT_EQ(raw.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], "a.org\r\nb.org\n", 14), 14);
  ::close(in[1]);
  EXPECT_EQ(raw.Request(17, {Descriptor(), W(V::I2(1))}, nullptr, in[0]).values[0].number, 2);
  ::close(in[0]);

  ctrl_->LoadDomainsFromFile2(TestDataPath("domains/adult-domains.txt"), 1);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_TRUE(
      raw.Send(EncodeRequest(18, std::vector<WireValue>{Descriptor(), W(V::I2(1))}), out[1]));
  ::close(out[1]);
  pollfd first{out[0], POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 10000), 1);  // the export has begun writing: the pipe is full
  std::string head(100, '\0');
  ASSERT_EQ(::read(out[0], head.data(), head.size()), 100);
  EXPECT_TRUE(LockFreeForOthers());
  auto other = LoggedIn();
  EXPECT_EQ(other->addDomain("meanwhile.org", 0), 1);
  const DecodedFrame reply = raw.Next();
  EXPECT_EQ(reply.values[0].number, -2);  // the rest found no room in time
  ::close(out[0]);
}

// An import through a descriptor is bounded: a pipe that trickles is given up after the total
// time, a file over the size bound is refused unread, and progress reports are coalesced (a
// count only when it changed, few once many went out, the last count at the end).
TEST_F(SocketTest, ImportsThroughADescriptorAreBounded) {
  Serve();
  RawConnection raw(socket_);
  ASSERT_TRUE(raw.Greet());
  ASSERT_EQ(raw.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  struct RestoreLimits {
    ~RestoreLimits() { SetDescriptorImportLimits({}); }
  } restore;
  auto import = [&](int fd, std::vector<DecodedFrame>* events) {
    events->clear();
    return raw.Request(17, {Descriptor(), W(V::I2(1))}, events, fd).values[0].number;
  };
  std::vector<DecodedFrame> events;

  DescriptorImportLimits limits;
  limits.pipeSilenceMs = 400;
  limits.pipeTotalMs = 800;
  SetDescriptorImportLimits(limits);
  int trickle[2];
  ASSERT_EQ(::pipe2(trickle, O_CLOEXEC), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      (void)!::write(trickle[1], "a", 1);  // never silent for long, never ended
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(import(trickle[0], &events), -2);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  stop = true;
  writer.join();
  ::close(trickle[0]);
  ::close(trickle[1]);

  limits = {};
  limits.eventsAtFullRate = 4;
  limits.eventGapMs = 60000;
  SetDescriptorImportLimits(limits);
  std::string names;
  for (int i = 0; i < 200; ++i) names += "n" + std::to_string(i) + ".org\n";
  WriteFile(Path("names.txt"), names, 0600);
  const int sparse = ::open(Path("sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::ftruncate(sparse, int64_t{16} << 20), 0);  // NUL bytes, no name in them
  const int large = ::open(Path("large").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::ftruncate(large, (int64_t{256} << 20) + 1), 0);
  const int named = ::open(Path("names.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const struct {
    const char* what;
    int fd;
    int result;
    std::vector<int32_t> counts;  // the progress reports
  } cases[] = {
      {"over the size bound", large, -2, {}},
      {"sparse", sparse, 0, {0}},
      {"names", named, 200, {1, 17, 33, 49, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(import(c.fd, &events), c.result);
    std::vector<int32_t> counts;
    for (const DecodedFrame& e : events) counts.push_back(e.values[1].number);
    EXPECT_EQ(counts, c.counts);
    ::close(c.fd);
  }
}

// An export to a pipe whose reader takes a little now and then (so the pipe is never without room
// for long: about 20 KB/s, a quarter of a minute or more for these exports) is given up once its
// total time has passed, for a list made under the lock and for a streamed report alike.
TEST_F(SocketTest, ExportsToATricklingReaderAreGivenUp) {
  Serve();
  RawConnection raw(socket_);
  ASSERT_TRUE(raw.Greet());
  ASSERT_EQ(raw.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  struct RestoreLimits {
    ~RestoreLimits() { SetDescriptorImportLimits({}); }
  } restore;
  DescriptorImportLimits limits;
  limits.exportTotalMs = 800;
  SetDescriptorImportLimits(limits);
  ctrl_->LoadDomainsFromFile2(TestDataPath("domains/adult-domains.txt"), 1);
  const uint8_t address[4] = {10, 1, 2, 3};
  {
    const EngineGuard guard(EngineLock());
    for (int i = 0; i < 3000; ++i) {
      LogUrl(("http://www.example.org/" + std::to_string(i) + std::string(60, 'x')).c_str(), 0, 0,
             address);
    }
  }
  const std::vector<WireValue> reportDates = {W(V::Text("1/1/2000")), W(V::Text("12/31/2099")),
                                              W(V::Text("")), W(V::I2(0))};
  const struct {
    const char* what;
    int32_t operation;
    std::vector<WireValue> arguments;  // after the descriptor
  } exports[] = {{"SaveDomainFile", 18, {W(V::I2(1))}}, {"GenLogCSV", 12, reportDates}};
  for (const auto& e : exports) {
    SCOPED_TRACE(e.what);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(out[0], F_SETFL, O_NONBLOCK), 0);  // the reader's end alone
    std::vector<WireValue> arguments = {Descriptor()};
    arguments.insert(arguments.end(), e.arguments.begin(), e.arguments.end());
    const auto start = Clock::now();
    ASSERT_TRUE(raw.Send(EncodeRequest(e.operation, arguments), out[1]));
    ::close(out[1]);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      char bytes[1024];
      while (!stop) {
        (void)!::read(out[0], bytes, sizeof bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    EXPECT_EQ(raw.Next().values[0].number, -2);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    stop = true;
    reader.join();
    ::close(out[0]);
  }
}

// A report through a descriptor reads the URL log beside the packets: it is made whole while
// another thread holds the EngineLock throughout (logging a row meanwhile); it holds every row
// queued before it was asked for and none logged after it began, read in one transaction.
TEST_F(SocketTest, ReportsReadTheLogWithoutTheEngine) {
  Serve();
  RawConnection raw(socket_);
  ASSERT_TRUE(raw.Greet());
  ASSERT_EQ(raw.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  const uint8_t address[4] = {10, 1, 2, 3};
  constexpr int kRows = 3000;  // about 300 KB of CSV: more than the pipe and the stream's buffer
  {
    const EngineGuard guard(EngineLock());
    for (int i = 0; i < kRows; ++i) {
      const std::string url = "http://www.example.org/queued/" + std::to_string(i) + "/" +
                              std::string(40, 'x') + "\"quoted\"";
      LogUrl(url.c_str(), 0, i % 2, address);
    }
  }
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::unique_lock<std::recursive_mutex> engine(EngineLock());  // as a busy capture thread might
  ASSERT_TRUE(raw.Send(
      EncodeRequest(
          12, std::vector<WireValue>{Descriptor(), W(V::Text("1/1/2000")), W(V::Text("12/31/2099")),
                                     W(V::Text("")), W(V::I2(0))}),
      out[1]));
  ::close(out[1]);
  pollfd first{out[0], POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 10000), 1);
  std::string csv(100, '\0');
  ASSERT_EQ(::read(out[0], csv.data(), csv.size()), 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pipe is full again
  LogUrl("http://late.example/", 0, 0, address);
  FlushUrlLog();
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) csv.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(raw.Next().values[0].number, 1);
  engine.unlock();
  size_t lines = 0;
  for (const char c : csv) lines += c == '\n';
  EXPECT_EQ(lines, static_cast<size_t>(kRows + 1));  // the header and every queued row
  EXPECT_EQ(csv.rfind("Type,Time,Address,URL\r\n", 0), 0u);
  EXPECT_NE(csv.find("\"http://www.example.org/queued/2999/" + std::string(40, 'x') +
                     "\"\"quoted\"\"\"\r\n"),
            std::string::npos);
  EXPECT_EQ(csv.find("late.example"), std::string::npos);
}

// Only root and members of the group may talk to the service; anyone else is told why and
// nothing of theirs is read. A member's client opens files with its own rights.
TEST_F(SocketTest, PeersOutsideTheGroupAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  ::chmod(dir_.str().c_str(), 0755);
  const std::string passwordFile = Path("password");
  WriteFile(passwordFile, std::string(kPassword) + "\n", 0644);
  const std::string secret = Path("root-only.txt");
  WriteFile(secret, "secret.org\n", 0600);

  {
    ControlServerOptions options;
    options.group = "quillmesh-absent-group";
    Serve(options);
    struct stat info {};
    ASSERT_EQ(::stat((dir_.path() / "run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    // The folder keeps nobody out; open it to reach the peer check itself.
    ::chmod((dir_.path() / "run").c_str(), 0755);
    ::chmod(socket_.c_str(), 0666);
    const CliRun run = RunCli({"ctl", "--socket", socket_, "GetFilterStrength"}, nobody, nogroup);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("user 65534 may not use the filter service"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    server_->Stop();
  }
  ControlServerOptions options;
  options.group = "nogroup";
  Serve(options);
  struct stat info {};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, nogroup);
  const struct {
    const char* file;
    const char* out;
  } cases[] = {{"root-only.txt", "failed: the file cannot be read\n"},
               {"missing.txt", "failed: the file cannot be read\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const CliRun run = RunCli({"ctl", "--socket", socket_, "--password-file", passwordFile,
                               "LoadDomainsFromFile2", Path(c.file), "1"},
                              nobody, nogroup);
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(Count(1), 0);
  // The same import asked by root goes through.
  const CliRun root = RunCli({"ctl", "--socket", socket_, "--password-file", passwordFile,
                              "LoadDomainsFromFile2", secret, "1"});
  EXPECT_EQ(root.out, "added 1, already there 0, refused 0\n") << root.err;
  EXPECT_EQ(Count(1), 1);
}

// A user outside the group cannot even open the socket (its folder and the socket are the
// group's): the client tells that from a service that is not running, and ctl says how to get
// the right.
TEST_F(SocketTest, NoAccessToTheSocketIsNotANotRunningService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  ::chmod(dir_.str().c_str(), 0755);
  ControlServerOptions options;
  options.group = "quillmesh-absent-group";
  Serve(options);
  const struct {
    std::string socket;
    const char* says;
  } cases[] = {
      {socket_, "this user may not use the service's socket"},
      {Path("nothing.sock"), "nothing answers there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    const CliRun run = RunCli({"ctl", "--socket", c.socket, "GetFilterStrength"}, 65534, 65534);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  const CliRun root = RunCli({"ctl", "--socket", socket_, "GetFilterStrength"});
  EXPECT_EQ(root.status, 0) << root.err;
}

// The socket's folder made beforehand, as a unit's runtime folder is (root's group, 0750), is
// given to the group, so that its members reach the socket; a folder holding other files keeps
// its group and mode.
TEST_F(SocketTest, ASocketFolderMadeBeforehandIsGivenToTheGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  ::chmod(dir_.str().c_str(), 0755);
  const gid_t nogroup = 65534;
  ControlServerOptions options;
  options.group = "nogroup";
  const struct {
    const char* name;
    bool otherFile;
    gid_t group;  // of the folder after the start
    mode_t mode;  // of the folder after the start
    int status;   // of ctl run by a member
  } cases[] = {{"the service's own folder", false, nogroup, 0750, 0},
               {"a folder shared with other files", true, 0, 0750, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir_.path() / "run";
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    if (c.otherFile) WriteFile((folder / "other.pid").string(), "1\n", 0600);
    Serve(options);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, c.group);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    const CliRun run = RunCli({"ctl", "--socket", socket_, "GetFilterStrength"}, 65534, nogroup);
    EXPECT_EQ(run.status, c.status) << run.err;
    server_->Stop();
  }
}

// At most 16 connections at once: the 17th is told so and closed; once one leaves, a new one
// is served.
TEST_F(SocketTest, SeventeenthConnectionIsRefusedPolitely) {
  Serve();
  std::vector<std::unique_ptr<ControlClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<ControlClient>());
    ASSERT_EQ(clients.back()->Connect(socket_), kConnectOk) << i;
  }
  std::vector<std::string> told;
  ControlClient extra;
  extra.SetMessageHandler([&](const std::string& t) { told.push_back(t); });
  EXPECT_EQ(extra.Connect(socket_), kConnectRefused);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("16 connections already"), std::string::npos);
  for (auto& c : clients) EXPECT_EQ(c->GetFilterStrength(), ctrl_->GetFilterStrength());
  clients.pop_back();
  int connected = kConnectRefused;
  for (int i = 0; i < 100 && connected != kConnectOk; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    connected = extra.Connect(socket_);
  }
  EXPECT_EQ(connected, kConnectOk);
}

// Connections of user `uid` (group `gid`), made by a child process that takes that user and
// hands them back: the service judged each one by the user who connected. The descriptors in
// order of connection; an empty list when the child failed.
std::vector<int> ConnectAs(const std::string& path, uid_t uid, gid_t gid, int count) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {  // system calls only from here: the parent has threads
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(98);
      }
      char byte = 0;
      iovec data{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
      if (::sendmsg(pair[1], &message, 0) != 1) ::_exit(97);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) != 1) break;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) break;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    fds.push_back(fd);
  }
  ::close(pair[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fds.clear();
  return fds;
}

// The first frame the service sends on a connection: its hello when it serves it, a message
// when it refuses it (then the connection is closed).
DecodedFrame FirstFrame(int fd) {
  SetSocketTimeouts(fd, 5000, 5000);
  std::string payload;
  std::vector<int> fds;
  DecodedFrame frame;
  if (ReceiveFrame(fd, kMaxReplyPayload, &payload, &fds) != 1 ||
      DecodeFrame({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, &frame) !=
          kFrameOk) {
    return DecodedFrame{};
  }
  return frame;
}

// Other users cannot shut root out: each holds at most 4 connections, the last of 16 is kept for
// root, and a refused connection is told why.
TEST_F(SocketTest, RootGetsInWhileOtherUsersHoldTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  const gid_t nogroup = 65534;
  ControlServerOptions options;
  options.group = "nogroup";
  options.loginTimeoutMs = 60000;  // idle for the whole test
  std::vector<std::string> log;
  std::mutex logMutex;
  options.log = [&](const std::string& line) {
    const std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(line);
  };
  ::chmod(dir_.str().c_str(), 0755);
  Serve(options);
  ::chmod((dir_.path() / "run").c_str(), 0755);
  const struct {
    uid_t uid;
    int tries;
    int served;
    const char* told;  // what the refused ones hear
  } users[] = {{60001, 6, 4, "user 60001 holds 4 connections"},
               {60002, 4, 4, ""},
               {60003, 4, 4, ""},
               {60004, 5, 3, "serving 15 connections already"}};
  std::vector<int> held;
  for (const auto& u : users) {
    SCOPED_TRACE(u.uid);
    const std::vector<int> fds = ConnectAs(socket_, u.uid, nogroup, u.tries);
    ASSERT_EQ(fds.size(), static_cast<size_t>(u.tries));
    int served = 0;
    for (const int fd : fds) {
      const DecodedFrame first = FirstFrame(fd);
      if (first.kind == FrameKind::kHello && first.protocol == kProtocolVersion) {
        ++served;
        held.push_back(fd);
        continue;
      }
      EXPECT_EQ(first.kind, FrameKind::kMessage);
      EXPECT_NE(first.text.find(u.told), std::string::npos) << first.text;
      ::close(fd);
    }
    EXPECT_EQ(served, u.served);
  }
  EXPECT_EQ(server_->ConnectionCount(), 15);
  auto root = LoggedIn();
  EXPECT_EQ(root->addDomain("root.org", 1), 1);
  {
    const std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);  // one line per refusal
    EXPECT_NE(log[0].find("user 60001"), std::string::npos) << log[0];
    EXPECT_NE(log[3].find("user 60004"), std::string::npos) << log[3];
  }
  for (const int fd : held) ::close(fd);
}

// A connection that has not logged in is closed after the login time-out; a logged-in one stays.
// So does one that logged out with a refused Authenticate, a time-out after it.
TEST_F(SocketTest, ConnectionsWithoutLoginAreClosed) {
  ControlServerOptions options;
  options.loginTimeoutMs = 300;
  Serve(options);
  auto closedWithin = [](RawConnection& c, Clock::time_point start, int atLeastMs) {
    EXPECT_EQ(c.Next().protocol, 0);  // the end of the connection...
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(atLeastMs));
    EXPECT_LT(waited, std::chrono::seconds(4));  // ...not the reader's 5 s time-out
  };
  const auto start = Clock::now();
  RawConnection idle(socket_);
  ASSERT_TRUE(idle.Greet());
  RawConnection greetedOnly(socket_);  // never answers the hello
  RawConnection working(socket_);
  ASSERT_TRUE(working.Greet());
  ASSERT_EQ(working.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  closedWithin(idle, start, 300);
  for (int i = 0; i < 100 && server_->ConnectionCount() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_->ConnectionCount(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(working.Request(4, {}).status, ReplyStatus::kOk);  // GetFilterStrength
  EXPECT_EQ(working.Request(1, {W(V::Text("wrong"))}).values[0].number, 0);
  closedWithin(working, Clock::now(), 0);
}

// After the free failures, each Authenticate of that user waits for its turn on its own
// connection: the answer comes late, while other connections are served at once and the engine
// is not held. A success resets the count. Each failure is logged with the user, never with the
// password tried.
TEST_F(SocketTest, FailedLoginsBackOffPerUser) {
  ControlServerOptions options;
  options.freeLoginFailures = 1;
  options.firstLoginWaitMs = 600;
  std::vector<std::string> log;
  std::mutex logMutex;
  options.log = [&](const std::string& line) {
    const std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(line);
  };
  Serve(options);
  RawConnection guesser(socket_);
  ASSERT_TRUE(guesser.Greet());
  RawConnection other(socket_);
  ASSERT_TRUE(other.Greet());
  const std::string guess = "guess-7Qx";
  EXPECT_EQ(guesser.Request(1, {W(V::Text(guess))}).values[0].number, 0);  // free
  auto start = Clock::now();
  auto late = std::async(std::launch::async,
                         [&] { return guesser.Request(1, {W(V::Text(guess))}).values[0].number; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(LockFreeForOthers());
  EXPECT_EQ(other.Request(4, {}).status, ReplyStatus::kOk);  // served meanwhile
  EXPECT_EQ(late.get(), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600 + 900));
  // The right password waits its turn too (1.2 s after the last failure), then resets.
  start = Clock::now();
  EXPECT_EQ(other.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(guesser.Request(1, {W(V::Text(guess))}).values[0].number, 0);  // counted from 1
  const std::lock_guard<std::mutex> lock(logMutex);
  ASSERT_EQ(log.size(), 3u);
  const char* counts[] = {"(1 failed", "(2 failed", "(1 failed"};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_NE(log[i].find("login refused on the control socket for user 0"), std::string::npos)
        << log[i];
    EXPECT_NE(log[i].find(counts[i]), std::string::npos) << log[i];
    EXPECT_EQ(log[i].find(guess), std::string::npos) << log[i];
  }
}

// Engine messages reach every connected client as message frames.
TEST_F(SocketTest, EngineMessagesReachEveryClient) {
  Serve();
  SetMessageSink([this](const std::string& text) { server_->PostMessage(text); });
  std::vector<std::string> a;
  std::vector<std::string> b;
  ControlClient first;
  ControlClient second;
  first.SetMessageHandler([&](const std::string& t) { a.push_back(t); });
  second.SetMessageHandler([&](const std::string& t) { b.push_back(t); });
  ASSERT_EQ(first.Connect(socket_), kConnectOk);
  ASSERT_EQ(second.Connect(socket_), kConnectOk);
  EXPECT_EQ(first.GetFilterStrength(), second.GetFilterStrength());  // both served
  ShowMessage("Database error 7");
  for (int i = 0; i < 100 && (a.empty() || b.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(first.PollMessages());
    EXPECT_TRUE(second.PollMessages());
  }
  EXPECT_EQ(a, std::vector<std::string>{"Database error 7"});
  EXPECT_EQ(b, std::vector<std::string>{"Database error 7"});
}

// A client that dies in the middle of its call and one that stops reading cost the engine
// nothing: the capture thread keeps giving frames their verdicts, no list entry is lost, the
// stalled connection is dropped after its send time-out and the next client is served.
TEST_F(SocketTest, VanishedAndStalledClientsCostTheEngineNothing) {
  ControlServerOptions options;
  options.sendTimeoutMs = 300;
  Serve(options);
  {
    const EngineGuard guard(EngineLock());
    Settings().bytes[kUnauthenticatedUserOffset] =
        2;  // unknown users judged by the global settings
  }
  ctrl_->LoadDomainsFromFile2(TestDataPath("domains/adult-domains.txt"), 1);  // 61,162 lines
  const int32_t listed = Count(1);
  ASSERT_GT(listed, 61000);

  auto frameThrough = [&](int n) {
    const std::vector<uint8_t> ip =
        TcpPacket({{10, 0, 0, static_cast<uint8_t>(n)}, static_cast<uint16_t>(40000 + n)},
                  {{93, 184, 216, 34}, 80}, 1,
                  "GET / HTTP/1.1\r\nHost: a" + std::to_string(n) + ".org\r\n\r\n");
    const int number = source_.QueuePacket(ip.data(), static_cast<int>(ip.size()), Direction::kIn);
    return source_.WaitForVerdict(number, std::chrono::seconds(10)) >= 0;
  };

  {  // gone before its reply is read
    RawConnection vanished(socket_);
    ASSERT_TRUE(vanished.Greet());
    ASSERT_EQ(vanished.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
    ASSERT_TRUE(vanished.Send(EncodeRequest(14, {})));
  }
  EXPECT_TRUE(frameThrough(1));

  RawConnection stalled(socket_);
  ASSERT_TRUE(stalled.Greet());
  ASSERT_EQ(stalled.Request(1, {W(V::Text(kPassword))}).values[0].number, 1);
  std::string pipeline;
  for (int i = 0; i < 400; ++i) pipeline += EncodeRequest(14, {});
  ASSERT_TRUE(stalled.Send(pipeline));  // 400 replies of 256 names each, none read
  for (int n = 2; n < 12; ++n) EXPECT_TRUE(frameThrough(n)) << n;
  for (int i = 0; i < 500 && server_->ConnectionCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_->ConnectionCount(), 0);  // the stalled one was dropped
  int replies = 0;
  for (DecodedFrame f = stalled.Next(); f.protocol == 0 && f.kind != FrameKind::kHello;
       f = stalled.Next()) {
    replies += f.kind == FrameKind::kReply;
  }
  EXPECT_LT(replies, 400);

  auto next = LoggedIn();
  RecordingSink sink;
  next->SetEventSink(&sink);
  EXPECT_EQ(next->getDomainList(), 0);
  EXPECT_EQ(sink.names.size(), static_cast<size_t>(kDomainReportLimit));
  EXPECT_EQ(next->getDomainListCount2(1), listed);
}

}  // namespace
}  // namespace qm::test
