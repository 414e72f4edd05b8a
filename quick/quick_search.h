// The quick search: walks the live metadata of the one ReFS volume a
// device shows from its first sector, and its slack.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "interface/damage_counts.h"
#include "interface/internal_status.h"
#include "quick/block_batch.h"
#include "quick/block_queue.h"
#include "quick/hand_over.h"
#include "refsdig/partition_info.h"
#include "refsdig/search_controllers.h"
#include "registry/shared_registries.h"

namespace refsdig {

class CReFSQuickSearch final : public IQuickFileSystemSearchController {
 public:
  // The factory's searches share the process-wide registries, which a
  // complete search on another controller adopts; a test may give its own.
  explicit CReFSQuickSearch(SearchRegistries registries = SharedRegistries()) noexcept
      : registries_(registries) {}
  ~CReFSQuickSearch();
  REFSDIG_DELETING_DESTRUCTOR(CReFSQuickSearch)

  void SetNodeReceiver(INodeReceiver* receiver) override;
  // Appends this controller's record, which it keeps: null before any
  // search found a boot sector.
  void GetFoundPartitions(PartitionList& list) override;
  std::uint64_t Search(ISectorDevice* device, IProgress* progress) override;
  IDamageReport* GetDamageReport() override { return &damage_; }

  // Blocks of the walk read ahead together (BlockBatch); 1 reads each block
  // alone, in queue order. What the search finds is the same either way.
  void SetReadAhead(std::size_t blocks) { readAhead_ = blocks; }

  [[nodiscard]] std::uint64_t SectorsPerBlock() const { return sectorsPerBlock_; }
  [[nodiscard]] std::uint64_t SuperblockSector() const { return superblockSector_; }

 private:
  [[nodiscard]] Status RunSearch(ISectorDevice& device, IProgress& progress);

  SearchRegistries registries_;
  ISectorDevice* device_ = nullptr;  // the host's
  IProgress* progress_ = nullptr;    // the host's
  // One record per controller: a later search refreshes its geometry.
  std::unique_ptr<CReFSSearchedPartitionInfo> record_;
  BlockQueue queue_{registries_.cache};
  HandOverState handOver_;
  DamageCounts damage_;
  std::uint64_t sectorsPerBlock_ = 0;
  std::uint64_t superblockSector_ = 0;
  std::size_t readAhead_ = BlockBatch::kDefaultBlocks;
};

}  // namespace refsdig
