// dns_query_sender.cpp: the DNS client of scripts/bench_dns.sh. Sends A queries over UDP to
// SERVER port 53 for SECONDS with WINDOW queries in flight (names q<N>.DOMAIN in turn, DOMAIN
// `example` unless given), in
// batches of system calls, so that the client is not what limits the queries per second. Prints
// the answers received per second and the median time from a query to its answer in
// microseconds. A query unanswered for a second is given up and replaced.
// usage: dns_query_sender SERVER SECONDS [WINDOW [DOMAIN]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 64;       // messages per sendmmsg / recvmmsg
constexpr int kIds = 65536;      // DNS message identifiers
constexpr int kQueryMax = 288;   // bytes of the longest query built here
constexpr int kAnswerMax = 512;  // bytes kept of an answer

int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The query for q<number>.`domain` with identifier `id`, A, IN, recursion desired.
int BuildQuery(uint16_t id, int number, const char* domain, uint8_t* out) {
  char name[kQueryMax - 20];
  const int length = std::snprintf(name, sizeof name, "q%d.%s", number, domain);
  uint8_t* p = out;
  const uint8_t header[12] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1};
  std::memcpy(p, header, sizeof header);
  p += sizeof header;
  // Each label after its length; the dots give the places of the lengths.
  uint8_t* size = p++;
  for (int i = 0; i < length; ++i) {
    if (name[i] == '.') {
      *size = static_cast<uint8_t>(p - size - 1);
      size = p++;
    } else {
      *p++ = static_cast<uint8_t>(name[i]);
    }
  }
  *size = static_cast<uint8_t>(p - size - 1);
  const uint8_t rest[] = {0, 0, 1, 0, 1};
  std::memcpy(p, rest, sizeof rest);
  p += sizeof rest;
  return static_cast<int>(p - out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dns_query_sender SERVER SECONDS [WINDOW [DOMAIN]]\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  const int window = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, kIds / 2) : 64;
  const char* domain = argc > 4 ? argv[4] : "example";
  if (std::strlen(domain) > 200 || domain[0] == '.' || domain[std::strlen(domain) - 1] == '.' ||
      std::strstr(domain, "..") != nullptr) {
    std::fprintf(stderr, "dns_query_sender: DOMAIN is a name of at most 200 characters\n");
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1 || s < 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    std::perror("dns_query_sender");
    return 1;
  }
  std::vector<int64_t> sentAt(kIds, 0);  // microseconds; 0: not in flight
  std::vector<uint32_t> waits;
  waits.reserve(1 << 22);
  std::array<std::array<uint8_t, kQueryMax>, kBatch> queries{};
  std::array<std::array<uint8_t, kAnswerMax>, kBatch> answers{};
  std::array<iovec, kBatch> vectors{};
  std::array<mmsghdr, kBatch> messages{};
  int inFlight = 0;
  uint16_t nextId = 0;
  int64_t answered = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int64_t lastSweep = Micros(start);
  for (Clock::time_point now = start; now < end; now = Clock::now()) {
    const int64_t nowUs = Micros(now);
    if (nowUs - lastSweep > 100000) {  // give up the queries waiting for more than a second
      for (int64_t& t : sentAt) {
        if (t != 0 && nowUs - t > 1000000) {
          t = 0;
          --inFlight;
        }
      }
      lastSweep = nowUs;
    }
    int batch = 0;
    while (inFlight + batch < window && batch < kBatch) {
      do {
        ++nextId;
      } while (sentAt[nextId] != 0);
      const int length = BuildQuery(nextId, nextId % 1000, domain, queries[batch].data());
      vectors[batch] = {queries[batch].data(), static_cast<size_t>(length)};
      messages[batch] = {};
      messages[batch].msg_hdr.msg_iov = &vectors[batch];
      messages[batch].msg_hdr.msg_iovlen = 1;
      sentAt[nextId] = nowUs;
      ++batch;
    }
    if (batch > 0) {
      const int sent = sendmmsg(s, messages.data(), static_cast<unsigned>(batch), 0);
      const int taken = sent > 0 ? sent : 0;
      inFlight += taken;
      for (int i = taken; i < batch; ++i) {  // not sent: no longer in flight
        sentAt[static_cast<size_t>(queries[i][0] << 8 | queries[i][1])] = 0;
      }
    }
    pollfd wait{s, POLLIN, 0};
    if (poll(&wait, 1, 50) != 1) continue;
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        vectors[i] = {answers[i].data(), answers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = recvmmsg(s, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      const int64_t at = Micros(Clock::now());
      for (int i = 0; i < got; ++i) {
        if (messages[i].msg_len < 2) continue;
        int64_t& asked = sentAt[static_cast<size_t>(answers[i][0] << 8 | answers[i][1])];
        if (asked == 0) continue;
        waits.push_back(static_cast<uint32_t>(at - asked));
        asked = 0;
        --inFlight;
        ++answered;
      }
      if (got < kBatch) break;
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  uint32_t median = 0;
  if (!waits.empty()) {
    std::nth_element(waits.begin(), waits.begin() + static_cast<long>(waits.size() / 2),
                     waits.end());
    median = waits[waits.size() / 2];
  }
  std::printf("%lld %u\n", static_cast<long long>(static_cast<double>(answered) / took), median);
  close(s);
  return 0;
}
