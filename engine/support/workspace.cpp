// workspace.cpp: workspace paths and the private modes of the engine's folder and files.
#include "engine/support/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/support/messages.h"

namespace qm {
namespace {
WorkspacePaths g_paths;

// A refused folder is replaced by this prefix: below a device file nothing can be opened or
// created, so every file operation of the engine fails as its unit describes.
constexpr const char* kRefusedFolder = "/dev/null/temp";

WorkspacePaths PathsBelow(const std::string& folder) {
  WorkspacePaths paths;
  paths.tempFolder = folder;
  paths.usersFile = folder + "/userfile";
  paths.settingsFile = folder + "/globalfile";
  paths.urlLogFile = folder + "/url_file";
  paths.domainBase = folder + "/domain_data";
  return paths;
}

int Refuse(const std::string& folder, const char* why) noexcept {
  try {
    g_paths = PathsBelow(kRefusedFolder);
    ShowMessage("The workspace folder " + folder + " " + why + "; it is not used");
  } catch (...) {
  }
  return 0;
}
}  // namespace

int BuildWorkspace(const std::string& tempPath) noexcept {
  std::string folder;
  try {
    folder = tempPath + "/temp";
    g_paths = PathsBelow(folder);
  } catch (...) {
    return 0;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return 0;
  // Checked on the folder itself, opened without following a link, so that what is checked
  // is what gets its mode.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat entry {};
    if (::lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      return Refuse(folder, "is a symbolic link");
    }
    return 0;  // not a folder: file operations in it fail
  }
  struct stat info {};
  int result = 0;
  if (::fstat(fd, &info) == 0) {
    if (info.st_uid != ::geteuid()) {
      result = Refuse(folder, "belongs to another user");
    } else {
      if ((info.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
      result = 1;
    }
  }
  ::close(fd);
  return result;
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
