// The real ReFS 3.x structures kept beside the checkout, for the 3.x tests;
// a test skips, saying why, when they are absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace refsdig::test {

inline std::filesystem::path V3FixturesFolder() {
  return std::filesystem::path(REFSDIG_SOURCE_DIR) / ".." / "shared" / "fixtures" / "refs-v3";
}

// The file's bytes; empty when the folder or the file is missing.
inline std::vector<std::uint8_t> ReadV3Fixture(const std::string& name) {
  std::ifstream in(V3FixturesFolder() / name, std::ios::binary);
  if (!in) return {};
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace refsdig::test

#define REQUIRE_V3_FIXTURE(bytes) \
  if ((bytes).empty())            \
  GTEST_SKIP() << "real 3.x structures not found beside the checkout (../shared/fixtures/refs-v3)"
