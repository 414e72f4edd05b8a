// The check the library's entry point makes when it is attached to a process.
#pragma once

#include <cstdint>

namespace refsdig {

// `packedVersion` as the platform's GetVersion reports it: major in the low
// byte, minor in the next. Versions are compared as (major, minor) pairs,
// so 10.0 is newer than 6.2.
bool IsSupportedOsVersion(std::uint32_t packedVersion);

// Whether the library may be attached to the running process.
bool MayAttachToProcess();

}  // namespace refsdig
