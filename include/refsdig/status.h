// The results a search returns: 0 for success; otherwise the place that
// failed in the high bits and the category in the low 16 bits. The codes
// below are the ones a host can act on; any other is told by its category.
#pragma once

#include <cstdint>

namespace refsdig {

using Status = std::uint64_t;

enum class Category : std::uint16_t {
  NoMemory = 0x04,
  NoArgument = 0x05,
  BadMetadata = 0x06,
  DeviceRead = 0x0E,
  NoBootSector = 0x15,
};

constexpr Status MakeStatus(std::uint32_t place, Category category) {
  return (Status{place} << 16) | static_cast<std::uint16_t>(category);
}

constexpr Category CategoryOf(Status status) { return static_cast<Category>(status & 0xFFFF); }

constexpr Status kOk = 0;
constexpr Status kBufferNotMade = MakeStatus(0x1E, Category::NoMemory);
constexpr Status kDeviceReadFailed = MakeStatus(0x21, Category::DeviceRead);
constexpr Status kSearchArgumentMissing = MakeStatus(0x3B, Category::NoArgument);
// The quick search's ends: the device's first sector is no ReFS boot
// sector, or the volume's superblock or its checkpoint pointers are
// damaged. The complete search may still find the volume's files.
constexpr Status kNoBootSector = MakeStatus(0x4B, Category::NoBootSector);
constexpr Status kSuperblockHeaderInvalid = MakeStatus(0x7E, Category::BadMetadata);
constexpr Status kSuperblockBodyInvalid = MakeStatus(0x83, Category::BadMetadata);
constexpr Status kCheckpointReferencesInvalid = MakeStatus(0x88, Category::BadMetadata);

static_assert(kBufferNotMade == 0x1E0004);
static_assert(kDeviceReadFailed == 0x21000E);
static_assert(kSearchArgumentMissing == 0x3B0005);
static_assert(kNoBootSector == 0x4B0015);
static_assert(kSuperblockHeaderInvalid == 0x7E0006);
static_assert(kSuperblockBodyInvalid == 0x830006);
static_assert(kCheckpointReferencesInvalid == 0x880006);

}  // namespace refsdig
