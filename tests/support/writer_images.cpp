/*
 * Writes disk images into the temporary folder under names that carry the process id, and removes
 * them when the test program ends. WriteWriterImage notes each path in a global test environment,
 * whose TearDown deletes the files noted.
 */
#include "tests/support/writer_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

namespace refsdig::test {
namespace {

class RemoveImages final : public testing::Environment {
 public:
  void TearDown() override {
    for (const auto& path : written) std::filesystem::remove(path);
  }
  std::set<std::filesystem::path> written;
};

// The function's static registers a single environment, on the first call, so a program that
// writes no image adds none.
RemoveImages& Images() {
  // Owned by the test framework once registered.
  static RemoveImages* images =
      static_cast<RemoveImages*>(testing::AddGlobalTestEnvironment(new RemoveImages));
  return *images;
}

}  // namespace

std::filesystem::path WriterImagePath(const std::string& prefix, const std::string& name) {
  return std::filesystem::path(testing::TempDir()) /
         ("refsdig_" + prefix + "_" + std::to_string(::getpid()) + "_" + name + ".img");
}

mkimage::Manifest WriteWriterImage(const mkimage::DiskDescription& disk, const std::string& prefix,
                                   const std::string& name) {
  const std::filesystem::path path = WriterImagePath(prefix, name);
  // Noted before writing, so that a file left behind by a failed write is removed too; removing a
  // path that was never created does no harm.
  Images().written.insert(path);
  const mkimage::WriteOutcome out = mkimage::WriteImage(disk, path, false);
  EXPECT_TRUE(out) << out.error;
  return out ? *out.manifest : mkimage::Manifest{};
}

mkimage::FileDescription WriterFile(std::string name, std::uint64_t size, std::uint32_t fragments,
                                    mkimage::ExtentForm form, mkimage::ItemState state) {
  mkimage::FileDescription file;
  file.name = std::move(name);
  file.size = size;
  file.fragments = fragments;
  file.extent_form = form;
  file.state = state;
  return file;
}

}  // namespace refsdig::test
