// What a search refused of the disk: every structure that failed its rule
// is counted by kind, and the first blocks where each kind was met are
// kept, with the first refusals of each kind in full (which field of which
// structure held what). A host reads it when a file it expects is not
// listed. The report belongs to its controller and is valid as long as the
// controller lives; each new search (a quick search's Search, a complete
// search's Start) starts it afresh.
#pragma once

#include <cstddef>
#include <cstdint>

namespace refsdig {

// Each kind names a structure and the rule it failed. The values are part
// of the interface and never change; new kinds are added at the end.
enum class DamageKind : std::uint32_t {
  BootSector = 0,        // the device's first sector is no ReFS boot sector
  SuperblockHeader = 1,  // block 30 carries no header of the superblock
  SuperblockBody = 2,
  CheckpointReferences = 3,  // the superblock's checkpoint numbers lie past the volume end
  CheckpointHeader = 4,
  CheckpointBody = 5,
  BlockUnreadable = 6,       // the device failed, or the block lies beyond what it can address
  BlockHeader = 7,           // a block referred to carries no header of that block
  TableHeader = 8,           // a block's table header is refused
  NodeHeader = 9,            // a block's node header is refused
  EntryHeader = 10,          // a key index element leads to no entry
  DirectoryMetadata = 11,    // a directory's metadata value is refused
  FileRecord = 12,           // a file's named entry holds no acceptable record
  ExtentPastVolumeEnd = 13,  // an extent record's run ends past the volume end
};
constexpr std::uint32_t kDamageKindCount = 14;
// How many blocks are kept per kind; the count goes on beyond.
constexpr std::uint32_t kDamageBlocksKept = 8;
// How many refusals are kept in full per kind; the count goes on beyond.
constexpr std::uint32_t kDamageRefusalsKept = 8;

// One refusal in full. Plain data, laid out alike by every compiler the
// DLL serves; the strings are the library's own literals, NUL-terminated
// ASCII, never null, valid as long as the library is loaded. They are
// words for a reader: a host that decides anything decides on Kind, Found
// and the positions.
struct DamageRefusal {
  DamageKind Kind = DamageKind::BootSector;
  std::uint32_t Reserved = 0;
  const char* Structure = "";  // what was refused: "table header"
  const char* Field = "";      // the field that broke its rule: "length"
  const char* Expected = "";   // what the rule asks: "32, the header's size"
  // The field's value as read, widened to 64 bits; for a structure that did
  // not lie wholly in the bytes read, how many of its bytes were there.
  std::uint64_t Found = 0;
  std::uint64_t Block = 0;       // as GetRefusedBlocks gives it (0 for the boot sector)
  std::uint64_t ByteOffset = 0;  // where the field begins in that block (or in sector 0)
};
static_assert(sizeof(void*) == 8, "the interface is laid out for 64-bit hosts");
static_assert(offsetof(DamageRefusal, Structure) == 8);
static_assert(offsetof(DamageRefusal, Found) == 32);
static_assert(offsetof(DamageRefusal, ByteOffset) == 48);
static_assert(sizeof(DamageRefusal) == 56);

class IDamageReport {
 public:
  // How many refusals of `kind` the search counted; 0 for a kind unknown
  // to the library.
  virtual std::uint64_t GetRefusalCount(DamageKind kind) = 0;
  // Writes up to `capacity` of the block numbers where `kind` was refused,
  // in the order met (at most kDamageBlocksKept), and returns how many it
  // wrote. The complete search gives the number a block's header claims.
  virtual std::uint32_t GetRefusedBlocks(DamageKind kind, std::uint64_t* blocks,
                                         std::uint32_t capacity) = 0;
  // Added after the last slot, so hosts that do not know it are unaffected:
  // writes up to `capacity` of the refusals of `kind` in full, in the order
  // met (at most kDamageRefusalsKept), and returns how many it wrote. Its
  // name is its own: Microsoft's compiler lays the overloads of one name
  // out side by side, which would put it among the earlier slots.
  // A report that keeps no details writes none.
  virtual std::uint32_t GetRefusalDetails(DamageKind /*kind*/, DamageRefusal* /*refusals*/,
                                          std::uint32_t /*capacity*/) {
    return 0;
  }

 protected:
  // Never destroyed by a host: its controller owns it.
  ~IDamageReport() = default;
};

}  // namespace refsdig
