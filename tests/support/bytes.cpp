/*
 * Finds the folder of real ReFS structures beside the source tree and reads single files from it
 * whole; a missing folder gives no path, and a missing file gives no bytes.
 */
#include "tests/support/bytes.h"

#include <fstream>
#include <iterator>

namespace refsdig::test {

std::optional<std::filesystem::path> RealFixturesFolder() {
  const std::filesystem::path folder =
      std::filesystem::path(REFSDIG_SOURCE_DIR) / ".." / "shared" / "fixtures" / "refs-v1";
  std::error_code error;
  // With the error_code overload, a folder that cannot be examined counts as absent instead of
  // throwing.
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::vector<std::uint8_t> ReadRealFixture(const std::string& name) {
  const auto folder = RealFixturesFolder();
  if (!folder) return {};
  std::ifstream in(*folder / name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace refsdig::test
