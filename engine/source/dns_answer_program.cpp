// dns_answer_program.cpp: the classic BPF program that tells DNS answers unable to offer ECH.
#include "engine/source/dns_answer_program.h"

#include <linux/filter.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "engine/packet/frame_decode.h"
#include "engine/proto/dns/dns_message.h"
#include "engine/source/netfilter_rules.h"

namespace qm {
namespace {

constexpr uint32_t kDnsTypeAny = 255;
constexpr uint32_t kUdpHeader = 8;
constexpr uint32_t kQuestionCountAt = kUdpHeader + 4;        // from the UDP header's start
constexpr uint32_t kNameAt = kUdpHeader + kDnsHeaderLength;  // the question's name
constexpr int kMaxSteps = 64;                                // the kernel's limit for the bpf match

// The IPv6 prologue's 5 steps, 6 a label, the last read and its test, the refusal, the type's 5
// steps and the no-match.
static_assert(5 + 6 * kDnsAnswerProgramLabels + 2 + 1 + 5 + 1 <= kMaxSteps);

struct Program {
  std::array<sock_filter, kMaxSteps> steps{};
  int count = 0;
  void Add(sock_filter step) noexcept { steps[static_cast<size_t>(count++)] = step; }
};

// Jumps are forward only and relative: `to` the step at that index, from the step being added.
uint8_t Forward(const Program& program, int to) noexcept {
  return static_cast<uint8_t>(to - program.count - 1);
}

// Builds the program. X holds the offset of the UDP header, then of each label in turn minus
// kNameAt; every load is X-relative, so one step reads wherever the name has got to.
Program Build(int family) noexcept {
  const int prologue = family == kRulesIpv4 ? 3 : 5;
  const int labelSteps = 6;
  // Each label's length is read and, unless it ends the name, stepped over; after the last
  // label one more read must find the name's end, else one step refuses the longer name.
  const int found = prologue + labelSteps * kDnsAnswerProgramLabels + 2 + 1;
  const int noMatch = found + 5;
  Program p;
  if (family == kRulesIpv4) {
    p.Add(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0));  // X = IPv4 header length
  } else {
    p.Add(BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6));  // the next header
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kProtocolUdp, 0, Forward(p, noMatch)));
    p.Add(BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, kIpv6HeaderLength));
  }
  p.Add(BPF_STMT(BPF_LD | BPF_H | BPF_IND, kQuestionCountAt));
  p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, Forward(p, noMatch)));
  for (int label = 0; label <= kDnsAnswerProgramLabels; ++label) {
    p.Add(BPF_STMT(BPF_LD | BPF_B | BPF_IND, kNameAt));  // the label's length
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, Forward(p, found), 0));
    if (label == kDnsAnswerProgramLabels) break;
    p.Add(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kDnsLabelMax, Forward(p, noMatch), 0));
    p.Add(BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0));  // X += length + 1
    p.Add(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 1));
    p.Add(BPF_STMT(BPF_MISC | BPF_TAX, 0));
  }
  // A name of more labels: the queue.
  p.Add(BPF_STMT(BPF_RET | BPF_K, 0));
  // found: the type after the name's closing zero.
  p.Add(BPF_STMT(BPF_LD | BPF_H | BPF_IND, kNameAt + 1));
  p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsTypeSvcb, Forward(p, noMatch), 0));
  p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsTypeHttps, Forward(p, noMatch), 0));
  p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsTypeAny, Forward(p, noMatch), 0));
  p.Add(BPF_STMT(BPF_RET | BPF_K, 1));
  p.Add(BPF_STMT(BPF_RET | BPF_K, 0));  // noMatch
  return p;
}

}  // namespace

size_t DnsAnswerProgram(int family, char* out, size_t size) noexcept {
  const Program p = Build(family);
  size_t at = 0;
  int written = std::snprintf(out, size, "%d", p.count);
  for (int i = 0; written >= 0 && at + static_cast<size_t>(written) < size; ++i) {
    at += static_cast<size_t>(written);
    if (i == p.count) return at;
    const sock_filter& s = p.steps[static_cast<size_t>(i)];
    written = std::snprintf(out + at, size - at, ",%u %u %u %u", s.code, s.jt, s.jf, s.k);
  }
  if (size > 0) out[0] = '\0';
  return 0;
}

}  // namespace qm
