# Packages made from the installed tree (packaging/CMakeLists.txt): a Debian package on Linux;
# on macOS a drag-and-drop disk image and bexa_mac.zip, the archive the update check's download
# address names. scripts/package builds them; on macOS it runs macdeployqt on the staged bundle
# first and hands that tree to CPack.

set(CPACK_PACKAGE_NAME bexa)
set(CPACK_PACKAGE_VENDOR Korvel)
set(CPACK_PACKAGE_CONTACT "Korvel <support@korvel.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Find Korvel mining machines and update their firmware in bulk")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Bexa)
set(CPACK_STRIP_FILES ON)
# The generators set their own file names (cmake/BexaCPackOptions.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/BexaCPackOptions.cmake)

if(APPLE)
  set(CPACK_GENERATOR "DragNDrop;ZIP")
  set(CPACK_DMG_VOLUME_NAME Bexa)
  set(CPACK_DMG_FORMAT UDZO)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the programs link come from dpkg-shlibdeps. What is loaded at run time
  # cannot be seen there: qtkeychain opens libsecret with dlopen, and the desktop platform
  # plugins (xcb) are a package of their own.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, qt6-qpa-plugins")
  # Wayland sessions, nslookup of the diagnostics page, Chinese text; a Secret Service for
  # desktops that have none.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, bind9-dnsutils, fonts-wqy-microhei")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
  # The first line of the Description field is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Bexa probes an IPv4 address range for the mining machines that run the Korvel
firmware (QuillonOS), lists them with their model, firmware version and the
updates available to them, and updates the selected machines several at a time.
It also offers network diagnostics and an event log of every exchange with the
machines. The package holds the desktop application bexa and the command-line
tool bexa-cli.")
endif()

include(CPack)
