// One item of a ReFS 1.x volume without walking the whole volume: a path
// is resolved from the root (or from a directory named by its object
// identifier) by reading only the boot sector, the superblock, its
// checkpoints, the object table's nodes on the way to each directory's row
// and the tables of the directories on the path. A C++ entry for hosts
// that link the library, not an export of the DLL.
//
// The nodes it hands over are those a quick search makes of the same
// entries, with two differences a host must know: their identifiers are
// numbered by the lookup alone (a quick search numbers items in the order
// its walk meets them, which only the whole walk can tell), and only live
// entries are read (the remnants of deleted ones lie anywhere on the
// volume).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "refsdig/damage_report.h"
#include "refsdig/export.h"
#include "refsdig/node_receiver.h"
#include "refsdig/partition_info.h"
#include "refsdig/sector_device.h"

namespace refsdig {

enum class ReFSLookupOutcome : std::uint8_t {
  Found,          // the item's node was handed over (with its entries', when asked)
  NotFound,       // a component names no live entry of its directory
  NotADirectory,  // a component before the last names a file
  Damaged,        // something on the way was refused or unreadable: see the refusals
  NoVolume,       // no boot sector, superblock or checkpoint led to the object table
  OverBudget,     // the path is deeper, or its tables larger, than the volume can hold
  NoMemory,
};

struct ReFSLookupQuestion {
  // UTF-8 names from the starting directory, compared byte for byte (as
  // the quick search's names are); none names the directory itself.
  const char* const* components = nullptr;
  std::size_t componentCount = 0;
  // The directory object to start from; 0 is the root directory.
  std::uint64_t startObject = 0;
  // For a directory: hand over its live entries too.
  bool listEntries = false;
};

constexpr std::uint32_t kLookupRefusalsKept = 8;

struct ReFSLookupAnswer {
  ReFSLookupOutcome outcome = ReFSLookupOutcome::NoVolume;
  // The volume's record, as a quick search of the device makes it; the
  // host's. None when there was no boot sector.
  std::unique_ptr<CReFSSearchedPartitionInfo> record;
  // The object identifier of the item found, when it is a directory.
  std::uint64_t directoryObject = 0;
  std::uint32_t componentsResolved = 0;
  std::uint64_t blocksRead = 0;
  std::uint64_t entriesVisited = 0;
  // Every refusal met on the way; the first ones in full.
  std::uint64_t refusalCount = 0;
  std::uint32_t refusalsKept = 0;
  DamageRefusal refusals[kLookupRefusalsKept];
};

// Resolves `question` on `device` (its first sector is the volume's boot
// sector; the host's, only read) and hands over to `receiver` (the host's)
// the root node (when the volume table holds a label), a node for each
// directory on the path, the item's and, with listEntries, those of the
// directory's live entries. Never throws.
[[nodiscard]] REFSDIG_CXX_ENTRY ReFSLookupAnswer LookUpReFSItem(ISectorDevice* device,
                                                                const ReFSLookupQuestion& question,
                                                                INodeReceiver* receiver) noexcept;

}  // namespace refsdig
