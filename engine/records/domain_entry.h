// domain_entry.h: what a person types for the allow or block list (in ctl, the panel, an import
// line, the dashboard's "Allow this"), read as the host name it means, or refused with why.
//
// An entry covers the name and every name below it ("example.com" covers "www.example.com"), as
// category entries do. A leading "=" makes an exact-only entry: "=example.com" matches
// "example.com" and nothing below it.
//
// Read, in order: surrounding blanks go; a hosts-file line ("0.0.0.0 NAME", "127.0.0.1 NAME",
// "::1 NAME") gives its NAME; "=" marks an exact entry; a URL gives its host ("https://user@
// www.Example.COM:8443/path?q" -> "www.example.com"), and so does a name followed by a path; a
// port and one trailing dot go; an international name (UTF-8) becomes its ASCII form
// ("bücher.example" -> "xn--bcher-kva.example", IDNA 2008 with the Unicode TR46 mapping); ASCII
// letters are lowercased. What is left must be labels of letters, digits, "-" and "_" joined by
// single dots, each label at most 63 characters and the whole at most kEntryNameMax, and must not
// be a public suffix alone ("com", "co.uk", from libpsl's list: it would cover every site below
// it).
#pragma once

#include <string_view>

namespace qm {

inline constexpr int kEntryNameMax = 253;  // the longest host name DNS can carry
inline constexpr int kEntryLabelMax = 63;

// Results of ReadDomainEntry, in the order the checks run.
inline constexpr int kEntryName = 1;               // a name (and its exactness) in the entry
inline constexpr int kEntryNothing = 0;            // blank, or a "#" comment
inline constexpr int kEntryNotAName = -1;          // spaces inside, or nothing left of a URL
inline constexpr int kEntryAddress = -2;           // an IPv6 address: the lists hold names
inline constexpr int kEntryBadInternational = -3;  // non-ASCII text that is no valid IDNA name
inline constexpr int kEntryBadCharacter = -4;      // a character no host name holds
inline constexpr int kEntryEmptyLabel = -5;        // starts with "." or holds ".."
inline constexpr int kEntryLabelTooLong = -6;      // a label over 63 characters
inline constexpr int kEntryTooLong = -7;           // over kEntryNameMax characters
inline constexpr int kEntryPublicSuffix = -8;      // a public suffix alone

struct DomainEntry {
  char name[kEntryNameMax + 1];  // the ASCII normal form, NUL-terminated
  int length;                    // of `name`
  bool exact;                    // "=NAME": the name alone, nothing below it
};

// Reads `text` into `entry` (set only for kEntryName). Allocates only for an international
// name. Takes no lock.
int ReadDomainEntry(std::string_view text, DomainEntry* entry) noexcept;

// Why a result other than kEntryName refused the text, in words ("not a host name: ..."); the
// empty text for kEntryName. For kEntryNothing: "empty".
const char* DomainEntryRefusal(int result) noexcept;

// 1 when `name` (a normal form, NUL-terminated, any length) is a public suffix alone. Takes no
// lock.
bool IsPublicSuffixAlone(const char* name) noexcept;

}  // namespace qm
