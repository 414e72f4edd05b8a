/*
 * Turns the values left by a failed quick search into sentences for the user: a bare reason that
 * can stand inside another message, and a full error that may add advice. Library statuses are
 * matched by exact code first, then by category. When no boot sector was found, DescribeNoVolume
 * leads: it settles unread versions, looks at the sectors if they are not ReFS, then builds the
 * reason and wraps it in the error. The functions share no state, and only DescribeNoVolume
 * touches the image.
 */
#include "host/session/search_failures.h"

#include <string_view>

#include <fmt/format.h>

#include "refsdig/status.h"

namespace refsdig::host {

// An empty result leaves the wording to the caller, which still holds the status and can print its
// code.
std::optional<std::string> QuickFailureReason(std::uint64_t status) {
  switch (status) {
    case kNoBootSector: return "its first sector is no ReFS boot sector";
    case kSuperblockHeaderInvalid:
    case kSuperblockBodyInvalid: return "its superblock is damaged";
    case kCheckpointReferencesInvalid: return "its checkpoints cannot be used";
    default: break;
  }
  // Reached only by codes without a case of their own above, so a specific text wins over its
  // category's.
  switch (CategoryOf(status)) {
    case Category::NoMemory: return "memory ran out";
    case Category::DeviceRead: return "the image could not be read";
    default: return std::nullopt;
  }
}

// Unlike QuickFailureReason this returns a text for every status; those known only by category, or
// not at all, carry the code in hex.
std::string QuickSearchFailure(std::uint64_t status, std::uint64_t byteOffset) {
  switch (status) {
    case kNoBootSector:
      return fmt::format("no ReFS volume at byte {}: its first sector is no ReFS boot sector",
                         byteOffset);
    case kSuperblockHeaderInvalid:
    case kSuperblockBodyInvalid:
      return "the volume's superblock is damaged; "
             "the complete search (--complete) may still find its files";
    case kCheckpointReferencesInvalid:
      return "the volume's checkpoints cannot be used; "
             "the complete search (--complete) may still find its files";
    default: break;
  }
  switch (CategoryOf(status)) {
    case Category::NoMemory: return fmt::format("out of memory (status {:#x})", status);
    case Category::DeviceRead:
      return fmt::format("the image could not be read (status {:#x})", status);
    default: return fmt::format("the quick search failed with status {:#x}", status);
  }
}

std::string NoBootSectorReason(const BootSectorCheck& boot, std::optional<SectorsHold> held) {
  // The offset 0 is a filler: only the reason is used here, and it names no offset.
  if (std::optional<NoVolume> unread = UnreadVersion(boot, 0)) return unread->reason;
  // Comes before the refusal because a sector that is not ReFS can carry a refusal too, and what
  // it holds tells the user more.
  if (held) return "it holds " + DescribeSectors(*held) + ", no ReFS boot sector";
  if (boot.refusal) return "its ReFS boot sector is refused: " + DescribeRefusal(*boot.refusal);
  // Accepted here, yet the search found none: its own limits refused it.
  if (boot.info && boot.info->SectorsPerBlock() == 0)
    return fmt::format(
        "its ReFS boot sector is refused: sectors of {} bytes hold no whole metadata block",
        boot.info->bytesPerSector);
  return "its ReFS boot sector could not be read by the quick search";
}

std::string NoVolumeError(std::uint64_t byteOffset, const std::string& reason,
                          std::optional<SectorsHold> held) {
  std::string error = fmt::format("no ReFS volume at byte {}: {}", byteOffset, reason);
  // Pointed at a whole disk rather than at one of its volumes: one that
  // begins with a partition table, or with empty sectors where a wiped
  // table or the gap before the first volume lies.
  const bool wholeDisk =
      held && (IsPartitionTable(*held) || (*held == SectorsHold::kZeros && byteOffset == 0));
  // A partition table earns the advice at any offset, zeros only at byte 0: empty sectors at byte
  // 1048576 get the plain error.
  if (wholeDisk) {
    constexpr std::string_view kAdvice =
        "; `refsdig scan` finds the volumes of a whole disk, and -o takes the first sector of one";
    error += kAdvice;
  }
  return error;
}

NoVolume DescribeNoVolume(ImageSource& image, std::uint64_t byteOffset,
                          const BootSectorCheck& boot) {
  // Must come first: the error built below would say there is no ReFS volume, while here there is
  // one that cannot be read yet.
  if (std::optional<NoVolume> unread = UnreadVersion(boot, byteOffset)) return *unread;
  // A ReFS boot sector that is refused says why; anything else says what
  // it is.
  const bool refsSector = boot.info || (boot.refusal && boot.refusal->NamesReFS());
  // The image is read only in the second branch, so a ReFS boot sector, accepted or refused, costs
  // no further read.
  const std::optional<SectorsHold> held =
      refsSector ? std::nullopt : std::optional(IdentifySectorsAt(image, byteOffset));
  NoVolume none;
  none.reason = NoBootSectorReason(boot, held);
  none.error = NoVolumeError(byteOffset, none.reason, held);
  return none;
}

std::optional<NoVolume> UnreadVersion(const BootSectorCheck& boot, std::uint64_t byteOffset) {
  // A refused boot sector has no info and so no version to judge; it yields none here.
  if (!boot.info || !boot.info->LaterVersion()) return std::nullopt;
  NoVolume unread;
  unread.reason = fmt::format("it is ReFS {}.{}, which this version does not read yet",
                              boot.info->majorVersion, boot.info->minorVersion);
  unread.error = fmt::format(
      "the volume at byte {} is ReFS {}.{}: this version of refsdig lists and recovers the "
      "files of ReFS 1.x volumes only, not yet of 3.x ones (`refsdig info` shows its geometry)",
      byteOffset, boot.info->majorVersion, boot.info->minorVersion);
  return unread;
}

std::string CutImageWarning(std::uint64_t imageEnd, std::uint64_t readsPastEnd,
                            std::uint64_t volumeEnd) {
  return fmt::format(
      "the image ends at byte {}, inside the volume's metadata "
      "({} reads past its end failed; the volume would end at byte {})",
      imageEnd, readsPastEnd, volumeEnd);
}

std::string CutImageErrorPrefix(std::uint64_t imageEnd) {
  // Ends in "; " so that the error proper can be appended as it is.
  return fmt::format("the image ends at byte {}, inside the volume's metadata; ", imageEnd);
}

std::string NoDirectoryError(std::uint64_t byteOffset, bool cut) {
  return fmt::format(
      "the volume at byte {} has a boot sector but its metadata could not be walked to any "
      "directory{}; the complete search (--complete) may still find its files",
      byteOffset, cut ? " (the image is cut)" : "");
}

}  // namespace refsdig::host
