# Runs the load probe as a program that wine tells it runs on WINDOWS_VERSION
# (a per-program setting, keyed by the program's file name) and compares
# what the probe saw with EXPECTED.
set(probe_dir ${WORK_DIR}/load-as-${WINDOWS_VERSION})
set(probe ${probe_dir}/refsdig_load_probe_${WINDOWS_VERSION}.exe)
file(MAKE_DIRECTORY ${probe_dir})
file(COPY_FILE ${PROBE} ${probe})
# Beside the program, where hosts keep it and where LoadLibrary looks first.
file(COPY_FILE ${LIBRARY} ${probe_dir}/refsdig.dll)

execute_process(
  COMMAND ${WINE} reg add "HKCU\\Software\\Wine\\AppDefaults\\refsdig_load_probe_${WINDOWS_VERSION}.exe"
          /v Version /d ${WINDOWS_VERSION} /f
  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "wine could not set the version of the probe")
endif()

execute_process(COMMAND ${WINE} ${probe} refsdig.dll WORKING_DIRECTORY ${probe_dir}
  INPUT_FILE /dev/null OUTPUT_VARIABLE seen RESULT_VARIABLE failed)
string(STRIP "${seen}" seen)
if(failed OR NOT seen STREQUAL EXPECTED)
  message(FATAL_ERROR "as ${WINDOWS_VERSION}: '${seen}' (exit ${failed}), expected '${EXPECTED}'")
endif()
message(STATUS "as ${WINDOWS_VERSION}: ${seen}")
