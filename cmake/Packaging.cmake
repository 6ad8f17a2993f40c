# What `cmake --install` adds beside the binary, and the Debian package built by CPack:
#   cpack -G DEB    ->  ferrox_<version>_<arch>.deb
# The stand-in service and the tests install nothing. The release build packs its
# self-contained executable for download instead:
#   cmake --build --preset release --target release_archive
#                   ->  ferrox-<version>-linux-<arch>.tar.gz and .tar.gz.sha256
include(GNUInstallDirs)

# Manual pages are installed compressed, as Debian expects; -n keeps the archive
# free of time stamps so builds are reproducible.
find_program(FERROX_GZIP gzip)
if(FERROX_GZIP)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/ferrox.1.gz"
    COMMAND "${FERROX_GZIP}" -9 -n -c "${CMAKE_SOURCE_DIR}/docs/ferrox.1"
            > "${CMAKE_BINARY_DIR}/ferrox.1.gz"
    DEPENDS "${CMAKE_SOURCE_DIR}/docs/ferrox.1"
    COMMENT "Compressing the manual page")
  add_custom_target(ferrox_manpage ALL DEPENDS "${CMAKE_BINARY_DIR}/ferrox.1.gz")
  # The packaging tests install from this build tree, so building them builds the page.
  if(TARGET end_to_end_tests)
    add_dependencies(end_to_end_tests ferrox_manpage)
  endif()
  install(FILES "${CMAKE_BINARY_DIR}/ferrox.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
  install(FILES "${CMAKE_SOURCE_DIR}/docs/ferrox.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
install(FILES "${CMAKE_SOURCE_DIR}/completions/ferrox.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME ferrox)

set(FERROX_PACKAGE_MAINTAINER "Ferrox developers <packages@ferrox.dev>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ferrox")
set(CPACK_PACKAGE_VERSION "${FERROX_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line client for a hosted HTTP tunnelling service")
# Wrapped by hand: the control file shows the lines as they are.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "ferrox makes a web server running on this machine reachable under a public\n"
    "URL. It opens one outbound WebSocket connection to the tunnelling service,\n"
    "receives the public HTTP requests over it, replays them on localhost and\n"
    "sends the answers back; it never listens on a port.\n"
    ".\n"
    "It also signs the user in through the browser or with e-mail and password,\n"
    "keeps the API key in ~/.ferrox/config.json, shows the active tunnels and\n"
    "signs out.")
set(CPACK_PACKAGE_CONTACT "${FERROX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FERROX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${FERROX_DEFAULT_SERVER_URL}")
# Depends come from the shared libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# TLS to the service needs the system's trusted roots; the browser sign-in starts xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")

include(CPack)

# The packaging test installs from the build tree, so it needs the compressed page.
if(TARGET packaging_test AND TARGET ferrox_manpage)
  add_dependencies(packaging_test ferrox_manpage)
endif()

if(FERROX_FULLY_STATIC)
  # The files are dated at the commit, so the same commit gives the same archive.
  set(archive_mtime "@0")
  if(NOT FERROX_DATE_TEXT STREQUAL "unknown")
    set(archive_mtime "${FERROX_DATE_TEXT}")
  endif()
  add_custom_target(release_archive
    COMMAND "${CMAKE_COMMAND}" "-DNAME=${FERROX_ARCHIVE_NAME}" "-DBINARY=$<TARGET_FILE:ferrox>"
            "-DSTRIP=${CMAKE_STRIP}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}"
            "-DOUTPUT_DIR=${CMAKE_BINARY_DIR}" "-DMTIME=${archive_mtime}"
            -P "${CMAKE_SOURCE_DIR}/cmake/ReleaseArchive.cmake"
    DEPENDS ferrox "${CMAKE_SOURCE_DIR}/cmake/ReleaseArchive.cmake"
    COMMENT "Packing ${FERROX_ARCHIVE_NAME}.tar.gz"
    VERBATIM)
endif()
