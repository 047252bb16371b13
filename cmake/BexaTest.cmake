# bexa_test(<name> SOURCES <files> DEPS <targets> [LABELS <labels>] [TIMEOUT <s>])
# A QtTest program registered with CTest. Tests run headless, in a fixed locale,
# with their own configuration and data folders (set by scripts/test for the whole run).
# The maker's service defaults to a closed port on loopback, so a test that forgets to point it
# at its own server can never reach the network.
function(bexa_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE bexa_options Qt6::Test ${T_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;LANG=C.UTF-8;BEXA_SIMULATOR=$<TARGET_FILE:bexa-simulator>;BEXA_SERVICE_URL=http://127.0.0.1:9")
endfunction()
