// workspace.cpp: workspace paths and the private modes of the engine's folder and files.
#include "engine/support/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qm {
namespace {
WorkspacePaths g_paths;
}  // namespace

int BuildWorkspace(const std::string& tempPath) noexcept {
  try {
    WorkspacePaths paths;
    paths.tempFolder = tempPath + "/temp";
    paths.usersFile = paths.tempFolder + "/userfile";
    paths.settingsFile = paths.tempFolder + "/globalfile";
    paths.urlLogFile = paths.tempFolder + "/url_file";
    paths.domainBase = paths.tempFolder + "/domain_data";
    g_paths = std::move(paths);
  } catch (...) {
    return 0;
  }
  if (::mkdir(g_paths.tempFolder.c_str(), 0700) != 0 && errno != EEXIST) return 0;
  struct stat info {};
  return ::stat(g_paths.tempFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

const WorkspacePaths& Workspace() noexcept { return g_paths; }

std::FILE* CreateEngineFile(const std::string& path) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

int SyncFolder(const std::string& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok ? 1 : 0;
}

int CommitEngineFile(const std::string& fresh, const std::string& path) noexcept {
  const int fd = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(fresh.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(fresh.c_str());
    errno = error;
    return 0;
  }
  const size_t slash = path.rfind('/');
  try {
    SyncFolder(slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1));
  } catch (...) {
  }
  return 1;
}

int ReplaceEngineFile(const std::string& path, const void* data, size_t size) noexcept {
  try {
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    std::FILE* file = CreateEngineFile(fresh);
    if (file == nullptr) return 0;
    bool ok = std::fwrite(data, 1, size, file) == size;
    int error = errno;
    if (std::fclose(file) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (!ok) {
      ::unlink(fresh.c_str());
      errno = error;
      return 0;
    }
    return CommitEngineFile(fresh, path);
  } catch (...) {
    return 0;
  }
}

}  // namespace qm
