// Disks made by the image writer for the tests that run the program: the
// image in a scratch folder and the writer's manifest of what it holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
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

inline std::unique_ptr<WriterDisk> WriteDisk(const mk::DiskDescription& spec,
                                             const std::string& name = "disk.img") {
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

constexpr std::uint64_t kWriterBlock = 16384;

// What recovery must call a deleted file whose blocks the writer gave to a
// newer one: "overwritten" when the newer file covers all of its blocks.
inline std::string OverwrittenStatus(const mk::ManifestVolume& volume,
                                     const mk::ManifestItem& item) {
  const mk::ManifestItem* newer = mk::FindItem(volume, item.reused_by);
  if (!newer) return "no newer file in the manifest";
  std::set<std::uint64_t> taken;
  for (const mk::Run& run : newer->runs)
    for (std::uint64_t b = 0; b < run.block_count; ++b) taken.insert(run.first_block + b);
  std::uint64_t blocks = 0;
  std::uint64_t covered = 0;
  for (const mk::Run& run : item.runs)
    for (std::uint64_t b = 0; b < run.block_count && blocks * kWriterBlock < item.size;
         ++b, ++blocks)
      covered += taken.count(run.first_block + b);
  return covered == blocks ? "overwritten" : "partly overwritten";
}

}  // namespace refsdig::host::test
