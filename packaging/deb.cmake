# `make package`: a Debian package of what `cmake --install` installs, for
# /usr, with its dependencies worked out from the programs' shared libraries
# (dpkg-shlibdeps).
set(TEPLOTA_PACKAGE_MAINTAINER "teplota maintainers <maintainers@users.noreply.c-seed-5555c6e6.example>"
    CACHE STRING "the Maintainer field of the Debian package")

# What Debian's policy asks of every package's documentation: the
# machine-readable copyright file and the changelog, which a package of its
# own source (no Debian revision in its version) has as changelog.gz. The
# changelog's newest entry is the version being built.
file(READ ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_text LIMIT 200)
string(REGEX MATCH "^[^\n]*" changelog_head "${changelog_text}")
if(NOT changelog_head MATCHES "^teplota \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_head}\", "
          "not with an entry for version ${PROJECT_VERSION}")
endif()
find_program(GZIP_PROGRAM gzip REQUIRED)
set(packaged_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${packaged_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${packaged_changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  COMMENT "Compressing the changelog")
add_custom_target(packaged_changelog ALL DEPENDS ${packaged_changelog})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${packaged_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME teplota)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "temperature logger for a thermometer on a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "teplota logs the readings that a measuring device sends over an RS-232 line
(19200 bit/s, 8N1, each reading ended by CR): it shows each one, appends it
to teplota.txt, and after every five appends their average to prumtep.txt,
byte for byte in their fixed format. The device may be a built-in, USB or
network serial port. A systemd unit runs it as a service per device, started
when the adapter appears; thermosim simulates a device.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TEPLOTA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no shared library shows: the font teplota-plot draws its text in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian ships programs stripped.
set(CPACK_STRIP_FILES ON)
include(CPack)
