# Debian packages, built with `cpack -G DEB` in a build tree:
#   libombrel1     the shared library (component "runtime");
#   libombrel-dev  headers, link name, CMake and pkg-config files (component
#                  "development"), depending on libombrel1 of the same version,
#                  libsqlcipher-dev and pkg-config.
# The packages install under /usr, so the tree must be configured with
# -DCMAKE_INSTALL_PREFIX=/usr: GNUInstallDirs then puts the library in the
# multiarch directory (lib/x86_64-linux-gnu on amd64). cpack in a tree
# configured for another prefix stops and says so.
set(CPACK_PACKAGE_NAME "ombrel")
set(CPACK_PACKAGE_VENDOR "Ombrel developers")
set(CPACK_PACKAGE_CONTACT "Ombrel developers <dev@ombrel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Object interface to SQLCipher-encrypted SQLite database files")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")

set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Ombrel shared library")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Ombrel headers, CMake package and pkg-config file")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libombrel${PROJECT_VERSION_MAJOR}")
# dpkg-shlibdeps (dpkg-dev) fills in libsqlcipher0, libc6, libstdc++6 and libgcc-s1.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libombrel-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libsqlcipher-dev, pkg-config")

configure_file(${CMAKE_CURRENT_LIST_DIR}/OmbrelCPackChecks.cmake.in
               ${PROJECT_BINARY_DIR}/OmbrelCPackChecks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/OmbrelCPackChecks.cmake)

include(CPack)
