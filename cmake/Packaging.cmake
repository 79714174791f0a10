# The Debian package, made by CPack's DEB generator from what cmake --install puts down:
#
#   cmake --preset release && cmake --build --preset release --target package
#
# writes build/release/lumivane_<version>_<architecture>.deb. Its dependencies on libraries come
# from the binaries (dpkg-shlibdeps); the desktop's own triggers (desktop database, icon cache)
# need no maintainer scripts, and the camera's user units are enabled by each user.
set(LUMIVANE_PACKAGE_MAINTAINER "Lumivane developers <maintainers@lumivane.org>" CACHE STRING
  "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumivane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LUMIVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show one of your displays as a video call's camera")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Lumivane captures the display you choose live and serves it as 1280x720
frames to local readers, so that a video call shows your screen as its
camera picture; outside a call it sends a blurred, mirrored picture of the
desktop. A tray icon's menu picks the display and adjusts the zoom.
.
lumivane-reader publishes the picture as a PipeWire camera or feeds a
v4l2loopback device, so that any video-call program can use it.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LUMIVANE_WEBSITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# uninstall.py; pkexec for the menu's uninstall, the PipeWire daemons for the camera.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire, wireplumber, pkexec")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "v4l2loopback-dkms")
# The install rules name the installed paths (desktop entry, units, uninstaller) from
# CMAKE_INSTALL_PREFIX: stage with DESTDIR, so that they name /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/resources/package/without-install-manifest.cmake")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}")
include(CPack)
