// category_sources.cpp: the shipped folder, the subscriptions file and the copies, and the one
// rebuild of the category table from all of them.
#include "engine/records/category_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/records/categories.h"
#include "engine/records/list_download.h"
#include "engine/support/engine_lock.h"
#include "engine/support/messages.h"
#include "engine/support/workspace.h"

namespace qm {
namespace {

// Appended to the workspace's temp folder as it stands, so the leading "/" is the separator.
constexpr const char* kSubscriptionsFileName = "/subscriptions";
// The age at which the refresh thread renews a copy: 24 * 3600 = 86400 seconds.
constexpr long kRefreshAgeSeconds = 24 * 3600;

// One "CATEGORY SOURCE" line of the subscriptions file, plus what this run has learned about
// fetching it.
struct Subscription {
  std::string category;
  std::string source;
  // Since the service started (the copy's time tells the last success before that):
  std::string lastError;  // why the latest fetch failed, in words; empty after a success
  int64_t names = -1;     // entries its copy gave at the latest rebuild; -1 no copy
};

// An empty `shippedFolder` makes Rebuild skip the shipped lists and return -1.
struct CategorySourcesState {  // all this unit keeps between calls; guarded by `mutex`
  std::string shippedFolder;
  std::vector<Subscription> subscriptions;
};

// `mutex` guards `stop`; `wake` lets StopSubscriptionRefresh cut the thread's wait short instead
// of waiting out the hour.
struct RefreshThread {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

std::mutex g_sourcesMutex;  // taken before EngineLock, never after it
CategorySourcesState g_sources;
RefreshThread g_refresh;

// Empty when no workspace is set; callers then read nothing and keep changes in memory only.
std::string SubscriptionsFile() {
  const std::string& folder = Workspace().tempFolder;
  return folder.empty() ? std::string() : folder + kSubscriptionsFileName;
}

// The hash folds in each byte of the source with an xor and a multiply, then prints 16 hex digits.
// Two sources of one category therefore get different files, and the same source finds its copy
// again after a restart. Example: category "ads" gives "<temp>/subscription-ads-<16 hex
// digits>.txt".
std::string CopyPath(const Subscription& s) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : s.source) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return Workspace().tempFolder + "/subscription-" + s.category + "-" + hex + ".txt";
}

// Replaces the in-memory list with the file's lines. A missing file (ENOENT) is the normal
// no-subscriptions case and says nothing; other open failures are reported.
void ReadSubscriptions() {
  g_sources.subscriptions.clear();
  const std::string path = SubscriptionsFile();
  if (path.empty()) return;
  const int fd = OpenEngineFile(path, O_RDONLY);
  if (fd < 0) {
    if (errno != ENOENT) ShowMessage("the subscriptions file " + path + " cannot be read");
    return;
  }
  std::FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    ::close(fd);
    return;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The split is at the first blank only, so any later blanks stay in the source, where
    // ValidListSource judges them. Lines that fail either check are dropped without a message.
    const size_t blank = text.find(' ');
    if (text.empty() || text[0] == '#' || blank == std::string::npos) continue;
    Subscription s{text.substr(0, blank), text.substr(blank + 1), {}, -1};
    if (ValidCategoryName(s.category) && ValidListSource(s.source)) {
      g_sources.subscriptions.push_back(std::move(s));
    }
  }
  std::fclose(f);
}

// Rewrites the whole file from memory. Callers undo their in-memory change when this returns
// false, so the list and the file stay alike.
bool WriteSubscriptions() {
  const std::string path = SubscriptionsFile();
  if (path.empty()) return true;  // no workspace (tests): kept in memory
  std::string text = "# category source, one subscription a line\n";
  for (const Subscription& s : g_sources.subscriptions) text += s.category + " " + s.source + "\n";
  return ReplaceEngineFile(path, text.data(), text.size()) == 1;
}

// Builds the table from the shipped folder and every copy, then puts it in place.
int Rebuild() {
  // Built without EngineLock; the caller holds g_sourcesMutex because g_sources is read. The
  // shipped folder is read first, so its categories take the lowest indexes and win ties in
  // LookupCategory.
  CategoryTable table;
  CategoryLoadCounts shipped;
  const int read = g_sources.shippedFolder.empty()
                       ? -1
                       : LoadCategoryFolder(&table, g_sources.shippedFolder, &shipped);
  CategoryLoadCounts subscribed;
  for (Subscription& s : g_sources.subscriptions) {
    CategoryIndex(&table, s.category);  // known, and so switchable, before its first copy
    CategoryLoadCounts own;
    // `names` is the entries the copy gave, or -1 when the copy cannot be opened (never fetched).
    // The source URL, not the copy's path, is recorded as where the entries came from.
    s.names =
        LoadCategoryFile(&table, CopyPath(s), s.category, &own, s.source) == 1 ? own.added : -1;
    subscribed.added += own.added;
    subscribed.refused += own.refused;
    subscribed.suffixes += own.suffixes;
  }
  // A message is shown only when some subscribed entry was refused; the counts are summed over all
  // subscriptions.
  if (subscribed.refused != 0 || subscribed.suffixes != 0) {
    ShowMessage("Subscribed lists: " + std::to_string(subscribed.added) + " entries read, " +
                std::to_string(subscribed.suffixes) + " public suffixes and " +
                std::to_string(subscribed.refused) + " invalid names refused");
  }
  // EngineLock is held only for the swap, so lookups wait just for the install, not for file
  // reading. It is taken while g_sourcesMutex is held, in the required order.
  const EngineGuard guard(EngineLock());
  InstallCategoryTable(&table);
  return read;
}

// The time of the copy of `s` (its last good fetch), 0 when there is none.
int64_t CopyTime(const Subscription& s) {
  // Uses the copy file's modification time; 0 when stat fails, which includes a missing copy.
  struct stat info {};
  return ::stat(CopyPath(s).c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : 0;
}

// "1 name", "3 names".
std::string Names(int64_t count) {
  return std::to_string(count) + (count == 1 ? " name" : " names");
}

// "2026-12-14 21:05 UTC".
std::string TimeText(int64_t seconds) {
  // Always UTC. The result stays empty if gmtime_r fails.
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  char text[32] = "";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

// A failed fetch of `s` for `why`: said once per run of the same failure, with what stays in
// force. Returns 0.
int FetchFailed(Subscription& s, const std::string& why) {
  // A repeat of the same text stays silent; a different reason is announced anew. Example: two
  // fetches failing with "not fetched: timeout" give one message.
  if (s.lastError == why) return 0;
  s.lastError = why;
  const int64_t kept = CopyTime(s);
  ShowMessage("The subscription " + s.source + " of the category " + s.category + ": " + why +
              (kept != 0 ? "; the copy fetched " + TimeText(kept) + " stays in force"
                         : "; it was never fetched, so the category has no names from it yet"));
  return 0;
}

// Fetches one subscription beside its copy and keeps it unless it failed or shrank by more than
// half. 1 renewed; 0 the copy kept.
int Fetch(Subscription& s) {
  // Downloads to "<copy>.new", so the kept copy is untouched until the new list passes the checks
  // below.
  const std::string path = CopyPath(s);
  const std::string fresh = path + ".new";
  std::string error;
  if (FetchList(s.source, fresh, &error) != 1) return FetchFailed(s, "not fetched: " + error);
  const int64_t now = CountCategoryEntries(fresh);
  const int64_t before = CountCategoryEntries(path);
  // `now` is -1 when the fresh file cannot be read, and is refused like an empty list. When there
  // is no copy, `before` is at most 0 and any positive count is taken. Example: before 1000 with
  // now 499 gives 998 < 1000, refused; now 500 gives 1000, kept.
  if (now <= 0 || (before > 0 && now * 2 < before)) {
    ::unlink(fresh.c_str());
    return FetchFailed(s, now <= 0
                              ? std::string("the list fetched holds no names")
                              : "the list fetched holds " + Names(now) +
                                    ", less than half of the " + std::to_string(before) + " kept");
  }
  // Moves the fresh file over the copy; errno is read right after it for the message.
  if (CommitEngineFile(fresh, path) != 1) {
    return FetchFailed(s, std::string("the copy could not be written: ") + std::strerror(errno));
  }
  // Recovery is announced only when a failure had been announced before.
  if (!s.lastError.empty()) {
    ShowMessage("The subscription " + s.source + " of the category " + s.category +
                " is fetched again");
  }
  s.lastError.clear();
  return 1;
}

// A missing copy is always stale, and `maxAgeSeconds` of 0 or less makes every copy stale.
// Otherwise a copy is stale once its age reaches the limit: with 86400, a copy 86399 seconds old
// is kept.
bool Stale(const Subscription& s, long maxAgeSeconds) {
  struct stat info {};
  if (::stat(CopyPath(s).c_str(), &info) != 0) return true;
  return maxAgeSeconds <= 0 || std::time(nullptr) - info.st_mtime >= maxAgeSeconds;
}

}  // namespace

int StartCategorySources(const std::string& shippedFolder) noexcept {
  try {
    const std::lock_guard<std::mutex> sources(g_sourcesMutex);
    g_sources.shippedFolder = shippedFolder;
    ReadSubscriptions();
    // Rebuild takes and releases EngineLock itself; the state is then read under a fresh
    // EngineLock, still inside g_sourcesMutex.
    const int read = Rebuild();
    const EngineGuard guard(EngineLock());
    LoadCategoryState();
    return read;
  } catch (...) {
    return -1;
  }
}

int AddSubscription(const std::string& category, const std::string& source) noexcept {
  try {
    // Checked before taking the mutex. A category may have several sources, but the same pair only
    // once.
    if (!ValidCategoryName(category) || !ValidListSource(source)) return -1;
    const std::lock_guard<std::mutex> sources(g_sourcesMutex);
    auto& list = g_sources.subscriptions;
    for (const Subscription& s : list) {
      if (s.category == category && s.source == source) return -1;
    }
    // Checked before Rebuild, because Rebuild always registers a subscription's category, after
    // which a new category could no longer be told from a known one.
    bool known = false;
    {
      const EngineGuard guard(EngineLock());
      const auto& names = CategoryNames();
      known = std::find(names.begin(), names.end(), category) != names.end();
    }
    // Added first so the file write includes it; on failure it is removed again, so memory matches
    // the file.
    list.push_back({category, source, {}, -1});
    if (!WriteSubscriptions()) {
      list.pop_back();
      return -1;
    }
    // An http source is still accepted; it only draws a warning.
    if (source.rfind("http://", 0) == 0) {
      ShowMessage("The subscription " + source + " of the category " + category +
                  " is fetched over plain http: anyone on the way can change the list. Use an "
                  "https address where the site has one.");
    }
    // A failed fetch keeps the subscription (returns 0). Rebuild still runs, so the category
    // becomes known and switchable.
    const int fetched = Fetch(list.back());
    Rebuild();
    // Only a category absent from the table before is switched on; an existing category keeps
    // whatever state was set for it.
    if (!known) {
      const EngineGuard guard(EngineLock());
      SetCategoryEnabled(category, true);
    }
    return fetched;
  } catch (...) {
    return -1;
  }
}

int RemoveSubscription(const std::string& category, const std::string& source) noexcept {
  try {
    const std::lock_guard<std::mutex> sources(g_sourcesMutex);
    auto& list = g_sources.subscriptions;
    const auto at = std::find_if(list.begin(), list.end(), [&](const Subscription& s) {
      return s.category == category && s.source == source;
    });
    if (at == list.end()) return -1;
    // Kept by value so it can be put back when the file cannot be rewritten.
    const Subscription gone = *at;
    list.erase(at);
    if (!WriteSubscriptions()) {
      list.push_back(gone);
      return -1;
    }
    ::unlink(CopyPath(gone).c_str());
    Rebuild();
    return 1;
  } catch (...) {
    return -1;
  }
}

int RefreshSubscriptions(long maxAgeSeconds) noexcept {
  try {
    // g_sourcesMutex is held across every download, so Add, Remove and Describe wait for the whole
    // refresh.
    const std::lock_guard<std::mutex> sources(g_sourcesMutex);
    int renewed = 0;
    for (Subscription& s : g_sources.subscriptions) {
      if (Stale(s, maxAgeSeconds)) renewed += Fetch(s);
    }
    // The table is rebuilt only when at least one copy was renewed.
    if (renewed > 0) Rebuild();
    return renewed;
  } catch (...) {
    return 0;
  }
}

std::string DescribeSubscriptions() noexcept {
  try {
    const std::lock_guard<std::mutex> sources(g_sourcesMutex);
    std::string text;
    for (const Subscription& s : g_sources.subscriptions) {
      const int64_t fetched = CopyTime(s);
      text += s.category + " " + s.source + ": ";
      if (fetched == 0) {
        text += "never fetched";
      } else {
        // `names` is clamped so that -1 (a copy the latest rebuild could not read) shows as 0
        // names.
        text += Names(std::max<int64_t>(s.names, 0)) + ", fetched " + TimeText(fetched);
      }
      if (!s.lastError.empty()) text += "; the latest try failed: " + s.lastError;
      if (s.source.rfind("http://", 0) == 0) text += " (plain http)";
      text += "\n";
    }
    // Drops the last newline, so one subscription gives one line with no line end.
    if (!text.empty()) text.pop_back();
    return text;
  } catch (...) {
    return {};
  }
}

// Takes no lock of its own; the caller holds EngineLock. Subscription categories pass the name
// check because Rebuild registers them in the table.
int SetCategory(const std::string& category, int enabled) noexcept {
  if (enabled != 0 && enabled != 1) return -1;
  const auto& names = CategoryNames();
  if (std::find(names.begin(), names.end(), category) == names.end()) return -1;
  return SetCategoryEnabled(category, enabled == 1);
}

void StartSubscriptionRefresh() noexcept {
  try {
    // Stops and joins any running thread first, so at most one refresh thread exists.
    StopSubscriptionRefresh();
    g_refresh.stop = false;
    g_refresh.thread = std::thread([] {
      std::unique_lock<std::mutex> lock(g_refresh.mutex);
      // The first wait is one minute; after each refresh the wait becomes one hour.
      auto wait = std::chrono::minutes(1);  // the first look soon after start-up
      // The predicate makes wait_for return true as soon as `stop` is set, which ends the loop;
      // spurious wakeups are absorbed by it.
      while (!g_refresh.wake.wait_for(lock, wait, [] { return g_refresh.stop; })) {
        // Unlocked during the refresh so Stop can set the flag without waiting for downloads;
        // Stop's join still waits for the refresh in progress.
        lock.unlock();
        RefreshSubscriptions(kRefreshAgeSeconds);
        lock.lock();
        wait = std::chrono::hours(1);
      }
    });
  } catch (...) {
    ShowMessage("the daily refresh of subscribed lists could not start");
  }
}

void StopSubscriptionRefresh() noexcept {
  {
    // `stop` is set under the mutex before notifying, so the thread cannot miss it between its
    // check and its wait.
    const std::lock_guard<std::mutex> lock(g_refresh.mutex);
    g_refresh.stop = true;
  }
  g_refresh.wake.notify_all();
  if (g_refresh.thread.joinable()) g_refresh.thread.join();
}

void CategorySourcesStartState() noexcept {
  // The thread is stopped before the state is cleared, so no refresh runs against the emptied
  // list.
  StopSubscriptionRefresh();
  const std::lock_guard<std::mutex> sources(g_sourcesMutex);
  g_sources = CategorySourcesState{};
}

}  // namespace qm
