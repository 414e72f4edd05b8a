// The sector device the searches read: a window of an image, in sectors of a
// chosen size. It shows the window's last partial sector whole, may round its
// sector count up to whole feeds of the complete search, and reads zeros past
// the end of the image or window. A read the image fails is tried again,
// then sector by sector; the sectors that still fail read as zeros and are
// recorded, so that a search goes on past them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "host/image/image_source.h"
#include "host/image/read_map.h"
#include "refsdig/sector_device.h"

namespace refsdig::host {

struct DeviceWindow {
  std::uint64_t byteOffset = 0;             // where sector 0 lies in the image
  std::optional<std::uint64_t> byteLength;  // none: to the end of the image
  std::uint32_t sectorSize = kDefaultSectorSize;
  std::uint32_t sectorsPerFeed = 0;  // 0: no rounding
  std::uint32_t fileSystemType = kFileSystemTypeUnknown;
};

class ImageDevice final : public ISectorDevice {
 public:
  ImageDevice(ImageSource& source, const DeviceWindow& window);

  std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) override;
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(reportedSectors_); }
  std::uint32_t GetSectorSize() override { return window_.sectorSize; }

  // Bytes of the image the window shows (before any rounding).
  [[nodiscard]] std::uint64_t VisibleBytes() const { return visibleBytes_; }
  [[nodiscard]] std::uint64_t SectorCount() const { return reportedSectors_; }
  [[nodiscard]] const DeviceWindow& Window() const { return window_; }
  // A failed read is made this many more times before it is split into
  // sectors: a disk that fails now and then often answers the next time.
  static constexpr unsigned kReadRetries = 2;
  // The unreadable ranges kept apart; more are counted only.
  static constexpr std::size_t kMaxUnreadableRanges = 4096;

  // Reads the library made that met bytes the image would not give (not
  // refusals of bad ranges); each was handed zeros for those bytes.
  [[nodiscard]] std::uint64_t FailedReads() const { return failedReads_; }
  // The image byte ranges read as zeros because they could not be read,
  // in image order, adjacent ones merged.
  [[nodiscard]] std::vector<ImageRange> UnreadableRanges() const {
    return unreadable_.RangesIn(ByteState::kUnreadable);
  }
  // Ranges past kMaxUnreadableRanges, not kept.
  [[nodiscard]] std::uint64_t UnreadableLeftOut() const { return unreadable_.LeftOut(); }
  // Takes `ranges` of the image as unreadable without reading them, as one
  // failed read: a resumed scan replays what an earlier run of it could not
  // read.
  void ReplayFailedRead(const std::vector<ImageRange>& ranges);

  // The first ReFS boot sector among the bytes read so far, at any 512-byte
  // position of the image, once WatchForBootSectors was called: the scan
  // of a whole disk learns its sector size from it without a read of its
  // own.
  struct SeenBootSector {
    std::uint64_t imageByte = 0;
    std::uint32_t bytesPerSector = 0;
  };
  void WatchForBootSectors() { watch_ = true; }
  [[nodiscard]] const std::optional<SeenBootSector>& FirstBootSector() const { return firstBoot_; }
  // While watching, `told` hears of the first ReFS boot sector and then of
  // those at whole MiB of the image, where partitioning tools begin
  // partitions: a few (kMaxToldBootSectors), as a hint of the volumes to
  // come, at the cost of a look at a sector a MiB.
  static constexpr std::size_t kMaxToldBootSectors = 8;
  void TellBootSectors(std::function<void(const SeenBootSector&)> told) { told_ = std::move(told); }

  // Reads refused because they reach past the end of the window: a volume
  // larger than what the image holds of it.
  [[nodiscard]] std::uint64_t ReadsPastEnd() const { return readsPastEnd_; }

 private:
  ImageSource& source_;
  DeviceWindow window_;
  std::uint64_t visibleBytes_ = 0;
  std::uint64_t reportedSectors_ = 0;
  std::uint64_t failedReads_ = 0;
  std::uint64_t readsPastEnd_ = 0;
  ReadMap unreadable_{kMaxUnreadableRanges};
  bool watch_ = false;
  std::optional<SeenBootSector> firstBoot_;
  std::function<void(const SeenBootSector&)> told_;
  std::vector<std::uint64_t> toldAt_;  // image bytes of the boot sectors told

  void LookForBootSector(std::span<const std::uint8_t> bytes, std::uint64_t imageByte);
  void LookAtWholeMiB(std::span<const std::uint8_t> bytes, std::uint64_t imageByte);
  void Tell(const SeenBootSector& seen);
  // Fills `out` from image byte `offset` as far as the image gives it,
  // zeros for the sectors it will not; false when any were zeroed.
  bool ReadAround(std::uint64_t offset, std::span<std::uint8_t> out);
  void MarkUnreadable(ImageRange range);
};

}  // namespace refsdig::host
