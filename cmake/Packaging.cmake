# Installation layout and packages.
#
#   bin/                      quibbit, quibbit-setup, quibbit-bridge
#   share/quibbit/            themes/ and screens/ (the door falls back to
#                             these when its own directory has none)
#   share/man/man1, man8      the manual pages
#   share/doc/quibbit/        README, an example bridge configuration and
#                             the service unit
#   lib/systemd/system/       the bridge's service unit (not enabled)
#   lib/sysusers.d/           the bridge's user
#
# `cpack` (scripts/package) builds a .deb and a .tar.gz from it.
include(GNUInstallDirs)

install(TARGETS quibbit quibbit-setup quibbit-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/themes ${PROJECT_SOURCE_DIR}/screens
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quibbit)

set(QB_VERSION ${PROJECT_VERSION})
foreach(page quibbit.1 quibbit-setup.1 quibbit-bridge.8)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The unit names the programs where this install puts them.
set(QB_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(QB_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/quibbit-bridge.service.in
               ${PROJECT_BINARY_DIR}/packaging/quibbit-bridge.service @ONLY)
set(QB_UNIT ${PROJECT_BINARY_DIR}/packaging/quibbit-bridge.service)
install(FILES ${QB_UNIT} DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quibbit.sysusers DESTINATION lib/sysusers.d RENAME quibbit.conf)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/quibbit-bridge.conf ${QB_UNIT}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quibbit)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quibbit-bridge.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/quibbit)

set(CPACK_PACKAGE_NAME quibbit)
set(CPACK_PACKAGE_VENDOR "Quibbit")
set(CPACK_PACKAGE_CONTACT "Quibbit sysops <sysop@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Chat door for bulletin-board systems, with its local chat bridge")
set(CPACK_PACKAGE_DESCRIPTION
    "Quibbit is a chat door for BBSes: callers on every node chat in shared rooms through quibbit-bridge, a local relay that runs as a service.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_FILE_NAME "quibbit-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The user is made with systemd-sysusers, or adduser where systemd is not.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | adduser")
# The bridge's configuration is the sysop's: an upgrade keeps their edits.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quibbit/quibbit-bridge.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                       ${PROJECT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The packages hold the layout of the configured prefix (scripts/package
# configures /usr), since the unit and the programs name their paths.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
