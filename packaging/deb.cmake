# `make package`: a Debian package of what `cmake --install` installs, for
# /usr, with its dependencies worked out from the programs' shared libraries
# (dpkg-shlibdeps).
set(TEPLOTA_PACKAGE_MAINTAINER "teplota maintainers <maintainers@users.noreply.c-seed-5555c6e6.example>"
    CACHE STRING "the Maintainer field of the Debian package")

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
