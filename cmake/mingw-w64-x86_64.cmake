# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix
# compilers are the ones whose thread model has std::mutex and std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(REFSDIG_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${REFSDIG_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${REFSDIG_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${REFSDIG_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${REFSDIG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtimes: the DLL and the test programs need no compiler runtime
# DLL beside them, only the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run under wine on the build machine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(REFSDIG_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(REFSDIG_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${REFSDIG_WINE})
  endif()
endif()

# Header-only packages the image writer uses, offered without the Linux
# include folder they sit in.
if(NOT DEFINED nlohmann_json_DIR)
  set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages/nlohmann_json CACHE PATH
      "The JSON headers for the Windows build")
endif()
