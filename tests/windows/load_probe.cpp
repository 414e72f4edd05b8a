// Loads the DLL named on the command line and tells how it went, with the
// system version this program was given:
//   "version M.m loaded" or "version M.m refused E" (E: the system error).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: refsdig_load_probe DLL\n");
    return 2;
  }
  const DWORD version = ::GetVersion();
  std::printf("version %lu.%lu ", version & 0xFF, (version >> 8) & 0xFF);
  ::SetErrorMode(SEM_FAILCRITICALERRORS);
  HMODULE library = ::LoadLibraryW(argv[1]);
  if (!library) {
    std::printf("refused %lu\n", ::GetLastError());
    return 0;
  }
  std::printf("loaded\n");
  ::FreeLibrary(library);
  return 0;
}
