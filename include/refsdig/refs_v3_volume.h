// ReFS 3.x volumes, as far as the library reads them so far: the volume's
// boot sector, superblock, newest checkpoint, container table and object
// table, up to where its root directory's page lies. A C++ entry for hosts
// that link the library, not an export of the DLL: the two exported
// factories keep refusing 3.x volumes, so a host that routes 3.x elsewhere
// sees no change. A host chooses by the boot sector's major version: 1 to
// the factories, 3 to this entry.
#pragma once

#include <cstdint>

#include "refsdig/export.h"
#include "refsdig/node_receiver.h"
#include "refsdig/sector_device.h"

namespace refsdig {

// How far the inspection got; each stage needs the ones before it.
enum class ReFSV3Stage : std::uint8_t {
  BootSector,      // no 3.x boot sector in the device's first sector
  Superblock,      // no superblock copy decodes
  Checkpoint,      // neither checkpoint decodes
  ContainerTable,  // the container table's root page (or its copy) is refused
  ObjectTable,     // the object table's root page is refused, or holds no root directory row
  RootDirectory,   // the root directory's page cannot be placed or read
  Opened,          // every step read; the root directory's page was found
};

struct ReFSV3Volume {
  std::uint8_t majorVersion = 0;
  std::uint8_t minorVersion = 0;
  std::uint64_t serialNumber = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t clusterBytes = 0;
  std::uint64_t volumeClusters = 0;
  std::uint64_t clustersPerContainer = 0;
  std::uint64_t superblockCluster = 0;  // the copy that was read
  std::uint64_t checkpointCluster = 0;  // the newest checkpoint that decoded
  std::uint64_t checkpointClock = 0;
  std::uint32_t mappedContainers = 0;
  std::uint64_t objectTableCluster = 0;    // physical, of the object table's root page
  std::uint64_t rootDirectoryCluster = 0;  // physical, of the root directory's page
  // Copies refused or pages whose checksum differs from their reference's;
  // a page that is the only copy is still read.
  std::uint32_t damaged = 0;
  // The first of them: the structure, its field, the rule and the value
  // found (null while nothing was damaged).
  const char* damageStructure = nullptr;
  const char* damageField = nullptr;
  const char* damageExpected = nullptr;
  std::uint64_t damageFound = 0;
};

struct ReFSV3Inspection {
  ReFSV3Stage reached = ReFSV3Stage::BootSector;
  // Why the next stage was not reached (string literals of the library;
  // null when it was opened): the structure, its field, the rule and the
  // value found.
  const char* structure = nullptr;
  const char* field = nullptr;
  const char* expected = nullptr;
  std::uint64_t found = 0;
  ReFSV3Volume volume;
};

// Reads the volume on `device` (its first sector is the boot sector; the
// host's device, only read). Never throws; a failed allocation ends the
// inspection at the stage it was in, with the reason "memory".
[[nodiscard]] REFSDIG_CXX_ENTRY ReFSV3Inspection
InspectReFSV3Volume(ISectorDevice* device) noexcept;

// A listing of the volume's live tree: how far opening it got, and what the
// walk from its root directory handed over and refused.
struct ReFSV3Listing {
  ReFSV3Inspection inspection;
  std::uint64_t directories = 0;  // handed over, the root directory not counted
  std::uint64_t files = 0;
  std::uint64_t pagesRead = 0;
  // Table pages whose checksum differs from their reference's (still read).
  std::uint32_t damaged = 0;
  // Pages, rows and links left out, and the first of them: the structure,
  // its field, the rule and the value found (null while none was).
  std::uint32_t refused = 0;
  const char* refusedStructure = nullptr;
  const char* refusedField = nullptr;
  const char* refusedExpected = nullptr;
  std::uint64_t refusedFound = 0;
  bool budgetSpent = false;  // more pages than the volume can hold: the walk stopped
  bool outOfMemory = false;
};

// Opens the volume on `device` as InspectReFSV3Volume does and, when its
// root directory was found, walks its live tree: every directory and file
// (name, the four times, attributes, size; no data runs yet) goes to
// `receiver` as a node of the library's model (kind kReFSKind), a directory
// before anything in it. A directory's node id is its object id, and the
// root directory's children name the partition root (id 1) as their
// parent; files are numbered from 2^48. Never throws.
[[nodiscard]] REFSDIG_CXX_ENTRY ReFSV3Listing ListReFSV3Volume(ISectorDevice* device,
                                                               INodeReceiver* receiver) noexcept;

}  // namespace refsdig
