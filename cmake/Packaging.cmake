# Installation and the Debian package of mervo-startup.
#
#   cmake --install BUILD [--prefix DIR]      cpack -G DEB (in BUILD)
#
# Layout under the prefix (/usr/local by default, /usr in the package):
#   lib/mervo-startup/mervo-startup   the launcher
#   lib/mervo-startup/root.cer        the trusted root its build checks
#   bin/mervo-startup                 starts a per-user copy of the two
#   share/applications/mervo-startup.desktop
# The launcher works on, and writes to, its own directory, so the program and
# root.cer stay together, and people run a copy in a directory of their own
# (see dist/mervo-startup-user.sh).
#
# The rules are added once the whole tree has been read, so this file may be
# included anywhere after project().

set(MERVO_PACKAGE_MAINTAINER "Mervo Startup maintainers <mervo-startup@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

function(_mervo_packaging)
  if(NOT TARGET mervo-startup)
    message(STATUS "packaging: mervo-startup is not built, nothing to install")
    return()
  endif()
  set(appdir lib/mervo-startup)
  install(TARGETS mervo-startup RUNTIME DESTINATION ${appdir})
  install(FILES "${MERVO_ROOT_CERT}" DESTINATION ${appdir} RENAME root.cer)
  install(PROGRAMS "${CMAKE_SOURCE_DIR}/dist/mervo-startup-user.sh"
          DESTINATION bin RENAME mervo-startup)
  install(FILES "${CMAKE_SOURCE_DIR}/dist/mervo-startup.desktop" DESTINATION share/applications)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _mervo_packaging)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervo-startup)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Mervo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Start-up launcher of the Mervo billing application")
set(CPACK_PACKAGE_DESCRIPTION
    "Checks the computer clock against a time server, enrols the installation with the update server, downloads and installs new versions of the billing application and its modules, and starts it. Each user runs a copy in ~/.local/share/mervo-startup/app/.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MERVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies from the binary itself when the Debian tools are there.
find_program(MERVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MERVO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, libsqlite3-0, libzip4, libfltk1.3, libzstd1, zlib1g")
endif()
include(CPack)
