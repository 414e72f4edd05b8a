// Builder API of the image writer: describe a disk with one or more ReFS
// (version 1) volumes as plain structures, write it as a sparse image file,
// and get back its manifest, the ground truth of what was written.
//
//   using namespace refsdig::mkimage;
//   DiskDescription disk;                             // 512-byte sectors
//   VolumeDescription& volume = disk.volumes.emplace_back();
//   volume.first_sector = 2048;
//   volume.sector_count = 64 * 1024 * 1024 / 512;     // 64 MiB
//   volume.label = "Data";
//   DirectoryDescription& docs = volume.root.directories.emplace_back();
//   docs.name = "Documents";
//   docs.files.push_back({.name = "a.txt", .size = 100000, .fragments = 3});
//   docs.files.push_back({.name = "old.txt", .size = 10,
//                         .state = ItemState::kDeletedInSlack});
//   WriteOutcome out = WriteImage(disk, "/tmp/t.img");   // also /tmp/t.manifest.json
//   if (!out) FAIL() << out.error;
//   const ManifestItem* a = FindItem(out.manifest->volumes[0], "/Documents/a.txt");
//   // a->runs, a->sha256, a->record_value, a->entry_blocks ...
//
// Layout the writer follows (beside what readers check):
// - block 30 is the superblock; the metadata blocks follow it in one region,
//   children before the blocks that refer to them: each directory's table
//   (deleted ones too) with the child extent blocks of its files, stale
//   copies, the volume table 0x500 and tables 0x520 and 0x530, the object
//   table, the five system tables (1, 3, 12, 13, 14), the two checkpoints
//   (the first the newer); file data follows the metadata; fragments of one
//   file are one free block apart;
// - both checkpoints list the object table first, then the system tables;
// - every tree node carries its true level and root/branch flags; roots carry
//   a 56-byte table header, other nodes an 8-byte one;
// - a directory's entries are its metadata entry (key 0x10), then files, then
//   sub-directory links, names ordered with ASCII letters folded;
// - deleted entries keep their place among the live ones in the entry area,
//   out of the key index;
// - no metadata block starts in the disk's last 31 sectors unless allowed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/description.h"
#include "tools/manifest.h"
#include "tools/presets.h"

namespace refsdig::mkimage {

struct WriteOutcome {
  std::optional<Manifest> manifest{};
  std::string error{};  // set when manifest is none
  explicit operator bool() const { return manifest.has_value(); }
};

// Writes the image (replacing the file) and, when asked, the manifest JSON at
// ManifestPathFor(image). Never throws; a bad description gives an error message.
WriteOutcome WriteImage(const DiskDescription& disk, const std::filesystem::path& image,
                        bool write_manifest_json = true);

}  // namespace refsdig::mkimage
