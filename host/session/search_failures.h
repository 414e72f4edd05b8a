// The texts a failed quick search tells the user, made from values: the
// library's status, the boot-sector probe's refusal, what the first sectors
// hold. Each reason comes without advice (it is also shown as why a
// partition's live metadata could not be walked); an error adds the advice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/image/boot_sector_probe.h"
#include "host/image/first_sector.h"

namespace refsdig::host {

// Why a quick search failed, without advice; none when the status says no
// more than its code.
std::optional<std::string> QuickFailureReason(std::uint64_t status);

// The error of a quick search that failed with `status` at `byteOffset`.
std::string QuickSearchFailure(std::uint64_t status, std::uint64_t byteOffset);

// Why the quick search found no boot sector at the offset, without advice:
// the refusal of a ReFS boot sector, or what the sectors there hold instead
// (`held`, read only when they name no ReFS boot sector).
std::string NoBootSectorReason(const BootSectorCheck& boot, std::optional<SectorsHold> held);

// The error for no volume at `byteOffset`, with `reason`; sectors that hold
// a partition table add where to look instead.
std::string NoVolumeError(std::uint64_t byteOffset, const std::string& reason,
                          std::optional<SectorsHold> held);

// Why no ReFS volume begins at `byteOffset` of `image`, whose boot sector
// `boot` checked, and the error for it: what every command says there,
// `info` as the searches do.
struct NoVolume {
  std::string reason;
  std::string error;
};
NoVolume DescribeNoVolume(ImageSource& image, std::uint64_t byteOffset,
                          const BootSectorCheck& boot);

// A volume whose boot sector names a 3.x version, which this build reads
// no files of: why, and the error every command that lists gives; none for
// the versions it reads.
std::optional<NoVolume> UnreadVersion(const BootSectorCheck& boot, std::uint64_t byteOffset);

// The image ends before the volume that reads past it: where each ends.
std::string CutImageWarning(std::uint64_t imageEnd, std::uint64_t readsPastEnd,
                            std::uint64_t volumeEnd);
// Put before the error of a search of a cut volume.
std::string CutImageErrorPrefix(std::uint64_t imageEnd);

// The volume has a boot sector, but no directory was reached.
std::string NoDirectoryError(std::uint64_t byteOffset, bool cut);
inline constexpr const char* kNoDirectoryReason =
    "no directory could be reached from its checkpoints";

}  // namespace refsdig::host
