# Debian packages, built with `cpack -G DEB` in a build tree:
#   libombrel1     the shared library (component "runtime");
#   libombrel-dev  headers, link name, CMake and pkg-config files (component
#                  "development"), depending on libombrel1 of the same version.
set(CPACK_PACKAGE_NAME "ombrel")
set(CPACK_PACKAGE_VENDOR "Ombrel developers")
set(CPACK_PACKAGE_CONTACT "Ombrel developers <ombrel@localhost>")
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

include(CPack)
