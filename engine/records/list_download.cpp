// list_download.cpp: https downloads with libcurl and copies of local files.
#include "engine/records/list_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/support/workspace.h"

namespace qm {
namespace {

// The longest source, in bytes, that ValidListSource accepts; a longer one is refused before any
// file is created.
constexpr size_t kSourceMax = 2048;

// Shared by Download, as libcurl's write target, and by CopyLocal: the descriptor of the copy, the
// bytes written so far, the cap, and which of two ways the writing stopped, so that each caller
// can word its error.
struct Sink {
  int fd = -1;
  int64_t written = 0;
  int64_t cap = 0;
  // Set when a chunk would carry the copy past `cap`; `failed` is set when write() reports an
  // error or writes nothing.
  bool tooLarge = false;
  bool failed = false;
};

// libcurl's write callback: returning anything other than `n` makes libcurl end the transfer with
// an error. The cap is tested before any byte of the chunk is written: with cap 512 MiB, 16 bytes
// short of it, a 32-byte chunk is refused whole.
size_t WriteBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->written + static_cast<int64_t>(n) > sink->cap) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  // write() may take fewer bytes than asked, so the loop resumes at `done`; an EINTR is retried,
  // and a result of 0 counts as failure so that the loop cannot spin.
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  sink->written += static_cast<int64_t>(n);
  return n;
}

int Download(const std::string& url, int fd, std::string* error) noexcept {
  // A function-local static, so curl_global_init runs once, at the first download; a failure is
  // kept and every later call fails with the same message.
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialized) {
    *error = "the download library could not start";
    return 0;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    *error = "out of memory";
    return 0;
  }
  const ListDownloadLimits& limits = DownloadLimits();
  // Two size checks share one cap: libcurl's own (CURLOPT_MAXFILESIZE_LARGE below) and the sink's
  // count of bytes written; either one is reported as too large.
  Sink sink{fd, 0, limits.maxBytes};
  // libcurl writes its detailed text here on failure; it starts empty, so an empty buffer means no
  // detail and the text of curl_easy_strerror is used instead.
  char message[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An http source may be sent on to https; an https one never falls back to http.
  const bool plain = url.rfind("http://", 0) == 0;
  // The same set governs the first request and every redirect: https only for an https source,
  // http or https for an http one.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
  // Redirects are followed up to 5 times; a longer chain fails and is worded by the last, general
  // branch.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // With 1L the peer's certificate must verify; with 2L its name must also match the host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, limits.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.seconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  // So that the time-outs set above do not rely on signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An HTTP status of 400 or more ends the transfer as CURLE_HTTP_RETURNED_ERROR, instead of
  // saving the server's error page as the list.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // gzip and the others, decoded
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillmesh-lists");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl);
  // Read before the handle is freed on the next line; it stays 0 when no response arrived.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code == CURLE_OK && !sink.failed) return 1;
  // The sink's flags are tested before libcurl's codes because a refused chunk reaches libcurl
  // only as a write error, not as a size error.
  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    *error = "larger than " + std::to_string(limits.maxBytes >> 20) + " MiB";
  } else if (sink.failed) {
    *error = std::string("cannot write the copy: ") + std::strerror(errno);
  } else if (code == CURLE_HTTP_RETURNED_ERROR) {
    *error = "the server answered HTTP " + std::to_string(status) +
             (status == 404   ? " (no such file there)"
              : status == 403 ? " (forbidden)"
                              : "");
  } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
    *error = "the host name is not known";
  } else if (code == CURLE_COULDNT_CONNECT) {
    *error = "nothing answers at that address";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    *error = "no answer in time";
  } else if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
             code == CURLE_SSL_CONNECT_ERROR) {
    *error = std::string("the server's certificate is not trusted or TLS failed (") +
             (message[0] != '\0' ? message : curl_easy_strerror(code)) + ")";
  } else {
    *error = message[0] != '\0' ? message : curl_easy_strerror(code);
  }
  return 0;
}

// Copies a local file that every user may read (so the service discloses nothing its
// administrator could not read already); never through a symbolic link, never a FIFO.
int CopyLocal(const std::string& path, int out, std::string* error) noexcept {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // waiting on a FIFO that has no writer; fstat then refuses anything that is not a regular file.
  const int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    *error = std::strerror(errno);
    return 0;
  }
  struct stat info {};
  int done = 0;
  // fstat checks the descriptor already opened, so the type, mode and size tested belong to the
  // very file that is read.
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "not a regular file";
  } else if ((info.st_mode & S_IROTH) == 0) {
    *error = "not readable by every user";
  } else if (info.st_size > DownloadLimits().maxBytes) {
    *error = "larger than " + std::to_string(DownloadLimits().maxBytes >> 20) + " MiB";
  } else {
    // The cap is applied again while reading: a file that was within the cap at fstat but grew
    // afterwards is stopped by WriteBody.
    Sink sink{out, 0, DownloadLimits().maxBytes};
    char buffer[1 << 16];
    ssize_t n = 0;
    while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
      if (WriteBody(buffer, 1, static_cast<size_t>(n), &sink) != static_cast<size_t>(n)) break;
    }
    // Succeeds only when read() reached end of file; a read error (-1), or a refused write that
    // left the loop with `n` above 0, gives 0.
    done = n == 0 ? 1 : 0;
    if (!done) *error = sink.tooLarge ? "grew too large while read" : std::strerror(errno);
  }
  ::close(in);
  return done;
}

}  // namespace

// One set of limits per process, built on the first call; callers change it through the reference.
ListDownloadLimits& DownloadLimits() noexcept {
  static ListDownloadLimits limits;
  return limits;
}

bool ValidListSource(const std::string& source) noexcept {
  if (source.empty() || source.size() > kSourceMax) return false;
  for (const char c : source) {
    // Control characters, the blank, DEL and every byte above 0x7f refuse the source.
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
  }
  if (source.rfind("https://", 0) == 0) return source.size() > 8;
  if (source.rfind("http://", 0) == 0) return source.size() > 7;
  return source[0] == '/';
}

int FetchList(const std::string& source, const std::string& path, std::string* error) noexcept {
  try {
    if (!ValidListSource(source)) {
      *error = "not an http or https URL or an absolute path";
      return 0;
    }
    const int fd = OpenEngineFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
      *error = "cannot create " + path + ": " + std::strerror(errno);
      return 0;
    }
    // ValidListSource has already ensured that a source beginning with '/' is an absolute path and
    // that anything else is an http or https URL.
    const int done = source[0] == '/' ? CopyLocal(source, fd, error) : Download(source, fd, error);
    // The copy is synced before it is reported as fetched; the sync runs even after a failure, and
    // its result is then not used.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (done == 1 && synced) return 1;
    if (done == 1) *error = std::string("cannot write the copy: ") + std::strerror(errno);
    ::unlink(path.c_str());
    return 0;
  } catch (...) {
    *error = "out of memory";
    return 0;
  }
}

}  // namespace qm
