// A sector device over bytes in memory, with the faults tests need.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "refsdig/sector_device.h"

namespace refsdig::test {

class MemoryDevice final : public ISectorDevice {
 public:
  struct Read {
    std::uint64_t first;
    std::uint64_t count;
    bool operator==(const Read&) const = default;
  };

  MemoryDevice(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize,
               std::uint32_t fileSystemType = 0)
      : bytes_(std::move(bytes)), sectorSize_(sectorSize) {
    FileSystemType = fileSystemType;
  }

  std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) override {
    // Logged before any check, so refused and empty reads appear in the log too.
    log_.push_back({first, count});
    // Tested ahead of the empty read, so with this fault on even a count of 0 fails.
    if (failAll_) return 0;
    if (count == 0) return 1;
    const std::uint64_t sectors = StoredSectors();
    if (first >= sectors || count > sectors - first) return 0;
    // One failing sector refuses the whole read before anything is copied: with sector 5 failing,
    // four sectors from 3 cover 3 to 6 and give 0.
    for (std::uint64_t s = first; s < first + count; ++s)
      if (failing_.count(s)) return 0;
    std::memcpy(destination, bytes_.data() + first * sectorSize_, count * sectorSize_);
    return 1;
  }

  std::int64_t GetSectorCount() override {
    return reportedCount_ ? *reportedCount_ : static_cast<std::int64_t>(StoredSectors());
  }
  std::uint32_t GetSectorSize() override { return sectorSize_; }

  // Faults and geometry on demand.
  void FailAllReads(bool fail = true) { failAll_ = fail; }
  void FailSector(std::uint64_t sector) { failing_.insert(sector); }
  // Changes the answer of GetSectorCount alone; ReadSectors still goes by the stored bytes, so
  // sectors reported beyond them are refused.
  void ReportSectorCount(std::int64_t count) { reportedCount_ = count; }
  // This also changes how reads are cut: 8192 bytes are 16 sectors of 512 but 2 of 4096.
  void ReportSectorSize(std::uint32_t size) { sectorSize_ = size; }

  [[nodiscard]] const std::vector<Read>& ReadLog() const { return log_; }
  void ClearReadLog() { log_.clear(); }
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

 private:
  // A partial sector at the end does not count, and a sector size of 0 gives no sectors instead of
  // a division by zero.
  std::uint64_t StoredSectors() const { return sectorSize_ ? bytes_.size() / sectorSize_ : 0; }

  std::vector<std::uint8_t> bytes_;
  std::uint32_t sectorSize_;
  std::optional<std::int64_t> reportedCount_;
  bool failAll_ = false;
  std::set<std::uint64_t> failing_;
  std::vector<Read> log_;
};

}  // namespace refsdig::test
