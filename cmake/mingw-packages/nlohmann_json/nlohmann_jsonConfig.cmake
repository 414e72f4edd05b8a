# The JSON library is header-only, so the cross build can use Debian's copy;
# but Debian's package file names /usr/include, whose Linux C headers must
# never reach the Windows compiler. This one offers the JSON headers alone.
set(nlohmann_json_host_headers /usr/include/nlohmann)
if(NOT EXISTS ${nlohmann_json_host_headers}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "${nlohmann_json_host_headers}/json.hpp is missing (nlohmann-json3-dev)")
  return()
endif()
set(nlohmann_json_include ${CMAKE_BINARY_DIR}/mingw-packages/include)
if(NOT EXISTS ${nlohmann_json_include}/nlohmann)
  file(MAKE_DIRECTORY ${nlohmann_json_include})
  file(CREATE_LINK ${nlohmann_json_host_headers} ${nlohmann_json_include}/nlohmann SYMBOLIC)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${nlohmann_json_include})
endif()
