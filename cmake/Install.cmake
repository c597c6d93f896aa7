# Installation: one program directory holding the programs, config.ini, Lang/ and Log/
# (the station finds all of them beside its executable), plus the system files that let
# an operator run it without root: a udev rule for the loader devices, the machine
# store's directory, a desktop entry and an icon. `cpack -G DEB` packs the same; the
# package's scripts create the operators' group and give it the writable directories.
#
#   cmake --install build                     # into /opt/provisor and the system dirs
#   DESTDIR=/tmp/stage cmake --install build  # staged, e.g. to inspect the layout

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX "/opt/provisor" CACHE PATH "The station's program directory" FORCE)
endif()

set(PROVISOR_UDEV_RULES_DIR "/lib/udev/rules.d" CACHE PATH "Where the udev rule goes")
set(PROVISOR_STORE_DIR "/var/lib/provisor" CACHE PATH
    "Directory of the machine-wide store (the port map); writable by the station's group")
set(PROVISOR_GROUP "provisor" CACHE STRING
    "System group of the station's operators: owns Log/ and the store's directory")
set(PROVISOR_DESKTOP_DIR "/usr/share/applications" CACHE PATH "Where the desktop entry goes")
set(PROVISOR_ICON_DIR "/usr/share/icons/hicolor" CACHE PATH "Icon theme directory")
set(PROVISOR_DOC_DIR "/usr/share/doc/provisor" CACHE PATH "Copyright and changelog")
set(PROVISOR_MAINTAINER "Station maintainers <station-maintainers@example.org>")

# The program directory itself is the install prefix.
install(TARGETS provisor-cli RUNTIME DESTINATION .)
if(TARGET provisor_line_server)  # `provisor-cli journal serve` loads it from beside itself
    install(TARGETS provisor_line_server LIBRARY DESTINATION .)
endif()
if(TARGET provisor)  # the Qt window on Linux, the native one on Windows
    install(TARGETS provisor RUNTIME DESTINATION .)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/data/config.ini DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/Lang/ DESTINATION Lang FILES_MATCHING PATTERN "*.ini")

# Log/ and the store directory are written by every operator of the station: they belong
# to root and the station's group, set-group-id and group-writable (the post-install
# script sets owner and mode: the group may not exist when the files are staged). The
# crash dump beside the program is not part of the installed files, so an upgrade keeps
# an earlier dump; the same script makes it when it is missing.
install(DIRECTORY DESTINATION Log)
install(DIRECTORY DESTINATION ${PROVISOR_STORE_DIR})

set(_provisor_pkg "${PROJECT_BINARY_DIR}/packaging")
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in ${_provisor_pkg}/postinst @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/postrm.in ${_provisor_pkg}/postrm @ONLY)
file(CHMOD ${_provisor_pkg}/postinst ${_provisor_pkg}/postrm PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A direct install as root (not staged) sets up the group and directories as the
# package does.
install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
        execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(_uid STREQUAL \"0\")
            execute_process(COMMAND sh ${_provisor_pkg}/postinst shared-setup RESULT_VARIABLE _rc)
            if(NOT _rc EQUAL 0)
                message(FATAL_ERROR \"setting up the station's group and directories failed\")
            endif()
        else()
            message(STATUS \"Not root: run '${_provisor_pkg}/postinst shared-setup' as root to set up the station's group and directories\")
        endif()
    endif()
")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-provisor.rules
    DESTINATION ${PROVISOR_UDEV_RULES_DIR})

set(PROVISOR_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/provisor.desktop
    ${_provisor_pkg}/provisor.desktop @ONLY)
if(PROVISOR_GUI)
    install(FILES ${_provisor_pkg}/provisor.desktop DESTINATION ${PROVISOR_DESKTOP_DIR})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/provisor.svg
        DESTINATION ${PROVISOR_ICON_DIR}/scalable/apps)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/provisor.png
        DESTINATION ${PROVISOR_ICON_DIR}/64x64/apps)
endif()

# Copyright, changelog (compressed without a time stamp, as Debian wants it) and the
# explanations for what lintian reports about the station's layout.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_provisor_pkg}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${_provisor_pkg}/changelog)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_provisor_pkg}/changelog.gz
    DESTINATION ${PROVISOR_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION /usr/share/lintian/overrides RENAME provisor)

# Debian package: `cpack -G DEB` in the build directory.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "provisor")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "factory provisioning station for loader-mode USB devices")
# CPack makes the summary the synopsis and indents this text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The station writes verified-boot items into up to 16 loader-mode devices at
once over USB and shows each port's result on its own row. The programs,
configuration and language files live in ${CMAKE_INSTALL_PREFIX}; operators of
the station are members of the system group ${PROVISOR_GROUP}.")
set(CPACK_PACKAGE_CONTACT "${PROVISOR_MAINTAINER}")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpq5 is loaded when the journal is first shipped and libssl3's libcrypto when a key
# database is first verified (not linked, so shlibdeps cannot see them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "udev, adduser, libpq5, libssl3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_provisor_pkg}/postinst;${_provisor_pkg}/postrm")
include(CPack)
