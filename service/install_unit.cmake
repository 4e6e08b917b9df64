# Writes the systemd unit for this install, at install time: the programs'
# absolute paths are known only then (cmake --install --prefix, /usr in the
# package). The folders come from service/CMakeLists.txt as TEPLOTA_*, each
# below the install prefix unless absolute.
#
# A prefix in a home folder (--prefix ~/.local) gets no unit: the unit's
# ProtectHome=yes hides /home, /root and /run/user from the service, so it
# could never start a program installed there, and systemd looks for system
# units in no home folder either. Every other prefix gets it: /usr and
# /usr/local, where systemd finds it, and /opt/... or a staged install, for
# whoever links or packages it.

function(teplota_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The home folder the prefix lies in, or nothing: one of those that
# ProtectHome=yes hides, or the installing user's own wherever it lies,
# by the prefix as given and as its links resolve.
function(teplota_home_of_prefix out)
  set(homes /home /root /run/user)
  if(NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/")
    file(REAL_PATH "$ENV{HOME}" home)
    list(APPEND homes "${home}")
  endif()
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE prefix)
  file(REAL_PATH "${prefix}" real_prefix)
  foreach(home IN LISTS homes)
    foreach(path IN ITEMS "${prefix}" "${real_prefix}")
      cmake_path(IS_PREFIX home "${path}" NORMALIZE inside)
      if(inside)
        set(${out} "${home}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

teplota_home_of_prefix(home)
if(NOT home STREQUAL "")
  message(STATUS "No systemd unit for the prefix ${CMAKE_INSTALL_PREFIX} in the home folder ${home}: "
                 "the service could not run a program there (ProtectHome=yes), and systemd looks for "
                 "no system unit there; a system prefix such as /usr/local installs it")
  return()
endif()

teplota_install_path(BIN_DIR "${TEPLOTA_BIN_DIR}")
teplota_install_path(LIBEXEC_DIR "${TEPLOTA_LIBEXEC_DIR}")
teplota_install_path(EXAMPLES_DIR "${TEPLOTA_EXAMPLES_DIR}")
teplota_install_path(unit_dir "${TEPLOTA_UNIT_DIR}")
string(SHA1 install_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staged "${TEPLOTA_UNIT_STAGING}/${install_key}/teplota@.service")
configure_file("${TEPLOTA_UNIT_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staged}")
