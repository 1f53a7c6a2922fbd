// safe_search.cpp: the search engines' names and their safe hosts, the safe hosts' addresses as
// the service resolved them, and the answers that send a search name to its safe host.
#include "engine/proto/dns/safe_search.h"

#include <array>
#include <cstring>

namespace qm {
namespace {

constexpr uint32_t kSafeAnswerTtl = 60;  // seconds a resolver may keep a safe host's address

struct SafeHost {
  std::array<uint8_t, 4 * kSafeAddressesMax> v4{};
  int count4 = 0;
  std::array<uint8_t, 16 * kSafeAddressesMax> v6{};
  int count6 = 0;
};

// The safe hosts' addresses: one set for the process, as the service's resolver finds them; every
// engine answers with them. Written and read under EngineLock.
struct SafeSearchState {
  std::array<SafeHost, kSafeHosts> hosts{};
};
SafeSearchState g_safe;

// The safe hosts the providers name for this purpose.
constexpr const char* kSafeHostNames[kSafeHosts] = {"forcesafesearch.google.com", "strict.bing.com",
                                                    "safe.duckduckgo.com", "restrict.youtube.com"};

// Search names and their safe host (index into kSafeHostNames).
struct SearchName {
  const char* name;
  int host;
};
constexpr SearchName kSearchNames[] = {
    {"www.bing.com", 1},           {"bing.com", 1},
    {"duckduckgo.com", 2},         {"www.duckduckgo.com", 2},
    {"start.duckduckgo.com", 2},   {"html.duckduckgo.com", 2},
    {"www.youtube.com", 3},        {"youtube.com", 3},
    {"m.youtube.com", 3},          {"youtubei.googleapis.com", 3},
    {"youtube.googleapis.com", 3}, {"www.youtube-nocookie.com", 3}};
// Google's search answers on google.TLD and www.google.TLD for its country names; these are the
// most used ones.
constexpr const char* kGoogleSuffixes[] = {
    "com",    "ad",     "ae",     "at",     "be",     "bg",     "ca",     "ch",     "cl",
    "co.id",  "co.il",  "co.in",  "co.jp",  "co.kr",  "co.nz",  "co.uk",  "co.za",  "com.ar",
    "com.au", "com.br", "com.co", "com.eg", "com.hk", "com.mx", "com.my", "com.ng", "com.pe",
    "com.ph", "com.pk", "com.sa", "com.sg", "com.tr", "com.tw", "com.ua", "com.vn", "cz",
    "de",     "dk",     "es",     "fi",     "fr",     "gr",     "hu",     "ie",     "it",
    "nl",     "no",     "pl",     "pt",     "ro",     "rs",     "ru",     "se",     "sk"};

bool IsGoogleSearchName(const char* name) noexcept {
  if (std::strncmp(name, "www.", 4) == 0) name += 4;
  if (std::strncmp(name, "google.", 7) != 0) return false;
  for (const char* suffix : kGoogleSuffixes) {
    if (std::strcmp(name + 7, suffix) == 0) return true;
  }
  return false;
}

}  // namespace

int WriteSafeSearchAnswer(const uint8_t* query, const DnsQuestion& question, int host, uint8_t* out,
                          int capacity) noexcept {
  if (host < 0 || host >= kSafeHosts) return 0;
  const SafeHost& safe = g_safe.hosts[static_cast<size_t>(host)];
  if (safe.count4 == 0 && safe.count6 == 0) return 0;
  const uint8_t* addresses = nullptr;
  int count = 0;
  int addressLength = 4;
  if (question.type == kDnsTypeA) {
    addresses = safe.v4.data();
    count = safe.count4;
  } else if (question.type == kDnsTypeAaaa) {
    addresses = safe.v6.data();
    count = safe.count6;
    addressLength = 16;
  } else if (question.type != kDnsTypeHttps && question.type != kDnsTypeSvcb) {
    return 0;
  }
  return WriteDnsAnswer(query, question, 0, addresses, count, addressLength, kSafeAnswerTtl, out,
                        capacity);
}

const char* SafeSearchHostName(int index) noexcept {
  return index >= 0 && index < kSafeHosts ? kSafeHostNames[index] : nullptr;
}

void SetSafeSearchAddresses(int index, const uint8_t* v4, int count4, const uint8_t* v6,
                            int count6) noexcept {
  if (index < 0 || index >= kSafeHosts) return;
  SafeHost& host = g_safe.hosts[static_cast<size_t>(index)];
  host.count4 = v4 == nullptr                ? 0
                : count4 < 0                 ? 0
                : count4 > kSafeAddressesMax ? kSafeAddressesMax
                                             : count4;
  host.count6 = v6 == nullptr                ? 0
                : count6 < 0                 ? 0
                : count6 > kSafeAddressesMax ? kSafeAddressesMax
                                             : count6;
  if (host.count4 > 0) std::memcpy(host.v4.data(), v4, static_cast<size_t>(4 * host.count4));
  if (host.count6 > 0) std::memcpy(host.v6.data(), v6, static_cast<size_t>(16 * host.count6));
}

int SafeHostOf(const char* name) noexcept {
  if (IsGoogleSearchName(name)) return 0;
  for (const SearchName& row : kSearchNames) {
    if (std::strcmp(row.name, name) == 0) return row.host;
  }
  return -1;
}

void SafeSearchStartState() noexcept { g_safe = SafeSearchState{}; }

}  // namespace qm
