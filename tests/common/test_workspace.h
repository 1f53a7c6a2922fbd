// test_workspace.h: a fresh temporary folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace qm::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Path of a file below the shared test data folder.
std::string TestDataPath(const std::string& relative);

// Whole contents of a file, or an empty string.
std::string ReadFileBytes(const std::string& path);

}  // namespace qm::test
