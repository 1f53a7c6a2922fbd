// list_download.h: fetching a list of names from where an administrator subscribed it: an https
// URL (libcurl: the server's certificate verified, redirects only to https, a size cap and a
// time-out), an http URL (the same, but anyone on the way can change what comes; redirects to
// http or https), or a file of this host that every user may read.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

struct ListDownloadLimits {
  int64_t maxBytes = int64_t{512} << 20;  // a list larger than this is refused
  long seconds = 300;                     // the whole transfer
  long connectSeconds = 30;
  std::string caFile;  // trusted certificates; empty: the system's
};

// The limits every fetch uses (tests narrow them, or trust their own certificate).
ListDownloadLimits& DownloadLimits() noexcept;

// 1 when `source` is one this unit can fetch: "https://" or "http://" and printable ASCII without
// blanks, at most 2048 bytes, or an absolute path.
bool ValidListSource(const std::string& source) noexcept;

// Fetches `source` into the engine file `path` (created or truncated, mode 0600). Returns 1
// fetched; 0 not, with the reason in words in `*error` ("the server answered HTTP 404 (no such
// file there)", "the host name is not known", "the server's certificate is not trusted ...");
// the file is then removed.
int FetchList(const std::string& source, const std::string& path, std::string* error) noexcept;

}  // namespace qm
