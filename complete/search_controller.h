// The complete search: the host feeds the whole device range after range;
// a sliding buffer keeps a block that straddles two ranges whole, and the
// scan rebuilds partitions, directories and files from what it recognises.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "complete/current_partition.h"
#include "complete/result_store.h"
#include "complete/scan_context.h"
#include "format/block_buffer.h"
#include "interface/damage_counts.h"
#include "refsdig/search_controllers.h"
#include "registry/shared_registries.h"

namespace refsdig {

class CReFSSearchController final : public ICompleteFileSystemSearchController {
 public:
  // Sectors of room kept ahead of each range for the previous one's tail.
  static constexpr std::uint64_t kReserveSectors = 32;
  // A range is read and scanned a piece of at most this many bytes at a
  // time: the piece the device just copied into the buffer is still in the
  // core's own cache when the scan walks it, where a whole range of several
  // MiB would be read back from the shared cache or from memory. Pieces are
  // whole sectors; a sector larger than this is one piece.
  static constexpr std::uint64_t kPieceBytes = 1 << 20;
  // The sector sizes the scan can work with: a whole number of sectors per
  // 16 KiB block, and room for a 512-byte boot sector in one sector.
  static constexpr std::uint32_t kSmallestSectorSize = 512;
  static constexpr std::uint32_t kLargestSectorSize = 16384;

  CReFSSearchController() = default;
  // Frees the buffer, the candidate partition the controller owns and the
  // nodes and records nobody took; never what the host has.
  ~CReFSSearchController();
  REFSDIG_DELETING_DESTRUCTOR(CReFSSearchController)

  void SetNodeReceiver(INodeReceiver* receiver) override;
  void GetFoundPartitions(PartitionList& list) override;
  void SetDevice(ISectorDevice* device) override { device_ = device; }
  void SetSectorsPerFeed(std::int32_t sectors) override { sectorsPerFeed_ = sectors; }
  // Begins a new search from nothing: what an earlier search left that
  // nobody took is destroyed, what the host took stays the host's and is
  // never read again; a feed goes on from no earlier range.
  void Start() override;
  void Reset() override;
  std::int32_t Feed(std::uint64_t firstSector, std::uint64_t sectorCount) override;
  void Reserved11() override {}
  void AssembleTrees(PartitionList& list) override;
  std::int64_t Reserved13() override { return 0; }
  std::int64_t Reserved14() override { return 1; }
  void Reserved15() override {}
  void Reserved16() override {}
  std::int32_t GetFileSystemKind() override { return kReFSKind; }
  void SetProgress(IProgress* progress) override { progress_ = progress; }
  std::int64_t Reserved19() override { return 0; }
  void Reserved22() override {}
  IDamageReport* GetDamageReport() override { return &damage_; }
  IVersionReport* GetVersionReport() override { return &store_.Versions(); }
  void SetRecognitionObserver(IRecognitionObserver* observer) override { observer_ = observer; }

  // For tests and the host tool's diagnostics.
  [[nodiscard]] std::uint64_t BaseSector() const { return baseSector_; }
  [[nodiscard]] std::uint64_t NextSector() const { return nextSector_; }
  [[nodiscard]] std::uint64_t SectorsPerBlock() const { return context_.sectorsPerBlock; }
  [[nodiscard]] const BlockBuffer* Buffer() const { return buffer_.get(); }
  [[nodiscard]] std::uint64_t SectorsPerPiece() const { return sectorsPerPiece_; }

 private:
  // The geometry Start takes from the device and the host's setting; false
  // (and every Feed refused) when the scan cannot work with it.
  bool TakeGeometry();
  void AdoptQuickSearch();
  bool Scan();
  // Tells the host's observer of the tail carried over to the next range.
  void TellCarried();

  // The process-wide pair: the quick search this one runs in place, or a
  // host ran before, is made through the factory and fills those.
  SearchRegistries registries_ = SharedRegistries();
  CurrentPartition current_;
  DamageCounts damage_;
  std::int32_t sectorsPerFeed_ = 0;
  ISectorDevice* device_ = nullptr;           // the host's
  IProgress* progress_ = nullptr;             // the host's; only the in-place quick search uses it
  IRecognitionObserver* observer_ = nullptr;  // the host's
  std::unique_ptr<BlockBuffer> buffer_;
  // What the buffer was made for; a Start with other values remakes it.
  std::uint64_t bufferSectorSize_ = 0;
  std::uint64_t bufferSectorsPerFeed_ = 0;
  std::uint64_t sectorsPerPiece_ = 0;  // what one read of a range asks for
  std::uint64_t baseSector_ = 0;
  std::uint64_t nextSector_ = 0;
  ScanResultStore store_;
  // Sector size 0: Start refused or not yet run.
  ScanContext context_{0, 0, current_, store_, damage_, registries_.cache, registries_.ids};
  bool flush_ = false;
};

}  // namespace refsdig
