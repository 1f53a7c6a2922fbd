// domain_entry.cpp: a typed list entry read as a host name: URLs, hosts lines, international
// names, public suffixes.
#include "engine/records/domain_entry.h"

#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qm {
namespace {

// The blanks used both for trimming and for splitting a hosts-file line.
constexpr std::string_view kBlanks = " \t\r\n\v\f";

// The addresses a hosts-file line sends a blocked name to.
constexpr std::string_view kHostsAddresses[] = {"0.0.0.0", "127.0.0.1", "::1"};

// Returns an empty view when the text is all blanks.
std::string_view Trim(std::string_view text) noexcept {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The first scheme character must be a letter; later ones may also be digits, "+", "-" or ".", as
// in "svn+ssh".
bool IsSchemeByte(char c, bool first) noexcept {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The host of `text`: what follows "SCHEME://" (when there is one) and any "user@", up to the
// first "/", "?" or "#"; then without its port. An IPv6 literal keeps its brackets.
std::string_view HostOf(std::string_view text) noexcept {
  const size_t scheme = text.find("://");
  if (scheme != std::string_view::npos && scheme > 0) {
    bool valid = true;
    for (size_t i = 0; i < scheme && valid; ++i) valid = IsSchemeByte(text[i], i == 0);
    if (valid) text.remove_prefix(scheme + 3);
  }
  text = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
  // The path is cut off first, so an "@" in a path or query cannot move the host's start.
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  // A bracketed IPv6 literal is returned whole, colons included; ReadDomainEntry refuses it as an
  // address.
  if (!text.empty() && text.front() == '[') return text;
  return text.substr(0, std::min(text.find(':'), text.size()));
}

const psl_ctx_t* PublicSuffixes() noexcept {
  // Computed once, on first use: the newest list libpsl finds on the system, or the list built
  // into the library.
  static const psl_ctx_t* const psl = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return psl;
}

// Checks the labels of the lowercase ASCII `name`; kEntryName or the refusal.
int CheckLabels(std::string_view name) noexcept {
  // The loop runs to i == size so the last label is checked too. Example: "a..b" and ".a" give
  // kEntryEmptyLabel.
  if (name.size() > static_cast<size_t>(kEntryNameMax)) return kEntryTooLong;
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0) return kEntryEmptyLabel;
      if (label > static_cast<size_t>(kEntryLabelMax)) return kEntryLabelTooLong;
      label = 0;
      continue;
    }
    const char c = name[i];
    // Only lowercase is accepted because both callers' paths have already lowercased: the ASCII
    // loop directly, idn2 by its mapping.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return kEntryBadCharacter;
    ++label;
  }
  return kEntryName;
}

}  // namespace

bool IsPublicSuffixAlone(const char* name) noexcept {
  // Without the implicit "*" rule: a single label the list does not know ("router", "intranet")
  // is a name of the local network, not a suffix.
  const psl_ctx_t* psl = PublicSuffixes();
  // False when no list could be had or `name` is null.
  return psl != nullptr && name != nullptr &&
         psl_is_public_suffix2(psl, name, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

int ReadDomainEntry(std::string_view text, DomainEntry* entry) noexcept {
  text = Trim(text);
  if (text.empty() || text.front() == '#') return kEntryNothing;
  // A comment after the entry, then a hosts-file line's address.
  for (size_t i = 1; i < text.size(); ++i) {
    // "#" starts a comment only after a blank, so "a#b" stays whole and is later refused as a bad
    // character.
    if (text[i] == '#' && kBlanks.find(text[i - 1]) != std::string_view::npos) {
      text = Trim(text.substr(0, i));
      break;
    }
  }
  if (const size_t blank = text.find_first_of(kBlanks); blank != std::string_view::npos) {
    const std::string_view address = text.substr(0, blank);
    const std::string_view rest = Trim(text.substr(blank));
    bool hostsLine = false;
    for (const std::string_view a : kHostsAddresses) hostsLine = hostsLine || address == a;
    if (!hostsLine || rest.find_first_of(kBlanks) != std::string_view::npos) return kEntryNotAName;
    text = rest;
  }
  const bool exact = text.front() == '=';
  if (exact) text.remove_prefix(1);
  std::string_view host = HostOf(text);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return kEntryNotAName;
  if (host.front() == '[') return kEntryAddress;

  char name[kEntryNameMax + 1];
  bool ascii = true;
  // Any byte of 0x80 or above sends the whole host through idn2.
  for (const char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // The length is checked before copying, since `name` holds at most kEntryNameMax characters
    // plus the NUL.
    if (host.size() > static_cast<size_t>(kEntryNameMax)) return kEntryTooLong;
    for (size_t i = 0; i < host.size(); ++i) {
      const auto c = static_cast<unsigned char>(host[i]);
      name[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    }
    name[host.size()] = '\0';
  } else {
    // IDNA 2008 with the TR46 mapping (lowercases, NFC), as browsers send the name.
    char given[4 * (kEntryNameMax + 1)];
    // The buffer allows four bytes per character, the longest UTF-8 form; longer input is refused
    // without calling idn2.
    if (host.size() >= sizeof given) return kEntryTooLong;
    std::memcpy(given, host.data(), host.size());
    given[host.size()] = '\0';
    char* out = nullptr;
    // idn2 allocates `out`, which is freed on every path below.
    const int rc = idn2_to_ascii_8z(given, &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) {
      std::free(out);
      return rc == IDN2_TOO_BIG_DOMAIN  ? kEntryTooLong
             : rc == IDN2_TOO_BIG_LABEL ? kEntryLabelTooLong
                                        : kEntryBadInternational;
    }
    const size_t n = std::strlen(out);
    if (n > static_cast<size_t>(kEntryNameMax)) {
      std::free(out);
      return kEntryTooLong;
    }
    std::memcpy(name, out, n + 1);
    std::free(out);
  }
  const std::string_view normal(name);
  if (const int labels = CheckLabels(normal); labels != kEntryName) return labels;
  // The public-suffix check runs on the final ASCII form, after the label checks.
  if (IsPublicSuffixAlone(name)) return kEntryPublicSuffix;
  // `entry` is written only here, on success.
  std::memcpy(entry->name, name, normal.size() + 1);
  entry->length = static_cast<int>(normal.size());
  entry->exact = exact;
  return kEntryName;
}

const char* DomainEntryRefusal(int result) noexcept {
  switch (result) {
    case kEntryName:
      return "";
    case kEntryNothing:
      return "empty";
    case kEntryNotAName:
      return "not a host name (spaces inside, or no host in it)";
    case kEntryAddress:
      return "an IPv6 address, not a host name";
    case kEntryBadInternational:
      return "not a valid international name";
    case kEntryBadCharacter:
      return "not a host name (only letters, digits, \"-\", \"_\" and dots)";
    case kEntryEmptyLabel:
      return "not a host name (an empty part between dots)";
    case kEntryLabelTooLong:
      return "a part between dots is longer than 63 characters";
    case kEntryTooLong:
      return "longer than 253 characters";
    case kEntryPublicSuffix:
      return "a public suffix alone (it would cover every site below it)";
    default:
      return "not a host name";
  }
}

}  // namespace qm
