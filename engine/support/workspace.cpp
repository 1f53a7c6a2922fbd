// workspace.cpp: workspace paths and the private modes of the engine's folder and files.
#include "engine/support/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/support/messages.h"

namespace qm {
namespace {
struct WorkspaceState {
  WorkspacePaths paths;
  int folderFd = -1;  // the checked temp folder, open while the paths name it
};
WorkspaceState g_workspace;
WorkspacePaths& g_paths = g_workspace.paths;

// The state files start-up checks before any is opened.
constexpr const char* kStateFiles[] = {"userfile",      "globalfile",   "globalfile.good",
                                       "url_file",      "url_file-wal", "url_file-shm",
                                       "domain_data.0", "domain_data.1"};

void CloseFolder() noexcept {
  if (g_workspace.folderFd >= 0) ::close(g_workspace.folderFd);
  g_workspace.folderFd = -1;
}

bool TrustedOwner(uid_t owner) noexcept { return owner == 0 || owner == ::geteuid(); }

// Checks the folders from "/" down to `folder` (an absolute path without links), each opened
// below the one before without following a link: each must belong to root or to this user, and
// one that others may write into must be sticky (then only an entry's owner, checked at the next
// step, can rename or remove that entry). Returns nullptr when all are fine, else why not, with
// the folder at fault in `*which`.
const char* CheckFolderChain(const std::string& folder, std::string* which) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string at = "/";
  size_t begin = 1;
  const char* why = nullptr;
  while (why == nullptr) {
    *which = at;
    struct stat info {};
    if (fd < 0) {
      why = errno == ELOOP || errno == ENOTDIR ? "is a symbolic link or not a folder"
                                               : "cannot be opened";
    } else if (::fstat(fd, &info) != 0) {
      why = "cannot be checked";
    } else if (!TrustedOwner(info.st_uid)) {
      why = "belongs to another user";
    } else if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0) {
      why = "is writable by other users";
    }
    if (why != nullptr || begin >= folder.size()) break;
    size_t end = folder.find('/', begin);
    if (end == std::string::npos) end = folder.size();
    const std::string name = folder.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    at += (at.size() > 1 ? "/" : "") + name;
  }
  if (fd >= 0) ::close(fd);
  return why;
}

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
  CloseFolder();
  try {
    g_paths = PathsBelow(kRefusedFolder);
    ShowMessage("The workspace folder " + folder + " " + why + "; the engine does not start on it");
  } catch (...) {
  }
  return -1;
}
}  // namespace

int BuildWorkspace(const std::string& tempPath) noexcept {
  CloseFolder();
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
    const int error = errno;
    struct stat entry {};
    if (::lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      return Refuse(folder, "is a symbolic link");
    }
    if (error == EACCES || error == EPERM) {
      return Refuse(folder, "cannot be opened by this user (it belongs to another)");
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
  if (result != 1) {
    ::close(fd);
    return result;
  }
  // Every folder above, by its real path: a link the host's own path holds is followed once here,
  // then each step is opened without following one.
  try {
    char* real = ::realpath(folder.c_str(), nullptr);
    const std::string resolved = real != nullptr ? real : "";
    std::free(real);
    std::string which;
    const char* why = resolved.empty() ? "cannot be resolved" : CheckFolderChain(resolved, &which);
    if (why != nullptr) {
      ::close(fd);
      return Refuse(which == resolved ? folder : folder + " (at " + which + ")", why);
    }
  } catch (...) {
    ::close(fd);
    return 0;
  }
  g_workspace.folderFd = fd;
  return 1;
}

int CheckStateFiles() noexcept {
  if (g_workspace.folderFd < 0) return 1;  // nothing of the engine is opened there
  for (const char* name : kStateFiles) {
    struct stat info {};
    if (::fstatat(g_workspace.folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) continue;
    try {
      ShowMessage("The state file " + g_paths.tempFolder + "/" + name +
                  " is not a regular file (a link, a FIFO, a device or a folder); the engine "
                  "does not start until it is removed");
    } catch (...) {
    }
    return 0;
  }
  return 1;
}

int OpenEngineFile(const std::string& path, int flags, unsigned mode) noexcept {
  flags |= O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  const size_t slash = path.rfind('/');
  if (g_workspace.folderFd >= 0 && slash != std::string::npos &&
      path.compare(0, slash, g_paths.tempFolder) == 0 && slash == g_paths.tempFolder.size()) {
    fd = ::openat(g_workspace.folderFd, path.c_str() + slash + 1, flags, mode);
  } else {
    fd = ::open(path.c_str(), flags, mode);
  }
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Blocking again for the reads and writes of a regular file (no effect on them anyway).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const WorkspacePaths& Workspace() noexcept { return g_paths; }

std::FILE* CreateEngineFile(const std::string& path) noexcept {
  const int fd = OpenEngineFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  const int fd = OpenEngineFile(fresh, O_RDONLY);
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
