/*
 * Decides from the packed system version whether the library may be attached.
 */
#include "interface/load_check.h"

#include "platform/windows_api.h"

namespace refsdig {
namespace {
constexpr std::uint32_t kLowestMajor = 6;
constexpr std::uint32_t kLowestMinor = 2;
}  // namespace

bool IsSupportedOsVersion(std::uint32_t packedVersion) {
  const std::uint32_t major = packedVersion & 0xFF;
  const std::uint32_t minor = (packedVersion >> 8) & 0xFF;
  // The minor number matters only when the major is 6: 0x0106 is 6.1 and fails.
  return major > kLowestMajor || (major == kLowestMajor && minor >= kLowestMinor);
}

bool MayAttachToProcess() { return IsSupportedOsVersion(platform::GetVersion()); }

}  // namespace refsdig
