// dns_answer_program.h: the classic BPF program, run by the kernel's `bpf` match, that tells a
// DNS answer over UDP which cannot carry an ECH offer a client would use: the answer to a
// question of any type but HTTPS (65), SVCB (64) and ANY (255). Such an answer would pass the
// engine unchanged, so the queue rules let it skip the queue. Clients read an ECH offer only from
// the answer to their own HTTPS or SVCB query.
//
// The program reads the packet from its IP header (IPv4 of any header length; IPv6 only with UDP
// as the first next header) and matches (returns 1) when the message has exactly one question
// whose name is at most kDnsAnswerProgramLabels labels, none compressed, and whose type is none
// of the three. Anything else, a read past the packet's end included, does not match and takes
// the queue as before: the program can only let through less than the engine would pass.
#pragma once

#include <cstddef>

namespace qm {

inline constexpr int kDnsAnswerProgramLabels = 8;  // the kernel's bpf match takes 64 steps

// Writes the program for `family` (kRulesIpv4 or kRulesIpv6) as the bpf match's `--bytecode`
// argument ("COUNT,CODE JT JF K,...") into `out`. Returns its length; 0 `size` is too small.
size_t DnsAnswerProgram(int family, char* out, size_t size) noexcept;

}  // namespace qm
