// workspace.h: the five paths of the engine's workspace, built once from the host's folder.
#pragma once

#include <cstdio>
#include <string>

namespace qm {

struct WorkspacePaths {
  std::string tempFolder;    // <TempPath>/temp, body files live here
  std::string usersFile;     // <TempPath>/temp/userfile
  std::string settingsFile;  // <TempPath>/temp/globalfile
  std::string urlLogFile;    // <TempPath>/temp/url_file
  std::string domainBase;    // <TempPath>/temp/domain_data
};

// Builds the paths from `tempPath` (any length) and creates the temp folder with mode 0700; an
// existing folder of the engine's own user is made 0700 too. The folder and every folder above
// it are checked, as a secure shell daemon checks the paths it trusts: each must belong to root
// or to the user the process runs as and be writable by no one else, except a folder that is
// sticky (as /tmp) holding an entry of that user or root. A folder that is a symbolic link or
// fails the check is refused: the host's message callback is told why, and the paths are set
// where nothing can be created (below /dev/null), so that nothing of the engine is read from or
// written to it. The checked temp folder stays open: state files are opened relative to it
// (OpenEngineFile). Returns 1 when the folder is usable, 0 when it could not be created (or is not
// a folder), -1 when it is refused: no host starts the engine on a refused folder, whose state
// could be another user's.
int BuildWorkspace(const std::string& tempPath) noexcept;

// Start-up check of the state files in the temp folder, before any of them is opened: each one
// present must be a regular file (not a symbolic link, FIFO, device or folder). Returns 1 all
// fine (or missing); 0 one is not, and the host's message callback is told which.
int CheckStateFiles() noexcept;

// Opens an engine file safely: never through a symbolic link at the last step, never blocking
// on a FIFO, and only a regular file. A file in the temp folder is opened relative to the folder
// BuildWorkspace checked and keeps open. `flags` as for open(2) (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC are added); `mode` for a created file. Returns the descriptor, or -1 with errno
// (ELOOP a symbolic link, EINVAL not a regular file).
int OpenEngineFile(const std::string& path, int flags, unsigned mode = 0600) noexcept;

// The paths built by the latest BuildWorkspace; empty strings before the first one.
const WorkspacePaths& Workspace() noexcept;

// Creates a file for writing (truncating it) with mode 0600, the mode of every engine file.
// Returns a stdio stream or nullptr.
std::FILE* CreateEngineFile(const std::string& path) noexcept;

// Puts a file written beside `path` in its place: flushes `fresh` to disk, renames it over `path`
// and flushes the folder, so that after a crash or a power loss `path` holds either its old bytes
// or all of the new ones. Returns 1 done; 0 failed (errno says why; `fresh` is removed and `path`
// is untouched).
int CommitEngineFile(const std::string& fresh, const std::string& path) noexcept;

// Replaces `path` with `size` bytes of `data` through "<path>.new" and CommitEngineFile.
// Returns 1 replaced; 0 failed (errno says why; `path` is untouched).
int ReplaceEngineFile(const std::string& path, const void* data, size_t size) noexcept;

// Flushes a folder's entries (a created, renamed or removed file) to disk. Returns 1 done, 0 not.
int SyncFolder(const std::string& folder) noexcept;

}  // namespace qm
