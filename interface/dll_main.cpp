// The DLL's entry point. Attaching refuses an operating system older than
// the library supports; detaching frees what the library keeps for the
// whole process while its code and heap are still there.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "interface/load_check.h"
#include "interface/process_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: return refsdig::MayAttachToProcess() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:  // while the library's code and heap are still there
      refsdig::ReleaseProcessState();
      return TRUE;
    default: return TRUE;
  }
}
