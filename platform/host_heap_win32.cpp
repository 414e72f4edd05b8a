// The heap of the hosts' C runtime, for the strings and lists the library
// fills for them: they free and grow those with ucrtbase.dll's own free and
// malloc, which under wine, too, is not the process heap.
#include "refsdig/host_containers.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace refsdig {
namespace {

HostHeapFunctions FindHostHeap() noexcept {
  HostHeapFunctions found;
  // Already loaded in a host built against it; otherwise loaded once here
  // and kept for the life of the process.
  HMODULE runtime = ::GetModuleHandleW(L"ucrtbase.dll");
  if (!runtime) runtime = ::LoadLibraryW(L"ucrtbase.dll");
  if (!runtime) return found;
  // The exports' types are known; GetProcAddress hands out a generic one.
  auto* allocate = reinterpret_cast<void* (*)(std::size_t)>(
      reinterpret_cast<void*>(::GetProcAddress(runtime, "malloc")));
  auto* release =
      reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(::GetProcAddress(runtime, "free")));
  if (allocate && release) {
    found.allocate = allocate;
    found.release = release;
  }
  return found;
}

}  // namespace

const HostHeapFunctions& HostHeap() noexcept {
  static const HostHeapFunctions heap = FindHostHeap();
  return heap;
}

}  // namespace refsdig
