// Disks from the image writer for end-to-end tests. Test cases run as
// processes of their own, side by side: each writes its images under names
// of its own (the process id) and removes them when it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/image_writer.h"

namespace refsdig::test {

// Where the image `name` of the running test program lies; `prefix` tells
// programs apart in listings of the temporary folder.
std::filesystem::path WriterImagePath(const std::string& prefix, const std::string& name);

// Writes `disk` at that path (without the manifest file) and returns its
// manifest; a failed write fails the test and gives an empty manifest. The
// image is removed when the test program ends.
mkimage::Manifest WriteWriterImage(const mkimage::DiskDescription& disk, const std::string& prefix,
                                   const std::string& name);

// g++ warns about designated initializers that leave members out, so files
// are described field by field.
mkimage::FileDescription WriterFile(std::string name, std::uint64_t size,
                                    std::uint32_t fragments = 1,
                                    mkimage::ExtentForm form = mkimage::ExtentForm::kAuto,
                                    mkimage::ItemState state = mkimage::ItemState::kLive);

}  // namespace refsdig::test
