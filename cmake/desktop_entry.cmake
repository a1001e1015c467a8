# Install step: writes the desktop entry with Exec naming korvel-desktop where this install puts it.
# The prefix is known only now: cpack installs under its packaging prefix whatever prefix the tree was
# configured with, and `cmake --install --prefix` may choose yet another.
# In: KORVEL_ENTRY_TEMPLATE, KORVEL_ENTRY_NAME, KORVEL_ENTRY_BINDIR and KORVEL_ENTRY_DATADIR (as
# configured, relative to the prefix or absolute), KORVEL_PRODUCT_NAME; CMAKE_INSTALL_PREFIX and
# DESTDIR as the install step has them.
cmake_path(ABSOLUTE_PATH KORVEL_ENTRY_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
  OUTPUT_VARIABLE KORVEL_INSTALLED_BINDIR)
cmake_path(ABSOLUTE_PATH KORVEL_ENTRY_DATADIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
  OUTPUT_VARIABLE korvel_datadir)
set(korvel_entry "$ENV{DESTDIR}${korvel_datadir}/applications/${KORVEL_ENTRY_NAME}")
message(STATUS "Installing: ${korvel_entry}")
configure_file("${KORVEL_ENTRY_TEMPLATE}" "${korvel_entry}" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${korvel_entry}")
