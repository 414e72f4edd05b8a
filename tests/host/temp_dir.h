// A fresh directory under the system's temporary one, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace refsdig::host::test {

// Owns one uniquely named directory for the lifetime of a test: the constructor creates it, tests
// build paths inside it, and the destructor removes it with its contents. The two free functions
// write and read whole files as raw bytes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "refsdig-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the path is taken afterwards. On failure
    // it stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace refsdig::host::test
