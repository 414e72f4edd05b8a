// Marks the two factory functions, the library's only exported symbols.
#pragma once

#if defined(_WIN32)
#if defined(REFSDIG_BUILDING_LIBRARY)
#define REFSDIG_EXPORT __declspec(dllexport)
#else
#define REFSDIG_EXPORT __declspec(dllimport)
#endif
#else
#define REFSDIG_EXPORT __attribute__((visibility("default")))
#endif
