# Installation (cmake --install) and the Debian package (cpack -G DEB).
#
#   bin/                  tavcom, tavcom-sim
#   share/man/man1/       tavcom.1.gz, tavcom-sim.1.gz
#   share/doc/tavcom/     README.md, docs/, sim/README.md, bench/README.md, LICENSE, CHANGELOG.md
#   share/bash-completion/completions/tavcom
#
# `cmake --install build --strip` installs the programs stripped, as the
# package has them.
#
# The package adds what Debian asks of every package: copyright and
# changelog.gz beside the documentation, and the lintian overrides.
include(GNUInstallDirs)

install(TARGETS tavcom tavcom-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed as Debian wants them (gzip -n: no name or time
# stamp inside, so the same page always gives the same bytes); man reads them
# either way.
find_program(TAVCOM_GZIP gzip)
set(TAVCOM_MAN_PAGES tavcom.1 tavcom-sim.1)
set(TAVCOM_MAN_FILES)
foreach(page IN LISTS TAVCOM_MAN_PAGES)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  if(TAVCOM_GZIP)
    set(packed ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${packed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${TAVCOM_GZIP} -9nc ${source} > ${packed}
      DEPENDS ${source} VERBATIM)
    list(APPEND TAVCOM_MAN_FILES ${packed})
  else()
    list(APPEND TAVCOM_MAN_FILES ${source})
  endif()
endforeach()

# The Debian changelog of this native package, from the version above.
set(TAVCOM_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
configure_file(${TAVCOM_DEB_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
set(TAVCOM_DEB_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
if(TAVCOM_GZIP)
  add_custom_command(OUTPUT ${TAVCOM_DEB_CHANGELOG}
    COMMAND ${TAVCOM_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog > ${TAVCOM_DEB_CHANGELOG}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog VERBATIM)
endif()
add_custom_target(tavcom_install_files ALL DEPENDS ${TAVCOM_MAN_FILES}
  $<$<BOOL:${TAVCOM_GZIP}>:${TAVCOM_DEB_CHANGELOG}>)

install(FILES ${TAVCOM_MAN_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for a command's completion when it is first used.
install(FILES packaging/bash-completion/tavcom DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs PATTERN man EXCLUDE)
# The README's links into sim/ and bench/ keep working beside it.
install(FILES sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/sim)
install(FILES bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)

# Debian's own files: only in the package (its install step names this
# component), not in a plain cmake --install.
install(FILES ${TAVCOM_DEB_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${TAVCOM_DEB_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${TAVCOM_DEB_DIR}/tavcom.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME tavcom COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavcom)
set(CPACK_PACKAGE_VENDOR "the tavcom authors")
set(CPACK_PACKAGE_CONTACT "The tavcom authors <tavcom@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC link to an electronic cash register over RS-232")
set(CPACK_PACKAGE_DESCRIPTION
"tavcom links a PC to an electronic cash register (YAZAR KASA) over an
RS-232 line and carries out one job per run: it sends a table from a text
file to the register, reads a table, records or the register's status into
a file, or switches one of its modes. It takes all its settings from the
command line and answers only through files, so that a batch file or
another program can drive it. The line is a serial device, or a device
server's port over TCP or RFC 2217.

tavcom-sim, a simulated register, lets the program be tried without one.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Everything installed by default, plus the Debian files above.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_CURRENT_BINARY_DIR};tavcom;ALL;/"
  "${CMAKE_CURRENT_BINARY_DIR};tavcom;debian;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tavcom_1.0.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime dependencies as dpkg-shlibdeps finds them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
find_program(TAVCOM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT TAVCOM_DPKG_SHLIBDEPS)
  message(STATUS "dpkg-shlibdeps not found: cpack -G DEB needs it for the dependencies (install dpkg-dev)")
endif()

include(CPack)
