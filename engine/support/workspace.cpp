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

}  // namespace qm
