# One Debian package, klangvik_<version>_<arch>.deb, installing to /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME klangvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Klangvik developers")
set(CPACK_PACKAGE_CONTACT "Klangvik developers <developers@klangvik.se>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Symbols and debug information stay in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The first line is the synopsis; CPack indents the rest as Debian's
# extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "play single notes on an FM synthesizer chip
Klangvik is a small window that plays single notes on an FM synthesizer
chip with the OPL2 (YM3812) register map: choose a note length, an octave
and a channel, then press one of five tone buttons. Its texts are Swedish.

No sound card with the chip is needed: the chip is emulated and played
through the desktop's sound system, and can be recorded to a WAV file or
captured as VGM or DRO. A real chip can be driven at I/O ports, or on an
OPL2LPT, OPL3LPT, OPL2 Audio Board, OPL3 Duo or RetroWave OPL3 board.")
# Libraries the program and its port library link are found by
# dpkg-shlibdeps; SDL2 and libpulse are opened at run time, where the scan
# cannot see them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsdl2-2.0-0, libpulse0")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Control files with the permissions dpkg expects (0644 for md5sums).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
