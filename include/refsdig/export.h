// Marks the two factory functions, the library's only exported symbols.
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
