// categories.h: category lists, named lists of domain names matched by suffix. An entry covers the
// name itself and every name below it: "example.com" covers "www.example.com" and
// "cdn.eu.example.com", not "badexample.com".
//
// All categories share one table of 64-bit slots (open addressing, linear probing): a slot holds
// a 40-bit fingerprint of an entry's name and a mask of the categories that list it. Names are
// not kept, only their fingerprints (hashed from the last byte to the first, so one pass over a
// name gives the fingerprint of every suffix); two different names share a fingerprint with a
// chance of about 2^-40 per probe. Lookups allocate nothing.
//
// Entries are read from text files: one name per line, "#" comments, and hosts-file lines
// ("0.0.0.0 name", "127.0.0.1 name", "::1 name"). Names are lowercased and lose one trailing
// dot; a name longer than 253 characters, with characters other than letters, digits, "-", "_"
// and ".", or that is a public suffix ("com", "co.uk", from the public suffix list of libpsl) is
// refused and counted.
//
// Which categories are enabled is kept in the file "categories" of the workspace's temp folder,
// one name a line, replaced whole (written beside it, then renamed). A first start (no file)
// enables "adult" and "doh".
//
// Unless said otherwise the caller holds EngineLock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr int kMaxCategories = 24;
inline constexpr int kCategoryNameMax = 63;
inline constexpr int kCategoryEntryMax = 253;

// The shipped lists' folder: the installed one, or the source tree's when the binary runs from
// its build tree (or nothing is installed).
std::string ShippedListsFolder() noexcept;

// What reading one file into a category found.
struct CategoryLoadCounts {
  int64_t added = 0;     // entries put in the table (a name already in the category counts too)
  int64_t refused = 0;   // invalid or too long names
  int64_t suffixes = 0;  // public suffixes refused
};

// A table built off the lock and then put in place: the categories' names and their slots.
struct CategoryTable {
  std::vector<std::string> names;    // category index -> name
  std::vector<int64_t> sizes;        // category index -> entries it lists
  std::vector<std::string> sources;  // category index -> where they were read, " " between
  std::vector<uint64_t> cells;       // power-of-two size, 0 empty
  int64_t used = 0;                  // occupied slots
};

// The number of the category `name` in `table`, adding it when new; -1 when the table has
// kMaxCategories already or the name is not 1..63 letters, digits, "_" or "-".
int CategoryIndex(CategoryTable* table, std::string_view name) noexcept;

// Normalizes `line` (a list line) into `out`: 1 an entry; 0 nothing to read (blank, comment,
// a hosts line naming localhost); -1 refused (invalid or too long); -2 a public suffix.
int NormalizeCategoryLine(std::string_view line, std::string* out) noexcept;

// Adds one normalized name to category `index` of `table`. 1 added; 0 no room could be had.
int AddCategoryEntry(CategoryTable* table, std::string_view name, int index) noexcept;

// Reads the list file `path` into category `name` of `table`, recording `source` (the path when
// empty) as where it came from. 1 read; 0 the file cannot be opened; -1 the category cannot be
// had (bad name or too many). Counts go to `counts`.
int LoadCategoryFile(CategoryTable* table, const std::string& path, std::string_view name,
                     CategoryLoadCounts* counts, std::string_view source = {}) noexcept;

// Counts the entries of the list file `path` as LoadCategoryFile would read them; -1 when it
// cannot be opened.
int64_t CountCategoryEntries(const std::string& path) noexcept;

// 1 when `name` can name a category: 1 to 63 of a-z, 0-9, "_" and "-".
bool ValidCategoryName(std::string_view name) noexcept;

// Reads every "NAME.txt" of `folder` as category NAME, in name order. Returns the number of files
// read, -1 when the folder cannot be opened. A message (MessageBoxShow) names the entries refused.
int LoadCategoryFolder(CategoryTable* table, const std::string& folder,
                       CategoryLoadCounts* counts) noexcept;

// Puts `table` in place of the current one (it is left empty). The enabled set is kept by name:
// names not in the new table stay enabled for when they come back.
void InstallCategoryTable(CategoryTable* table) noexcept;

// The index of the first category that lists `name` or one of its parents, looking from the whole
// name up and taking the lowest enabled index at the first level that matches; -1 none.
// `name` is lowercase (one trailing dot is ignored). `matchedLength`, when given, receives the
// length of the matching entry (the suffix of `name`). Allocates nothing.
int LookupCategory(const char* name, int length, int* matchedLength = nullptr) noexcept;

// The installed categories' names in index order (control, tests).
const std::vector<std::string>& CategoryNames() noexcept;

// Entries of the installed table.
int64_t CategoryEntryCount() noexcept;

// One line per installed category, then per enabled one not installed: "NAME on|off ENTRIES
// SOURCES" ("-" for none).
std::string DescribeCategories() noexcept;

// Enables or disables category `name` (known or not yet loaded) and writes the state file when a
// workspace is set. 1 done; 0 the state file could not be written (the change holds in memory).
int SetCategoryEnabled(std::string_view name, bool enabled) noexcept;

// 1 when `name` is enabled.
bool CategoryEnabled(std::string_view name) noexcept;

// Sets the enabled names without touching the state file (replay, tests).
void SetEnabledCategories(const std::vector<std::string>& names) noexcept;

// Reads the state file of the workspace: a missing file is a first start, which enables "adult"
// and "doh" and writes the file. 1 read or written; 0 the file could not be read or written (the
// first-start set is used).
int LoadCategoryState() noexcept;

// Loads the shipped lists and the state file, then installs the table. Takes EngineLock itself
// around the install only: the caller must not hold it. Returns the folder's LoadCategoryFolder
// result.
int StartCategories(const std::string& folder) noexcept;

// Puts the unit back to its start state: no table, nothing enabled (tests).
void CategoriesStartState() noexcept;

}  // namespace qm
