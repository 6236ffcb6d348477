# Writes the user service at install time, once the prefix is known (a
# package build installs into a staging folder, DESTDIR, with prefix /usr).
# The programs install into bin/ (the servers find their encoder library in
# ../lib/echoplume beside it).
set(bindir ${CMAKE_INSTALL_PREFIX}/bin)
set(unit $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/echoplumed.service)
message(STATUS "Installing: ${unit}")
configure_file(${ECHOPLUME_UNIT_TEMPLATE} ${unit} @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${unit})
