# Installation: one program directory holding the programs, config.ini, Lang/ and a
# writable Log/ (the station finds all of them beside its executable), plus the system
# files that let an operator run it without root: a udev rule for the loader devices, the
# machine store's directory, a desktop entry and an icon. `cpack -G DEB` packs the same.
#
#   cmake --install build                     # into /opt/provisor and the system dirs
#   DESTDIR=/tmp/stage cmake --install build  # staged, e.g. to inspect the layout

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX "/opt/provisor" CACHE PATH "The station's program directory" FORCE)
endif()

set(PROVISOR_UDEV_RULES_DIR "/lib/udev/rules.d" CACHE PATH "Where the udev rule goes")
set(PROVISOR_STORE_DIR "/var/lib/provisor" CACHE PATH
    "Directory of the machine-wide store (the port map); writable by every operator")
set(PROVISOR_DESKTOP_DIR "/usr/share/applications" CACHE PATH "Where the desktop entry goes")
set(PROVISOR_ICON_DIR "/usr/share/icons/hicolor" CACHE PATH "Icon theme directory")

# The program directory itself is the install prefix.
install(TARGETS provisor-cli RUNTIME DESTINATION .)
if(PROVISOR_GUI)
    install(TARGETS provisor RUNTIME DESTINATION .)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/data/config.ini DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/Lang/ DESTINATION Lang FILES_MATCHING PATTERN "*.ini")

# Log/ and the store directory are written by whichever operator runs the station: world
# writable with the sticky bit, as /tmp, so nobody removes another user's files.
install(DIRECTORY DESTINATION Log)
install(DIRECTORY DESTINATION ${PROVISOR_STORE_DIR})
# The crash handler writes tool_error.dmp beside the program, a directory operators may
# not write: the file is made once, empty and writable by all, and then only rewritten
# in place (an existing dump is kept across reinstalls).
install(CODE "
    foreach(dir \"\${CMAKE_INSTALL_PREFIX}/Log\" \"${PROVISOR_STORE_DIR}\")
        execute_process(COMMAND chmod 1777 \"\$ENV{DESTDIR}\${dir}\")
    endforeach()
    set(dump \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/tool_error.dmp\")
    if(NOT EXISTS \"\${dump}\")
        file(TOUCH \"\${dump}\")
    endif()
    execute_process(COMMAND chmod 0666 \"\${dump}\")
")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-provisor.rules
    DESTINATION ${PROVISOR_UDEV_RULES_DIR})

set(PROVISOR_INSTALL_DIR "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/provisor.desktop
    ${PROJECT_BINARY_DIR}/packaging/provisor.desktop @ONLY)
if(PROVISOR_GUI)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/provisor.desktop
        DESTINATION ${PROVISOR_DESKTOP_DIR})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/provisor.svg
        DESTINATION ${PROVISOR_ICON_DIR}/scalable/apps)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/provisor.png
        DESTINATION ${PROVISOR_ICON_DIR}/64x64/apps)
endif()

# Debian package. The package scripts set the writable paths' modes (the tar
# archive keeps them too, but an upgrade over an older tree must fix them) and make udev
# pick up the rule without a reboot.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "provisor")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Factory provisioning station for loader-mode USB devices")
set(CPACK_PACKAGE_CONTACT "Station maintainers <station@localhost>")
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "udev")
set(_provisor_postinst "${PROJECT_BINARY_DIR}/packaging/postinst")
file(WRITE ${_provisor_postinst} "#!/bin/sh
set -e
chmod 1777 '${CMAKE_INSTALL_PREFIX}/Log' '${PROVISOR_STORE_DIR}'
chmod 0666 '${CMAKE_INSTALL_PREFIX}/tool_error.dmp'
if command -v udevadm >/dev/null 2>&1; then
    udevadm control --reload-rules || true
    udevadm trigger --subsystem-match=usb --attr-match=idVendor=3a17 || true
fi
exit 0
")
file(CHMOD ${_provisor_postinst} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_provisor_postinst}")
include(CPack)
