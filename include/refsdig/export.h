// Marks what the library exports: the two factory functions, its only
// exports on Windows, and on Linux its C++ entries as well.
#pragma once

#if defined(_WIN32)
// Hosts need no import marking: a call through the import library's stub
// and a pointer from GetProcAddress both work without it, and the tests
// link the same declarations statically.
#if defined(REFSDIG_BUILDING_LIBRARY)
#define REFSDIG_EXPORT __declspec(dllexport)
#else
#define REFSDIG_EXPORT
#endif
#else
#define REFSDIG_EXPORT __attribute__((visibility("default")))
#endif

// The library's C++ entries (refsdig/point_lookup.h, refsdig/refs_v3_volume.h)
// take and return C++ types, so only a host of the same compiler and
// standard library can call them: the Linux shared library, made for g++
// hosts, exports them; the DLL's exports stay the two factories that hosts
// built with Microsoft's compiler bind to, and a Windows host of these
// entries links the static library.
#if defined(_WIN32)
#define REFSDIG_CXX_ENTRY
#else
#define REFSDIG_CXX_ENTRY __attribute__((visibility("default")))
#endif
