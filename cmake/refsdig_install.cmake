# What `cmake --install build --prefix P` puts where a distribution expects
# it: the tool and the image writer in bin, the shared library in lib, the
# public headers under include/refsdig, a pkg-config file and a CMake
# package for C++ hosts, the man page and the bash completion. Every file
# is found from the prefix it lands in, so one build installs anywhere.
include(CMakePackageConfigHelpers)

# The installed tool finds the library beside it in the prefix; the one in
# the build tree keeps the build tree's path.
if(TARGET refsdig_tool)
  set_target_properties(refsdig_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS refsdig_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET refsdig-mkimage)
  install(TARGETS refsdig-mkimage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS refsdig EXPORT refsdigTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/refsdig
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/refsdig)
install(EXPORT refsdigTargets NAMESPACE refsdig:: DESTINATION ${config_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/refsdigConfig.cmake.in
  ${PROJECT_BINARY_DIR}/refsdigConfig.cmake INSTALL_DESTINATION ${config_dir})
# The interface is kept across minor versions only while the major is 0.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/refsdigConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/refsdigConfig.cmake
  ${PROJECT_BINARY_DIR}/refsdigConfigVersion.cmake DESTINATION ${config_dir})

file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/refsdig.pc.in ${PROJECT_BINARY_DIR}/refsdig.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/refsdig.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/docs/refsdig.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/refsdig.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME refsdig)
# The schemas of the tool's JSON outputs, for the scripts that read them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/schemas/ DESTINATION ${CMAKE_INSTALL_DATADIR}/refsdig/schemas
  FILES_MATCHING PATTERN "*.schema.json")
