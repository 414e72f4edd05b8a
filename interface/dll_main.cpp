// The DLL's entry point. Attaching refuses an operating system older than
// the library supports; detaching frees the shared registries while the
// library's code and heap are still there.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "interface/load_check.h"
#include "registry/shared_registries.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return refsdig::MayAttachToProcess() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      refsdig::DestroyRegistries();
      return TRUE;
    default:
      return TRUE;
  }
}
