// category_sources.h: where the categories' entries come from: the shipped lists' folder and the
// administrator's subscriptions (an https URL or a local file read into a category, downloaded
// again daily). The table is always built from all of them off the EngineLock and put in place
// under it.
//
// The subscriptions are kept in the file "subscriptions" of the workspace's temp folder, one
// "CATEGORY SOURCE" a line; each one's last good copy beside it, "subscription-CATEGORY-HASH.txt".
// A fetch that fails, or brings a list of less than half the entries of the copy kept, leaves the
// copy as it is and says so (MessageBoxShow) once per run of the same failure, and what stays in
// force: the copy of a given time, or nothing when the source was never fetched. An http source
// is fetched too, with a warning when it is added.
//
// The functions take EngineLock themselves where they need it: the caller must not hold it.
#pragma once

#include <string>

namespace qm {

// Start of the categories in a host: remembers `shippedFolder`, reads the subscriptions and their
// copies (no download), builds and installs the table and reads the enabled set (a first start
// enables adult and doh). Returns the number of shipped lists read, -1 when the folder cannot be
// read.
int StartCategorySources(const std::string& shippedFolder) noexcept;

// Adds `source` (an https or http URL, or an absolute path of a file every user may read) to
// `category`,
// fetches it and rebuilds the table. A new category is enabled. 1 added and read; 0 added, but
// the fetch failed (tried again at the next refresh); -1 refused (a bad category name or source,
// already subscribed, or the subscriptions file cannot be written).
int AddSubscription(const std::string& category, const std::string& source) noexcept;

// One line per subscription, in the order they were added: "CATEGORY SOURCE: N names, fetched
// 2026-12-14 21:05 UTC", or "...: never fetched", then "; the latest try failed: WHY" when the
// latest fetch since the service started failed, and " (plain http)" for an http source. Empty
// when there is none.
std::string DescribeSubscriptions() noexcept;

// Removes a subscription and its copy, then rebuilds the table. 1 removed; -1 no such one.
int RemoveSubscription(const std::string& category, const std::string& source) noexcept;

// Fetches every subscription whose copy is missing or older than `maxAgeSeconds` (0: all), then
// rebuilds the table when one changed. Returns the number of copies renewed.
int RefreshSubscriptions(long maxAgeSeconds) noexcept;

// Switches `category` on (enabled 1) or off (0): a category of the table, or of a subscription.
// 1 done; 0 the state file could not be written (the change holds); -1 no such category or
// `enabled` not 0 or 1. Caller holds EngineLock.
int SetCategory(const std::string& category, int enabled) noexcept;

// A thread that refreshes copies older than a day, looking every hour; Stop ends it (the
// service). Safe to call Stop without Start.
void StartSubscriptionRefresh() noexcept;
void StopSubscriptionRefresh() noexcept;

// Back to the start state: no shipped folder, no subscriptions (tests).
void CategorySourcesStartState() noexcept;

}  // namespace qm
