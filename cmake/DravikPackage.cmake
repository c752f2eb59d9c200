# The Debian package: `cpack` in the build folder makes dravik_<version>_amd64.deb from the install
# rules, with /usr as prefix and its dependencies computed from the shared libraries the programs
# link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dravik)
set(CPACK_PACKAGE_VERSION ${DRAVIK_VERSION})
set(CPACK_PACKAGE_VENDOR "Dravik developers")
set(CPACK_PACKAGE_CONTACT "Dravik developers <dravik@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checks whether an sFlow exporter sends data Veltrix can use")
# The long description; CPack puts the summary line before it and indents it as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Dravik receives the sFlow version 5 datagrams of a switch or router, or
reads them from a capture file, and judges each by the eight compatibility
rules of the Veltrix monitoring product: ok and failed counts per rule,
datagrams per sender and the decoded flows.

dravik is the window; dravik-cli checks a pcap or pcapng capture from a
terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # dravik_1.1.2_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the linked libraries: the window's start reads the time-zone database.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
set(CPACK_STRIP_FILES ON)  # the version note is an allocated section and stays
# Folders as Debian expects them, whatever the umask of the one who builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
