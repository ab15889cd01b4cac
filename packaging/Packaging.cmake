# The Debian package for operators: `cmake --build --preset release --target package`
# makes vorn-node_<version>_<arch>.deb with the node binary, its systemd unit and
# an example environment file. Depends is computed by dpkg-shlibdeps from the
# libraries the binary links, so it follows whatever the build links.

set(VORN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS vorn-node RUNTIME DESTINATION bin)
# Absolute destinations: the unit goes where Debian 12's own packages put
# theirs, and the example beside the file the unit reads.
install(FILES ${VORN_PACKAGING_DIR}/vorn-node.service DESTINATION /lib/systemd/system)
install(FILES ${VORN_PACKAGING_DIR}/env.example DESTINATION /etc/vorn-node)

set(VORN_PACKAGE_MAINTAINER "VORN Node maintainers <node@vorn.network>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-node)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VORN Node speed-test measurement server")
set(CPACK_PACKAGE_DESCRIPTION
    "A long-running HTTP(S) server that browser speed-test clients download from\n\
and upload to, and that a central service polls for host figures and captured\n\
results. Runs as the systemd service vorn-node, configured in /etc/vorn-node/env.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not a library dependency, so dpkg-shlibdeps cannot know it: verifying the
# token service's and the certificate authority's certificates needs the
# system's trusted authorities.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VORN_PACKAGING_DIR}/conffiles
    ${VORN_PACKAGING_DIR}/postinst
    ${VORN_PACKAGING_DIR}/prerm
    ${VORN_PACKAGING_DIR}/postrm)
# Maintainer scripts executable, conffiles not, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the binary package: a source archive would sweep up the build trees.
set(CPACK_SOURCE_GENERATOR "")

include(CPack)
