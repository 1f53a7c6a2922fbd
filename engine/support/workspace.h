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

// Builds the paths from `tempPath` (any length) and creates the temp folder with mode 0700.
// Returns 1 when the folder exists afterwards, 0 when it could not be created (not an error
// for start-up: file operations in it then fail as their units describe).
int BuildWorkspace(const std::string& tempPath) noexcept;

// The paths built by the latest BuildWorkspace; empty strings before the first one.
const WorkspacePaths& Workspace() noexcept;

// Creates a file for writing (truncating it) with mode 0600, the mode of every engine file.
// Returns a stdio stream or nullptr.
std::FILE* CreateEngineFile(const std::string& path) noexcept;

}  // namespace qm
