// Decodes the table node of one visited metadata block: its live entries
// through the key index, and what deleted entries its free space still
// holds. Entries become result nodes (directories, files, the volume's
// root) or schedule the blocks they refer to.
#pragma once

#include <cstdint>
#include <string>

#include "format/block_header.h"
#include "format/byte_view.h"
#include "format/entry_header.h"
#include "interface/status.h"
#include "quick/free_ranges.h"
#include "quick/quick_context.h"

namespace refsdig {

// Key values the walk acts on.
constexpr std::uint64_t kKeyDirectoryMetadata = 0x10;
constexpr std::uint64_t kKeyVolumeLabel = 0x510;
constexpr std::uint64_t kKeyBlockReference = 0x80000020;
constexpr std::uint64_t kKeysIgnored[] = {0x520, 0x530, 0x540};
constexpr std::uint32_t kFileRecordLength = 1040;
inline constexpr char kRecycleBinName[] = "$RECYCLE.BIN";

class TableBlockDecoder {
 public:
  explicit TableBlockDecoder(const QuickContext& context) : context_(context) {}

  // kTableHeaderInvalid or kNodeHeaderInvalid when the block holds no
  // table node; kOk otherwise.
  Status DecodeTableBlock(const CReFSBlockHeader& header, ByteView block, std::uint32_t deleted);

 private:
  // Non-zero when the entry was recognised, so its bytes are not slack.
  std::int32_t DecodeEntry(ByteView block, const CMTVEntryAdapter& entry, std::uint64_t at,
                           const CReFSBlockHeader& header, std::uint32_t deleted, bool& stop);
  void ScanSlack(const FreeRanges& ranges, const CReFSBlockHeader& header, ByteView block,
                 std::uint64_t node, bool& stop);
  // Schedules the block the value at `at` refers to; true when it decoded.
  bool ScheduleReference(ByteView block, std::uint64_t at, std::uint32_t deleted);

  std::int32_t DecodeVolumeLabel(ByteView block, const CMTVEntryAdapter& entry, std::uint64_t at);
  void DecodeDirectoryEntry(ByteView block, std::uint64_t value, std::uint32_t deleted, bool& stop);
  std::int32_t DecodeNamedEntry(const CMTVEntryAdapter& entry, ByteView block, std::uint64_t key,
                                std::uint64_t directoryObject, std::uint32_t deleted);
  std::int32_t DecodeFileRecord(const std::string& name, ByteView block,
                                const CMTVEntryAdapter& entry, std::uint64_t record,
                                std::uint64_t directoryObject, std::uint32_t deleted);

  const QuickContext& context_;
};

}  // namespace refsdig
