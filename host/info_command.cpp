// `refsdig info IMAGE [-o SECTORS]`: the boot sector and geometry of the
// volume at the offset, or why there is none.
#include <array>

#include <fmt/format.h>

#include "host/boot_sector.h"
#include "host/command_line.h"
#include "host/exit_code.h"

namespace refsdig::host {
namespace {

struct InfoOptions {
  ImageOptions image;
};

// Prints what is known as it goes: the image's own lines come out before the boot sector is read,
// so they appear even when no volume is found. Findings go to stdout and refusals to stderr.
int RunInfo(const InfoOptions& options) {
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  const std::optional<std::uint64_t> at = OffsetBytes(options.image, *image);
  if (!at) return kExitFailure;
  const std::uint64_t offset = *at;
  fmt::print("Image           {} ({}, {})\n", options.image.image, image->Kind(), FormatBytes(image->Size()));
  if (const std::optional<std::uint32_t> native = image->NativeSectorSize())
    fmt::print("Image sectors   {} bytes\n", *native);
  std::array<std::uint8_t, kBootSectorSize> sector{};
  if (!ReadExactly(*image, offset, sector)) {
    fmt::print(stderr, "refsdig: no ReFS boot sector at byte {}: the image ends before 512 bytes there\n", offset);
    return kExitFailure;
  }
  const BootSectorCheck check = CheckBootSector(sector);
  if (!check.info) {
    fmt::print(stderr, "refsdig: no ReFS boot sector at byte {}: {}\n", offset, check.refusal);
    return kExitFailure;
  }
  const BootSectorInfo& boot = *check.info;
  const std::uint32_t perBlock = boot.SectorsPerBlock();
  fmt::print("Volume at byte  {}\n", offset);
  fmt::print("File system     {} {}.{}\n", boot.fileSystemName, boot.majorVersion, boot.minorVersion);
  fmt::print("Bytes/sector    {}\n", boot.bytesPerSector);
  fmt::print("Sectors/cluster {} ({} KiB clusters)\n", boot.sectorsPerCluster, boot.ClusterBytes() / 1024);
  fmt::print("Volume sectors  {} ({})\n", boot.volumeSectors, FormatBytes(boot.volumeSectors * boot.bytesPerSector));
  // Zero sectors per block means that no block can be addressed, so the command fails here, after
  // the geometry is printed and before any block figure is.
  if (perBlock == 0) {
    fmt::print("Metadata        sectors larger than 16 KiB hold no whole metadata block: nothing to read\n");
    return kExitFailure;
  }
  fmt::print("Metadata blocks {} of 16 KiB, {} sectors each\n", boot.BlockCount(), perBlock);
  // The superblock's sector is counted from the volume's start, not the image's: with 512-byte
  // sectors a 16 KiB block has 32, so the block number is multiplied by 32.
  fmt::print("Superblock      block {}, volume sector {}\n", kSuperblockBlock, kSuperblockBlock * perBlock);
  const std::uint64_t volumeBytes = boot.volumeSectors * boot.bytesPerSector;
  // The boot sector was read whole at the offset, so the subtraction cannot wrap. With 99 MiB left
  // after the offset and a volume of 120 MiB, the note says 21 MiB.
  if (image->Size() - offset < volumeBytes)
    fmt::print("Note            the image ends {} before the volume does\n",
               FormatBytes(volumeBytes - (image->Size() - offset)));
  return kExitSuccess;
}

}  // namespace

Runner SetUpInfo(CLI::App& app) {
  // Shared because parsing fills the options after this function has returned: the runner's copy
  // of the pointer keeps them alive until then.
  auto options = std::make_shared<InfoOptions>();
  CLI::App* command = app.add_subcommand("info", "the boot sector and geometry of the volume at an offset");
  AddImageOptionsTo(*command, options->image, {.offset = true, .complete = false, .partition = false});
  // -1 tells the caller that another command was given.
  return [options, command]() -> int { return command->parsed() ? RunInfo(*options) : -1; };
}

}  // namespace refsdig::host
