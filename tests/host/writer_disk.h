// Disks made by the image writer for the tests that run the program: the
// image in a scratch folder and the writer's manifest of what it holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/host/temp_dir.h"
#include "tools/image_writer.h"

namespace refsdig::host::test {

namespace mk = refsdig::mkimage;

struct WriterDisk {
  TempDir dir;
  std::filesystem::path image;
  mk::Manifest manifest;

  [[nodiscard]] std::string Image() const { return image.string(); }
  [[nodiscard]] std::string Offset(std::size_t volume) const {
    return std::to_string(manifest.volumes.at(volume).first_sector);
  }
  [[nodiscard]] std::uint64_t VolumeByte(std::size_t volume) const {
    return manifest.volumes.at(volume).first_sector * manifest.sector_size;
  }
};

inline std::unique_ptr<WriterDisk> WriteDisk(const mk::DiskSpec& spec, const std::string& name = "disk.img") {
  auto disk = std::make_unique<WriterDisk>();
  disk->image = disk->dir / name;
  const mk::WriteOutcome outcome = mk::WriteImage(spec, disk->image);
  if (!outcome) {
    ADD_FAILURE() << "the image writer failed: " << outcome.error;
    return nullptr;
  }
  disk->manifest = *outcome.manifest;
  return disk;
}

// The attribute bits a search reports for an item the writer stored.
inline std::uint16_t ReportedAttributes(const mk::ManifestItem& item) {
  const std::uint16_t kept = item.attributes & 0x37;
  return item.type == mk::ItemType::kDirectory ? kept | 0x10 : kept;
}

}  // namespace refsdig::host::test
