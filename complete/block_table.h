// Decodes the one table node of a metadata block the scan accepted: its
// live entries through the key index, the deleted entries its free space
// still holds, and the extent records of a block that is a file's child
// extent block. Entries become directory and file sightings.
#pragma once

#include <cstdint>
#include <string>

#include "complete/file_extents.h"
#include "complete/scan_context.h"
#include "format/block_header.h"
#include "format/byte_view.h"
#include "format/entry_header.h"
#include "interface/status.h"
#include "quick/free_ranges.h"

namespace refsdig {

constexpr Status kBlockTableHeaderInvalid = MakeStatus(0x19D, Category::BadMetadata);
constexpr Status kBlockNodeHeaderInvalid = MakeStatus(0x1A4, Category::BadMetadata);
static_assert(kBlockTableHeaderInvalid == 0x19D0006);
static_assert(kBlockNodeHeaderInvalid == 0x1A40006);

inline constexpr char kSystemVolumeInformationName[] = "System Volume Information";

// True when `deleted` is set and the quick search saw the item live: a
// stale copy of something current.
[[nodiscard]] bool IsSupersededCopy(std::uint32_t deleted, std::uint64_t nodeId);

class BlockTableDecoder {
 public:
  explicit BlockTableDecoder(const ScanContext& context) : context_(context) {}

  // `block` holds exactly the block, from its header on. kOk when the node
  // was decoded (also when a deleted recycle bin ended it early);
  // kBlockTableHeaderInvalid or kBlockNodeHeaderInvalid when the block
  // holds no table node.
  Status DecodeBlockTable(const CReFSBlockHeader& header, ByteView block, std::uint32_t deleted);

 private:
  // Non-zero when the entry was recognised, so its bytes are not slack.
  std::int32_t DispatchEntry(ByteView block, const CMTVEntryAdapter& entry, std::uint64_t at,
                             const CReFSBlockHeader& header, std::uint32_t deleted, bool& stop);
  void ScanBlockSlack(const FreeRanges& ranges, const CReFSBlockHeader& header, ByteView block,
                      std::uint64_t node, bool& stop);

  void DecodeDirectoryRecord(ByteView block, std::uint64_t value, const EntryPlace& place,
                             std::uint32_t deleted, bool& stop);
  std::int32_t DecodeNameEntry(const CMTVEntryAdapter& entry, ByteView block, std::uint64_t key,
                               std::uint64_t directoryObject, const EntryPlace& place,
                               std::uint32_t deleted);
  std::int32_t DecodeFileEntry(const std::string& name, ByteView block, std::uint64_t record,
                               std::uint64_t directoryObject, const EntryPlace& place,
                               std::uint32_t deleted);

  const ScanContext& context_;
  VisitBudget budget_;  // one block's
};

}  // namespace refsdig
