# Debian package: korvel-desktop and its sidecar korvel-mcp side by side (setup looks for the sidecar
# in the executable's directory), a desktop entry, the AppStream metainfo that software centres list
# the program by, and the icons.
if(NOT KORVEL_SHELL OR NOT TARGET korvel-desktop OR NOT TARGET korvel-mcp)
  return()
endif()
include(GNUInstallDirs)
install(TARGETS korvel-desktop korvel-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The desktop entry is written when installing, with the prefix of that install.
install(CODE "
  set(KORVEL_ENTRY_TEMPLATE [==[${CMAKE_SOURCE_DIR}/desktop/packaging/korvel-desktop.desktop.in]==])
  set(KORVEL_ENTRY_NAME [==[${KORVEL_IDENTIFIER}.desktop]==])
  set(KORVEL_ENTRY_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])
  set(KORVEL_ENTRY_DATADIR [==[${CMAKE_INSTALL_DATADIR}]==])
  set(KORVEL_PRODUCT_NAME [==[${KORVEL_PRODUCT_NAME}]==])")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake)
# Named after the identifier, as is the desktop entry it launches.
configure_file(${CMAKE_SOURCE_DIR}/desktop/packaging/metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/${KORVEL_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${KORVEL_IDENTIFIER}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/desktop/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME korvel-desktop.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel-desktop)
set(CPACK_PACKAGE_VERSION ${KORVEL_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvel desktop shell: the korvel-main static bundle in a native webview")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvel developers")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
