// test_workspace.cpp: temporary folders and test data paths for the unit tests.
#include "tests/common/test_workspace.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qm::test {

TempDir::TempDir() {
  // `mkdtemp` replaces the trailing XXXXXX in place and creates the folder, which is why the
  // pattern is kept in a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TestDataPath(const std::string& relative) {
  // QM_TESTDATA_DIR is a macro that must be defined when this file is compiled.
  return std::string(QM_TESTDATA_DIR) + "/" + relative;
}

std::string ReadFileBytes(const std::string& path) {
  // A file that cannot be opened leaves the stream failed, so the iterators meet at once and the
  // result is empty.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qm::test
