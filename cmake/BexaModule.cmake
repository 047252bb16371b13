# bexa_module(<folder> [QT <components>] [DEPS <targets>])
# One static library per subsystem folder under src/, named bexa_<folder with / as _>.
# Sources are every .cpp/.h directly in that folder, so adding a file needs no CMake edit.
function(bexa_module folder)
  cmake_parse_arguments(M "" "" "DEPS;RESOURCES" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  file(GLOB srcs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp
    ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  if(NOT srcs)
    # A header-only subsystem (or one not written yet): an interface target, so dependents link.
    add_library(bexa_${name} INTERFACE)
    target_include_directories(bexa_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(bexa_${name} INTERFACE bexa_options ${M_DEPS})
    return()
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  add_library(bexa_${name} STATIC ${srcs} ${headers} ${M_RESOURCES})
  target_include_directories(bexa_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bexa_${name} PUBLIC bexa_options ${M_DEPS})
endfunction()
