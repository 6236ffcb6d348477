# Writes the user service at install time, once the prefix is known (a
# package build installs into a staging folder, DESTDIR, with prefix /usr).
set(bindir ${CMAKE_INSTALL_PREFIX}/${ECHOPLUME_BINDIR})
set(unit $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/echoplumed.service)
message(STATUS "Installing: ${unit}")
configure_file(${ECHOPLUME_UNIT_TEMPLATE} ${unit} @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${unit})
