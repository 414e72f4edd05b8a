// Results of operations that can fail: 0 for success; otherwise the place
// that failed in the high bits and the category in the low 16 bits.
#pragma once

#include <cstdint>

namespace refsdig {

using Status = std::uint64_t;

// No category is 0, so a status built from one differs from kOk whatever its place, even place 0.
enum class Category : std::uint16_t {
  NoMemory = 0x04,
  NoArgument = 0x05,
  BadMetadata = 0x06,
  DeviceRead = 0x0E,
  NoBootSector = 0x15,
};

// The place is widened to 64 bits before the shift, so a place above 0xFFFF keeps its high bits.
// Place 0x1E with NoMemory gives 0x1E0000 | 0x04 = 0x1E0004.
constexpr Status MakeStatus(std::uint32_t place, Category category) {
  return (Status{place} << 16) | static_cast<std::uint16_t>(category);
}

// The mask drops the place: 0x21000E gives 0x0E, DeviceRead. For kOk the result is 0, which names
// no enumerator, so compare with kOk before asking for a category.
constexpr Category CategoryOf(Status status) {
  return static_cast<Category>(status & 0xFFFF);
}

constexpr Status kOk = 0;
constexpr Status kBufferNotMade = MakeStatus(0x1E, Category::NoMemory);
constexpr Status kDeviceReadFailed = MakeStatus(0x21, Category::DeviceRead);
constexpr Status kSearchArgumentMissing = MakeStatus(0x3B, Category::NoArgument);
constexpr Status kNoBootSector = MakeStatus(0x4B, Category::NoBootSector);
// Same category as kSearchArgumentMissing; only the place tells them apart, 0x700005 against
// 0x3B0005.
constexpr Status kWalkArgumentMissing = MakeStatus(0x70, Category::NoArgument);
constexpr Status kSuperblockHeaderInvalid = MakeStatus(0x7E, Category::BadMetadata);
constexpr Status kSuperblockBodyInvalid = MakeStatus(0x83, Category::BadMetadata);
constexpr Status kCheckpointReferencesInvalid = MakeStatus(0x88, Category::BadMetadata);
constexpr Status kCheckpointHeaderInvalid = MakeStatus(0x10F, Category::BadMetadata);
constexpr Status kCheckpointBodyInvalid = MakeStatus(0x114, Category::BadMetadata);
constexpr Status kTableHeaderInvalid = MakeStatus(0x127, Category::BadMetadata);
constexpr Status kNodeHeaderInvalid = MakeStatus(0x12E, Category::BadMetadata);
// The complete search's refusals of a block's table node.
constexpr Status kBlockTableHeaderInvalid = MakeStatus(0x19D, Category::BadMetadata);
constexpr Status kBlockNodeHeaderInvalid = MakeStatus(0x1A4, Category::BadMetadata);

// These pin the packed numbers at compile time: changing the shift, or a place or category used
// here, stops the build instead of silently altering a code.
static_assert(kBufferNotMade == 0x1E0004);
static_assert(kDeviceReadFailed == 0x21000E);
static_assert(kSearchArgumentMissing == 0x3B0005);
static_assert(kNoBootSector == 0x4B0015);
static_assert(kCheckpointHeaderInvalid == 0x10F0006);
static_assert(kNodeHeaderInvalid == 0x12E0006);
static_assert(kBlockTableHeaderInvalid == 0x19D0006);
static_assert(kBlockNodeHeaderInvalid == 0x1A40006);

}  // namespace refsdig
