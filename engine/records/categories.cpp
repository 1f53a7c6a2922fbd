// categories.cpp: the category table, its list files and the enabled set's state file.
#include "engine/records/categories.h"

#include <dirent.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/records/name_table.h"
#include "engine/support/engine_lock.h"
#include "engine/support/messages.h"
#include "engine/support/workspace.h"

#ifndef QM_LISTS_INSTALL_DIR
#define QM_LISTS_INSTALL_DIR "/usr/share/quillmesh/lists"
#endif

namespace qm {
namespace {

// A slot packs a name's fingerprint above kFingerprintShift and, below it, one bit per category
// index that lists the name; a slot of 0 is free, and any name stored there sets at least one
// category bit.
constexpr int kFingerprintShift = kNameTableBits;  // slot: fingerprint << 24 | mask
// The category-bit part of a slot; LookupCategory ANDs it with the enabled mask.
constexpr uint64_t kMaskBits = (uint64_t{1} << kFingerprintShift) - 1;
constexpr size_t kFirstSlots = 1024;
constexpr const char* kStateFileName = "/categories";

// One instance of the unit's state; CategoriesStartState resets it by assigning a fresh value.
struct CategoriesState {             // all this unit keeps between calls
  CategoryTable table;               // installed; read by lookups under EngineLock
  uint32_t enabledMask = 0;          // bit i: table.names[i] is enabled
  // Names here outlive table swaps: a name without a table index gets a bit in enabledMask once a
  // table containing it is installed, because each change recomputes the mask with MaskOf.
  std::vector<std::string> enabled;  // enabled names, also those not in the table
};
CategoriesState g_categories;

// The hashing the domain lists' name table uses too (name_table.h): FNV-1a from the last byte to
// the first, mixed before use; a slot keeps the fingerprint and where it goes comes from it.
constexpr uint64_t kFnvBasis = kNameHashBasis;
inline uint64_t Step(uint64_t h, unsigned char c) noexcept { return NameHashStep(h, c); }
inline uint64_t Mix(uint64_t h) noexcept { return NameHashMix(h); }
inline uint64_t Fingerprint(uint64_t mixed) noexcept { return NameFingerprint(mixed); }
uint64_t NameHash(std::string_view name) noexcept { return NameTableHash(name); }
inline size_t SlotOfFingerprint(uint64_t fp, size_t mask) noexcept { return NameSlot(fp, mask); }

// The slot comes from the fingerprint alone, which is also all a slot keeps, so Grow can rehash
// stored slots to the same positions that AddCategoryEntry and LookupCategory probe.
inline size_t HomeSlot(uint64_t h, size_t mask) noexcept {
  return SlotOfFingerprint(Fingerprint(h), mask);
}

// Starts an empty table at kFirstSlots cells and doubles it so that the load stays under three
// quarters. With 1024 cells, used 766 passes (767*4 = 3068 < 3072), but used 767 forces a doubling
// to 2048. Sizes stay powers of two, so size-1 works as a probe mask. On an allocation failure it
// returns false and leaves the table as it was, because the larger vector is swapped in only at
// the end.
bool Grow(CategoryTable* table) noexcept {
  try {
    if (table->cells.empty()) {
      table->cells.assign(kFirstSlots, 0);
      return true;
    }
    if ((table->used + 1) * 4 < static_cast<int64_t>(table->cells.size()) * 3) return true;
    std::vector<uint64_t> bigger(table->cells.size() * 2, 0);
    const size_t m = bigger.size() - 1;
    for (uint64_t s : table->cells) {
      if (s == 0) continue;
      // The slot keeps only the fingerprint: the new position is found from the fingerprint's
      // bits again, as lookups do.
      const uint64_t fp = s >> kFingerprintShift;
      // Linear probing with wrap-around; it always ends, since the doubled vector has more free
      // cells than there are stored slots.
      for (size_t i = SlotOfFingerprint(fp, m);; i = (i + 1) & m) {
        if (bigger[i] == 0) {
          bigger[i] = s;
          break;
        }
      }
    }
    table->cells.swap(bigger);
    return true;
  } catch (...) {
    return false;
  }
}

bool ValidEntryByte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Loaded once on first use; libpsl's newest list file is preferred and its compiled-in list is the
// fallback.
const psl_ctx_t* PublicSuffixes() noexcept {
  static const psl_ctx_t* const psl = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return psl;
}

// An empty result means there is no workspace temp folder, and therefore no state file to read or
// write.
std::string StateFile() {
  const std::string& folder = Workspace().tempFolder;
  return folder.empty() ? std::string() : folder + kStateFileName;
}

uint32_t MaskOf(const CategoryTable& table, const std::vector<std::string>& enabled) noexcept {
  uint32_t mask = 0;
  for (size_t i = 0; i < table.names.size(); ++i) {
    if (std::find(enabled.begin(), enabled.end(), table.names[i]) != enabled.end()) {
      mask |= 1u << i;
    }
  }
  return mask;
}

// The header line is skipped again by LoadCategoryState, since '#' and blanks fail
// ValidCategoryName. The result is ReplaceEngineFile's, or 0 without a path or on an exception.
int WriteState() noexcept {
  try {
    const std::string path = StateFile();
    if (path.empty()) return 0;
    std::string text = "# enabled categories, one a line\n";
    for (const std::string& n : g_categories.enabled) text += n + "\n";
    return ReplaceEngineFile(path, text.data(), text.size());
  } catch (...) {
    return 0;
  }
}

// Bounds-checked, so an index without a sizes entry is not counted.
void CountEntry(CategoryTable* table, int index) noexcept {
  if (static_cast<size_t>(index) < table->sizes.size()) ++table->sizes[static_cast<size_t>(index)];
}

// Reads the list lines of `f`, handing each entry to `take`; counts refusals.
template <typename Take>
void ReadListLines(std::FILE* f, CategoryLoadCounts* counts, Take take) noexcept {
  char line[1024];
  std::string entry;
  bool tail = false;  // the rest of a line longer than the buffer
  // fgets reads at most 1023 bytes at a time. A chunk without '\n' before end of file is a line
  // too long: it is refused once, and the chunks after it are dropped until one ends the line. A
  // last line lacking '\n' at end of file is still read.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const size_t n = std::strlen(line);
    const bool whole = n > 0 && line[n - 1] == '\n';
    if (tail) {
      tail = !whole;
      continue;
    }
    if (!whole && !std::feof(f)) {
      tail = true;  // longer than any name: refused
      ++counts->refused;
      continue;
    }
    // 1 is an entry, 0 a line with nothing to take, -1 an invalid line, -2 a public suffix.
    switch (NormalizeCategoryLine(std::string_view(line, n), &entry)) {
      case 1:
        if (take(entry))
          ++counts->added;
        else
          ++counts->refused;
        break;
      case -1:
        ++counts->refused;
        break;
      case -2:
        ++counts->suffixes;
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Unlike list entries, category names allow no dots or capitals.
bool ValidCategoryName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kCategoryNameMax) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// In builds that know both the source and build folders, the source tree's lists are used when the
// running executable lies under the build folder or the installed folder is not a directory. An
// empty string means an exception.
std::string ShippedListsFolder() noexcept {
  try {
    std::string installed = QM_LISTS_INSTALL_DIR;
#if defined(QM_LISTS_SOURCE_DIR) && defined(QM_BUILD_DIR)
    struct stat info {};
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    const std::string build = QM_BUILD_DIR "/";
    const bool fromBuildTree = exe.compare(0, build.size(), build) == 0;
    if (fromBuildTree || ::stat(installed.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return QM_LISTS_SOURCE_DIR;
    }
#endif
    return installed;
  } catch (...) {
    return std::string();
  }
}

// Indices are positions in the three parallel vectors names, sizes and sources, and also bit
// numbers in slots and masks. A new name is appended only if valid and below kMaxCategories; -1
// otherwise.
int CategoryIndex(CategoryTable* table, std::string_view name) noexcept {
  for (size_t i = 0; i < table->names.size(); ++i) {
    if (table->names[i] == name) return static_cast<int>(i);
  }
  if (!ValidCategoryName(name) || table->names.size() >= kMaxCategories) return -1;
  try {
    table->sizes.reserve(table->names.size() + 1);
    table->sources.reserve(table->names.size() + 1);
    table->names.emplace_back(name);
    table->sizes.push_back(0);
    table->sources.emplace_back();
  } catch (...) {
    // Drops a name appended without its sizes entry, so the vectors keep equal lengths.
    if (table->names.size() > table->sizes.size()) table->names.pop_back();
    return -1;
  }
  return static_cast<int>(table->names.size()) - 1;
}

int NormalizeCategoryLine(std::string_view line, std::string* out) noexcept {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view s = line;
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  s = trim(s);
  if (s.empty()) return 0;
  // Hosts-file form: an address, blanks, then the name (only the first name is read).
  if (const size_t blank = s.find_first_of(" \t"); blank != std::string_view::npos) {
    const std::string_view address = s.substr(0, blank);
    if (address != "0.0.0.0" && address != "127.0.0.1" && address != "::" && address != "::1") {
      return -1;
    }
    s = trim(s.substr(blank));
    if (const size_t more = s.find_first_of(" \t"); more != std::string_view::npos) {
      s = s.substr(0, more);
    }
    // Hosts-file housekeeping names are skipped silently (0), not refused.
    if (s == "localhost" || s == "localhost.localdomain" || s == "0.0.0.0" ||
        s == "broadcasthost" || s == "local") {
      return 0;
    }
  }
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > kCategoryEntryMax || s.front() == '.' || s.front() == '-') {
    return -1;
  }
  try {
    out->assign(s);
  } catch (...) {
    return -1;
  }
  for (char& c : *out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (!ValidEntryByte(static_cast<unsigned char>(c))) return -1;
  }
  if (out->find("..") != std::string::npos) return -1;
  // A public suffix such as a bare top-level domain would cover every name under it, so it is
  // counted apart and never added.
  if (psl_is_public_suffix(PublicSuffixes(), out->c_str()) != 0) return -2;
  return 1;
}

// Grow runs first, so at least one free cell exists and the probe always ends. A new slot raises
// `used`; a slot with the same fingerprint only gains the category bit. That way sizes counts a
// name once per category, while used counts distinct slots. Returns 0 for a bad index or a failed
// Grow.
int AddCategoryEntry(CategoryTable* table, std::string_view name, int index) noexcept {
  if (index < 0 || index >= kMaxCategories || !Grow(table)) return 0;
  const uint64_t h = NameHash(name);
  const size_t m = table->cells.size() - 1;
  const uint64_t fp = Fingerprint(h);
  for (size_t i = HomeSlot(h, m);; i = (i + 1) & m) {
    uint64_t& s = table->cells[i];
    if (s == 0) {
      s = fp << kFingerprintShift | (uint64_t{1} << index);
      ++table->used;
      CountEntry(table, index);
      return 1;
    }
    if ((s >> kFingerprintShift) == fp) {
      if ((s & (uint64_t{1} << index)) == 0) CountEntry(table, index);
      s |= uint64_t{1} << index;
      return 1;
    }
  }
}

// Returns -1 when the category cannot get an index. It returns 0 when the file will not open; the
// category then stays in the table with size 0. "e" makes glibc open the file close-on-exec.
int LoadCategoryFile(CategoryTable* table, const std::string& path, std::string_view name,
                     CategoryLoadCounts* counts, std::string_view source) noexcept {
  const int index = CategoryIndex(table, name);
  if (index < 0) return -1;
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  ReadListLines(f, counts, [&](const std::string& entry) {
    return AddCategoryEntry(table, entry, index) == 1;
  });
  std::fclose(f);
  try {
    std::string& sources = table->sources[static_cast<size_t>(index)];
    if (!sources.empty()) sources += ' ';
    // Sources are space-separated; without a given source the file's path is noted.
    sources += source.empty() ? std::string_view(path) : source;
  } catch (...) {  // the entries are read; only the note of their source is lost
  }
  return 1;
}

// Counts lines that normalize to entries, without a table, so a name repeated in the file counts
// each time. Returns -1 when the file will not open.
int64_t CountCategoryEntries(const std::string& path) noexcept {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  CategoryLoadCounts counts;
  ReadListLines(f, &counts, [](const std::string&) { return true; });
  std::fclose(f);
  return counts.added;
}

int LoadCategoryFolder(CategoryTable* table, const std::string& folder,
                       CategoryLoadCounts* counts) noexcept {
  try {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".txt") files.emplace_back(n);
    }
    ::closedir(dir);
    // Sorting fixes the category indices in file-name order; LookupCategory reports the lowest
    // enabled index, so the earlier file name wins a shared name.
    std::sort(files.begin(), files.end());
    int read = 0;
    for (const std::string& file : files) {
      if (LoadCategoryFile(table, folder + "/" + file, file.substr(0, file.size() - 4), counts) ==
          1) {
        ++read;
      }
    }
    if (counts->refused != 0 || counts->suffixes != 0) {
      ShowMessage("Category lists: " + std::to_string(counts->added) + " entries read, " +
                  std::to_string(counts->suffixes) + " public suffixes and " +
                  std::to_string(counts->refused) + " invalid names refused");
    }
    return read;
  } catch (...) {
    return -1;
  }
}

// The caller's table is emptied after the swap, which frees the old contents here, under the
// caller's lock. The mask is rebuilt because indices may differ between tables.
void InstallCategoryTable(CategoryTable* table) noexcept {
  std::swap(g_categories.table, *table);
  *table = CategoryTable{};
  g_categories.enabledMask = MaskOf(g_categories.table, g_categories.enabled);
}

int LookupCategory(const char* name, int length, int* matchedLength) noexcept {
  const std::vector<uint64_t>& slots = g_categories.table.cells;
  const uint32_t enabled = g_categories.enabledMask;
  if (enabled == 0 || slots.empty() || name == nullptr || length <= 0) return -1;
  // One trailing dot is ignored, matching NormalizeCategoryLine.
  if (name[length - 1] == '.') --length;
  if (length <= 0 || length > kCategoryEntryMax) return -1;
  // One pass from the last byte: the hash of every suffix that starts a label. The last label
  // alone is a public suffix, never an entry, so it is not looked up.
  constexpr int kMaxLevels = 128;
  uint64_t hashes[kMaxLevels];
  int starts[kMaxLevels];
  int levels = 0;
  bool seenDot = false;
  uint64_t h = kFnvBasis;
  // Example: for "a.b.example.com", hashes are kept for the suffixes starting at 4
  // ("example.com"), 2 and 0. "com" alone is never kept, because no dot has been seen yet when its
  // first byte is hashed.
  for (int i = length - 1; i >= 0; --i) {
    const auto c = static_cast<unsigned char>(name[i]);
    h = Step(h, c);
    if (c == '.') seenDot = true;
    if (seenDot && (i == 0 || name[i - 1] == '.')) {
      hashes[levels] = Mix(h);
      starts[levels] = i;
      ++levels;
    }
  }
  const size_t m = slots.size() - 1;
  // The home slots of all levels are prefetched before any probe, so their memory loads overlap.
  for (int l = 0; l < levels; ++l) __builtin_prefetch(&slots[HomeSlot(hashes[l], m)]);
  // From the whole name (the last suffix found) up to the shortest.
  for (int l = levels - 1; l >= 0; --l) {
    const uint64_t fp = Fingerprint(hashes[l]);
    for (size_t i = HomeSlot(hashes[l], m);; i = (i + 1) & m) {
      const uint64_t s = slots[i];
      if (s == 0) break;
      if ((s >> kFingerprintShift) != fp) continue;
      const uint32_t hit = static_cast<uint32_t>(s & kMaskBits) & enabled;
      // A fingerprint match whose categories are all disabled ends this level's probe; the next,
      // shorter suffix is tried.
      if (hit == 0) break;
      if (matchedLength != nullptr) *matchedLength = length - starts[l];
      return __builtin_ctz(hit);
    }
  }
  return -1;
}

const std::vector<std::string>& CategoryNames() noexcept { return g_categories.table.names; }

// Distinct slots, not the sum of per-category sizes.
int64_t CategoryEntryCount() noexcept { return g_categories.table.used; }

// One line per category: name, "on" or "off", entry count, then sources, or "-" when there are
// none. Enabled names missing from the table follow with count 0. The final newline is dropped.
std::string DescribeCategories() noexcept {
  try {
    const CategoryTable& t = g_categories.table;
    std::string text;
    auto line = [&](const std::string& name, int64_t size, const std::string& sources) {
      text += name + (CategoryEnabled(name) ? " on " : " off ") + std::to_string(size) + " " +
              (sources.empty() ? "-" : sources) + "\n";
    };
    for (size_t i = 0; i < t.names.size(); ++i) line(t.names[i], t.sizes[i], t.sources[i]);
    for (const std::string& name : g_categories.enabled) {
      if (std::find(t.names.begin(), t.names.end(), name) == t.names.end()) line(name, 0, "");
    }
    if (!text.empty()) text.pop_back();
    return text;
  } catch (...) {
    return std::string();
  }
}

// Without a state folder the change is kept in memory only and reports 1; otherwise the result is
// WriteState's. If an exception leaves the list unchanged, the mask is not rebuilt and 0 is
// returned.
int SetCategoryEnabled(std::string_view name, bool enabled) noexcept {
  try {
    auto& list = g_categories.enabled;
    const auto at = std::find(list.begin(), list.end(), name);
    if (enabled && at == list.end()) list.emplace_back(name);
    if (!enabled && at != list.end()) list.erase(at);
  } catch (...) {
    return 0;
  }
  g_categories.enabledMask = MaskOf(g_categories.table, g_categories.enabled);
  return StateFile().empty() ? 1 : WriteState();
}

bool CategoryEnabled(std::string_view name) noexcept {
  const auto& list = g_categories.enabled;
  return std::find(list.begin(), list.end(), name) != list.end();
}

void SetEnabledCategories(const std::vector<std::string>& names) noexcept {
  try {
    // If the copy fails, nothing is enabled, rather than a partial list.
    g_categories.enabled = names;
  } catch (...) {
    g_categories.enabled.clear();
  }
  g_categories.enabledMask = MaskOf(g_categories.table, g_categories.enabled);
}

int LoadCategoryState() noexcept {
  try {
    const std::string path = StateFile();
    std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "re");
    if (f == nullptr) {
      // errno is read before SetEnabledCategories can change it. Only a missing file at a known
      // path counts as a first start, and only then is the default set written out.
      const bool firstStart = !path.empty() && errno == ENOENT;
      SetEnabledCategories({"adult", "doh"});
      return firstStart ? WriteState() : 0;
    }
    std::vector<std::string> names;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string_view s = line;
      // Trailing newline, carriage return and blanks are trimmed; invalid names, the header line
      // and repeats are skipped.
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.remove_suffix(1);
      }
      if (ValidCategoryName(s) && std::find(names.begin(), names.end(), s) == names.end()) {
        names.emplace_back(s);
      }
    }
    std::fclose(f);
    SetEnabledCategories(names);
    return 1;
  } catch (...) {
    return 0;
  }
}

// The table is built from the files before the lock is taken, so only the install and the state
// load run under EngineLock. Even when the folder cannot be opened (read is -1), an empty table is
// installed.
int StartCategories(const std::string& folder) noexcept {
  CategoryTable table;
  CategoryLoadCounts counts;
  const int read = LoadCategoryFolder(&table, folder, &counts);
  const EngineGuard guard(EngineLock());
  InstallCategoryTable(&table);
  LoadCategoryState();
  return read;
}

void CategoriesStartState() noexcept { g_categories = CategoriesState{}; }

}  // namespace qm
