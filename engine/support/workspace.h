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
// existing folder of the engine's own user is made 0700 too. A folder that is a symbolic link or
// belongs to another user is refused: the host's message callback is told why, and the paths
// are set where nothing can be created (below /dev/null), so that nothing of the engine is read
// from or written to it. Returns 1 when the folder is usable, 0 when it is refused or could not
// be created (not an error for start-up: file operations then fail as their units describe).
int BuildWorkspace(const std::string& tempPath) noexcept;

// The paths built by the latest BuildWorkspace; empty strings before the first one.
const WorkspacePaths& Workspace() noexcept;

// Creates a file for writing (truncating it) with mode 0600, the mode of every engine file.
// Returns a stdio stream or nullptr.
std::FILE* CreateEngineFile(const std::string& path) noexcept;

}  // namespace qm
