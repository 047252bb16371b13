# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): the name each package gets.
if(CPACK_GENERATOR STREQUAL "ZIP")
  # The update check's download address names this archive; it holds Bexa.app at its top.
  set(CPACK_PACKAGE_FILE_NAME bexa_mac)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(CPACK_GENERATOR STREQUAL "DragNDrop")
  set(CPACK_PACKAGE_FILE_NAME "Bexa-${CPACK_PACKAGE_VERSION}")
endif()
